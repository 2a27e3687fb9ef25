// Plays ports through SDL's disk driver, which writes what a device played to
// a file, and compares the capture with the Python reference of volume,
// reorder, downmix and gain.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime_audio.h"

namespace {

constexpr int kChannels[8] = {1, 2, 8, 1, 2, 8, 8, 8};
constexpr uint32_t kFrames = 256;
constexpr int kBuffers = 6;
constexpr int32_t kVolumes[8] = {32768, 16384, 24576, 8192, 32768, 12000, 30000, 20000};

bool is_float(int format) {
    return format == 3 || format == 4 || format == 5 || format == 7;
}

std::string temp_name(const std::string& what) {
    return ::testing::TempDir() + "audio_capture_" + std::to_string(getpid()) + "_" + what;
}

std::vector<uint8_t> read_file(const std::string& name) {
    std::vector<uint8_t> bytes;
    if (FILE* file = std::fopen(name.c_str(), "rb")) {
        uint8_t chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        std::fclose(file);
    }
    return bytes;
}

void write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(name.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// Samples with a distinct shape per channel and per `seed`, loud enough that
// the 8-channel downmix clamps now and then. No sample is near zero, so none
// plays as zero even at the lowest volume used.
std::vector<uint8_t> make_input(int format, int seed) {
    const size_t channels = size_t(kChannels[format]);
    const size_t count = size_t(kFrames) * kBuffers * channels;
    std::vector<uint8_t> bytes(count * (is_float(format) ? 4 : 2));
    for (size_t i = 0; i < count; i++) {
        const double channel = double(i % channels);
        const double wave = std::sin(double(i / channels) * (0.01 + 0.003 * channel) + channel + seed);
        const double sample = std::copysign(0.05 + 0.85 * std::fabs(wave), wave);
        if (is_float(format)) {
            reinterpret_cast<float*>(bytes.data())[i] = float(sample);
        } else {
            reinterpret_cast<int16_t*>(bytes.data())[i] = int16_t(sample * 32767.0);
        }
    }
    return bytes;
}

// The bytes the device should have played, from the Python reference.
std::vector<uint8_t> reference(int format, const char* gain_db, const std::vector<uint8_t>& input,
                               const std::string& tag) {
    const std::string in_name = temp_name(tag + ".in");
    const std::string out_name = temp_name(tag + ".expected");
    write_file(in_name, input);
    std::string volumes;
    for (int32_t volume : kVolumes) {
        volumes += (volumes.empty() ? "" : ",") + std::to_string(volume);
    }
    const std::string command = "python3 " AUDIO_REFERENCE_SCRIPT " " + std::to_string(format) +
                                " '" + gain_db + "' " + volumes + " " + in_name + " " + out_name;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<uint8_t> expected = read_file(out_name);
    std::remove(in_name.c_str());
    std::remove(out_name.c_str());
    return expected;
}

// Opens a port whose device writes to `capture`.
int32_t open_captured_port(int format, const std::string& capture) {
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    const int32_t handle = sceAudioOutOpen(0, 0, 0, kFrames, 48000, uint32_t(format));
    EXPECT_GT(handle, 0);
    EXPECT_EQ(sceAudioOutSetVolume(handle, 0xFF, kVolumes), 0);
    return handle;
}

void play(int32_t handle, int format, const std::vector<uint8_t>& input) {
    const size_t buffer_bytes = input.size() / kBuffers;
    for (int b = 0; b < kBuffers; b++) {
        ASSERT_EQ(sceAudioOutOutput(handle, input.data() + b * buffer_bytes),
                  int32_t(kFrames) * kChannels[format]);
    }
}

// The non-zero samples of a raw stream.
template <typename Sample>
std::vector<Sample> audible(const std::vector<uint8_t>& bytes) {
    std::vector<Sample> samples;
    const auto* all = reinterpret_cast<const Sample*>(bytes.data());
    for (size_t i = 0; i < bytes.size() / sizeof(Sample); i++) {
        if (all[i] != Sample(0)) {
            samples.push_back(all[i]);
        }
    }
    return samples;
}

// The device plays silence wherever its queue ran short (before the first
// buffer, between buffers when the port primes its queue again, after the
// last), and the expected samples hold no zero: so the capture without its
// zeros must be the expected stream.
template <typename Sample>
void expect_samples(const std::vector<uint8_t>& captured, const std::vector<uint8_t>& expected,
                    double tolerance) {
    const std::vector<Sample> got = audible<Sample>(captured);
    const std::vector<Sample> want = audible<Sample>(expected);
    ASSERT_EQ(want.size(), expected.size() / sizeof(Sample)) << "reference holds a zero";
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_NEAR(double(got[i]), double(want[i]), tolerance) << "sample " << i;
    }
}

void expect_capture(int format, const std::string& capture, const std::vector<uint8_t>& expected) {
    const std::vector<uint8_t> captured = read_file(capture);
    std::remove(capture.c_str());
    ASSERT_FALSE(expected.empty());
    if (is_float(format)) {
        expect_samples<float>(captured, expected, 4e-6);
    } else {
        expect_samples<int16_t>(captured, expected, 0.0);
    }
}

// An empty `gain_db` leaves ZOV_AUDIO_GAIN_DB unset.
void start_disk_audio(const char* gain_db) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    unsetenv("ZOV_AUDIO");
    if (*gain_db) {
        setenv("ZOV_AUDIO_GAIN_DB", gain_db, 1);
    } else {
        unsetenv("ZOV_AUDIO_GAIN_DB");
    }
    ASSERT_EQ(sceAudioOutInit(), 0);
}

// Lets the devices play out their queues before they close.
void drain() {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

void check_format(int format, const char* gain_db) {
    start_disk_audio(gain_db);
    const std::string capture = temp_name("played");
    const std::vector<uint8_t> input = make_input(format, 0);
    const int32_t handle = open_captured_port(format, capture);
    play(handle, format, input);
    drain();
    EXPECT_EQ(sceAudioOutClose(handle), 0);
    expect_capture(format, capture, reference(format, gain_db, input, "single"));
}

TEST(AudioCaptureTest, SixteenBitStereo) {
    check_format(1, "");
}

TEST(AudioCaptureTest, FloatStereo) {
    check_format(4, "");
}

// A gain of 100 dB is out of range and falls back to 5 dB.
TEST(AudioCaptureTest, FloatEightChannelsReorderedWithFallbackGain) {
    check_format(5, "100");
}

TEST(AudioCaptureTest, FloatEightChannelsStandardOrder) {
    check_format(7, "-3.5");
}

// Two threads play two 8-channel float ports at once; each port converts and
// downmixes in buffers of its own, so neither capture picks up the other's
// samples.
TEST(AudioCaptureTest, TwoThreadsPlayUncorrupted) {
    start_disk_audio("");
    const std::string captures[2] = {temp_name("first"), temp_name("second")};
    std::vector<uint8_t> inputs[2];
    int32_t handles[2];
    for (int p = 0; p < 2; p++) {
        inputs[p] = make_input(5, p * 3 + 1);
        handles[p] = open_captured_port(5, captures[p]);
    }
    std::thread players[2];
    for (int p = 0; p < 2; p++) {
        players[p] = std::thread([&, p] { play(handles[p], 5, inputs[p]); });
    }
    for (std::thread& player : players) {
        player.join();
    }
    drain();
    for (int p = 0; p < 2; p++) {
        EXPECT_EQ(sceAudioOutClose(handles[p]), 0);
        expect_capture(5, captures[p], reference(5, "", inputs[p], "thread" + std::to_string(p)));
    }
}

}  // namespace
