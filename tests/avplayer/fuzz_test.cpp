// Bounded, seeded fuzzing of the movie parsers: mutated fixtures played
// through the game's file callbacks. Buffers are allocated at their exact
// size, so the sanitizer build reports any access past them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "game_host.h"

namespace {

using namespace AvPlayerTest;
using Clock = std::chrono::steady_clock;

// Takes its input by value, so the corpus entry stays intact for later rounds. Each draw comes
// from the passed generator, so one seed reproduces the same series of damaged files.
std::vector<u8> Mutate(std::vector<u8> bytes, std::mt19937_64& random) {
    switch (random() % 3) {
    case 0:
        // The new size lies between 0 and the old size inclusive; the + 1 also keeps the modulo
        // from dividing by zero on empty input.
        bytes.resize(random() % (bytes.size() + 1));
        break;
    case 1:
        for (int flips = 1 + random() % 16; flips > 0 && !bytes.empty(); --flips) {
            bytes[random() % bytes.size()] ^= static_cast<u8>(1u << (random() % 8));
        }
        break;
    default:
        if (!bytes.empty()) {
            const size_t start = random() % bytes.size();
            // Cuts the run off at the end of the file: with 1000 bytes, start 900 and a drawn
            // length of 300, only 100 bytes are zeroed.
            const size_t length = std::min<size_t>(1 + random() % 512, bytes.size() - start);
            std::fill_n(bytes.begin() + start, length, 0);
        }
        break;
    }
    return bytes;
}

// Ends the process when one run outlives its limit: a hang is a finding.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit](std::stop_token stop) {
              const auto deadline = Clock::now() + limit;
              while (!stop.stop_requested()) {
                  if (Clock::now() > deadline) {
                      std::fprintf(stderr, "fuzz run exceeded its watchdog\n");
                      std::abort();
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}

private:
    // Its destructor requests a stop and joins, so leaving the scope ends the polling loop within
    // about one 10 ms sleep.
    std::jthread m_thread;
};

TEST(AvPlayerFuzz, MutatedMoviesPlayWithinBounds) {
    // Base 0 lets the variable hold a decimal or 0x-prefixed seed. The seed is printed before any
    // movie plays, so a run that aborts can be repeated.
    const u64 seed = std::getenv("AVPLAYER_FUZZ_SEED")
                         ? std::strtoull(std::getenv("AVPLAYER_FUZZ_SEED"), nullptr, 0)
                         : std::random_device{}();
    std::printf("avplayer fuzz seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    const std::vector<std::vector<u8>> corpus = {
        ReadFile(FixturePath("audio_only.m4a")), ReadFile(FixturePath("hevc.mp4")),
        ReadFile(FixturePath("mpeg4_h264.mp4"))};
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        // Declared before the host and so destroyed after it, which keeps the close and the host's
        // cleanup under the time limit too.
        Watchdog watchdog(std::chrono::seconds(30));
        GameHost host(Mutate(corpus[round % corpus.size()], random));
        AvPlayerInitData data = host.InitData(true, false);
        AvPlayerHandle player = sceAvPlayerInit(&data);
        ASSERT_NE(player, nullptr);
        sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None);
        // The result is ignored because a damaged movie may be refused; the round still has to
        // close properly and return its buffers.
        sceAvPlayerAddSource(player, "fuzz.mp4");
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < until && sceAvPlayerIsActive(player)) {
            AvPlayerFrameInfoEx video{};
            AvPlayerFrameInfo audio{};
            sceAvPlayerGetVideoDataEx(player, &video);
            sceAvPlayerGetAudioData(player, &audio);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(sceAvPlayerClose(player), 0);
        EXPECT_EQ(host.Outstanding(), 0u);
    }
}

} // namespace
