// The entries' checks and codes, the state machine's events, and the
// mended failure paths.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/libraries/avplayer/avplayer_source.h"
#include "game_host.h"
#include "guest_pages.h"
#include "probe_report.h"

namespace {

using namespace AvPlayerTest;
// The tests tell two refusals apart. kInvalid answers a null, closed or unknown handle and an
// unusable pointer. kFailed answers a call whose arguments are well formed but which the player's
// state, its stream list or the file cannot serve, such as a stream index past the end.
constexpr s32 kInvalid = ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
constexpr s32 kFailed = ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;

// One host and one player with a matching lifetime, so a test that leaves early through an ASSERT
// still closes its player and has its allocations checked. A test that closes the player itself
// must set player to null first.
struct Session {
    GameHost host;
    AvPlayerHandle player = nullptr;

    // The buffer count is passed on as asked, even out of range, which the pool size test relies
    // on. Tests pass with_file as false to have the source opened by its path instead of through
    // the host's file callbacks.
    explicit Session(const std::string& fixture, int buffers = 4, bool with_file = true)
        : host(ReadFile(FixturePath(fixture))) {
        AvPlayerInitData data = host.InitData(with_file);
        data.num_output_video_framebuffers = buffers;
        player = sceAvPlayerInit(&data);
        // A failed Init leaves player null, which this entry answers with an error code. Ready
        // then returns false and the test stops there.
        sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None);
    }
    ~Session() {
        // Closing a handle twice gives kInvalid and would fail the expectation, hence the null
        // check for tests that gave their handle away.
        if (player) {
            EXPECT_EQ(sceAvPlayerClose(player), 0);
        }
        // This runs for a null player too, so a test that closes from a callback has to wait until
        // the memory is back before its Session goes out of scope.
        EXPECT_EQ(host.Outstanding(), 0u);
    }
    // AddSource returning 0 only means the source was accepted; the streams can be used once
    // StateReady arrives, usually from another thread. A refused source returns false at once,
    // without waiting for an event that would not come.
    bool Ready(const std::string& path) {
        return sceAvPlayerAddSource(player, path.c_str()) == 0 &&
               host.WaitForEvent(AvPlayerEvents::StateReady);
    }
};

