/*
 * Plays a movie for the guest: FFmpeg reads and decodes it on host threads while the game polls
 * for finished pictures and sound. The calls build on each other in the order Init, FindStreams,
 * EnableStream, Start, and Stop clears the playback state so that Start can run again. One demuxer
 * thread feeds two bounded packet queues, and decoded frames are converted into buffers obtained
 * from the game's own allocator. Those buffers circulate from pool to frame queue to game, and
 * return to the pool when the game takes the next frame. Start and Stop exclude each other through
 * m_state_mutex; m_delivery_mutex covers the delivered frames and the playback clock, and is taken
 * second where both are held.
 */
#include "core/libraries/avplayer/avplayer_source.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "common/thread.h"
#include "core/libraries/videodec/video_utils.h"

// Services of the guest runtime and the GPU bridge; absent when the player
// is linked alone, replaced by recording ones in tests.
int runtime_file_translate(const char* guest, char* out, size_t size) __attribute__((weak));
// Core::MemoryManager::InvalidateMemory of the process-wide memory manager,
// reached by its symbol so that the player does not link the bridge.
void InvalidateGuestMemory(void* manager, u64 address, u64 size)
    __asm__("_ZN4Core13MemoryManager16InvalidateMemoryEmm") __attribute__((weak));

namespace Libraries::AvPlayer {
namespace {

constexpr const char* kLog = "Lib.AvPlayer";
constexpr u32 kVideoBufferAlignment = 256;
constexpr u32 kAudioBufferAlignment = 16;
// 32,768 bytes, which is 8,192 stereo samples of 16 bits. PrepareAudioFrame rejects a frame that
// needs more.
constexpr u32 kAudioBufferSize = 0x8000;
// Queue limits for the demuxer. At the limit it holds the packet it has read and stops reading the
// file until a decoder makes room, so these bound the memory used by compressed data.
constexpr size_t kMaxVideoPackets = 31;
constexpr size_t kMaxAudioPackets = 9;
// Passed to OnWarning each time the demuxer reaches the end of the file and goes back to the
// start.
constexpr u32 kLoopingWarning = 0x806A00A1;
// Movies are outside input: only the MP4 family is probed, and nothing the
// file names is opened beyond the file itself.
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2";

AvPlayerStreamType CodecTypeToStreamType(AVMediaType type) {
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        return AvPlayerStreamType::Video;
    case AVMEDIA_TYPE_AUDIO:
        return AvPlayerStreamType::Audio;
    case AVMEDIA_TYPE_SUBTITLE:
        return AvPlayerStreamType::TimedText;
    default:
        return AvPlayerStreamType::Unknown;
    }
}

// Decides what the guest can see: a stream with any other codec gets no entry in m_streams, so it
// is neither counted nor can it be enabled.
bool IsStreamSupported(const AVStream& stream) {
    const AVCodecID id = stream.codecpar->codec_id;
    return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC || id == AV_CODEC_ID_AAC;
}

// The stream's own duration wins, converted from its time base: 900,000 ticks of 1/90000 give
// 10,000 ms. If it is unset or rounds to zero, the container's duration in microseconds is used
// instead, and 0 means that neither is known.
u64 StreamDurationMillis(const AVFormatContext& format, const AVStream& stream) {
    if (stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0) {
        const s64 millis = av_rescale_q(stream.duration, stream.time_base, AVRational{1, 1000});
        if (millis > 0) {
            return millis;
        }
    }
    if (format.duration > 0) {
        return av_rescale_q(format.duration, AVRational{1, 1000000}, AVRational{1, 1000});
    }
    return 0;
}

// Reports memory the host has just written to the process-wide memory manager. The function is a
// weak symbol, so its address is null when nothing defines it and has to be tested before the
// call.
void InvalidateWritten(const void* address, u64 size) {
    if (InvalidateGuestMemory) {
        InvalidateGuestMemory(Common::Singleton<Core::MemoryManager>::Instance(),
                              reinterpret_cast<u64>(address), size);
    }
}

// The rows from `rows` to `padded_rows` repeat the last picture row, as
// CopyNV12Data lays a plane out.
void RepeatLastRow(u8* plane, u64 pitch, u64 rows, u64 padded_rows) {
    // Needs at least one real row, since rows - 1 is unsigned and names the row to copy. Nothing
    // is written when rows already equals padded_rows.
    for (u64 row = rows; row < padded_rows; ++row) {
        std::memcpy(plane + row * pitch, plane + (rows - 1) * pitch, pitch);
    }
}

} // namespace

std::string ErrorText(int error) {
    // av_strerror fills the array with a terminated text even for a code it does not know, so the
    // result can go straight into a log line.
    char text[64] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

void PacketDeleter::operator()(AVPacket* packet) const {
    // av_packet_free takes the address of a pointer in order to null it; here that is only the
    // parameter's copy, which is enough because the owning smart pointer drops its own.
    av_packet_free(&packet);
}

void FrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

// Keeps a pointer to the allocator table, not a copy, because the memory must go back through the
// same table. The table therefore has to outlive the buffer; AvPlayerSource passes its own member.
GuestBuffer::GuestBuffer(const AvPlayerMemAllocator& memory_replacement, u32 alignment, u32 size,
                         bool is_texture)
    : m_memory_replacement(&memory_replacement), m_size(size), m_is_texture(is_texture) {
    // The choice made here is remembered in m_is_texture, so that Release pairs texture memory
    // with deallocate_texture and plain memory with deallocate.
    const auto allocate =
        is_texture ? memory_replacement.allocate_texture : memory_replacement.allocate;
    m_data = static_cast<u8*>(allocate(memory_replacement.object_ptr, alignment, size));
    // A failed allocation does not throw: the object stays empty with size 0, and callers test
    // GetData.
    if (!m_data) {
        m_size = 0;
    }
}

// Leaves the source with a null pointer and size 0, so its destructor frees nothing and the memory
// has exactly one owner while it moves between queues.
GuestBuffer::GuestBuffer(GuestBuffer&& other) noexcept
    : m_memory_replacement(other.m_memory_replacement), m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)), m_is_texture(other.m_is_texture) {}

