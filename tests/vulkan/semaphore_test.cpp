// The master timeline semaphore on lavapipe: real submissions held back by a
// host-signalled gate, and driver results lavapipe never gives injected
// through the dispatcher.

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "stop_in_child.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VulkanTest {
namespace {

// Calls of the two semaphore queries, passed on to the driver unless a value is forced.
std::atomic<int> g_counter_reads;
std::atomic<int> g_waits;
PFN_vkGetSemaphoreCounterValue g_real_counter;
PFN_vkWaitSemaphores g_real_wait;
thread_local u64 t_forced_counter = 0;
thread_local bool t_force_counter = false;
// From this read on (counted from 1) the forced value is given; 0: never.
thread_local int t_force_from_read = 0;

VKAPI_ATTR VkResult VKAPI_CALL CountedCounter(VkDevice device, VkSemaphore semaphore, u64* value) {
    const int read = ++g_counter_reads;
    if (t_force_counter || (t_force_from_read > 0 && read >= t_force_from_read)) {
        *value = t_forced_counter;
        return VK_SUCCESS;
    }
    return g_real_counter(device, semaphore, value);
}

Gate* g_gate_to_open = nullptr;
u64 g_gate_value = 0;
int g_timeouts_left = 0;

VKAPI_ATTR VkResult VKAPI_CALL CountedWait(VkDevice device, const VkSemaphoreWaitInfo* info,
                                           u64 timeout) {
    ++g_waits;
    if (g_timeouts_left > 0) {
        --g_timeouts_left;
        return VK_TIMEOUT;
    }
    if (g_gate_to_open != nullptr) {
        // The GPU finishes only once the caller is blocked in the driver.
        g_gate_to_open->Open(g_gate_value);
    }
    return g_real_wait(device, info, timeout);
}

class SemaphoreTest : public testing::Test {
protected:
    SemaphoreTest()
        : counter{VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue, &CountedCounter},
          wait{VULKAN_HPP_DEFAULT_DISPATCHER.vkWaitSemaphores, &CountedWait} {}

