#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guest_pages.h"
#include "runtime_audio.h"
#include "sdl_audio.h"

namespace {

constexpr int32_t kErrNotOpen = int32_t(0x80260001);
constexpr int32_t kErrBadHandle = int32_t(0x80260003);
constexpr int32_t kErrNull = int32_t(0x80260004);
constexpr int32_t kErrNoPort = int32_t(0x80260005);
constexpr int32_t kErrLength = int32_t(0x80260006);
constexpr int32_t kErrFormat = int32_t(0x80260007);
constexpr int32_t kErrFrequency = int32_t(0x80260008);
constexpr int32_t kErrVolume = int32_t(0x80260009);
constexpr int32_t kErrType = int32_t(0x8026000A);
constexpr int32_t kErrInitialized = int32_t(0x8026000E);
constexpr int32_t kErrNotInitialized = int32_t(0x8026000F);

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each case runs in its own process, so the backend and the ports start fresh.
void start_silent() {
    setenv("ZOV_AUDIO", "none", 1);
    sceAudioOutInit();
}

TEST(AudioPortTest, OpenChecksInOrder) {
    setenv("ZOV_AUDIO", "none", 1);
    EXPECT_EQ(sceAudioOutOpen(0, 0, 0, 256, 48000, 1), kErrNotInitialized);
    EXPECT_EQ(sceAudioOutInit(), 0);
    EXPECT_EQ(sceAudioOutInit(), kErrInitialized);
    struct Case {
        int32_t type;
        uint32_t length, frequency, parameter;
        int32_t result;
    };
    const Case cases[] = {
        {0, 300, 48000, 1, kErrLength},   {0, 0, 48000, 1, kErrLength},
        {0, 2304, 48000, 1, kErrLength},  {0, 300, 44100, 9, kErrLength},
        {0, 256, 44100, 9, kErrFrequency}, {0, 256, 48000, 8, kErrFormat},
        {5, 256, 48000, 8, kErrFormat},   {5, 256, 48000, 1, kErrType},
        {-1, 256, 48000, 1, kErrType},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sceAudioOutOpen(0, c.type, 0, c.length, c.frequency, c.parameter), c.result)
            << c.type << " " << c.length << " " << c.frequency << " " << c.parameter;
    }
    // Eight ports of type 0, numbered 0..7; the format's high bits are ignored.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(sceAudioOutOpen(0, 0, 0, i % 2 ? 2048 : 256, 48000, 0x100 | 1),
                  0x20000000 | i);
    }
    EXPECT_EQ(sceAudioOutOpen(0, 0, 0, 256, 48000, 1), kErrNoPort);
    EXPECT_EQ(sceAudioOutOpen(0, 1, 0, 256, 48000, 1), 0x20010008);
    EXPECT_EQ(sceAudioOutOpen(0, 127, 0, 256, 48000, 7), 0x207F0017);
    // A closed port is reused.
    EXPECT_EQ(sceAudioOutClose(0x20000003), 0);
    EXPECT_EQ(sceAudioOutOpen(0, 0, 0, 512, 48000, 0), 0x20000003);
}

TEST(AudioPortTest, HandlesAndPointersAreChecked) {
    start_silent();
    const int32_t handle = sceAudioOutOpen(0, 2, 0, 256, 48000, 1);
    ASSERT_EQ(handle, 0x20020009);
    AudioPortState state{};
    // The type bits are not checked; bits 24..29 and the port number are.
    EXPECT_EQ(sceAudioOutGetPortState(0x20070009, &state), 0);
    struct Case {
        int32_t handle;
        int32_t result;
    };
    const Case cases[] = {
        {0x21000009, kErrBadHandle}, {0x00000009, kErrBadHandle}, {0x20000019, kErrBadHandle},
        {0x200000FF, kErrBadHandle}, {0x2000000A, kErrNotOpen},   {int32_t(0xE0000009), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sceAudioOutGetPortState(c.handle, &state), c.result) << std::hex << c.handle;
        EXPECT_EQ(sceAudioOutOutput(c.handle, nullptr), c.result) << std::hex << c.handle;
    }
    EXPECT_EQ(sceAudioOutGetPortState(handle, nullptr), kErrNull);
    EXPECT_EQ(sceAudioOutGetLastOutputTime(handle, nullptr), kErrNull);
    EXPECT_EQ(sceAudioOutSetVolume(handle, 1, nullptr), kErrNull);
    EXPECT_EQ(sceAudioOutOutputs(nullptr, 1), kErrNull);
    AudioOutputParam param{handle, nullptr};
    EXPECT_EQ(sceAudioOutOutputs(&param, 0), kErrNoPort);
    EXPECT_EQ(sceAudioOutOutputs(&param, 26), kErrNoPort);
    EXPECT_EQ(sceAudioOutOutputs(&param, 1), 0);

    // Null data plays nothing but stamps the output time.
    uint64_t time = 0;
    EXPECT_EQ(sceAudioOutGetLastOutputTime(handle, &time), 0);
    EXPECT_GT(time, 0u);

    EXPECT_EQ(sceAudioOutClose(handle), 0);
    EXPECT_EQ(sceAudioOutClose(handle), kErrNotOpen);
    EXPECT_EQ(sceAudioOutClose(0x3F000009), kErrBadHandle);
}