GuestBuffer& GuestBuffer::operator=(GuestBuffer&& other) noexcept {
    if (this != &other) {
        // The old memory goes back before the allocator pointer and the kind are overwritten, as
        // both are needed to free it. The self-assignment test keeps this from releasing the
        // memory about to be kept.
        Release();
        m_memory_replacement = other.m_memory_replacement;
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_is_texture = other.m_is_texture;
    }
    return *this;
}

GuestBuffer::~GuestBuffer() {
    Release();
}

void GuestBuffer::Release() {
    if (!m_data) {
        return;
    }
    const auto deallocate = m_is_texture ? m_memory_replacement->deallocate_texture
                                         : m_memory_replacement->deallocate;
    // The pointer is nulled while the call's arguments are evaluated, so a second Release finds
    // nothing to free.
    deallocate(m_memory_replacement->object_ptr, std::exchange(m_data, nullptr));
}

// Converts stream ticks to milliseconds, rounded to nearest: 1,024 ticks of 1/48000 are 21.33 ms
// and give 21. Negative timestamps and a time base without a positive denominator give 0.
u64 TimestampToMillis(s64 timestamp, const AVRational& time_base) {
    if (timestamp < 0 || time_base.den <= 0) {
        return 0;
    }
    const s64 millis = av_rescale_q(timestamp, time_base, AVRational{1, 1000});
    return millis > 0 ? millis : 0;
}

// Takes the first timestamp that is set, in the order best effort, presentation, decoding. If none
// is set, AV_NOPTS_VALUE itself is passed on; it is negative, so the result is 0.
u64 FrameTimestampMillis(const AVFrame& frame, const AVRational& time_base) {
    s64 timestamp = frame.best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE) {
        timestamp = frame.pts;
    }
    if (timestamp == AV_NOPTS_VALUE) {
        timestamp = frame.pkt_dts;
    }
    return TimestampToMillis(timestamp, time_base);
}

// Only a reference is kept, and the demuxer thread calls through it, so the callback object must
// outlive the source.
AvPlayerSource::AvPlayerSource(AvPlayerStateCallback& state) : m_state(state) {}

AvPlayerSource::~AvPlayerSource() {
    // The threads have to end first, because they read through the format context and use the
    // codec contexts freed below.
    Stop();
    if (m_sws_context) {
        sws_freeContext(m_sws_context);
    }
    swr_free(&m_swr_context);
    avcodec_free_context(&m_audio_codec_context);
    avcodec_free_context(&m_video_codec_context);
    // Closed in the destructor's body, while the file streamer that may serve its reads is still
    // alive as a member.
    avformat_close_input(&m_avformat_context);
    m_video_decoder_thread.Stop();
    m_audio_decoder_thread.Stop();
    m_demuxer_thread.Stop();
    ReleaseFrames();
}

