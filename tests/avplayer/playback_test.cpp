// Movies played through the entries compared with the ffmpeg tools' output.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "game_host.h"
#include "probe_report.h"
#include "runtime_services.h"

namespace {

using namespace AvPlayerTest;
using Clock = std::chrono::steady_clock;

// video_infos and video_frames run in parallel: entry f of each describes the same picture. The
// pixels are copied, so checks read video_frames and not the p_data pointers kept in the infos.
// When ended stays false, the deadline passed first.
struct Played {
    std::vector<AvPlayerFrameInfoEx> video_infos;
    std::vector<std::vector<u8>> video_frames; // whole buffers
    std::vector<u8> audio;
    size_t audio_frames = 0;
    bool ended = false;
};

// Takes every frame of both kinds until the player is no longer active.
Played PlayToEnd(AvPlayerHandle player, u64 buffer_size) {
    Played played;
    // Generous: the sanitizer build plays far slower than real time.
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    // Each pass polls both kinds once, so a stream that has nothing to give does not hold up the
    // other.
    while (Clock::now() < deadline) {
        AvPlayerFrameInfoEx video{};
        bool any = false;
        if (sceAvPlayerGetVideoDataEx(player, &video)) {
            played.video_infos.push_back(video);
            const auto* bytes = static_cast<const u8*>(video.p_data);
            // Copies the padding along with the picture so callers can check it. A buffer_size of
            // 0 stores an empty vector, which still counts the picture.
            played.video_frames.emplace_back(bytes, bytes + buffer_size);
            any = true;
        }
        AvPlayerFrameInfo audio{};
        if (sceAvPlayerGetAudioData(player, &audio)) {
            played.audio.insert(played.audio.end(), audio.p_data,
                                audio.p_data + audio.details.audio.size);
            ++played.audio_frames;
            any = true;
        }
        // Asked after both takes, so frames handed out in the last pass are recorded before the
        // loop ends.
        if (!sceAvPlayerIsActive(player)) {
            played.ended = true;
            break;
        }
        if (!any) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return played;
}

// Brings a player up to playing main.mp4 with just the given streams enabled. The order matters:
// streams are enabled once StateReady has arrived and before the start. It uses EXPECT because the
// ASSERT macros need a function returning void. The caller closes the player.
AvPlayerHandle StartMain(GameHost& host, std::initializer_list<u32> streams) {
    AvPlayerInitData data = host.InitData();
    AvPlayerHandle player = sceAvPlayerInit(&data);
    EXPECT_NE(player, nullptr);
    EXPECT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
    EXPECT_EQ(sceAvPlayerAddSource(player, "/movies/main.mp4"), 0);
    EXPECT_TRUE(host.WaitForEvent(AvPlayerEvents::StateReady));
    for (u32 stream : streams) {
        EXPECT_EQ(sceAvPlayerEnableStream(player, stream), 0);
    }
    EXPECT_EQ(sceAvPlayerStart(player), 0);
    return player;
}

// Returns the picture times in seconds. Lines that do not start with a digit, such as a header,
// are skipped, and stod stops at the first character after the number, so further columns are
// ignored.
std::vector<double> VideoTimes() {
    std::ifstream in(FixturePath("main_video_times.csv"));
    std::vector<double> times;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
            times.push_back(std::stod(line));
        }
    }
    return times;
}