TEST(AudioPortTest, PortStateByType) {
    start_silent();
    struct Case {
        int32_t type;
        uint32_t format;
        uint16_t output;
        uint8_t channel;
        int16_t volume;
    };
    const Case cases[] = {
        {0, 0, 1, 1, 0}, {1, 7, 1, 2, 0}, {2, 1, 64, 1, 0}, {3, 4, 64, 1, 0},
        {4, 1, 4, 1, 127}, {126, 2, 1, 2, 0},
    };
    for (const Case& c : cases) {
        const int32_t handle = sceAudioOutOpen(0, c.type, 0, 256, 48000, c.format);
        ASSERT_GT(handle, 0);
        AudioPortState state;
        std::memset(&state, 0xAB, sizeof state);
        ASSERT_EQ(sceAudioOutGetPortState(handle, &state), 0);
        EXPECT_EQ(state.output, c.output) << c.type;
        EXPECT_EQ(state.channel, c.channel) << c.type;
        EXPECT_EQ(state.volume, c.volume) << c.type;
        EXPECT_EQ(state.reserved, 0);
        EXPECT_EQ(state.reroute, 0);
        EXPECT_EQ(state.flag, 0u);
    }
}

// Reads what a port wrote to its dump file.
template <typename Sample>
std::vector<Sample> read_dump(const std::string& name) {
    std::vector<Sample> samples;
    FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        return samples;
    }
    Sample sample;
    while (std::fread(&sample, sizeof sample, 1, file) == 1) {
        samples.push_back(sample);
    }
    std::fclose(file);
    return samples;
}

TEST(AudioPortTest, VolumesAndOrderReachTheDump) {
    const std::string prefix = ::testing::TempDir() + "audio_dump_" + std::to_string(getpid());
    setenv("ZOV_AUDIO_DUMP", prefix.c_str(), 1);
    setenv("ZOV_AUDIO_STATS", "1", 1);
    start_silent();

    const int32_t stereo = sceAudioOutOpen(0, 0, 0, 256, 48000, 1);
    ASSERT_EQ(stereo, 0x20000000);
    const int32_t half[8] = {16384, 32768};
    EXPECT_EQ(sceAudioOutSetVolume(stereo, 0x3, half), 0);
    // A rejected volume stops at its channel; the ones before it have changed.
    const int32_t bad[8] = {8192, -1, 0};
    EXPECT_EQ(sceAudioOutSetVolume(stereo, 0x7, bad), kErrVolume);
    const int32_t loud[8] = {32769};
    EXPECT_EQ(sceAudioOutSetVolume(stereo, 0x1, loud), kErrVolume);
    const int32_t right_half[8] = {0, 16384};
    EXPECT_EQ(sceAudioOutSetVolume(stereo, 0x2, right_half), 0);
    std::vector<int16_t> in(512);
    for (int f = 0; f < 256; f++) {
        in[f * 2] = int16_t(f * 8 - 1000);
        in[f * 2 + 1] = int16_t(-f * 3 - 1);
    }
    EXPECT_EQ(sceAudioOutOutput(stereo, in.data()), 512);

    const int32_t surround = sceAudioOutOpen(0, 0, 0, 256, 48000, 5);
    ASSERT_EQ(surround, 0x20000001);
    std::vector<float> in8(256 * 8);
    for (size_t i = 0; i < in8.size(); i++) {
        in8[i] = float(i % 8) / 8.0f;
    }
    EXPECT_EQ(sceAudioOutOutput(surround, in8.data()), 2048);
    EXPECT_EQ(sceAudioOutClose(stereo), 0);
    EXPECT_EQ(sceAudioOutClose(surround), 0);

    const auto s16 = read_dump<int16_t>(prefix + ".port0.2ch.s16");
    ASSERT_EQ(s16.size(), 512u);
    for (int f = 0; f < 256; f++) {
        EXPECT_EQ(s16[f * 2], int16_t(in[f * 2] / 4)) << f;  // 8192 / 32768, toward zero
        EXPECT_EQ(s16[f * 2 + 1], int16_t(in[f * 2 + 1] / 2)) << f;
    }
    // The dump holds all eight channels in the standard order, before any downmix.
    const auto f32 = read_dump<float>(prefix + ".port1.8ch.f32");
    ASSERT_EQ(f32.size(), 2048u);
    const int order[8] = {0, 1, 2, 3, 6, 7, 4, 5};
    for (int c = 0; c < 8; c++) {
        EXPECT_EQ(f32[8 + order[c]], float(c) / 8.0f) << c;
    }
    std::remove((prefix + ".port0.2ch.s16").c_str());
    std::remove((prefix + ".port1.8ch.f32").c_str());
}