// Opens the container only; streams are looked up by FindStreams. On failure m_avformat_context
// stays unset, which FindStreams, EnableStream and Start each test before they go on.
bool AvPlayerSource::Init(const AvPlayerInitData& init_data, std::string_view path) {
    m_memory_replacement = init_data.memory_replacement;
    // A request of 0 becomes 2 and one of 40 becomes 16. With at least two buffers, one can be
    // filled while the game still holds the other.
    m_max_num_video_framebuffers =
        static_cast<u32>(std::clamp(init_data.num_output_video_framebuffers, 2, 16));

    AVFormatContext* context = avformat_alloc_context();
    if (!context) {
        LOG_ERROR(kLog, "Could not allocate AVFormatContext for {}", path);
        return false;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
    std::string url;
    if (init_data.file_replacement.open) {
        LOG_INFO(kLog, "Opening {} through the game-provided file replacement", path);
        auto streamer = std::make_unique<AvPlayerFileStreamer>(init_data.file_replacement);
        if (!streamer->Init(path)) {
            // The context has not been given to avformat_open_input yet, so it is still freed by
            // hand here; the same holds for the path translation failure below.
            avformat_free_context(context);
            av_dict_free(&options);
            return false;
        }
        context->pb = streamer->GetContext();
        // Tells FFmpeg that the I/O context belongs to the caller, so closing the input leaves it
        // to the streamer.
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        // The context now reads through the streamer, so the streamer is kept as a member for as
        // long as the input can be open.
        m_up_data_streamer = std::move(streamer);
        // The game's callbacks are the only way in: no nested open at all.
        av_dict_set(&options, "protocol_whitelist", "", 0);
    } else {
        const std::string guest(path);
        char host[1024] = {};
        // The translator is weak and may be absent. Any result other than 0 counts as a failure.
        if (!runtime_file_translate ||
            runtime_file_translate(guest.c_str(), host, sizeof(host)) != 0) {
            LOG_ERROR(kLog, "Cannot translate guest path {}", path);
            avformat_free_context(context);
            av_dict_free(&options);
            return false;
        }
        LOG_INFO(kLog, "Opening {} from host path {}", path, host);
        // The explicit scheme keeps a colon in the host path from being read as a protocol name,
        // and it matches the one protocol allowed below.
        url = std::string("file:") + host;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
    }
    const int result = avformat_open_input(&context, url.c_str(), nullptr, &options);
    // avformat_open_input leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&options);
    // No avformat_free_context here: on failure avformat_open_input has already freed the context
    // it was given.
    if (result < 0) {
        return false;
    }
    m_avformat_context = context;
    return true;
}

// Builds the guest's stream list. Guest indices count supported streams only: if container stream
// 0 is unsupported, 1 is H.264 and 2 is AAC, the guest sees 0 and 1, and each entry keeps its
// container index for later calls.
bool AvPlayerSource::FindStreams() {
    if (!m_avformat_context) {
        return false;
    }
    m_streams.clear();
    const bool found = avformat_find_stream_info(m_avformat_context, nullptr) >= 0;
    for (u32 index = 0; index < m_avformat_context->nb_streams; ++index) {
        const AVStream& stream = *m_avformat_context->streams[index];
        // Runs before the filter, so the movie's length is the longest over all container streams,
        // including those the guest never sees.
        m_duration = std::max(m_duration, StreamDurationMillis(*m_avformat_context, stream));
        if (!found || !IsStreamSupported(stream)) {
            continue;
        }
        const AVCodecParameters& codec = *stream.codecpar;
        AvPlayerStreamInfo info{};
        info.type = CodecTypeToStreamType(codec.codec_type);
        info.start_time = 0;
        info.duration = StreamDurationMillis(*m_avformat_context, stream);
        char language[4] = {};
        if (const AVDictionaryEntry* entry = av_dict_get(stream.metadata, "language", nullptr, 0)) {
            LOG_INFO(kLog, "Stream {} language = {}", index, entry->value);
            // Copies at most three characters into four zeroed bytes, so the code always ends in a
            // zero, however long the tag is.
            std::strncpy(language, entry->value, 3);
        } else {
            LOG_WARNING(kLog, "Stream {} language is unknown", index);
        }
        switch (info.type) {
        case AvPlayerStreamType::Video:
            LOG_INFO(kLog, "Stream {} is a video stream.", index);
            // Sizes are reported in whole 16-pixel blocks, so 1920x1080 is announced as 1920x1088.
            // The aspect ratio below comes from the unpadded size and stays 1.78.
            info.details.video.width = static_cast<u32>(AlignUp(std::max(codec.width, 0), 16));
            info.details.video.height = static_cast<u32>(AlignUp(std::max(codec.height, 0), 16));
            info.details.video.aspect_ratio =
                codec.height > 0 ? static_cast<f32>(codec.width) / codec.height : 0.0f;
            std::memcpy(info.details.video.language_code, language, 4);
            break;
        case AvPlayerStreamType::Audio:
            LOG_INFO(kLog, "Stream {} is an audio stream.", index);
            info.details.audio.channel_count = static_cast<u16>(codec.ch_layout.nb_channels);
            info.details.audio.sample_rate = static_cast<u32>(codec.sample_rate);
            info.details.audio.size = 0;
            std::memcpy(info.details.audio.language_code, language, 4);
            break;
        case AvPlayerStreamType::TimedText:
            info.details.subs.text_size = 12;
            info.details.subs.font_size = 12;
            std::memcpy(info.details.subs.language_code, language, 4);
            break;
        default:
            break;
        }
        m_streams.push_back({index, info});
    }
    return !m_streams.empty();
}

s32 AvPlayerSource::GetStreamCount() {
    LOG_INFO(kLog, "Stream Count: {}", m_streams.size());
    return static_cast<s32>(m_streams.size());
}

// The index is a position in m_streams, not the container's stream number. On a bad index info is
// left untouched.
bool AvPlayerSource::GetStreamInfo(u32 index, AvPlayerStreamInfo& info) {
    if (index >= m_streams.size()) {
        LOG_ERROR(kLog, "Could not get stream {} info.", index);
        return false;
    }
    info = m_streams[index].info;
    return true;
}

// Selects the stream for the next Start, translating the guest index to the container's. There is
// one slot for video and one for audio, so enabling a second stream of a kind replaces the first.
// Stop keeps the selection.
bool AvPlayerSource::EnableStream(u32 index) {
    if (!m_avformat_context || index >= m_streams.size()) {
        return false;
    }
    const auto ffmpeg_index = static_cast<s32>(m_streams[index].ffmpeg_index);
    const AVMediaType type = m_avformat_context->streams[ffmpeg_index]->codecpar->codec_type;
    switch (type) {
    case AVMEDIA_TYPE_AUDIO:
        m_audio_stream_index = ffmpeg_index;
        LOG_INFO(kLog, "Audio stream {} enabled", ffmpeg_index);
        break;
    case AVMEDIA_TYPE_VIDEO:
        m_video_stream_index = ffmpeg_index;
        LOG_INFO(kLog, "Video stream {} enabled", ffmpeg_index);
        break;
    default:
        LOG_WARNING(kLog, "Unknown stream type {} for stream {}",
                    av_get_media_type_string(type) ? av_get_media_type_string(type) : "unknown",
                    ffmpeg_index);
        break;
    }
    return true;
}

// Used when looping. For each selected stream it asks for timestamp 0 but accepts any point up to
// the stream's end, so a first key frame slightly after 0 still serves.
void AvPlayerSource::SeekToStart() {
    for (const auto& index : {m_video_stream_index, m_audio_stream_index}) {
        if (index) {
            avformat_seek_file(m_avformat_context, *index, 0, 0,
                               m_avformat_context->streams[*index]->duration, 0);
        }
    }
}

// Works on the member passed by reference. After a failure the context may be left allocated but
// unopened; the next call or the destructor frees it.
bool AvPlayerSource::OpenCodec(s32 stream_index, AVCodecContext*& context, const char* kind) {
    const AVStream& stream = *m_avformat_context->streams[stream_index];
    // A fresh container is at its start already; seeking there anyway makes
    // the MP4 reader forget the AAC priming trim of its edit list.
    if (m_has_played) {
        avformat_seek_file(m_avformat_context, stream_index, 0, 0, stream.duration, 0);
    }
    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!decoder) {
        return false;
    }
    // Frees the decoder left from an earlier playback and nulls the pointer; a null pointer is
    // accepted on the first run.
    avcodec_free_context(&context);
    context = avcodec_alloc_context3(decoder);
    if (!context) {
        return false;
    }
    if (avcodec_parameters_to_context(context, stream.codecpar) < 0) {
        LOG_ERROR(kLog, "Could not copy stream {} avcodec parameters to context.", stream_index);
        return false;
    }
    // Gives the decoder the unit of the packet timestamps, which the copied codec parameters do
    // not carry.
    context->pkt_timebase = stream.time_base;
    if (avcodec_open2(context, decoder, nullptr) < 0) {
        LOG_ERROR(kLog, "Could not open avcodec for {} stream {}.", kind, stream_index);
        return false;
    }
    return true;
}

