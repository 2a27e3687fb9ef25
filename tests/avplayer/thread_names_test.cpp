// The player's threads carry their full names in the thread-name registry.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "game_host.h"
#include "runtime_services.h"

namespace {

using namespace AvPlayerTest;
using Clock = std::chrono::steady_clock;

TEST(AvPlayerThreadNames, FullNamesWhilePlaying) {
    // A set, so the order in which threads are listed and repeated names don't matter.
    const std::set<std::string> expected = {"Kestrum:AvController", "Kestrum:AvDemuxer",
                                            "Kestrum:AvVideoDecoder", "Kestrum:AvAudioDecoder"};
    GameHost host(ReadFile(FixturePath("main.mp4")));
    AvPlayerInitData data = host.InitData();
    AvPlayerHandle player = sceAvPlayerInit(&data);
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(sceAvPlayerAddSource(player, "/movies/main.mp4"), 0);
    ASSERT_TRUE(host.WaitForEvent(AvPlayerEvents::StateReady));
    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    ASSERT_EQ(sceAvPlayerEnableStream(player, 2), 0);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    // Nothing takes frames, so all four threads stay up, waiting.
    std::set<std::string> seen;
    // The names are polled because the threads start on their own time; the deadline keeps a
    // missing one from hanging the test.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (seen != expected && Clock::now() < deadline) {
        // Cleared on each pass, so all four names must appear in one listing, not spread over
        // several.
        seen.clear();
        for (const std::string& name : LiveThreadNames()) {
            if (expected.count(name)) {
                seen.insert(name);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Repeats the loop's comparison because the loop may also have ended by the deadline; a
    // failure then prints the names seen in the last pass.
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(host.Outstanding(), 0u);
}

} // namespace
