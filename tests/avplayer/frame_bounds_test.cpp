// Frames larger than the game's buffers: audio is bounded by the buffer's
// bytes, and a picture that outgrows its buffer ends the video decoder
// instead of writing past the buffer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "core/libraries/avplayer/avplayer_source.h"
#include "game_host.h"
#include "runtime_services.h"

namespace {

using namespace AvPlayerTest;
using Clock = std::chrono::steady_clock;

class RecordingState : public AvPlayerStateCallback {
public:
    AvPlayerAvSyncMode GetSyncMode() override {
        return AvPlayerAvSyncMode::None;
    }
    void OnWarning(u32) override {}
    void OnError() override {
        ++errors;
    }
    void OnEOF() override {}
    std::atomic<int> errors{0};
};

TEST(AvPlayerFrameBounds, AudioIsBoundedByTheBufferBytes) {
    constexpr u32 kBufferSize = 0x8000;
    const struct {
        int samples, channels;
        bool accepted;
    } cases[] = {
        {2048, 2, true},  // HE-AAC stereo
        {2048, 8, true},  // exactly 32 KiB
        {2049, 8, false}, // 16 bytes over
        {4096, 6, false},
    };
    for (const auto& c : cases) {
        GameHost host;
        const AvPlayerInitData data = host.InitData();
        RecordingState state;
        AvPlayerSource source(state);
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_SAMPLE_FMT_S16;
        frame->nb_samples = c.samples;
        frame->sample_rate = 48000;
        av_channel_layout_default(&frame->ch_layout, c.channels);
        ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
        const u64 bytes = u64(c.samples) * c.channels * 2;
        for (u64 i = 0; i < bytes; ++i) {
            frame->data[0][i] = static_cast<u8>(i * 7);
        }
        std::optional<Frame> prepared = source.PrepareAudioFrame(
            GuestBuffer(data.memory_replacement, 16, kBufferSize, false), *frame);
        EXPECT_EQ(prepared.has_value(), c.accepted) << c.samples << "x" << c.channels;
        if (prepared) {
            EXPECT_EQ(prepared->info.details.audio.size, bytes);
            EXPECT_EQ(prepared->info.details.audio.channel_count, c.channels);
            EXPECT_EQ(std::memcmp(prepared->buffer.GetData(), frame->data[0], bytes), 0);
            if (bytes < kBufferSize) {
                EXPECT_EQ(prepared->buffer.GetData()[bytes], kSentinel);
            }
            EXPECT_EQ(host.Outstanding(), 1u);
        } else {
            // Refused: the buffer went back to the game untouched.
            EXPECT_EQ(host.Outstanding(), 0u);
        }
        prepared.reset();
        EXPECT_EQ(host.Outstanding(), 0u);
        av_frame_free(&frame);
    }
}

bool HasLiveThread(const std::string& name) {
    const auto names = LiveThreadNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// 6 pictures of 320 x 240, then 6 of 640 x 480, into 4 buffers sized for the
// first: the pictures that fit are delivered, the first larger one is
// refused through OnError with its buffer returned, and the decoder ends
// there instead of refusing (and returning) one buffer per picture.
TEST(AvPlayerFrameBounds, GrowingPictureEndsTheVideoDecoder) {
    constexpr u64 kSmallSize = 320 * 240 * 3 / 2;
    GameHost host(ReadFile(FixturePath("grows.mp4")));
    const AvPlayerInitData data = host.InitData();
    RecordingState state;
    auto source = std::make_unique<AvPlayerSource>(state);
    ASSERT_TRUE(source->Init(data, "grows.mp4"));
    ASSERT_TRUE(source->FindStreams());
    ASSERT_EQ(source->GetStreamCount(), 1);
    ASSERT_TRUE(source->EnableStream(0));
    ASSERT_TRUE(source->Start());
    {
        std::scoped_lock lock{host.mutex};
        ASSERT_EQ(host.outstanding.size(), 4u);
        for (auto& [memory, size] : host.outstanding) {
            EXPECT_EQ(size, kSmallSize);
        }
    }
    int pictures = 0;
    auto take = [&] {
        AvPlayerFrameInfoEx video{};
        if (!source->GetVideoData(video)) {
            return false;
        }
        EXPECT_EQ(video.details.video.pitch, 320u);
        EXPECT_EQ(video.details.video.height, 240u);
        ++pictures;
        return true;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline &&
           (state.errors == 0 || HasLiveThread("Kestrum:AvVideoDecoder"))) {
        if (!take()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The pictures delivered before the refusal are still there.
    while (take()) {
    }
    EXPECT_EQ(state.errors, 1);
    EXPECT_FALSE(HasLiveThread("Kestrum:AvVideoDecoder"));
    EXPECT_EQ(pictures, 6);
    EXPECT_EQ(host.Outstanding(), 3u);
    // The threads ended by themselves; the source returns the rest.
    source.reset();
    EXPECT_EQ(host.Outstanding(), 0u);
}

// The game learns of the refused picture by the player turning inactive, and
// it stays inactive once the demuxer has reached the end of the file (whose
// state replaces Error).
TEST(AvPlayerFrameBounds, GrowingPictureTurnsThePlayerInactive) {
    GameHost host(ReadFile(FixturePath("grows.mp4")));
    AvPlayerInitData data = host.InitData();
    AvPlayerHandle player = sceAvPlayerInit(&data);
    ASSERT_NE(player, nullptr);
    sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None);
    ASSERT_EQ(sceAvPlayerAddSource(player, "grows.mp4"), 0);
    ASSERT_TRUE(host.WaitForEvent(AvPlayerEvents::StateReady));
    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (sceAvPlayerIsActive(player) && Clock::now() < deadline) {
        AvPlayerFrameInfoEx video{};
        if (!sceAvPlayerGetVideoDataEx(player, &video)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_FALSE(sceAvPlayerIsActive(player));
    // The demuxer reaches the end of the file after the decoder failed.
    while (HasLiveThread("Kestrum:AvDemuxer") && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(HasLiveThread("Kestrum:AvDemuxer"));
    EXPECT_FALSE(sceAvPlayerIsActive(player));
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(host.Outstanding(), 0u);
}

} // namespace