// Opens the decoders and fills the buffer pools before any thread exists, so the threads find
// everything in place. Failures in the audio part also clear the video pool, so that no guest
// memory stays behind.
bool AvPlayerSource::Start() {
    std::scoped_lock lock{m_state_mutex};
    if (!m_avformat_context) {
        return false;
    }
    const u32 count = m_max_num_video_framebuffers;
    if (m_video_stream_index) {
        if (!OpenCodec(*m_video_stream_index, m_video_codec_context, "video")) {
            return false;
        }
        const u64 size = Videodec::NV12BufferSize(std::max(m_video_codec_context->width, 0),
                                                  std::max(m_video_codec_context->height, 0));
        // A size of 0 is treated as a picture that cannot be laid out. The upper limit is there
        // because GuestBuffer and the guest's allocator take a 32-bit size, and the cast below
        // would otherwise cut it short.
        if (size == 0 || size > UINT32_MAX) {
            LOG_ERROR(kLog, "Could not start playback. Unsupported picture size {}x{}.",
                      m_video_codec_context->width, m_video_codec_context->height);
            return false;
        }
        for (u32 i = 0; i < count; ++i) {
            GuestBuffer buffer(m_memory_replacement, kVideoBufferAlignment, static_cast<u32>(size),
                               true);
            if (!buffer.GetData()) {
                LOG_ERROR(kLog, "Could not allocate frame buffer.");
                m_video_buffers.Clear();
                return false;
            }
            m_video_buffers.Push(std::move(buffer));
        }
    }
    if (m_audio_stream_index) {
        if (!OpenCodec(*m_audio_stream_index, m_audio_codec_context, "audio")) {
            m_video_buffers.Clear();
            return false;
        }
        // Twice as many buffers as for video: with the minimum of 2 pictures this is 4 audio
        // buffers, 128 KiB in all.
        for (u32 i = 0; i < 2 * count; ++i) {
            GuestBuffer buffer(m_memory_replacement, kAudioBufferAlignment, kAudioBufferSize,
                               false);
            if (!buffer.GetData()) {
                LOG_ERROR(kLog, "Could not allocate frame buffer.");
                m_video_buffers.Clear();
                m_audio_buffers.Clear();
                return false;
            }
            m_audio_buffers.Push(std::move(buffer));
        }
    }
    if (!m_video_stream_index && !m_audio_stream_index) {
        LOG_ERROR(kLog, "Could not start playback. No streams.");
        return false;
    }
    // Makes a later Start seek back to the beginning in OpenCodec, since by then the file has been
    // read.
    m_has_played = true;
    // The decoders first: at the end of the file the demuxer joins them, and
    // one not yet started here would not be waited for. A short movie read
    // whole before that would report its end while its last packets are still
    // being decoded, and the game would stop taking frames too early.
    m_video_decoder_thread.Run([this](std::stop_token stop) { VideoDecoderThread(stop); });
    m_audio_decoder_thread.Run([this](std::stop_token stop) { AudioDecoderThread(stop); });
    m_demuxer_thread.Run([this](std::stop_token stop) { DemuxerThread(stop); });
    std::scoped_lock clock{m_delivery_mutex};
    // Until this is set CurrentTime returns 0, even though the threads are already running.
    m_start_time = Clock::now();
    return true;
}

// Takes the three threads out of their holders, ends them, and only then clears the queues and the
// clock, so no thread can refill what was just emptied. With no thread left to join it returns
// false and changes nothing.
bool AvPlayerSource::Stop() {
    std::scoped_lock lock{m_state_mutex};
    std::jthread demuxer = m_demuxer_thread.Take();
    std::jthread video = m_video_decoder_thread.Take();
    std::jthread audio = m_audio_decoder_thread.Take();
    if (!demuxer.joinable() && !video.joinable() && !audio.joinable()) {
        LOG_WARNING(kLog, "Could not stop playback: already stopped.");
        return false;
    }
    for (std::jthread* thread : {&video, &audio, &demuxer}) {
        if (thread->joinable()) {
            thread->request_stop();
        }
        Kernel::Thread::Finish(std::move(*thread));
    }
    // Only once the demuxer has ended: it reads through the streamer.
    if (m_up_data_streamer) {
        m_up_data_streamer->Reset();
    }
    ReleaseFrames();
    std::scoped_lock clock{m_delivery_mutex};
    m_last_audio_ts.reset();
    m_last_data_time.reset();
    m_start_time.reset();
    m_pause_time = {};
    m_pause_duration = {};
    m_is_paused = false;
    m_is_eof = false;
    m_decoders_ended = false;
    m_has_failed = false;
    return true;
}

