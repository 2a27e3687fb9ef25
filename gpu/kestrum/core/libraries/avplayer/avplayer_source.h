#pragma once

// The one media source of a player: opens the movie with libavformat, lists
// its supported streams, owns the packet, frame and buffer queues its three
// worker threads fill, hands frames to the game and keeps the playback clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/kernel/threads.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVRational;
struct SwrContext;
struct SwsContext;

namespace Libraries::AvPlayer {

// One frame buffer in game memory, returned to the game's allocator when
// destroyed; a moved-from buffer frees nothing.
class GuestBuffer {
public:
    GuestBuffer(const AvPlayerMemAllocator& memory_replacement, u32 alignment, u32 size,
                bool is_texture);
    GuestBuffer(GuestBuffer&& other) noexcept;
    GuestBuffer& operator=(GuestBuffer&& other) noexcept;
    GuestBuffer(const GuestBuffer&) = delete;
    GuestBuffer& operator=(const GuestBuffer&) = delete;
    ~GuestBuffer();

    u8* GetData() const {
        return m_data;
    }
    u64 GetSize() const {
        return m_size;
    }

private:
    void Release();

    const AvPlayerMemAllocator* m_memory_replacement;
    u8* m_data = nullptr;
    u64 m_size = 0;
    bool m_is_texture = false;
};

struct Frame {
    GuestBuffer buffer;
    AvPlayerFrameInfoEx info;
};

// Waits end when the predicate holds or a stop is requested.
class EventCV {
public:
    template <typename Predicate>
    bool Wait(std::stop_token stop, Predicate predicate) {
        std::unique_lock lock{m_mutex};
        return m_cv.wait(lock, stop, std::move(predicate));
    }
    void Notify() {
        std::scoped_lock lock{m_mutex};
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
};

struct PacketDeleter {
    void operator()(AVPacket* packet) const;
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const;
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// FFmpeg's text for an error number, at most 64 bytes.
std::string ErrorText(int error);
u64 TimestampToMillis(s64 timestamp, const AVRational& time_base);
u64 FrameTimestampMillis(const AVFrame& frame, const AVRational& time_base);

class AvPlayerSource {
public:
    explicit AvPlayerSource(AvPlayerStateCallback& state);
    ~AvPlayerSource();

    bool Init(const AvPlayerInitData& init_data, std::string_view path);
    bool FindStreams();
    s32 GetStreamCount();
    bool GetStreamInfo(u32 index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 index);
    bool Start();
    bool Stop();
    void Pause();
    void Resume();
    void SetLooping(bool is_looping);
    bool GetVideoData(AvPlayerFrameInfoEx& info);
    bool GetVideoData(AvPlayerFrameInfo& info);
    bool GetAudioData(AvPlayerFrameInfo& info);
    bool IsActive();
    bool HasFrames(u32 num_frames);
    u64 CurrentTime();

    // For tests: the pool sizes Start uses.
    u32 GetVideoBufferCount() const {
        return m_max_num_video_framebuffers;
    }
    size_t QueuedAudioPackets() {
        return m_audio_packets.Size();
    }
    size_t QueuedVideoPackets() {
        return m_video_packets.Size();
    }

    // Builds the game-visible frame from a decoded one; std::nullopt when the
    // frame does not fit its buffer.
    std::optional<Frame> PrepareVideoFrame(GuestBuffer buffer, const AVFrame& frame);
    std::optional<Frame> PrepareAudioFrame(GuestBuffer buffer, const AVFrame& frame);

private:
    struct Stream {
        u64 ffmpeg_index;
        AvPlayerStreamInfo info;
    };
    using Clock = std::chrono::steady_clock;

    bool IsDrained();
    bool OpenCodec(s32 stream_index, AVCodecContext*& context, const char* kind);
    void SeekToStart();
    void ReleaseFrames();
    // A thread ends on an error: the source turns inactive.
    void Fail();

