// The scheduler on lavapipe with synchronization validation: chained transfers
// recorded by workers into segments come out as the CPU computes them, in
// every recording configuration; ticks, waits, submission and destruction.

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "scheduler_fixture.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_toggles.h"

// Runs real transfers and empty batches through the scheduler and checks both the memory they
// leave and the moment at which each wait returns. Commands go in as lambdas that may run later on
// a worker, so they capture handles and values by copy, or refer to atomics that outlive the
// scheduler. A batch leaves with Flush, Finish or a Wait on the current tick, and mapped memory is
// read after that work is done. The mask defined here starts at 0, with nothing disabled;
// ToggleScope replaces it as a whole and puts the old value back.
std::atomic<u64> runtime_disabled_optimizations{0};

namespace VulkanTest {
namespace {

using Vulkan::Scheduler;

class SchedulerTest : public testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
};

// 1,000 fills and copies between the words of one buffer, each depending on
// what came before; submitted in several batches.
TEST_F(SchedulerTest, ChainedTransfersMatchTheCpuInEveryConfiguration) {
    // A null string leaves its variable unset, so the scheduler falls back to its default.
    struct Config {
        const char* name;
        bool draws;
        const char* threads;
        const char* segment_kb;
        const char* async;
        u64 toggles;
    };
    const Config configs[] = {
        {"no workers", false, nullptr, nullptr, nullptr, 0},
        {"one worker", true, "1", nullptr, nullptr, 0},
        {"three workers, 1 KiB segments, asynchronous", true, "3", "1", nullptr, 0},
        {"three workers, 1 KiB segments, synchronous", true, "3", "1", "0", 0},
        {"no parallel recording", true, "3", "1", nullptr, ZovToggle::ParallelRecording},
        {"no threaded recording", true, "3", "1", nullptr, ZovToggle::ThreadedRecording},
    };
    constexpr u32 Words = 64;
    constexpr u32 Steps = 1000;
    for (const Config& config : configs) {
        SCOPED_TRACE(config.name);
        EnvScope env{{"ZOV_VK_RECORD_THREADS", config.threads},
                     {"ZOV_VK_SEGMENT_KB", config.segment_kb},
                     {"ZOV_ASYNC_SUBMIT", config.async}};
        ToggleScope toggles{config.toggles};
        HostBuffer buffer{Words * 4};
        std::array<u32, Words> expected{};
        {
            Scheduler scheduler{instance, config.draws};
            const vk::Buffer handle = buffer.Handle();
            // Matches the zeroed expected array, as a new buffer's contents are undefined. Being
            // the first access it needs no barrier; each later transfer begins with one because it
            // may touch a word written before.
            scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
                cmdbuf.fillBuffer(handle, 0, Words * 4, 0);
            });
            u32 state = 12345;
            // A linear congruential generator with a fixed seed, so each configuration gets the
            // same steps. The shift drops the low bits, whose periods are short: the lowest one
            // alternates between 0 and 1, and without the shift so would next() % 2.
            const auto next = [&state] {
                state = state * 1103515245u + 12345u;
                return state >> 8;
            };
            for (u32 step = 0; step < Steps; ++step) {
                const u32 dst = next() % Words;
                if (next() % 2 == 0) {
                    const u32 value = next();
                    expected[dst] = value;
                    scheduler.Record([handle, dst, value](vk::CommandBuffer cmdbuf) {
                        TransferBarrier(cmdbuf);
                        cmdbuf.fillBuffer(handle, dst * 4, 4, value);
                    });
                } else {
                    // The offset is 1 to 63, so src never equals dst and the copy never overlaps
                    // itself, which Vulkan forbids: dst 60 with a remainder of 10 gives (60 + 11)
                    // % 64 = 7.
                    const u32 src = (dst + 1 + next() % (Words - 1)) % Words;
                    expected[dst] = expected[src];
                    const std::array<vk::BufferCopy, 1> region{
                        vk::BufferCopy{src * 4u, dst * 4u, 4}};
                    // The array dies at the end of this branch, while the command may run later on
                    // a worker; the lambda therefore holds the span that RecordData returns.
                    const auto copied = scheduler.RecordData(std::span<const vk::BufferCopy>{region});
                    scheduler.Record([handle, copied](vk::CommandBuffer cmdbuf) {
                        TransferBarrier(cmdbuf);
                        cmdbuf.copyBuffer(handle, handle, copied);
                    });
                }
                scheduler.KickRecording(false);
                // Flushes after steps 249, 499, 749 and 999, so the order has to hold across
                // batches as well as within them.
                if (step % 250 == 249) {
                    scheduler.Flush();
                }
            }
            // Goes out in a later batch than the last fill or copy; a pipeline barrier also covers
            // commands submitted earlier to the same queue.
            scheduler.Record([](vk::CommandBuffer cmdbuf) { TransferToHostBarrier(cmdbuf); });
            scheduler.Finish();
        }
        EXPECT_EQ(std::memcmp(buffer.Mapped(), expected.data(), sizeof(expected)), 0);
    }
}