// Destroying the queued frames and pooled buffers hands their memory to the game's deallocator, so
// any p_data the game still holds is invalid afterwards. The decoders must have ended, as they use
// the same queues.
void AvPlayerSource::ReleaseFrames() {
    {
        std::scoped_lock lock{m_delivery_mutex};
        m_current_video_frame.reset();
        m_current_audio_frame.reset();
    }
    m_audio_packets.Clear();
    m_video_packets.Clear();
    m_audio_frames.Clear();
    m_video_frames.Clear();
    m_audio_buffers.Clear();
    m_video_buffers.Clear();
}

void AvPlayerSource::Pause() {
    std::scoped_lock lock{m_delivery_mutex};
    // CurrentTime uses this moment in place of the present while paused, which freezes the clock.
    m_pause_time = Clock::now();
    m_is_paused = true;
}

void AvPlayerSource::Resume() {
    std::scoped_lock lock{m_delivery_mutex};
    // Adds the length of the finished pause, which CurrentTime subtracts, so playback goes on from
    // where it stopped.
    m_pause_duration += Clock::now() - m_pause_time;
    m_is_paused = false;
}

void AvPlayerSource::SetLooping(bool is_looping) {
    // The demuxer looks at this only when it reaches the end of the file, so a change during
    // playback takes effect there.
    m_is_looping = is_looping;
}

// Empty queues alone are not enough, since a decoder may still be working on the last packet;
// m_decoders_ended is set after both decoders were joined. The frame the game holds does not
// count.
bool AvPlayerSource::IsDrained() {
    return m_decoders_ended && m_audio_packets.Size() == 0 && m_video_packets.Size() == 0 &&
           m_video_frames.Size() == 0 && m_audio_frames.Size() == 0;
}

bool AvPlayerSource::IsActive() {
    return !m_has_failed && !IsDrained();
}

void AvPlayerSource::Fail() {
    // Set before the callback, so IsActive already returns false while OnError runs.
    m_has_failed = true;
    m_state.OnError();
}

bool AvPlayerSource::HasFrames(u32 num_frames) {
    // Counts packets waiting to be decoded, not finished pictures: asking for 10 needs 11 queued.
    // At the end of the file no more will come, so it is true whatever the count, and a short
    // movie can still begin.
    return m_video_packets.Size() > num_frames || m_is_eof;
}

// Returns at once in every case; false means that nothing is due yet and the game should ask
// again. On success p_data stays valid until the next picture is taken or playback is stopped.
bool AvPlayerSource::GetVideoData(AvPlayerFrameInfoEx& info) {
    if (IsDrained() || m_is_paused) {
        return false;
    }
    // In this mode a picture waits for the clock: one stamped 40 ms is refused while CurrentTime
    // is 33. In other modes it is handed out as soon as it is decoded.
    if (m_state.GetSyncMode() == AvPlayerAvSyncMode::Default) {
        u64 timestamp = 0;
        if (!m_video_frames.Front([&](const Frame& frame) { timestamp = frame.info.timestamp; })) {
            return false;
        }
        // CurrentTime locks m_delivery_mutex itself, so this comparison is made before the lock
        // below.
        if (timestamp > CurrentTime()) {
            return false;
        }
    }
    std::scoped_lock lock{m_delivery_mutex};
    std::optional<Frame> frame = m_video_frames.Pop();
    // The queue is tested again because the look at its front was made without the lock and the
    // frame may be gone by now.
    if (!frame) {
        return false;
    }
    if (m_current_video_frame) {
        // The previous picture's buffer is recycled only now, when the game has asked for a new
        // one, and the notification wakes a decoder waiting for a free buffer.
        m_video_buffers.Push(std::move(m_current_video_frame->buffer));
        m_video_buffers_cv.Notify();
    }
    m_current_video_frame = std::move(frame);
    info = m_current_video_frame->info;
    return true;
}

// Goes through the extended version, so timing and buffer handling are the same, and drops the
// pitch, crop and bit depth fields. The caller's info is untouched when there is no picture.
bool AvPlayerSource::GetVideoData(AvPlayerFrameInfo& info) {
    AvPlayerFrameInfoEx extended{};
    if (!GetVideoData(extended)) {
        return false;
    }
    info = {};
    info.p_data = static_cast<u8*>(extended.p_data);
    info.timestamp = extended.timestamp;
    info.details.video.width = extended.details.video.width;
    info.details.video.height = extended.details.video.height;
    info.details.video.aspect_ratio = extended.details.video.aspect_ratio;
    return true;
}

