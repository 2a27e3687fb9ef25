// The scheduler's once-read switches, set before any test runs: direct
// segments off, the direct-recording trace and the producer check on.

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "lavapipe_device.h"
#include "scheduler_fixture.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VulkanTest {
namespace {

using Vulkan::Scheduler;

// Checks the scheduler with direct segments switched off and its two diagnostics switched on. The
// bool exists for its initialiser, which sets the variables before main starts the tests; because
// the switches are read once, setting them inside a test could come too late. Worker counts are
// set per test instead, through EnvScope and before the scheduler is constructed. The diagnostics
// are judged by their text: the trace from captured stdout, the producer check from the error
// output of a child process.
[[maybe_unused]] const bool switches_set = setenv("ZOV_DIRECT_SEGMENT", "0", 1) == 0 &&
                                           setenv("ZOV_RECORDER_TRACE", "1", 1) == 0 &&
                                           setenv("ZOV_PRODUCER_CHECK", "1", 1) == 0;

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class SchedulerSwitchesTest : public testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
};

TEST_F(SchedulerSwitchesTest, DirectSegmentsOffSynchronise) {
    EnvScope env{{"ZOV_VK_RECORD_THREADS", "3"}};
    Scheduler scheduler{instance, true};
    ASSERT_TRUE(scheduler.IsAsyncSubmit());
    scheduler.Record([](vk::CommandBuffer) {});
    // The empty command above gives the workers something to catch up with. With direct segments
    // off the scheduler must synchronise and return a usable buffer while staying in segment 0.
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    EXPECT_TRUE(static_cast<bool>(cmdbuf));
    EXPECT_FALSE(scheduler.IsDirectSegment());
    EXPECT_EQ(scheduler.CurrentSegment(), 0u);
    scheduler.Finish();
}

volatile int g_sink;

// Distinct call sites, so the trace sees distinct callers.
template <int N>
[[gnu::noinline]] void SwitchToDirect(Scheduler& scheduler) {
    scheduler.CommandBuffer();
    // Different after the call: no tail call, and no folding of the copies.
    g_sink = N;
}

// Exactly one N equals round % 10, so a round makes one call: round 23 calls SwitchToDirect<3>.
template <int... N>
void SwitchRoundRobin(Scheduler& scheduler, int round, std::integer_sequence<int, N...>) {
    ((round % 10 == N ? SwitchToDirect<N>(scheduler) : void()), ...);
}

TEST_F(SchedulerSwitchesTest, TraceSummarisesAtMostEightCallersEvery2000Switches) {
    EnvScope env{{"ZOV_VK_RECORD_THREADS", "2"}};
    Scheduler scheduler{instance, true};
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2000; ++i) {
        SwitchRoundRobin(scheduler, i, std::make_integer_sequence<int, 10>{});
        scheduler.KickRecording(false);
    }
    // One summary names at most eight of the ten callers; a second summary within these rounds
    // would bring the count to 16.
    const std::string out = testing::internal::GetCapturedStdout();
    // Ten callers, the first summary within these 2000 switches.
    EXPECT_EQ(Count(out, "Recorder sync caller: "), 8u) << out;
    scheduler.Finish();
}

TEST_F(SchedulerSwitchesTest, ProducerCheckReportsOtherThreadsAtMostEightTimes) {
    Scheduler scheduler{instance, false};
    scheduler.DeferOperation([] {});
    const TestSupport::ChildExit exit = TestSupport::RunToExit([&] {
        {
            // One thread nesting scopes is no finding.
            Scheduler::ProducerScope outer{scheduler, "outer"};
            Scheduler::ProducerScope inner{scheduler, "inner"};
        }
        // Keeps the two threads in step. 2 * round + 1 means the owner is inside its scope, 2 *
        // round + 2 that the intruder has come and gone, so phase runs from 1 to 40 and each of
        // the 20 rounds holds one overlap.
        std::atomic<int> phase{0};
        std::thread owner([&] {
            pthread_setname_np(pthread_self(), "owner");
            for (int round = 0; round < 20; ++round) {
                Scheduler::ProducerScope scope{scheduler, "Record"};
                phase = 2 * round + 1;
                while (phase != 2 * round + 2) {
                    std::this_thread::yield();
                }
            }
        });
        std::thread intruder([&] {
            pthread_setname_np(pthread_self(), "intruder");
            for (int round = 0; round < 20; ++round) {
                while (phase != 2 * round + 1) {
                    std::this_thread::yield();
                }
                // The first overlap goes through PopPendingOperations so that its report falls
                // within the eight printed.
                if (round == 0) {
                    scheduler.PopPendingOperations(); // producer-only callbacks
                } else {
                    Scheduler::ProducerScope scope{scheduler, "KickRecording"};
                }
                // Set after the intruder's own scope has closed, so the owner's next entry meets
                // no one inside.
                phase = 2 * round + 2;
            }
        });
        owner.join();
        intruder.join();
        std::_Exit(0);
    });
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(Count(exit.err, "Scheduler: CONCURRENT recording: thread "), 8u) << exit.err;
    EXPECT_NE(exit.err.find(" (intruder) entering PopPendingOperations while thread "),
              std::string::npos)
        << exit.err;
    EXPECT_NE(exit.err.find(" (owner) is in Record\n"), std::string::npos) << exit.err;
    EXPECT_EQ(Count(exit.err, "outer"), 0u);
}

} // namespace
} // namespace VulkanTest