TEST(AudioPortTest, SilentSinkPacesWithoutCatchUp) {
    start_silent();
    const int32_t handle = sceAudioOutOpen(0, 0, 0, 256, 48000, 1);
    std::vector<int16_t> in(512);
    const double period = 256.0 * 1000.0 / 48000.0;  // 5.33 ms
    sceAudioOutOutput(handle, in.data());
    auto start = Clock::now();
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(sceAudioOutOutput(handle, in.data()), 512);
    }
    const double paced = ms_since(start);
    EXPECT_GE(paced, 19 * period);
    EXPECT_LT(paced, 40 * period);

    // After more than eight missed periods the next output returns at once and
    // the schedule restarts from there.
    usleep(100'000);
    start = Clock::now();
    sceAudioOutOutput(handle, in.data());
    EXPECT_LT(ms_since(start), 3 * period);  // at once, give or take a loaded machine
    sceAudioOutOutput(handle, in.data());
    EXPECT_GE(ms_since(start), 0.9 * period);
}

TEST(AudioPortTest, OutputsPacesOnlyItsFirstEntry) {
    start_silent();
    const int32_t a = sceAudioOutOpen(0, 0, 0, 256, 48000, 1);
    // The second port's period is eight times the first's, so pacing it too
    // would take far longer than any delay of a loaded machine.
    const int32_t b = sceAudioOutOpen(0, 0, 0, 2048, 48000, 4);
    std::vector<float> samples(4096);
    const AudioOutputParam params[2] = {{a, samples.data()}, {b, samples.data()}};
    const double period = 256.0 * 1000.0 / 48000.0;
    // Timed from before the call that starts the schedule: a thread preempted
    // after it would find the next deadlines already past.
    const auto start = Clock::now();
    for (int i = 0; i < 11; i++) {
        ASSERT_EQ(sceAudioOutOutputs(params, 2), 4096);
    }
    const double elapsed = ms_since(start);
    EXPECT_GE(elapsed, 9 * period);
    EXPECT_LT(elapsed, 40 * period);  // eighty periods if both entries paced

    // The first failing entry stops the call.
    const AudioOutputParam broken[3] = {{a, nullptr}, {0x20000009, nullptr}, {b, nullptr}};
    EXPECT_EQ(sceAudioOutOutputs(broken, 3), kErrNotOpen);
}

// Two threads on one port: the second waits out the first's period. Calls on
// other ports meanwhile never wait for that period, and a third port opened
// and closed over and over leaves the others alone.
TEST(AudioPortTest, WaitingOutputHoldsBackNoOtherPort) {
    start_silent();
    const int32_t busy = sceAudioOutOpen(0, 0, 0, 2048, 48000, 1);
    const int32_t other = sceAudioOutOpen(0, 0, 0, 256, 48000, 1);
    ASSERT_GT(busy, 0);
    ASSERT_GT(other, 0);
    const double period = 2048.0 * 1000.0 / 48000.0;  // 42.7 ms
    const std::vector<int16_t> in(2048 * 2, 100);
    std::atomic<bool> stop{false};
    auto play = [&] {
        while (!stop) {
            EXPECT_EQ(sceAudioOutOutput(busy, in.data()), 4096);
        }
    };
    auto reopen = [&] {
        while (!stop) {
            const int32_t handle = sceAudioOutOpen(0, 1, 0, 256, 48000, 4);
            EXPECT_EQ(handle, 0x20010008);
            AudioPortState state;
            EXPECT_EQ(sceAudioOutGetPortState(handle, &state), 0);
            EXPECT_EQ(sceAudioOutClose(handle), 0);
        }
    };
    std::thread first(play), second(play), third(reopen);
    // Held back, most calls would wait out part of a period; a loaded machine
    // delays only a few of them.
    int calls = 0;
    int slow = 0;
    const int32_t volume[8] = {16384, 16384};
    const auto start = Clock::now();
    while (ms_since(start) < 6 * period) {
        const auto before = Clock::now();
        uint64_t time = 0;
        EXPECT_EQ(sceAudioOutGetLastOutputTime(other, &time), 0);
        EXPECT_EQ(sceAudioOutSetVolume(other, 0x3, volume), 0);
        calls++;
        slow += ms_since(before) > period / 4 ? 1 : 0;
        usleep(1000);
    }
    stop = true;
    first.join();
    second.join();
    third.join();
    EXPECT_GT(calls, 20);
    EXPECT_LT(slow, calls / 10);
    EXPECT_EQ(sceAudioOutClose(busy), 0);
    EXPECT_EQ(sceAudioOutClose(other), 0);
}