// Sound is not held back by its timestamp: the game takes it at its own pace, and each frame taken
// sets the clock that pictures wait for.
bool AvPlayerSource::GetAudioData(AvPlayerFrameInfo& info) {
    if (IsDrained() || m_is_paused) {
        return false;
    }
    std::scoped_lock lock{m_delivery_mutex};
    std::optional<Frame> frame = m_audio_frames.Pop();
    if (!frame) {
        return false;
    }
    if (m_current_audio_frame) {
        m_audio_buffers.Push(std::move(m_current_audio_frame->buffer));
        m_audio_buffers_cv.Notify();
    }
    m_current_audio_frame = std::move(frame);
    // These three values restart the audio clock at this frame. Earlier pauses are dropped because
    // time is now counted from this moment, and keeping them would subtract them again.
    m_last_audio_ts = m_current_audio_frame->info.timestamp;
    m_last_data_time = Clock::now();
    m_pause_duration = {};
    const AvPlayerFrameInfoEx& source = m_current_audio_frame->info;
    // Clears everything from reserved to the end, so the parts of the details not set below do not
    // carry old values to the game.
    std::memset(&info.reserved, 0, sizeof(info) - offsetof(AvPlayerFrameInfo, reserved));
    info.p_data = static_cast<u8*>(source.p_data);
    info.timestamp = source.timestamp;
    info.details.audio.channel_count = source.details.audio.channel_count;
    info.details.audio.sample_rate = source.details.audio.sample_rate;
    info.details.audio.size = source.details.audio.size;
    return true;
}

// The playback position in milliseconds. With audio it follows the sound the game has taken;
// without it, the wall clock since Start. A drained movie reports its full duration.
u64 AvPlayerSource::CurrentTime() {
    std::scoped_lock lock{m_delivery_mutex};
    if (!m_start_time) {
        return 0;
    }
    if (IsDrained()) {
        return m_duration;
    }
    const Clock::time_point now = m_is_paused ? m_pause_time : Clock::now();
    if (m_audio_stream_index) {
        // Time since the last audio frame was taken, or zero before the first one, so wall time
        // alone does not move the clock until sound has begun.
        const Clock::duration since_data =
            m_last_data_time ? now - *m_last_data_time : Clock::duration{};
        const s64 millis =
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_data - m_pause_duration)
                .count() /
            1'000'000;
        // A frame stamped 1,000 ms and taken 30 ms ago, with 10 ms of that paused, gives 1,020.
        return static_cast<u64>(millis + static_cast<s64>(m_last_audio_ts.value_or(0)));
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - (*m_start_time + m_pause_duration))
            .count();
    // Also catches a negative difference, which would become a huge value in the unsigned
    // conversion below.
    if (elapsed < 1'000'000) {
        return 0;
    }
    const u64 millis = static_cast<u64>(elapsed / 1'000'000);
    // Started 5,000 ms ago with 1,200 ms paused gives 3,800. The result is capped at the movie's
    // length, unless that is 0 and therefore unknown.
    return m_duration != 0 ? std::min(millis, m_duration) : millis;
}

void AvPlayerSource::DemuxerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Kestrum:AvDemuxer");
    LOG_INFO(kLog, "Demuxer Thread started");
    // A packet read for a stream whose queue is full waits here, and the
    // demuxer with it: reading on for the other stream would grow this queue
    // without bound (a stream the game never takes, or the other stream
    // ending early). Packets of streams not played are dropped.
    PacketPtr held;
    while (!stop.stop_requested()) {
        if (!held) {
            PacketPtr packet{av_packet_alloc()};
            const int result = av_read_frame(m_avformat_context, packet.get());
            if (result == AVERROR_EOF) {
                if (!m_is_looping) {
                    LOG_INFO(kLog, "EOF reached in demuxer. Exiting.");
                    break;
                }
                LOG_INFO(kLog, "EOF reached in demuxer. Looping the source...");
                m_state.OnWarning(kLoopingWarning);
                // Moves the byte position back first, then seeks each selected stream by
                // timestamp. The loop goes on in the same thread, with decoders and queues left as
                // they are.
                avio_seek(m_avformat_context->pb, 0, SEEK_SET);
                SeekToStart();
                continue;
            }
            if (result < 0) {
                LOG_ERROR(kLog, "Could not read AV frame: error = {}", result);
                // Ends this thread without the end-of-file steps below, so the decoders are not
                // joined here and remain for Stop to take.
                Fail();
                return;
            }
            // A stream that was not enabled has an empty index, which compares unequal to every
            // number, so its packets are dropped here.
            if (packet->stream_index != m_video_stream_index &&
                packet->stream_index != m_audio_stream_index) {
                continue;
            }
            held = std::move(packet);
        }
        const bool is_video = held->stream_index == m_video_stream_index;
        auto& queue = is_video ? m_video_packets : m_audio_packets;
        if (queue.Size() >= (is_video ? kMaxVideoPackets : kMaxAudioPackets)) {
            // Polls instead of waiting on a condition, so a stop request is noticed within about 5
            // ms even if no decoder ever frees a slot.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        queue.Push(std::move(held));
        (is_video ? m_video_packets_cv : m_audio_packets_cv).Notify();
    }
    // Set before the notifications, so that a woken thread already sees the end of the file. All
    // six conditions are signalled because a decoder may be waiting for a packet, for room among
    // the frames or for a free buffer.
    m_is_eof = true;
    for (EventCV* cv : {&m_video_packets_cv, &m_audio_packets_cv, &m_video_frames_cv,
                        &m_audio_frames_cv, &m_video_buffers_cv, &m_audio_buffers_cv}) {
        cv->Notify();
    }
    // A stop request reaching this thread while it waits passes on to the
    // decoder it waits for, which Stop can no longer reach once taken here.
    for (Kernel::Thread* holder : {&m_video_decoder_thread, &m_audio_decoder_thread}) {
        // The holder is empty after this, so a Stop running at the same time finds nothing to join
        // there. The callback below runs at once if the stop was requested earlier, so such a
        // request is not lost.
        std::jthread decoder = holder->Take();
        std::stop_callback forward(stop, [source = decoder.get_stop_source()]() mutable {
            source.request_stop();
        });
        Kernel::Thread::Finish(std::move(decoder));
    }
    // Comes after both decoders have ended, as IsDrained relies on it, and before OnEOF, so the
    // callback sees the final state.
    m_decoders_ended = true;
    m_state.OnEOF();
    LOG_INFO(kLog, "Demuxer Thread exited normally");
    m_demuxer_thread.Join();
}