TEST(AvPlayerPlayback, MainMovieMatchesTheTools) {
    constexpr u32 kWidth = 1000, kHeight = 562, kPitch = 1024, kRows = 576;
    // NV12 holds a full luma plane and an interleaved chroma plane of half the rows, hence 3/2:
    // 1024 * 576 * 3 / 2 = 884736 bytes.
    constexpr u64 kBufferSize = u64{kPitch} * kRows * 3 / 2;
    GameHost host(ReadFile(FixturePath("main.mp4")));
    // Enables the video and the "eng" track; stream 1 stays off, so its samples must not turn up
    // in the audio compared below.
    AvPlayerHandle player = StartMain(host, {0, 2});
    // ffprobe lists the video, "fra" and "eng", all supported.
    const ProbeReport probe(FixturePath("main.json"));
    ASSERT_EQ(probe.Stream(2, "tags.language"), "eng");

    AvPlayerStreamInfo info{};
    ASSERT_EQ(sceAvPlayerStreamCount(player), 3);
    ASSERT_EQ(sceAvPlayerGetStreamInfo(player, 0, &info), 0);
    EXPECT_EQ(info.type, AvPlayerStreamType::Video);
    // The reported size is the picture rounded up to multiples of 16: 1000 becomes 1008 and 562
    // becomes 576. The aspect ratio still comes from the unrounded picture.
    EXPECT_EQ(info.details.video.width, 1008u);
    EXPECT_EQ(info.details.video.height, 576u);
    EXPECT_FLOAT_EQ(info.details.video.aspect_ratio, 1000.0f / 562.0f);
    EXPECT_EQ(info.duration, probe.DurationMillis(0));
    ASSERT_EQ(sceAvPlayerGetStreamInfo(player, 2, &info), 0);
    EXPECT_EQ(info.type, AvPlayerStreamType::Audio);
    EXPECT_STREQ(info.details.audio.language_code, "eng");
    EXPECT_EQ(info.details.audio.channel_count, 2);
    EXPECT_EQ(info.details.audio.sample_rate, 48000u);
    // The three streams have indexes 0 to 2, so 3 is the first one out of range.
    EXPECT_EQ(sceAvPlayerGetStreamInfo(player, 3, &info),
              static_cast<s32>(ORBIS_AVPLAYER_ERROR_OPERATION_FAILED));

    const Played played = PlayToEnd(player, kBufferSize);
    ASSERT_TRUE(played.ended);

    const std::vector<u8> reference = ReadFile(FixturePath("main.nv12"));
    // The reference is packed without padding: 1000 * 562 * 3 / 2 = 843000 bytes per picture.
    const u64 frame_bytes = u64{kWidth} * kHeight * 3 / 2;
    ASSERT_EQ(played.video_frames.size(), reference.size() / frame_bytes);
    // Every picture and every block of samples, the decoders' last ones too.
    EXPECT_EQ(played.video_frames.size(), std::stoul(probe.Stream(0, "nb_read_frames")));
    EXPECT_EQ(played.audio_frames, std::stoul(probe.Stream(2, "nb_read_frames")));
    const std::vector<double> times = VideoTimes();
    ASSERT_EQ(times.size(), played.video_frames.size());
    for (size_t f = 0; f < played.video_frames.size(); ++f) {
        const auto& video = played.video_infos[f].details.video;
        ASSERT_EQ(video.width, 1008u);
        ASSERT_EQ(video.height, kRows);
        ASSERT_EQ(video.pitch, kPitch);
        // The right crop is measured from the pitch, not from the reported width: 1024 - 1000 =
        // 24. The bottom crop is 576 - 562 = 14.
        ASSERT_EQ(video.crop_right_offset, 24u);
        ASSERT_EQ(video.crop_bottom_offset, 14u);
        ASSERT_EQ(video.luma_bit_depth, 8);
        // The file gives seconds and the player whole milliseconds, so a difference of up to 1 ms
        // is accepted for rounding.
        EXPECT_NEAR(static_cast<double>(played.video_infos[f].timestamp), times[f] * 1000, 1.0);
        const u8* expected = reference.data() + f * frame_bytes;
        const u8* got = played.video_frames[f].data();
        for (u32 row = 0; row < kRows; ++row) {
            // Rows below the picture must repeat its last row: buffer row 570 is compared with
            // picture row 561.
            const u32 source_row = std::min(row, kHeight - 1);
            ASSERT_EQ(std::memcmp(got + row * kPitch, expected + source_row * kWidth, kWidth), 0)
                << "frame " << f << " luma row " << row;
            // The first byte right of the picture must still hold the allocator's fill, which
            // shows that the row copy stopped at the picture's width.
            ASSERT_EQ(got[row * kPitch + kWidth], kSentinel);
        }
        // Chroma follows all 576 padded luma rows in the buffer, but only the 562 real rows in the
        // reference, so the two offsets differ.
        const u8* chroma = got + kPitch * kRows;
        const u8* expected_chroma = expected + kWidth * kHeight;
        for (u32 row = 0; row < kRows / 2; ++row) {
            // The buffer has 288 chroma rows and the picture 281, so rows 281 to 287 must repeat
            // row 280.
            const u32 source_row = std::min(row, kHeight / 2 - 1);
            ASSERT_EQ(std::memcmp(chroma + row * kPitch, expected_chroma + source_row * kWidth,
                                  kWidth),
                      0)
                << "frame " << f << " chroma row " << row;
        }
    }
    EXPECT_EQ(played.audio, ReadFile(FixturePath("main_eng.s16")));

    // Exactly one stop, after the last frame was taken.
    ASSERT_TRUE(host.WaitForEvent(AvPlayerEvents::StateStop));
    // Leaves time for a wrongly repeated stop event to arrive before the events are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto ids = host.EventIds();
    // Ready, play and stop make three; an ASSERT is needed because front, back and ids[1] below
    // would be invalid on a shorter list.
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids.front(), AvPlayerEvents::StateReady);
    EXPECT_EQ(ids[1], AvPlayerEvents::StatePlay);
    EXPECT_EQ(ids.back(), AvPlayerEvents::StateStop);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), AvPlayerEvents::StateStop), 1);
    // At the end the clock stops at the longest stream of the container.
    EXPECT_EQ(sceAvPlayerCurrentTime(player),
              std::max({probe.DurationMillis(0), probe.DurationMillis(1), probe.DurationMillis(2)}));
    // The threads ended by themselves: Stop finds nothing running, and the
    // game's buffers still hold frames until close.
    EXPECT_EQ(sceAvPlayerStop(player), static_cast<s32>(ORBIS_AVPLAYER_ERROR_OPERATION_FAILED));
    EXPECT_EQ(sceAvPlayerPause(player), 0); // in EndOfFile: nothing to do
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(host.Outstanding(), 0u);
    EXPECT_FALSE(host.file_open);

    // Every picture written was made known to the GPU caches.
    auto& services = Recorded();
    std::scoped_lock lock{services.mutex};
    // A lower bound, since the test does not clear the record before playing.
    EXPECT_GE(services.invalidated.size(), played.video_frames.size());
}