    static void SetUpTestSuite() {
        LavapipeDevice::Get(); // fills the dispatcher
        g_real_counter = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue;
        g_real_wait = VULKAN_HPP_DEFAULT_DISPATCHER.vkWaitSemaphores;
    }
    void SetUp() override {
        g_counter_reads = 0;
        g_waits = 0;
        g_gate_to_open = nullptr;
        g_timeouts_left = 0;
    }
    void TearDown() override {
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    ScopedEntry<PFN_vkGetSemaphoreCounterValue> counter;
    ScopedEntry<PFN_vkWaitSemaphores> wait;
};

TEST_F(SemaphoreTest, FreshTicksAndNextTick) {
    Vulkan::Semaphore semaphore{instance};
    EXPECT_EQ(semaphore.CurrentTick(), 1u);
    EXPECT_EQ(semaphore.KnownGpuTick(), 0u);
    EXPECT_TRUE(semaphore.IsFree(0));
    EXPECT_FALSE(semaphore.IsFree(1));
    EXPECT_EQ(semaphore.NextTick(), 1u);
    EXPECT_EQ(semaphore.NextTick(), 2u);
    EXPECT_EQ(semaphore.CurrentTick(), 3u);
    semaphore.Wait(0); // reached from the start: no driver call
    EXPECT_EQ(g_counter_reads, 0);
    EXPECT_EQ(g_waits, 0);
}

TEST_F(SemaphoreTest, WaitTriesTheCacheThenOneRefreshThenTheDriver) {
    Vulkan::Scheduler scheduler{instance};
    g_counter_reads = 0; // the scheduler's first command buffer was committed
    Vulkan::Semaphore& semaphore = *scheduler.GetWorkSemaphore();
    Gate gate;
    const u64 first = SubmitSignalling(scheduler, {}, gate.Handle(), 1);
    const u64 second = SubmitSignalling(scheduler, {}, gate.Handle(), 2);
    EXPECT_FALSE(scheduler.IsFree(first)); // the cached test, then one refresh
    EXPECT_EQ(g_counter_reads, 1);

    // Blocks in the driver; the GPU reaches the tick meanwhile; one refresh after.
    g_gate_to_open = &gate;
    g_gate_value = 1;
    semaphore.Wait(first);
    EXPECT_EQ(g_counter_reads, 3);
    EXPECT_EQ(g_waits, 1);
    EXPECT_EQ(semaphore.KnownGpuTick(), first);

    // Reached but not yet known: one refresh, no blocking wait.
    gate.Open(2);
    for (u64 value = 0; value < second;) {
        ASSERT_EQ(g_real_counter(instance.GetDevice(), semaphore.Handle(), &value), VK_SUCCESS);
    }
    g_counter_reads = 0;
    semaphore.Wait(second);
    EXPECT_EQ(g_counter_reads, 1);
    EXPECT_EQ(g_waits, 1);
    EXPECT_TRUE(semaphore.IsFree(second));
    // Known now: neither query is asked again.
    semaphore.Wait(second);
    EXPECT_TRUE(scheduler.IsFree(second));
    EXPECT_EQ(g_counter_reads, 1);
}

// The GPU reports the tick on the third read: the scheduler's first test and the
// first read of its poll miss it, and the poll (or the semaphore's own refresh,
// should the spin time pass first) finds it without a sleep in the driver.
TEST_F(SemaphoreTest, SchedulerWaitPollsBeforeBlockingInTheDriver) {
    Vulkan::Scheduler scheduler{instance};
    Gate gate;
    const u64 tick = SubmitSignalling(scheduler, {}, gate.Handle(), 1);
    g_counter_reads = 0;
    g_gate_to_open = &gate; // a wait in the driver would still return
    g_gate_value = 1;
    t_force_from_read = 3;
    t_forced_counter = tick;
    scheduler.Wait(tick);
    t_force_from_read = 0;
    EXPECT_EQ(g_waits, 0);
    EXPECT_GE(g_counter_reads, 3);
    EXPECT_TRUE(scheduler.GetWorkSemaphore()->IsFree(tick));

    // The known tick ran ahead of the GPU: let it really get there before teardown
    // (a wait in the driver has opened the gate already).
    if (g_waits == 0) {
        gate.Open(1);
    }
    const VkSemaphore handle = scheduler.GetWorkSemaphore()->Handle();
    const VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &handle,
                                   &tick};
    ASSERT_EQ(g_real_wait(instance.GetDevice(), &info, ~u64{0}), VK_SUCCESS);
}

TEST_F(SemaphoreTest, TimeoutsAreWaitedAgain) {
    Vulkan::Scheduler scheduler{instance};
    Gate gate;
    const u64 tick = SubmitSignalling(scheduler, {}, gate.Handle(), 1);
    g_timeouts_left = 2;
    g_gate_to_open = &gate;
    g_gate_value = 1;
    scheduler.Wait(tick);
    EXPECT_EQ(g_waits, 3);
    EXPECT_TRUE(scheduler.GetWorkSemaphore()->IsFree(tick));
}

TEST_F(SemaphoreTest, RefreshNeverLowersTheKnownTick) {
    Vulkan::Semaphore semaphore{instance};
    t_force_counter = true;
    t_forced_counter = 9;
    semaphore.Refresh();
    EXPECT_EQ(semaphore.KnownGpuTick(), 9u);
    t_forced_counter = 4; // a counter below the cached value
    semaphore.Refresh();
    EXPECT_EQ(semaphore.KnownGpuTick(), 9u);

    // Threads reading different counters at once end at the largest.
    Vulkan::Semaphore raced{instance};
    std::atomic<bool> go{false};
    const auto refresher = [&](u64 counter_value) {
        t_force_counter = true;
        t_forced_counter = counter_value;
        while (!go) {
        }
        for (int i = 0; i < 20000; ++i) {
            raced.Refresh();
        }
    };
    std::thread low{refresher, 1000};
    std::thread high{refresher, 5000};
    go = true;
    low.join();
    high.join();
    EXPECT_EQ(raced.KnownGpuTick(), 5000u);
    t_force_counter = false;
}

VKAPI_ATTR VkResult VKAPI_CALL LostWait(VkDevice, const VkSemaphoreWaitInfo*, u64) {
    return VK_ERROR_DEVICE_LOST;
}
VKAPI_ATTR VkResult VKAPI_CALL FailedWait(VkDevice, const VkSemaphoreWaitInfo*, u64) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL StuckCounter(VkDevice, VkSemaphore, u64* value) {
    *value = 0;
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL LostCounter(VkDevice, VkSemaphore, u64*) {
    return VK_ERROR_DEVICE_LOST;
}

// The children call only the injected entries, never the driver.
TEST_F(SemaphoreTest, FailuresStop) {
    struct Case {
        const char* name;
        PFN_vkGetSemaphoreCounterValue counter;
        PFN_vkWaitSemaphores wait;
        const char* breadcrumbs;
        std::string expected;
    };
    const Case cases[] = {
        {"lost while waiting", &StuckCounter, &LostWait, "1",
         "GPU breadcrumbs at device lost (waiting for a submission): what each command stream "
         "finished\n"},
        {"lost while waiting, breadcrumbs off", &StuckCounter, &LostWait, nullptr,
         "Assertion Failed!\nDevice lost while waiting for a submission"},
        {"other wait error", &StuckCounter, &FailedWait, "1",
         "Assertion Failed!\nFailed to wait for a submission: ErrorOutOfHostMemory"},
        {"lost while reading", &LostCounter, &FailedWait, "1",
         "GPU breadcrumbs at device lost (reading the GPU progress)"},
        {"lost while reading, message", &LostCounter, &FailedWait, "1",
         "Assertion Failed!\nFailed to get master semaphore value: ErrorDeviceLost"},
    };
    Vulkan::Semaphore semaphore{instance};
    const u64 tick = semaphore.NextTick();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestSupport::ChildExit exit =
            StopInChild(c.breadcrumbs, [&] {
                VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue = c.counter;
                VULKAN_HPP_DEFAULT_DISPATCHER.vkWaitSemaphores = c.wait;
                semaphore.Wait(tick);
            });
        EXPECT_EQ(exit.code, 23);
        EXPECT_NE(exit.err.find(c.expected), std::string::npos) << exit.err;
        if (c.breadcrumbs == nullptr) {
            EXPECT_EQ(exit.err.find("GPU breadcrumbs"), std::string::npos) << exit.err;
        }
    }
}

} // namespace
} // namespace VulkanTest