TEST(AvPlayerApi, EntryChecks) {
    EXPECT_EQ(sceAvPlayerInit(nullptr), nullptr);
    GameHost host;
    AvPlayerInitData data = host.InitData();
    // One absent memory callback is enough for Init to give no player, although the rest of the
    // record is filled in.
    data.memory_replacement.allocate_texture = nullptr;
    EXPECT_EQ(sceAvPlayerInit(&data), nullptr);
    AvPlayerInitDataEx ex{};
    // A recognisable value in out shows that a refused call leaves the caller's variable as it
    // was.
    AvPlayerHandle out = reinterpret_cast<AvPlayerHandle>(0x1234);
    EXPECT_EQ(sceAvPlayerInitEx(&ex, &out), kInvalid);
    EXPECT_EQ(out, reinterpret_cast<AvPlayerHandle>(0x1234));
    EXPECT_EQ(sceAvPlayerInitEx(nullptr, &out), kInvalid);

    const AvPlayerHandle null = nullptr;
    // The time is a 64-bit result, so the error arrives sign-extended: 0x806A0001 with the upper
    // 32 bits set.
    EXPECT_EQ(sceAvPlayerCurrentTime(null), 0xFFFFFFFF806A0001ull);
    // The handle is judged along with the other arguments, so the null info and post-init pointers
    // given here do not change the answer.
    for (s32 result :
         {sceAvPlayerAddSource(null, "a.mp4"), sceAvPlayerClose(null),
          sceAvPlayerDisableStream(null, 0), sceAvPlayerEnableStream(null, 0),
          sceAvPlayerGetStreamInfo(null, 0, nullptr), sceAvPlayerJumpToTime(null, 0),
          sceAvPlayerPause(null), sceAvPlayerPostInit(null, nullptr), sceAvPlayerResume(null),
          sceAvPlayerSetAvSyncMode(null, AvPlayerAvSyncMode::None),
          sceAvPlayerSetLooping(null, true), sceAvPlayerSetTrickSpeed(null, 2),
          sceAvPlayerStart(null), sceAvPlayerStop(null), sceAvPlayerStreamCount(null)}) {
        EXPECT_EQ(result, kInvalid);
    }
    // These entries return bool and have no room for a code, so a null handle reads the same as an
    // idle player or no data.
    EXPECT_FALSE(sceAvPlayerIsActive(null));
    EXPECT_FALSE(sceAvPlayerGetVideoData(null, nullptr));
    EXPECT_FALSE(sceAvPlayerGetVideoDataEx(null, nullptr));
    EXPECT_FALSE(sceAvPlayerGetAudioData(null, nullptr));
    EXPECT_EQ(sceAvPlayerChangeStream(), 0);
    EXPECT_EQ(sceAvPlayerSetLogCallback(nullptr, nullptr), 0);

    // The extended form converts; the stubs answer 0 for a real handle.
    ex.memory_replacement = host.InitData().memory_replacement;
    // Apart from this count only the memory callbacks are filled in. They belong to host, so its
    // Outstanding also covers the player made here.
    ex.num_output_video_framebuffers = 3;
    ASSERT_EQ(sceAvPlayerInitEx(&ex, &out), 0);
    EXPECT_EQ(sceAvPlayerJumpToTime(out, 5), 0);
    EXPECT_EQ(sceAvPlayerSetTrickSpeed(out, 2), 0);
    EXPECT_EQ(sceAvPlayerDisableStream(out, 0), 0);
    EXPECT_EQ(sceAvPlayerAddSource(out, nullptr), kInvalid);
    EXPECT_EQ(sceAvPlayerStreamCount(out), kFailed); // no source yet
    // Without a source the time is plain 0, while the stream count just above is an error.
    EXPECT_EQ(sceAvPlayerCurrentTime(out), 0u);
    AvPlayerPostInitData post{};
    EXPECT_EQ(sceAvPlayerPostInit(out, &post), 0);
    EXPECT_EQ(sceAvPlayerAddSource(out, ""), kFailed);
    // The extension alone decides this: the answer is the HLS code, not the kFailed of a file that
    // cannot be opened.
    EXPECT_EQ(sceAvPlayerAddSource(out, "/list.m3u8"), ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED);

    AvPlayerSourceDetails details{};
    EXPECT_EQ(sceAvPlayerAddSourceEx(out, static_cast<AvPlayerUriType>(1), &details), kInvalid);
    EXPECT_EQ(sceAvPlayerAddSourceEx(out, AvPlayerUriType::Source, nullptr), kInvalid);
    const char* hls = "http://host/list.m3u8?token=1";
    // The URI travels as a pointer and a length, and source_type stays zero, so the type has to
    // come from the text. The query is cut off first, which leaves list.m3u8.
    details.uri = {hls, static_cast<u32>(std::strlen(hls))};
    EXPECT_EQ(sceAvPlayerAddSourceEx(out, AvPlayerUriType::Source, &details),
              ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED);
    // A given type skips the HLS check; the path then cannot be opened.
    details.source_type = AvPlayerSourceType::FileMp4;
    EXPECT_EQ(sceAvPlayerAddSourceEx(out, AvPlayerUriType::Source, &details), kFailed);
    EXPECT_EQ(sceAvPlayerClose(out), 0);
    // The refused adds above must have given back whatever they took, or the count would not reach
    // zero after the close.
    EXPECT_EQ(host.Outstanding(), 0u);
    // A closed handle, or one never given out, names no player.
    for (const AvPlayerHandle gone : {out, reinterpret_cast<AvPlayerHandle>(0x1234)}) {
        // A value such as 0x1234 is no readable address, so the entries have to look a handle up
        // among the living players before they follow it.
        EXPECT_EQ(sceAvPlayerClose(gone), kInvalid);
        EXPECT_EQ(sceAvPlayerStart(gone), kInvalid);
        EXPECT_EQ(sceAvPlayerStreamCount(gone), kInvalid);
        EXPECT_FALSE(sceAvPlayerIsActive(gone));
    }
}

// The stream list against ffprobe: only H.264, HEVC and AAC streams are
// listed, in container order, with the sizes, languages, channels, rates
// and durations ffprobe reports.
TEST(AvPlayerApi, StreamsMatchFfprobe) {
    for (const std::string fixture :
         {"main.mp4", "full_hd.mp4", "audio_only.m4a", "mpeg4_h264.mp4", "hevc.mp4"}) {
        SCOPED_TRACE(fixture);
        // The report sits beside the fixture under the same stem: main.mp4 is cut at its last dot
        // and becomes main.json.
        const ProbeReport probe(FixturePath(fixture.substr(0, fixture.rfind('.')) + ".json"));
        // An empty report would end the loop below before its first stream, and no stream would be
        // compared.
        ASSERT_TRUE(probe.Has("streams.0.codec_name"));
        Session session(fixture);
        ASSERT_TRUE(session.Ready(fixture));
        // Two indices run side by side: s counts ffprobe's streams and listed counts the player's.
        // They part at the first skipped codec; in mpeg4_h264.mp4 the player's stream 0 is
        // ffprobe's stream 1.
        s32 listed = 0;
        for (int s = 0; probe.Has("streams." + std::to_string(s) + ".index"); ++s) {
            SCOPED_TRACE("ffprobe stream " + std::to_string(s));
            const std::string codec = probe.Stream(s, "codec_name");
            if (codec != "h264" && codec != "hevc" && codec != "aac") {
                continue;
            }
            AvPlayerStreamInfo info{};
            ASSERT_EQ(sceAvPlayerGetStreamInfo(session.player, listed++, &info), 0);
            EXPECT_EQ(info.duration, probe.DurationMillis(s));
            // The player's language code holds three letters, so a longer tag is cut before the
            // comparison.
            const std::string language = probe.Stream(s, "tags.language").substr(0, 3);
            if (probe.Stream(s, "codec_type") == "video") {
                const u32 width = std::stoul(probe.Stream(s, "width"));
                const u32 height = std::stoul(probe.Stream(s, "height"));
                EXPECT_EQ(info.type, AvPlayerStreamType::Video);
                // Width and height are reported rounded up to a multiple of 16, so a height of
                // 1080 is listed as 1088.
                EXPECT_EQ(info.details.video.width, AlignUp(width, 16));
                EXPECT_EQ(info.details.video.height, AlignUp(height, 16));
                // The ratio comes from the true size, not the rounded one: 1920 by 1080 gives
                // about 1.778, where 1088 would give about 1.765.
                EXPECT_FLOAT_EQ(info.details.video.aspect_ratio,
                                static_cast<f32>(width) / static_cast<f32>(height));
                EXPECT_EQ(info.details.video.language_code, language);
            } else {
                EXPECT_EQ(info.type, AvPlayerStreamType::Audio);
                EXPECT_EQ(info.details.audio.channel_count,
                          std::stoi(probe.Stream(s, "channels")));
                EXPECT_EQ(info.details.audio.sample_rate,
                          std::stoul(probe.Stream(s, "sample_rate")));
                EXPECT_EQ(info.details.audio.language_code, language);
            }
        }
        EXPECT_EQ(sceAvPlayerStreamCount(session.player), listed);
        AvPlayerStreamInfo past{};
        // Indices start at 0, so listed itself is the first one past the end.
        EXPECT_EQ(sceAvPlayerGetStreamInfo(session.player, listed, &past), kFailed);
    }
}