TEST_F(SchedulerTest, WorkerCountFromTheEnvironment) {
    struct Case {
        const char* value;
        u32 workers;
    };
    // Numbers are brought into the range 1 to 8, so 0 becomes 1 and 20 becomes 8; text that is no
    // number gives 1.
    const Case cases[] = {{"0", 1}, {"1", 1}, {"20", 8}, {"x", 1}, {"3", 3}};
    for (const Case& c : cases) {
        EnvScope env{{"ZOV_VK_RECORD_THREADS", c.value}};
        Scheduler scheduler{instance, true};
        EXPECT_EQ(scheduler.WorkerCount(), c.workers) << c.value;
    }
    // A different variable, without the final S: the count cannot go below one, while this one
    // removes the workers altogether.
    EnvScope off{{"ZOV_VK_RECORD_THREAD", "0"}};
    EXPECT_EQ(Scheduler(instance, true).WorkerCount(), 0u);
    EXPECT_EQ(Scheduler(instance, false).WorkerCount(), 0u);
}

TEST_F(SchedulerTest, EmptySubmissionsSignalTheirTickAndWaitFlushes) {
    const char* const modes[] = {nullptr, "1"};
    for (const char* mode : modes) {
        SCOPED_TRACE(mode == nullptr ? "no workers" : "asynchronous worker");
        EnvScope env{{"ZOV_VK_RECORD_THREADS", mode}};
        Scheduler scheduler{instance, mode != nullptr};
        const u64 first = scheduler.CurrentTick();
        scheduler.Flush();
        EXPECT_EQ(scheduler.CurrentTick(), first + 1);
        scheduler.Wait(first);
        EXPECT_TRUE(scheduler.IsFree(first));

        // Waiting for the tick being recorded submits it first.
        HostBuffer buffer{4};
        const vk::Buffer handle = buffer.Handle();
        scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
            cmdbuf.fillBuffer(handle, 0, 4, 0xC0FFEE);
            TransferToHostBarrier(cmdbuf);
        });
        const u64 tick = scheduler.CurrentTick();
        scheduler.Wait(tick);
        EXPECT_EQ(scheduler.CurrentTick(), tick + 1);
        u32 value = 0;
        std::memcpy(&value, buffer.Mapped(), 4);
        EXPECT_EQ(value, 0xC0FFEEu);
        scheduler.WaitSubmittedWork();
    }
}

// Globals, because SlowSubmit is called through a plain function pointer, which can carry no
// state.
std::atomic<int> g_queue_submits{0};
std::atomic<bool> g_submit_returned{false};
PFN_vkQueueSubmit g_real_submit = nullptr;

// Delays the real submission by 100 ms and notes it only once it has returned, so a wait that ends
// at the hand-over to the worker finds the flag still false.
VKAPI_ATTR VkResult VKAPI_CALL SlowSubmit(VkQueue queue, u32 count, const VkSubmitInfo* submits,
                                          VkFence fence) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const VkResult result = g_real_submit(queue, count, submits, fence);
    ++g_queue_submits;
    g_submit_returned = true;
    return result;
}

TEST_F(SchedulerTest, WaitSubmittedReturnsAfterTheQueueSubmission) {
    EnvScope env{{"ZOV_VK_RECORD_THREADS", "2"}};
    Scheduler scheduler{instance, true};
    ASSERT_TRUE(scheduler.IsAsyncSubmit());
    // Saved before the entry is replaced; the other way round SlowSubmit would call itself without
    // end.
    g_real_submit = VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit;
    ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit, &SlowSubmit};
    g_submit_returned = false;
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    scheduler.WaitSubmitted(tick);
    EXPECT_TRUE(g_submit_returned);
    scheduler.Wait(tick);
}

// A thread blocked on a tick ends the worker's spin; the worker must still wake
// for the next hand-over and submit it.
TEST_F(SchedulerTest, WorkerSubmitsWhileAnotherThreadWaitsForATick) {
    EnvScope env{{"ZOV_VK_RECORD_THREADS", "1"}};
    Scheduler scheduler{instance, true};
    ASSERT_TRUE(scheduler.IsAsyncSubmit());
    // A timeline semaphore at 0 that the host signals to release the held tick.
    const vk::Device device = instance.GetDevice();
    const vk::StructureChain gate_info{
        vk::SemaphoreCreateInfo{}, vk::SemaphoreTypeCreateInfo{vk::SemaphoreType::eTimeline, 0}};
    const vk::UniqueSemaphore gate =
        device.createSemaphoreUnique(gate_info.get<vk::SemaphoreCreateInfo>()).value;
    Vulkan::SubmitInfo held_info{};
    // Makes the batch wait for the gate to reach 1: it can be submitted, but its tick cannot
    // complete yet.
    held_info.AddWait(*gate, 1);
    const u64 held = scheduler.CurrentTick();
    scheduler.Flush(held_info);
    std::atomic<bool> waited{false};
    std::thread waiter{[&] {
        scheduler.Wait(held);
        waited = true;
    }};
    // Only makes it likely that the waiter blocks first; either order must pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // WaitSubmitted needs the queue submission only, not completion, so it returns although the
    // gate is closed. A worker that slept through a hand-over would leave this loop hanging.
    for (int i = 0; i < 3; ++i) {
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.WaitSubmitted(tick);
    }
    EXPECT_FALSE(waited);
    // Has to come before the join, as the waiter returns only when the held tick completes. The
    // join in turn shows that the batch using the gate is done before the gate is destroyed.
    EXPECT_EQ(device.signalSemaphore({*gate, 1}), vk::Result::eSuccess);
    waiter.join();
    EXPECT_TRUE(waited);
    scheduler.WaitSubmittedWork();
}

