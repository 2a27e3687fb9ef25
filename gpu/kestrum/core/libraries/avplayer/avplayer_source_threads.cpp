// The source's demuxer-fed decoder threads: packets in, frames in the game's
// buffers out.

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include "common/logging/log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {
namespace {

constexpr const char* kLog = "Lib.AvPlayer";

} // namespace

// The side is filled by position, and its three condition variables share one type, so two of them
// swapped would still compile and leave waiters asleep. The codec pointer is copied here, so the
// codec must be open before this thread starts; a null one makes the thread throw its packets
// away.
void AvPlayerSource::VideoDecoderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Kestrum:AvVideoDecoder");
    LOG_INFO(kLog, "Video Decoder Thread started");
    DecoderThread(stop, {true, "video", m_video_packets, m_video_packets_cv, m_video_buffers,
                         m_video_buffers_cv, m_video_frames, m_video_frames_cv,
                         m_video_codec_context, m_video_decoder_thread});
}

void AvPlayerSource::AudioDecoderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Kestrum:AvAudioDecoder");
    LOG_INFO(kLog, "Audio Decoder Thread started");
    DecoderThread(stop, {false, "audio", m_audio_packets, m_audio_packets_cv, m_audio_buffers,
                         m_audio_buffers_cv, m_audio_frames, m_audio_frames_cv,
                         m_audio_codec_context, m_audio_decoder_thread});
}

// Feeds one packet at a time and empties the codec after each, until a stop, an error or the end
// of the file. Both decoder threads run this same loop and differ only in the side they pass.
void AvPlayerSource::DecoderThread(std::stop_token stop, DecoderSide side) {
    const char* name = side.is_video ? "Video" : "Audio";
    bool codec_ended = false;
    while (!stop.stop_requested()) {
        std::optional<PacketPtr> packet = side.packets.Pop();
        if (!packet) {
            if (!m_is_eof) {
                // The end of the file is part of the predicate because no further packet may come
                // to wake this thread. Either way the loop goes round and pops again, as the wait
                // itself takes nothing from the queue.
                side.packets_cv.Wait(stop, [&] { return side.packets.Size() != 0 || m_is_eof; });
                continue;
            }
            // The end of the file: the empty packet drains the pictures and
            // samples the codec still holds.
            if (!side.codec || codec_ended) {
                break;
            }
            const int result = avcodec_send_packet(side.codec, nullptr);
            if (result < 0 && result != AVERROR_EOF) {
                break;
            }
            const Received received = ReceiveFrames(stop, side);
            // ReceiveFrames has already called Fail on each path that returns Failed, so the
            // thread only has to leave.
            if (received == Received::Failed) {
                return;
            }
            // Either answer means the codec has taken its empty packet and been emptied, so the
            // next pass with no packet breaks out instead of flushing again.
            codec_ended = received == Received::CodecEnd || result == AVERROR_EOF;
            continue;
        }
        // Without a codec the packet is dropped, which still empties the queue.
        if (!side.codec) {
            continue;
        }
        const int result = avcodec_send_packet(side.codec, packet->get());
        if (result < 0 && result != AVERROR(EAGAIN)) {
            Fail();
            LOG_ERROR(kLog, "Could not send packet to the {} codec. Error = {}", side.kind,
                      ErrorText(result));
            return;
        }
        if (result >= 0) {
            const Received received = ReceiveFrames(stop, side);
            if (received == Received::Failed) {
                return;
            }
            if (received == Received::CodecEnd) {
                LOG_INFO(kLog, "EOF reached in {} decoder", side.kind);
                return;
            }
        }
    }
    LOG_INFO(kLog, "{} Decoder Thread exited normally", name);
    side.holder.Join();
}

// One packet may give no frame or several, so this loops until the codec asks for input (EAGAIN)
// or reports its end. Each pass fills one game buffer and queues one frame.
AvPlayerSource::Received AvPlayerSource::ReceiveFrames(std::stop_token stop, DecoderSide& side) {
    while (true) {
        // Waits for a buffer before asking the codec: a frame received with nowhere to go would be
        // lost. A stop ends the wait with NeedsInput, and the caller's loop then sees the stop
        // itself.
        if (side.buffers.Size() == 0 &&
            !side.buffers_cv.Wait(stop, [&] { return side.buffers.Size() != 0; })) {
            return Received::NeedsInput;
        }
        FramePtr frame{av_frame_alloc()};
        const int result = avcodec_receive_frame(side.codec, frame.get());
        if (result == AVERROR(EAGAIN)) {
            return Received::NeedsInput;
        }
        if (result == AVERROR_EOF) {
            return Received::CodecEnd;
        }
        if (result < 0) {
            LOG_ERROR(kLog, "Could not receive frame from the {} codec. Error = {}", side.kind,
                      ErrorText(result));
            Fail();
            return Received::Failed;
        }
        std::optional<GuestBuffer> buffer = side.buffers.Pop();
        if (!buffer) {
            return Received::NeedsInput;
        }
        const AVFrame* ready = frame.get();
        // Owns the converted samples while ready points at them, so it has to live until
        // PrepareAudioFrame has returned.
        FramePtr converted_audio;
        // NV12 pictures and interleaved 16-bit samples go through as decoded. Others are converted
        // first, for example planar float samples (FLTP) to S16.
        if (side.is_video && frame->format != AV_PIX_FMT_NV12) {
            // The buffer is lent here and moved only further down, since the conversion may write
            // the picture straight into it.
            ready = ConvertVideoFrame(*frame, *buffer);
        } else if (!side.is_video && frame->format != AV_SAMPLE_FMT_S16) {
            converted_audio = ConvertAudioFrame(*frame);
            ready = converted_audio.get();
        }
        if (!ready) {
            Fail();
            return Received::Failed;
        }
        std::optional<Frame> prepared = side.is_video ? PrepareVideoFrame(std::move(*buffer), *ready)
                                                      : PrepareAudioFrame(std::move(*buffer), *ready);
        if (!prepared) {
            // Larger than the game's buffer: refuse the movie rather than
            // write past it. The buffer went back to the game.
            LOG_ERROR(kLog, "A {} frame does not fit its buffer", side.kind);
            Fail();
            return Received::Failed;
        }
        // Queued before the notify, so that a woken waiter finds the frame when it checks its
        // predicate.
        side.frames.Push(std::move(*prepared));
        side.frames_cv.Notify();
    }
}

} // namespace Libraries::AvPlayer