TEST(AvPlayerApi, StreamsAndPoolSizes) {
    {
        // MPEG-4 Part 2 is skipped: one stream, the container's second.
        Session session("mpeg4_h264.mp4");
        ASSERT_TRUE(session.Ready("mpeg4_h264.mp4"));
        EXPECT_EQ(sceAvPlayerStreamCount(session.player), 1);
        AvPlayerStreamInfo info{};
        ASSERT_EQ(sceAvPlayerGetStreamInfo(session.player, 0, &info), 0);
        // Index 0 is looked up in the player's own list, so it must lead to the H.264 stream and
        // not to the container's first stream.
        EXPECT_EQ(info.details.video.width, 320u);
        EXPECT_EQ(sceAvPlayerEnableStream(session.player, 0), 0);
        // Index 1 exists in the container but not in the player's list of one, so it must be
        // refused.
        EXPECT_EQ(sceAvPlayerEnableStream(session.player, 1), kFailed);
        ASSERT_EQ(sceAvPlayerStart(session.player), 0);
        AvPlayerFrameInfo frame{};
        // Pictures are decoded on other threads and the call does not wait for one, so it is
        // repeated. If none ever comes, frame keeps its zeros and the width check fails.
        for (int i = 0; i < 5000 && !sceAvPlayerGetVideoData(session.player, &frame); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(frame.details.video.width, 320u);
    }
    // N = clamp(2, 16): video buffers and twice as many audio buffers.
    for (auto [asked, video] : {std::pair{0, 2}, {1, 2}, {40, 16}}) {
        // Asking for 0 or 1 buffers gives 2, and asking for 40 gives 16.
        Session session("main.mp4", asked);
        ASSERT_TRUE(session.Ready("main.mp4"));
        sceAvPlayerEnableStream(session.player, 0);
        sceAvPlayerEnableStream(session.player, 1);
        ASSERT_EQ(sceAvPlayerStart(session.player), 0);
        // Both pools are filled by the time Start returns, so the count can be read at once.
        // Asking for 40 gives 16 video and 32 audio buffers, 48 in all, which is why a stream of
        // each kind is enabled first.
        EXPECT_EQ(session.host.allocations, video * 3) << asked;
    }
}

TEST(AvPlayerApi, UnsupportedAndRefusedFiles) {
    // Scripts under an MP4 name are not probed as scripts.
    for (const char* fixture : {"concat.mp4", "playlist.mp4"}) {
        // Both ways of opening are tried, through the host's read callbacks and by path, because
        // each must refuse the script by its content despite the name.
        for (bool by_path : {false, true}) {
            Session session(fixture, 4, !by_path);
            EXPECT_EQ(sceAvPlayerAddSource(session.player, fixture), kFailed) << fixture;
        }
    }
    for (const char* fixture : {"unsupported.mp4", "hevc.mp4"}) {
        Session session(fixture, 4, false);
        // Unlike the scripts, these files open. Whether they hold a playable stream is found out
        // later and told by an event, so AddSource itself succeeds in both cases.
        ASSERT_EQ(sceAvPlayerAddSource(session.player, fixture), 0) << fixture;
        if (std::string(fixture) == "hevc.mp4") {
            EXPECT_TRUE(session.host.WaitForEvent(AvPlayerEvents::StateReady));
            continue;
        }
        ASSERT_TRUE(session.host.WaitForEvent(AvPlayerEvents::WarningId)) << fixture;
        {
            // Events are appended on the player's threads, so the list is read under the host's
            // mutex.
            std::scoped_lock lock{session.host.mutex};
            // The event carries its code as a signed number; the cast lets it be compared with the
            // unsigned constant.
            EXPECT_EQ(static_cast<u32>(session.host.events.back().second), 0x806A0004u);
        }
        // The player has nothing to play and says so.
        EXPECT_FALSE(sceAvPlayerIsActive(session.player));
        EXPECT_EQ(sceAvPlayerStart(session.player), kFailed);
    }
    // Opening the scripts never made FFmpeg open the FIFO they name: a
    // writer still finds no reader.
    const int fifo = open(FixturePath("fifo").c_str(), O_WRONLY | O_NONBLOCK);
    // POSIX fails a non-blocking open for writing with ENXIO while no process holds the read end.
    // Checking errno as well keeps an absent FIFO, which gives ENOENT, from passing for an unread
    // one.
    EXPECT_EQ(fifo, -1);
    EXPECT_EQ(errno, ENXIO);
    if (fifo >= 0) close(fifo);

    Session missing("main.mp4", 4, false);
    // Without a file replacement the path goes to the file system, so a file that does not exist
    // is refused by AddSource at once and no event has to be awaited.
    EXPECT_EQ(sceAvPlayerAddSource(missing.player, "/nothing/here.mp4"), kFailed);
    EXPECT_FALSE(sceAvPlayerIsActive(missing.player));
}

TEST(AvPlayerApi, StateMachineEvents) {
    Session session("main.mp4");
    EXPECT_EQ(sceAvPlayerPause(session.player), kFailed); // Initial
    ASSERT_TRUE(session.Ready("main.mp4"));
    EXPECT_EQ(sceAvPlayerAddSource(session.player, "main.mp4"), kFailed); // only one
    EXPECT_EQ(sceAvPlayerPause(session.player), kFailed); // Ready
    EXPECT_EQ(sceAvPlayerResume(session.player), kFailed);
    sceAvPlayerEnableStream(session.player, 0);
    ASSERT_EQ(sceAvPlayerStart(session.player), 0);
    ASSERT_EQ(sceAvPlayerPause(session.player), 0);
    AvPlayerFrameInfo frame{};
    // The refusal is immediate while paused, even when a decoded picture is waiting.
    EXPECT_FALSE(sceAvPlayerGetVideoData(session.player, &frame)); // paused
    ASSERT_EQ(sceAvPlayerResume(session.player), 0);
    // Start while playing: a stop, then play.
    ASSERT_EQ(sceAvPlayerStart(session.player), 0);
    ASSERT_EQ(sceAvPlayerStop(session.player), 0);
    // A refused stop must also send no event: the expected list below ends with a single
    // StateStop.
    EXPECT_EQ(sceAvPlayerStop(session.player), kFailed);
    const auto ids = session.host.EventIds();
    using enum AvPlayerEvents;
    // In order: the source is ready, Start plays, Pause, Resume plays, the second Start stops and
    // plays again, and Stop ends it. The refused calls in between add nothing.
    std::vector<AvPlayerEvents> expected = {StateReady, StatePlay,  StatePause, StatePlay,
                                            StateStop,  StatePlay,  StateStop};
    // With the buffering events left out, a run of play, buffering, play shrinks to two plays in a
    // row, which std::unique then joins into one. Without both steps the comparison would depend
    // on the machine's speed.
    std::vector<AvPlayerEvents> seen;
    for (auto id : ids) {
        if (id != StateBuffering) seen.push_back(id); // buffering comes and goes with timing
    }
    // A buffering pair may add one play: compare without repeats of play.
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen, expected);
}