// A decoder still draining its codec's last pictures when the packets have
// run out keeps the player active until those pictures are handed out.
TEST(AvPlayerPlayback, SlowDecoderStillDeliversTheLastPictures) {
    constexpr u64 kBufferSize = 1024ull * 576 * 3 / 2;
    GameHost host(ReadFile(FixturePath("main.mp4")));
    // Set before the player starts so that the first pictures are slowed as well.
    Recorded().invalidate_delay_ms = 25;
    AvPlayerHandle player = StartMain(host, {0});
    const Played played = PlayToEnd(player, kBufferSize);
    // Recorded() is shared state, so the delay is cleared before the checks, or later tests would
    // run slowed down.
    Recorded().invalidate_delay_ms = 0;
    EXPECT_TRUE(played.ended);
    // Pictures dropped at the end would make this count smaller than the number of listed times.
    EXPECT_EQ(played.video_frames.size(), VideoTimes().size());
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(host.Outstanding(), 0u);
}

// Neither enables a stream nor calls start: without an event callback the player has to do both
// itself. The movie has "fra" and "eng" audio, so "deu" covers the case of no match.
TEST(AvPlayerPlayback, AutoStartWithoutCallbackPicksTheLanguage) {
    for (const char* language : {"eng", "deu"}) {
        GameHost host(ReadFile(FixturePath("main.mp4")));
        AvPlayerInitData data = host.InitData(true, false);
        data.default_language = language;
        AvPlayerHandle player = sceAvPlayerInit(&data);
        ASSERT_NE(player, nullptr);
        sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None);
        ASSERT_EQ(sceAvPlayerAddSource(player, "/movies/main.mp4"), 0);
        // Size 0 skips copying pixels, as only the presence of pictures matters here.
        const Played played = PlayToEnd(player, 0);
        ASSERT_TRUE(played.ended);
        const std::vector<u8> eng = ReadFile(FixturePath("main_eng.s16"));
        // "eng" takes the second track; no match takes the first.
        EXPECT_EQ(played.audio == eng, std::string(language) == "eng") << language;
        // Both tracks are equally long, so the size must match whichever was picked; only the
        // content tells them apart.
        EXPECT_EQ(played.audio.size(), eng.size());
        EXPECT_FALSE(played.video_frames.empty());
        sceAvPlayerClose(player);
        EXPECT_EQ(host.Outstanding(), 0u);
    }
}