// Returns a picture owned by the source and valid until the next call, or null on failure. It
// holds its pixels either in its own memory or directly in the given buffer, so PrepareVideoFrame
// must be given the same buffer to tell the two apart.
const AVFrame* AvPlayerSource::ConvertVideoFrame(const AVFrame& frame, const GuestBuffer& buffer) {
    const u64 width = static_cast<u64>(std::max(frame.width, 0));
    const u64 height = static_cast<u64>(std::max(frame.height, 0));
    // Rows are 64-byte aligned and planes padded to 16 rows: 1920x1080 has pitch 1920 and 1,088
    // rows and is converted in place, while 854 pixels need a pitch of 896 and take the copy.
    const u64 pitch = AlignUp(width, 64);
    const u64 rows = AlignUp(height, 16);
    // Straight into the game's buffer when the picture fills its pitch and
    // has whole chroma rows: the scaler then writes just the bytes that
    // CopyNV12Data would, and the copy through the source's own picture
    // (near a tenth of the decoding time at 1080p) is saved. Narrower
    // pictures keep that copy, which leaves the bytes past the width alone.
    const bool in_place = width != 0 && width == pitch && height >= 2 && height % 2 == 0 &&
                          buffer.GetSize() >= Videodec::NV12BufferSize(width, height);
    if (in_place) {
        if (!m_nv12_view) {
            m_nv12_view.reset(av_frame_alloc());
            if (!m_nv12_view) {
                return nullptr;
            }
        }
        // Only a description laid over the guest's memory; the frame owns none of it. The fields
        // are set anew for each picture because the buffer changes every time.
        m_nv12_view->format = AV_PIX_FMT_NV12;
        m_nv12_view->width = frame.width;
        m_nv12_view->height = frame.height;
        m_nv12_view->data[0] = buffer.GetData();
        // Chroma follows the padded luma plane, not the visible one: at 1920x1080 it begins at
        // 1920 * 1088 = 2,088,960.
        m_nv12_view->data[1] = buffer.GetData() + pitch * rows;
        m_nv12_view->linesize[0] = m_nv12_view->linesize[1] = static_cast<int>(pitch);
    } else if (!m_nv12_frame || m_nv12_frame->width != frame.width ||
               m_nv12_frame->height != frame.height) {
        // One NV12 picture, kept while the size holds: a fresh buffer for
        // each 1080p picture costs about as much as decoding it.
        m_nv12_frame.reset(av_frame_alloc());
        if (!m_nv12_frame) {
            return nullptr;
        }
        m_nv12_frame->format = AV_PIX_FMT_NV12;
        m_nv12_frame->width = frame.width;
        m_nv12_frame->height = frame.height;
        if (av_frame_get_buffer(m_nv12_frame.get(), 0) < 0) {
            m_nv12_frame.reset();
            return nullptr;
        }
    }
    AVFrame* nv12 = in_place ? m_nv12_view.get() : m_nv12_frame.get();
    nv12->best_effort_timestamp = frame.best_effort_timestamp;
    nv12->pts = frame.pts;
    // An unset decoding time is a large negative number, so it becomes 0, as does any other value
    // that is not positive.
    nv12->pkt_dts = frame.pkt_dts > 0 ? frame.pkt_dts : 0;
    // sws_scale fills in pixels only, so the aspect ratio, crop and timestamps that
    // PrepareVideoFrame reads have to be carried over by hand.
    nv12->sample_aspect_ratio = frame.sample_aspect_ratio;
    nv12->crop_top = frame.crop_top;
    nv12->crop_bottom = frame.crop_bottom;
    nv12->crop_left = frame.crop_left;
    nv12->crop_right = frame.crop_right;
    // One scaler per source, made for the first picture's size and format.
    m_sws_context = sws_getCachedContext(
        m_sws_context, frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
        frame.width, frame.height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    // sws_getCachedContext hands back the same scaler while size and format are unchanged, and
    // otherwise frees it and makes another. The member is thus null after a failure, and the next
    // picture tries again.
    if (!m_sws_context) {
        LOG_ERROR(kLog, "Could not convert to NV12: no scaler for this picture");
        return nullptr;
    }
    const int result = sws_scale(m_sws_context, frame.data, frame.linesize, 0, frame.height,
                                 nv12->data, nv12->linesize);
    if (result < 0) {
        LOG_ERROR(kLog, "Could not convert to NV12: {}", ErrorText(result));
        return nullptr;
    }
    if (in_place) {
        // The scaler writes the visible rows only. At 1080 lines this fills luma rows 1080 to 1087
        // and chroma rows 540 to 543; in the other case CopyNV12Data does it.
        RepeatLastRow(nv12->data[0], pitch, height, rows);
        RepeatLastRow(nv12->data[1], pitch, height / 2, rows / 2);
    }
    return nv12;
}

// Changes only the sample format, to interleaved 16 bits; rate and channels stay as decoded. A
// null result means the frame could not be converted.
FramePtr AvPlayerSource::ConvertAudioFrame(const AVFrame& frame) {
    FramePtr s16{av_frame_alloc()};
    if (!s16) {
        return nullptr;
    }
    s16->best_effort_timestamp = frame.best_effort_timestamp;
    s16->pts = frame.pts;
    s16->pkt_dts = frame.pkt_dts > 0 ? frame.pkt_dts : 0;
    // Format, rate and layout must be set before the conversion, because swr_convert_frame
    // allocates the output samples from them.
    s16->format = AV_SAMPLE_FMT_S16;
    s16->sample_rate = frame.sample_rate;
    if (av_channel_layout_copy(&s16->ch_layout, &frame.ch_layout) < 0) {
        return nullptr;
    }
    // Made once, from the first frame's layout, rate and format. If a later frame differs in
    // these, swr_convert_frame returns an error and the frame is reported as failed.
    if (!m_swr_context) {
        // FFmpeg 5.1 takes the layouts without const; it only reads them.
        auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
        if (swr_alloc_set_opts2(&m_swr_context, layout, AV_SAMPLE_FMT_S16,
                                frame.sample_rate, layout,
                                static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                nullptr) < 0 ||
            swr_init(m_swr_context) < 0) {
            LOG_ERROR(kLog, "Could not set up the audio conversion");
            // Also nulls the member, so a half-made converter is not used for the next frame,
            // which sets it up afresh.
            swr_free(&m_swr_context);
            return nullptr;
        }
    }
    const int result = swr_convert_frame(m_swr_context, s16.get(), &frame);
    if (result < 0) {
        LOG_ERROR(kLog, "Could not convert to S16: {}", ErrorText(result));
        return nullptr;
    }
    return s16;
}

// Takes ownership of the buffer: on success it moves into the returned Frame, on failure it is
// released together with the parameter.
std::optional<Frame> AvPlayerSource::PrepareVideoFrame(GuestBuffer buffer, const AVFrame& frame) {
    // A picture converted in place is in the buffer already.
    if (frame.data[0] != buffer.GetData() &&
        !Videodec::CopyNV12Data(buffer.GetData(), buffer.GetSize(), frame)) {
        return std::nullopt;
    }
    const AVRational time_base =
        m_video_stream_index ? m_avformat_context->streams[*m_video_stream_index]->time_base
                             : AVRational{0, 0};
    const u64 width = frame.width;
    const u64 height = frame.height;
    const u64 pitch = AlignUp(width, 64);
    const u64 padded_height = AlignUp(height, 16);
    // Done once the pixels are complete and before the frame can reach the game, for in-place and
    // copied pictures alike.
    InvalidateWritten(buffer.GetData(), Videodec::NV12BufferSize(width, height));

    AvPlayerFrameInfoEx info{};
    info.p_data = buffer.GetData();
    info.timestamp = FrameTimestampMillis(frame, time_base);
    auto& video = info.details.video;
    video.width = static_cast<u32>(AlignUp(width, 16));
    video.height = static_cast<u32>(padded_height);
    video.aspect_ratio = static_cast<f32>(av_q2d(frame.sample_aspect_ratio));
    video.crop_left_offset = static_cast<u32>(frame.crop_left);
    // The right edge is counted from the pitch, not from the reported width: 854 pixels are
    // reported as 864 wide with pitch 896, and the offset is 896 - 854 = 42 plus the stream's own
    // crop.
    video.crop_right_offset = static_cast<u32>(pitch - width + frame.crop_right);
    video.crop_top_offset = static_cast<u32>(frame.crop_top);
    // Hides the padding rows: 1,080 lines in 1,088 give 8, plus the stream's own crop.
    video.crop_bottom_offset = static_cast<u32>(padded_height - height + frame.crop_bottom);
    video.pitch = static_cast<u32>(pitch);
    video.luma_bit_depth = 8;
    video.chroma_bit_depth = 8;
    return Frame{std::move(buffer), info};
}

// Owns the buffer in the same way as PrepareVideoFrame, and expects the interleaved 16-bit samples
// that ConvertAudioFrame produces, all in the first plane.
std::optional<Frame> AvPlayerSource::PrepareAudioFrame(GuestBuffer buffer, const AVFrame& frame) {
    const u64 channels = std::max(frame.ch_layout.nb_channels, 0);
    // Two bytes per sample and channel: 1,024 stereo samples take 4,096 bytes. Negative counts are
    // treated as 0, which gives an empty frame.
    const u64 size = static_cast<u64>(std::max(frame.nb_samples, 0)) * channels * 2;
    // Bounded by the buffer's bytes, not by a sample count: HE-AAC gives
    // 2,048 samples a frame, which 32 KiB holds.
    if (size > buffer.GetSize() || (size > 0 && !frame.data[0])) {
        return std::nullopt;
    }
    std::memcpy(buffer.GetData(), frame.data[0], size);
    // Without a selected stream the base is 0/0, which TimestampToMillis turns into timestamp 0.
    const AVRational time_base =
        m_audio_stream_index ? m_avformat_context->streams[*m_audio_stream_index]->time_base
                             : AVRational{0, 0};
    AvPlayerFrameInfoEx info{};
    info.p_data = buffer.GetData();
    info.timestamp = FrameTimestampMillis(frame, time_base);
    info.details.audio.channel_count = static_cast<u16>(channels);
    info.details.audio.sample_rate = static_cast<u32>(frame.sample_rate);
    info.details.audio.size = static_cast<u32>(size);
    // Moving the buffer hands over the same memory, so the p_data stored above stays correct.
    return Frame{std::move(buffer), info};
}

} // namespace Libraries::AvPlayer