// Submissions pile up behind an ordered command that holds the worker. Each one's
// command buffers must survive until it goes out: a batch taken back too early
// loses the fills recorded into it.
TEST_F(SchedulerTest, SubmissionsHeldBehindTheWorkerKeepTheirCommands) {
    EnvScope env{{"ZOV_VK_RECORD_THREADS", "1"}};
    constexpr u32 Held = 6;
    HostBuffer buffer{Held * 4};
    // Zero is not among the expected values 1 to 6, so a lost fill shows.
    std::memset(buffer.Mapped(), 0, Held * 4);
    const vk::Buffer handle = buffer.Handle();
    std::atomic<bool> release{false};
    {
        Scheduler scheduler{instance, true};
        ASSERT_TRUE(scheduler.IsAsyncSubmit());
        const u64 first = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.Wait(first); // every batch so far is back
        scheduler.RecordOrdered([&release] {
            while (!release.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        });
        for (u32 i = 0; i < Held; ++i) {
            // The fills go to separate words and need no barrier between them.
            scheduler.Record([handle, i](vk::CommandBuffer cmdbuf) {
                cmdbuf.fillBuffer(handle, i * 4, 4, i + 1);
            });
            scheduler.Flush();
        }
        // The flush before the loop took tick first, so first + 1 belongs to the first held batch.
        EXPECT_FALSE(scheduler.IsFree(first + 1));
        // Has to precede Finish, which would otherwise wait on a worker that is still spinning.
        release.store(true, std::memory_order_release);
        scheduler.Record([](vk::CommandBuffer cmdbuf) { TransferToHostBarrier(cmdbuf); });
        scheduler.Finish();
    }
    std::array<u32, Held> words{};
    std::memcpy(words.data(), buffer.Mapped(), sizeof(words));
    for (u32 i = 0; i < Held; ++i) {
        EXPECT_EQ(words[i], i + 1) << i;
    }
}

TEST_F(SchedulerTest, DestructionRecordsButDoesNotSubmit) {
    EnvScope env{{"ZOV_VK_RECORD_THREADS", "2"}, {"ZOV_VK_SEGMENT_KB", "1"}};
    g_real_submit = VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit;
    // Declared outside the scheduler's block, so a submission made by the destructor would be
    // counted too.
    ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit, &SlowSubmit};
    g_queue_submits = 0;
    std::atomic<int> recorded{0};
    {
        Scheduler scheduler{instance, true};
        for (int i = 0; i < 100; ++i) {
            // The 64-byte pad brings 100 commands to at least 6,400 bytes, too much for a single 1
            // KiB segment.
            scheduler.Record([&recorded, pad = std::array<u8, 64>{}](vk::CommandBuffer cmdbuf) {
                EXPECT_TRUE(static_cast<bool>(cmdbuf));
                ++recorded;
            });
            scheduler.KickRecording(false);
        }
    }
    EXPECT_EQ(recorded, 100);
    EXPECT_EQ(g_queue_submits, 0);
}

TEST_F(SchedulerTest, RecordDataCopiesOnlyWhenDeferred) {
    const std::array<u64, 3> data{1, 2, 3};
    const std::span<const u64> span{data};
    struct Case {
        const char* name;
        bool draws;
        u64 toggles;
        bool empty;
        bool copied;
    };
    // A copy is needed only when the command can run after the call has returned; otherwise the
    // caller's own span comes back. An empty span has nothing to keep.
    const Case cases[] = {
        {"no workers", false, 0, false, false},
        {"deferred", true, 0, false, true},
        {"deferred, empty", true, 0, true, false},
        {"threaded recording off", true, ZovToggle::ThreadedRecording, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvScope env{{"ZOV_VK_RECORD_THREADS", "1"}};
        ToggleScope toggles{c.toggles};
        Scheduler scheduler{instance, c.draws};
        // first(0) keeps the data pointer, so the pointer comparison below also holds meaning for
        // the empty case.
        const std::span<const u64> given = c.empty ? span.first(0) : span;
        const std::span<const u64> result = scheduler.RecordData(given);
        EXPECT_EQ(result.size(), given.size());
        EXPECT_EQ(result.data() != given.data(), c.copied);
        if (!c.empty) {
            EXPECT_TRUE(std::equal(result.begin(), result.end(), data.begin()));
        }
    }
}

} // namespace
} // namespace VulkanTest