// 1080 is not a multiple of 16, so the buffer gets 1088 rows (68 * 16), while 1920 needs no
// padding on the right.
TEST(AvPlayerPlayback, FullHdIsOneBlockWithPaddedRows) {
    constexpr u64 kSize = 1920ull * 1088 * 3 / 2;
    static_assert(kSize == 3'133'440);
    GameHost host(ReadFile(FixturePath("full_hd.mp4")));
    AvPlayerInitData data = host.InitData();
    AvPlayerHandle player = sceAvPlayerInit(&data);
    sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None);
    ASSERT_EQ(sceAvPlayerAddSource(player, "full_hd.mp4"), 0);
    ASSERT_TRUE(host.WaitForEvent(AvPlayerEvents::StateReady));
    AvPlayerStreamInfo info{};
    ASSERT_EQ(sceAvPlayerGetStreamInfo(player, 0, &info), 0);
    EXPECT_EQ(info.details.video.height, 1088u);
    EXPECT_FLOAT_EQ(info.details.video.aspect_ratio, 1920.0f / 1080.0f);
    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    {
        // Player threads may allocate or free while the map is walked. Each live block must have
        // the size of one whole picture, luma and chroma together.
        std::scoped_lock lock{host.mutex};
        for (auto& [memory, size] : host.outstanding) {
            EXPECT_EQ(size, kSize);
        }
    }
    const Played played = PlayToEnd(player, kSize);
    const std::vector<u8> reference = ReadFile(FixturePath("full_hd.nv12"));
    const u64 frame_bytes = 1920ull * 1080 * 3 / 2;
    ASSERT_EQ(played.video_frames.size(), reference.size() / frame_bytes);
    for (size_t f = 0; f < played.video_frames.size(); ++f) {
        const u8* got = played.video_frames[f].data();
        const u8* expected = reference.data() + f * frame_bytes;
        // Pitch and width are both 1920, so a whole plane can be compared at once.
        ASSERT_EQ(std::memcmp(got, expected, 1920 * 1080), 0);
        // Chroma begins after 1088 rows in the buffer but after 1080 in the reference; the picture
        // has 540 chroma rows.
        ASSERT_EQ(std::memcmp(got + 1920 * 1088, expected + 1920 * 1080, 1920 * 540), 0);
        // The padding rows repeat the last picture row of each plane.
        for (u64 row = 1080; row < 1088; ++row) {
            ASSERT_EQ(std::memcmp(got + 1920 * row, expected + 1920 * 1079, 1920), 0) << row;
        }
        // Chroma rows 540 to 543 are padding and must repeat row 539, which lies at row 1080 + 539
        // of the packed reference.
        for (u64 row = 540; row < 544; ++row) {
            ASSERT_EQ(std::memcmp(got + 1920 * (1088 + row), expected + 1920 * (1080 + 539), 1920),
                      0)
                << row;
        }
    }
    sceAvPlayerClose(player);
    EXPECT_EQ(host.Outstanding(), 0u);
}

} // namespace