    // The queues, codec and names one decoder thread works with.
    struct DecoderSide {
        bool is_video;
        const char* kind;
        AvPlayerQueue<PacketPtr>& packets;
        EventCV& packets_cv;
        AvPlayerQueue<GuestBuffer>& buffers;
        EventCV& buffers_cv;
        AvPlayerQueue<Frame>& frames;
        EventCV& frames_cv;
        AVCodecContext* codec;
        Kernel::Thread& holder;
    };

    void DemuxerThread(std::stop_token stop);
    void VideoDecoderThread(std::stop_token stop);
    void AudioDecoderThread(std::stop_token stop);
    void DecoderThread(std::stop_token stop, DecoderSide side);
    enum class Received { NeedsInput, CodecEnd, Failed };
    // Receives every frame the codec has ready into the game's buffers.
    Received ReceiveFrames(std::stop_token stop, DecoderSide& side);
    // Into the game's buffer where the layout allows, else into the source's
    // own NV12 picture; null when it cannot.
    const AVFrame* ConvertVideoFrame(const AVFrame& frame, const GuestBuffer& buffer);
    FramePtr ConvertAudioFrame(const AVFrame& frame);

    AvPlayerStateCallback& m_state;
    std::vector<Stream> m_streams;
    u64 m_duration = 0;
    AvPlayerMemAllocator m_memory_replacement{};
    u32 m_max_num_video_framebuffers = 0;

    std::atomic_bool m_is_looping{false};
    std::atomic_bool m_is_paused{false};
    std::atomic_bool m_is_eof{false};
    // Set once both decoders have ended after the end of the file: until
    // then the codecs may still hand out their delayed pictures and samples.
    std::atomic_bool m_decoders_ended{false};
    // Set when a thread ended on an error. The demuxer still reaches the end
    // of the file after a decoder failed, and the end replaces the player's
    // Error state, while the packets left for the failed decoder would keep
    // the source from ever draining: the game would wait for the end forever.
    std::atomic_bool m_has_failed{false};

    // Set by the first Start; later ones seek back to the start.
    bool m_has_played = false;
    std::unique_ptr<IDataStreamer> m_up_data_streamer;

    AvPlayerQueue<GuestBuffer> m_audio_buffers;
    AvPlayerQueue<GuestBuffer> m_video_buffers;
    AvPlayerQueue<PacketPtr> m_audio_packets;
    AvPlayerQueue<PacketPtr> m_video_packets;
    AvPlayerQueue<Frame> m_audio_frames;
    AvPlayerQueue<Frame> m_video_frames;

    std::optional<Frame> m_current_video_frame;
    std::optional<Frame> m_current_audio_frame;

    std::optional<s32> m_video_stream_index;
    std::optional<s32> m_audio_stream_index;

    EventCV m_audio_packets_cv;
    EventCV m_audio_frames_cv;
    EventCV m_audio_buffers_cv;
    EventCV m_video_packets_cv;
    EventCV m_video_frames_cv;
    EventCV m_video_buffers_cv;

    std::mutex m_state_mutex;
    Kernel::Thread m_demuxer_thread;
    Kernel::Thread m_video_decoder_thread;
    Kernel::Thread m_audio_decoder_thread;

    AVFormatContext* m_avformat_context = nullptr;
    AVCodecContext* m_video_codec_context = nullptr;
    AVCodecContext* m_audio_codec_context = nullptr;
    SwrContext* m_swr_context = nullptr;
    SwsContext* m_sws_context = nullptr;
    FramePtr m_nv12_frame; // the video decoder thread's
    FramePtr m_nv12_view;  // its picture in the game's buffer

    // The frame hand-out runs on game threads under the shared source lock:
    // the current frames and the clock have a mutex of their own.
    std::mutex m_delivery_mutex;
    std::optional<u64> m_last_audio_ts;
    std::optional<Clock::time_point> m_last_data_time;
    std::optional<Clock::time_point> m_start_time;
    Clock::time_point m_pause_time{};
    Clock::duration m_pause_duration{};
};

} // namespace Libraries::AvPlayer