// The game hears the state events in the order of the changes: the controller
// does not buffer on a start whose play event is still on its way to the game.
// The play event waits a while before it reaches the game, and the reads stall
// from the file's start, so the controller finds no packets meanwhile.
TEST(AvPlayerApi, BufferingFollowsThePlayEventOfTheStart) {
    // A host whose read and event callbacks are swapped for slower ones. Both receive the host as
    // a plain pointer and end in the base class's callback, so files and recorded events work as
    // in the other tests.
    struct SlowPlayHost : GameHost {
        using GameHost::GameHost;
        // Set by the test thread and polled by the thread that reads, hence atomic. It starts
        // false so that the file can be opened.
        std::atomic<bool> stalled{false};

        static s32 StallingRead(void* object, u8* buffer, u64 position, u32 length) {
            auto* self = static_cast<SlowPlayHost*>(object);
            // A read stays here until the flag is cleared, and its thread with it, so the test has
            // to clear the flag before it closes the player.
            while (self->stalled) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return Read(object, buffer, position, length);
        }
        static void SlowPlayEvent(void* object, AvPlayerEvents id, s32 source, void* data) {
            if (id == AvPlayerEvents::StatePlay) {
                // The delay leaves the controller ample time to notice the lack of packets before
                // the play event is recorded. If it did not hold back, StateBuffering would land
                // in the list ahead of StatePlay.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            Event(object, id, source, data);
        }
    };
    SlowPlayHost host(ReadFile(FixturePath("main.mp4")));
    AvPlayerInitData data = host.InitData();
    // The callbacks are replaced in the record before Init receives it.
    data.file_replacement.read_offset = &SlowPlayHost::StallingRead;
    data.event_replacement.event_callback = &SlowPlayHost::SlowPlayEvent;
    AvPlayerHandle player = sceAvPlayerInit(&data);
    ASSERT_NE(player, nullptr);
    // A failed ASSERT returns from the enclosing function. Inside a lambda it leaves only the
    // lambda, so the release of the reads and the close below still happen.
    [&] {
        ASSERT_EQ(sceAvPlayerAddSource(player, "main.mp4"), 0);
        ASSERT_TRUE(host.WaitForEvent(AvPlayerEvents::StateReady));
        ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
        // Stalling starts only after StateReady, because finding the streams needs the reads to
        // work.
        host.stalled = true;
        ASSERT_EQ(sceAvPlayerStart(player), 0);
        AvPlayerFrameInfo frame{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        // Asking for pictures between the short waits uses up any packets that were queued before
        // the stall, so that the player does run dry.
        while (!host.WaitForEvent(AvPlayerEvents::StateBuffering, 1, std::chrono::milliseconds(1)) &&
               std::chrono::steady_clock::now() < deadline) {
            sceAvPlayerGetVideoData(player, &frame);
        }
        // The whole list is compared without filtering. The reads are still stalled, so playback
        // cannot leave buffering and add a second play.
        EXPECT_EQ(host.EventIds(), (std::vector{AvPlayerEvents::StateReady,
                                                AvPlayerEvents::StatePlay,
                                                AvPlayerEvents::StateBuffering}));
    }();
    // A thread inside StallingRead cannot end until this is cleared, and a close that waits for it
    // would hang.
    host.stalled = false;
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(host.Outstanding(), 0u);
}

// A pause taken while buffering resumes into playing. The game's reads stall
// from the middle of the file, so the demuxer certainly waits before the end
// of the file, the packets run out and the controller buffers; the events the
// test thread's own calls deliver are exactly the pause and then the play.
TEST(AvPlayerApi, ResumeFromBufferingPlays) {
    // A host with a gate in front of its reads. StallFrom moves the gate, StallingRead waits at
    // it, and WaitForStalledRead tells the test that a read has arrived there. The mutex guards
    // both stall_from and read_waiting.
    struct StallingHost : GameHost {
        using GameHost::GameHost;
        std::mutex gate_mutex;
        std::condition_variable gate_cv;
        // Reads starting at or past this position wait until it is raised.
        u64 stall_from = UINT64_MAX;
        bool read_waiting = false;

        static s32 StallingRead(void* object, u8* buffer, u64 position, u32 length) {
            auto* self = static_cast<StallingHost*>(object);
            {
                std::unique_lock lock{self->gate_mutex};
                // The flag is set under the same lock as the wait, and true only if this read will
                // really be held. The notify that follows wakes a test thread already waiting for
                // it.
                self->read_waiting = position >= self->stall_from;
                self->gate_cv.notify_all();
                // Only the start of a read counts: one that begins below the gate passes even if
                // it runs beyond it. The wait gives up the mutex, so StallFrom can move the gate
                // meanwhile.
                self->gate_cv.wait(lock, [&] { return position < self->stall_from; });
                self->read_waiting = false;
            }
            // The actual read happens outside the lock, so a slow one does not hold up StallFrom.
            return Read(object, buffer, position, length);
        }
        // Lowers or raises the gate. UINT64_MAX opens it, since any real file position is below
        // that value.
        void StallFrom(u64 position) {
            {
                std::scoped_lock lock{gate_mutex};
                stall_from = position;
            }
            gate_cv.notify_all();
        }
        bool WaitForStalledRead() {
            std::unique_lock lock{gate_mutex};
            // Returns false if no read has reached the gate in time. The predicate is checked
            // first, so a read that was stalled before this call counts as well.
            return gate_cv.wait_for(lock, std::chrono::seconds(300),
                                    [this] { return read_waiting; });
        }
    };
    StallingHost host(ReadFile(FixturePath("main.mp4")));
    AvPlayerInitData data = host.InitData();
    data.file_replacement.read_offset = &StallingHost::StallingRead;
    AvPlayerHandle player = sceAvPlayerInit(&data);
    ASSERT_NE(player, nullptr);
    sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None);
    const std::thread::id test_thread = std::this_thread::get_id();
    std::vector<AvPlayerEvents> from_test_thread;
    // Set before there is a source, so that no event is missed. Only the test thread appends to
    // the vector, and it alone reads it, so the vector needs no lock.
    host.on_event = [&](AvPlayerEvents id) {
        if (std::this_thread::get_id() == test_thread) from_test_thread.push_back(id);
    };
    // A failed check still lets the reads go before the player closes.
    [&] {
        // Opening reads the index at the file's end: the stall comes after.
        ASSERT_EQ(sceAvPlayerAddSource(player, "main.mp4"), 0);
        ASSERT_TRUE(host.WaitForEvent(AvPlayerEvents::StateReady));
        ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
        host.StallFrom(host.file.size() / 2);
        ASSERT_EQ(sceAvPlayerStart(player), 0);
        // Once a read is held here the demuxer can add no further packets, so what is queued now
        // is all there is to drain.
        ASSERT_TRUE(host.WaitForStalledRead());

        // Taking the pictures drains the packets of the file's first half.
        // Decoding them takes as long as the machine needs (a sanitizer build on
        // a loaded machine: tens of seconds), so the guard is only against a hang.
        AvPlayerFrameInfo frame{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (std::chrono::steady_clock::now() < deadline) {
            // The copy is never empty at this point, since StateReady is already in it, so back()
            // is valid.
            const auto ids = host.EventIds();
            // A wrong StateStop ends the loop as well, so that the test fails at the check below
            // at once instead of running into the time limit.
            if (ids.back() == AvPlayerEvents::StateBuffering ||
                ids.back() == AvPlayerEvents::StateStop) {
                break;
            }
            sceAvPlayerGetVideoData(player, &frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(host.EventIds().back(), AvPlayerEvents::StateBuffering);

        // Drops the events delivered during Start, which also ran on this thread, so the list
        // holds only what the next two calls send.
        from_test_thread.clear();
        ASSERT_EQ(sceAvPlayerPause(player), 0);
        ASSERT_EQ(sceAvPlayerResume(player), 0);
        // Although the pause began in buffering, resuming reports StatePlay and does not go back
        // to StateBuffering. The reads are still held, so the controller may buffer again soon,
        // but it says so on its own thread and the filter leaves that out.
        EXPECT_EQ(from_test_thread,
                  (std::vector{AvPlayerEvents::StatePause, AvPlayerEvents::StatePlay}));
        // No longer paused: a second resume is refused and sends nothing.
        EXPECT_EQ(sceAvPlayerResume(player), kFailed);
        EXPECT_EQ(from_test_thread.size(), 2u);

        // With the reads flowing again the pictures come again.
        host.StallFrom(UINT64_MAX);
        bool picture = false;
        // The demuxer first has to refill its queues after the long stall, so the first calls may
        // well give nothing.
        for (int i = 0; i < 20000 && !picture; ++i) {
            picture = sceAvPlayerGetVideoData(player, &frame);
            if (!picture) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(picture);
    }();
    // If a check above failed, the gate is still closed here. Opening it twice changes nothing.
    host.StallFrom(UINT64_MAX);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(host.Outstanding(), 0u);
}

TEST(AvPlayerApi, LoopingWarnsAndNeverEnds) {
    Session session("audio_only.m4a");
    ASSERT_TRUE(session.Ready("audio_only.m4a"));
    sceAvPlayerEnableStream(session.player, 0);
    ASSERT_EQ(sceAvPlayerSetLooping(session.player, true), 0);
    ASSERT_EQ(sceAvPlayerStart(session.player), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    AvPlayerFrameInfo frame{};
    while (std::chrono::steady_clock::now() < deadline) {
        // Taking the samples is what moves playback towards the end of the file; left alone, the
        // player would stop at full queues and never loop.
        sceAvPlayerGetAudioData(session.player, &frame);
        // The lock lasts only to the end of this turn, so it is not held while the next call runs
        // or while the player records an event.
        std::lock_guard lock{session.host.mutex};
        // Two warnings are awaited because the first shows only that the end was reached once,
        // while the second shows that playing went round again.
        if (std::count_if(session.host.events.begin(), session.host.events.end(),
                          [](auto& e) { return e.first == AvPlayerEvents::WarningId; }) >= 2)
            break;
    }
    // Playback is still running, so the list is locked while it is checked. The lock is declared
    // after session and is therefore released before the player is closed.
    std::scoped_lock lock{session.host.mutex};
    int warnings = 0;
    for (auto& [id, code] : session.host.events) {
        EXPECT_NE(id, AvPlayerEvents::StateStop);
        if (id == AvPlayerEvents::WarningId) {
            EXPECT_EQ(static_cast<u32>(code), 0x806A00A1u);
            ++warnings;
        }
    }
    EXPECT_GE(warnings, 2);
}

TEST(AvPlayerApi, MendedFailures) {
    {
        // The game's allocator gives null: Start fails and returns the rest.
        Session session("main.mp4");
        // The failure has to fall in Start, where the buffers are allocated, since the source must
        // still become ready first.
        session.host.null_allocation = 3;
        ASSERT_TRUE(session.Ready("main.mp4"));
        sceAvPlayerEnableStream(session.player, 0);
        EXPECT_EQ(sceAvPlayerStart(session.player), kFailed);
        // Checked while the player is still open: the failed Start must itself have freed the
        // buffers it got, not left them for the close.
        EXPECT_EQ(session.host.Outstanding(), 0u);
        EXPECT_FALSE(sceAvPlayerIsActive(session.player));
    }
    {
        // A negative read fails the read instead of moving the position.
        Session session("main.mp4");
        // Reads between these positions fail. The range must lie clear of what opening the file
        // reads, as the source has to become ready and fail only during playback.
        session.host.fail_reads_from = 400'000;
        session.host.fail_reads_until = 600'000;
        ASSERT_TRUE(session.Ready("main.mp4"));
        sceAvPlayerEnableStream(session.player, 0);
        ASSERT_EQ(sceAvPlayerStart(session.player), 0);
        AvPlayerFrameInfo frame{};
        // The loop ends early when the player goes inactive. Were the error swallowed, the player
        // would stay active through all the turns and the check below would fail.
        for (int i = 0; i < 10000 && sceAvPlayerIsActive(session.player); ++i) {
            sceAvPlayerGetVideoData(session.player, &frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(sceAvPlayerIsActive(session.player));
    }
}

TEST(AvPlayerApi, CallbacksThatCallThePlayer) {
    {
        // A callback that pauses and queries from inside its event.
        Session session("main.mp4");
        std::atomic<bool> paused{false};
        session.host.on_event = [&](AvPlayerEvents id) {
            // The exchange lets only the first play event through, so a later one does not pause
            // again.
            if (id == AvPlayerEvents::StatePlay && !paused.exchange(true)) {
                // Both calls enter the player from inside its own event. They can only return if
                // the player does not hold, while it delivers the event, a lock that they need.
                EXPECT_EQ(sceAvPlayerPause(session.player), 0);
                EXPECT_GE(sceAvPlayerStreamCount(session.player), 1);
            }
        };
        ASSERT_TRUE(session.Ready("main.mp4"));
        sceAvPlayerEnableStream(session.player, 0);
        ASSERT_EQ(sceAvPlayerStart(session.player), 0);
        EXPECT_TRUE(session.host.WaitForEvent(AvPlayerEvents::StatePause));
    }
    {
        // Closing from the controller thread's callback, during playback.
        Session session("main.mp4");
        std::atomic<bool> closed{false};
        AvPlayerHandle player = session.player;
        // The callback closes this player, so Session must no longer know it. Its host stays alive
        // and goes on serving the callbacks until the test ends.
        session.player = nullptr;
        session.host.on_event = [&](AvPlayerEvents id) {
            if (id == AvPlayerEvents::StateReady) {
                sceAvPlayerEnableStream(player, 0);
                sceAvPlayerEnableStream(player, 1);
                sceAvPlayerStart(player);
                // Here the close runs on one of the player's own threads, which cannot join
                // itself, so it may return before everything has been torn down.
                EXPECT_EQ(sceAvPlayerClose(player), 0);
                closed = true;
            }
        };
        ASSERT_EQ(sceAvPlayerAddSource(player, "main.mp4"), 0);
        // Waiting for closed is not enough: the memory and the file may be given back after the
        // callback returns, and the host they go back to must still exist then.
        for (int i = 0; i < 5000 && (!closed || session.host.Outstanding() != 0 || session.host.file_open); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(closed);
    }
    {
        // A restart delivers Stop then Play on the game's thread: a close in
        // the first ends the delivery, and nothing comes from the freed player.
        std::atomic<bool> armed{false};
        // These are declared before Session, so they outlive it and an event delivered during its
        // destruction still finds them.
        std::atomic<bool> closed{false};
        std::atomic<int> plays_after_close{0};
        AvPlayerHandle player = nullptr;
        Session session("main.mp4");
        player = session.player;
        session.host.on_event = [&](AvPlayerEvents id) {
            // After the close only plays are counted, since the play half of the restart is the
            // event that must not follow.
            if (closed) {
                plays_after_close += id == AvPlayerEvents::StatePlay ? 1 : 0;
            } else if (armed && id == AvPlayerEvents::StateStop) {
                EXPECT_EQ(sceAvPlayerClose(player), 0);
                closed = true;
            }
        };
        ASSERT_TRUE(session.Ready("main.mp4"));
        // Ready needs the handle, so it is taken from Session only now, before the restart frees
        // the player.
        session.player = nullptr;
        sceAvPlayerEnableStream(player, 0);
        ASSERT_EQ(sceAvPlayerStart(player), 0);
        // The first Start must pass untouched; only a stop sent from here on, the restart's own,
        // triggers the close.
        armed = true;
        // The player is closed in the middle of this call, so its result is not checked.
        sceAvPlayerStart(player);
        // No wait is needed, as the stop event arrives on this thread before Start returns.
        EXPECT_TRUE(closed);
        EXPECT_EQ(plays_after_close, 0);
    }
}

// The source alone: an audio-only movie's queues stay at their bounds.
struct Owner : AvPlayerStateCallback {
    // The least an AvPlayerSource needs from its owner: a sync mode when it asks, and somewhere to
    // send its reports. The reports are dropped because these tests look at the queues directly.
    AvPlayerAvSyncMode GetSyncMode() override {
        return AvPlayerAvSyncMode::None;
    }
    void OnWarning(u32) override {}
    void OnError() override {}
    void OnEOF() override {}
};

TEST(AvPlayerSource, AudioOnlyQueuesStayBounded) {
    GameHost host(ReadFile(FixturePath("audio_only.m4a")));
    Owner owner;
    {
        // The inner block destroys the source before the host's allocations are counted. The owner
        // is declared outside because the source refers to it.
        AvPlayerSource source(owner);
        ASSERT_TRUE(source.Init(host.InitData(), "audio_only.m4a"));
        ASSERT_TRUE(source.FindStreams());
        ASSERT_TRUE(source.EnableStream(0));
        ASSERT_TRUE(source.Start());
        for (int i = 0; i < 100; ++i) {
            // Nobody takes a sample, so the demuxer has to stop by itself. The sizes are sampled
            // for at least 200 ms, long enough for an unbounded queue to pass the limit.
            EXPECT_LE(source.QueuedAudioPackets(), 9u);
            EXPECT_EQ(source.QueuedVideoPackets(), 0u);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    EXPECT_EQ(host.Outstanding(), 0u);
}

// The game takes every picture and never a sample: the audio packets wait
// in a bounded queue instead of growing with each picture the demuxer reads.
TEST(AvPlayerSource, UntakenAudioKeepsItsQueueBounded) {
    GameHost host(ReadFile(FixturePath("main.mp4")));
    Owner owner;
    {
        AvPlayerSource source(owner);
        ASSERT_TRUE(source.Init(host.InitData(), "main.mp4"));
        ASSERT_TRUE(source.FindStreams());
        ASSERT_TRUE(source.EnableStream(0));
        // This stream is the audio whose samples are never fetched, so its queue can only fill.
        ASSERT_TRUE(source.EnableStream(2));
        ASSERT_TRUE(source.Start());
        size_t most_audio = 0;
        size_t most_video = 0;
        int pictures = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (pictures < 30 && std::chrono::steady_clock::now() < deadline) {
            AvPlayerFrameInfoEx video{};
            if (source.GetVideoData(video)) {
                ++pictures;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The highest sizes are kept on every turn, as a queue may grow and shrink again
            // before the loop ends.
            most_audio = std::max(most_audio, source.QueuedAudioPackets());
            most_video = std::max(most_video, source.QueuedVideoPackets());
        }
        // Shows that the source really ran; a source that read nothing would meet both bounds with
        // empty queues.
        EXPECT_GT(pictures, 0);
        EXPECT_LE(most_audio, 9u);
        EXPECT_LE(most_video, 31u);
    }
    EXPECT_EQ(host.Outstanding(), 0u);
}

// Records, names and out pointers the host may not touch, whole or in part:
// the entry's refusal with one line naming it, never a host crash.
TEST(AvPlayerApi, BadPointersAreRefused) {
    const TestSupport::GuestPages pages{'a'};
    GameHost host;
    AvPlayerInitData data = host.InitData();
    // The player is real, so a refusal in the rows below comes from the pointer and not from the
    // handle.
    const AvPlayerHandle player = sceAvPlayerInit(&data);
    ASSERT_NE(player, nullptr);
    AvPlayerInitDataEx ex{};
    // With working memory callbacks in ex, the row that passes a bad out pointer has nothing else
    // to be refused for.
    ex.memory_replacement = data.memory_replacement;
    AvPlayerHandle out = nullptr;
    using P = void*;
    // Each row holds the entry's name, a flag that is true where the entry writes through the
    // pointer and false where it only reads, and a call that returns true when the pointer was
    // refused as expected.
    const std::vector<TestSupport::BadPointerRow> rows{
        {"sceAvPlayerAddSource", false,
         [&](P p) { return sceAvPlayerAddSource(player, static_cast<const char*>(p)) == kInvalid; }},
        {"sceAvPlayerAddSourceEx", false,
         [&](P p) {
             return sceAvPlayerAddSourceEx(player, AvPlayerUriType::Source,
                                           static_cast<AvPlayerSourceDetails*>(p)) == kInvalid;
         }},
        {"sceAvPlayerAddSourceEx", false,
         [&](P p) {
             AvPlayerSourceDetails details{};
             // Here the record is good and the pointer inside it is bad, so the entry has to check
             // the 64 bytes of the URI as well as the record.
             details.uri = {static_cast<const char*>(p), 64};
             return sceAvPlayerAddSourceEx(player, AvPlayerUriType::Source, &details) == kInvalid;
         }},
        {"sceAvPlayerInit", false,
         [](P p) { return sceAvPlayerInit(static_cast<AvPlayerInitData*>(p)) == nullptr; }},
        {"sceAvPlayerInitEx", false,
         [&](P p) {
             return sceAvPlayerInitEx(static_cast<const AvPlayerInitDataEx*>(p), &out) == kInvalid;
         }},
        {"sceAvPlayerInitEx", true,
         [&](P p) { return sceAvPlayerInitEx(&ex, static_cast<AvPlayerHandle*>(p)) == kInvalid; }},
        {"sceAvPlayerPostInit", false,
         [&](P p) {
             return sceAvPlayerPostInit(player, static_cast<AvPlayerPostInitData*>(p)) == kInvalid;
         }},
        {"sceAvPlayerGetStreamInfo", true,
         [&](P p) {
             return sceAvPlayerGetStreamInfo(player, 0, static_cast<AvPlayerStreamInfo*>(p)) ==
                    kInvalid;
         }},
        {"sceAvPlayerGetAudioData", true,
         [&](P p) { return !sceAvPlayerGetAudioData(player, static_cast<AvPlayerFrameInfo*>(p)); }},
        {"sceAvPlayerGetVideoData", true,
         [&](P p) { return !sceAvPlayerGetVideoData(player, static_cast<AvPlayerFrameInfo*>(p)); }},
        {"sceAvPlayerGetVideoDataEx", true,
         [&](P p) {
             // The data entries return bool, so their refusal is a false where the others give
             // kInvalid.
             return !sceAvPlayerGetVideoDataEx(player, static_cast<AvPlayerFrameInfoEx*>(p));
         }},
    };
    EXPECT_EQ(TestSupport::BadPointerRefusals(pages, rows), "");
    // No refused InitEx may have stored a player, which nobody would close.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(host.Outstanding(), 0u);
}

} // namespace