std::atomic<int> queued_answer{0};

int substituted_queue(SDL3::AudioStream*, int) {
    return queued_answer.load();
}

// Times two drift windows (64 outputs) after a complete one, in periods: two
// windows make the shift two periods, well above a loaded machine's wake-up
// delays.
double periods_after_window(int32_t handle, const std::vector<float>& samples, double period) {
    for (int i = 0; i < 32; i++) {
        sceAudioOutOutput(handle, samples.data());
    }
    const auto start = Clock::now();
    for (int i = 0; i < 64; i++) {
        sceAudioOutOutput(handle, samples.data());
    }
    return ms_since(start) / period;
}

TEST(AudioPortTest, QueueDepthMovesTheDeadlines) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("ZOV_AUDIO");
    sceAudioOutInit();
    SDL3::SetAudioQueuedHook(substituted_queue);
    const int32_t handle = sceAudioOutOpen(0, 0, 0, 1024, 48000, 4);
    ASSERT_EQ(handle, 0x20000000);
    const std::vector<float> samples(2048);
    const int out_bytes = 1024 * 2 * 4;
    const double period = 1024.0 * 1000.0 / 48000.0;  // 21.3 ms

    // More than four buffers queued: each release comes 1/32 period later.
    queued_answer = 5 * out_bytes;
    const double slower = periods_after_window(handle, samples, period);
    EXPECT_GT(slower, 65.0);
    // Fewer than two: each comes 1/32 period earlier.
    queued_answer = out_bytes + out_bytes / 2;
    const double faster = periods_after_window(handle, samples, period);
    EXPECT_LT(faster, 63.0);
    EXPECT_GT(faster, 60.0);
    SDL3::SetAudioQueuedHook(nullptr);
    EXPECT_EQ(sceAudioOutClose(handle), 0);
}

}  // namespace

namespace {

TEST(AudioPortTest, ExportsResolveThroughImportNames) {
    EXPECT_EQ(runtime_audio_resolve("QOQtbeDqsT4#G#H"),
              reinterpret_cast<void*>(sceAudioOutOutput));
    EXPECT_EQ(runtime_audio_resolve("w3PdaSTSwGE#z#y"),
              reinterpret_cast<void*>(sceAudioOutOutputs));
    EXPECT_EQ(runtime_audio_resolve("QOQtbeDqsT4#G#X"), nullptr);
}

// Sample buffers, parameter lists, volumes and records the host may not
// touch, whole or in part: the null-pointer code with one line naming the
// entry, never a host crash.
TEST(AudioPortTest, BadBuffersAndRecordsAreRefused) {
    start_silent();
    const int32_t handle = sceAudioOutOpen(0, 0, 0, 256, 48000, 0);
    ASSERT_GT(handle, 0);
    using P = void*;
    const auto refused = [](int32_t result) { return result == kErrNull; };
    const std::vector<TestSupport::BadPointerRow> rows{
        {"sceAudioOutOutput", false, [=](P p) { return refused(sceAudioOutOutput(handle, p)); }},
        {"sceAudioOutOutputs", false,
         [=](P p) {
             return refused(sceAudioOutOutputs(static_cast<const AudioOutputParam*>(p), 2));
         }},
        {"sceAudioOutSetVolume", false,
         [=](P p) {
             return refused(sceAudioOutSetVolume(handle, 1, static_cast<const int32_t*>(p)));
         }},
        {"sceAudioOutGetPortState", true,
         [=](P p) {
             return refused(sceAudioOutGetPortState(handle, static_cast<AudioPortState*>(p)));
         }},
        {"sceAudioOutGetLastOutputTime", true,
         [=](P p) {
             return refused(sceAudioOutGetLastOutputTime(handle, static_cast<uint64_t*>(p)));
         }},
    };
    EXPECT_EQ(TestSupport::BadPointerRefusals(TestSupport::GuestPages{}, rows), "");
    EXPECT_EQ(sceAudioOutClose(handle), 0);
}

}  // namespace
