// Deferred GPU signals against the master timeline semaphore, which the test
// signals from the host: an action runs only once the GPU has reached the
// tick that was current when it was queued, in queue order, on the signal
// thread, without the queue's lock held.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rasterizer_parts.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace {

using namespace std::chrono_literals;

class GpuSignals : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    ~GpuSignals() override {
        scheduler.Finish();
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // What a submission does to the clock: signals queued from now on wait
    // for the next tick. Returns the tick the work so far waits for.
    u64 Submit() {
        return semaphore.NextTick();
    }
    // The GPU reaching the tick, from the host.
    void Reach(u64 tick) {
        const vk::Semaphore handle = semaphore.Handle();
        ASSERT_EQ(instance.GetDevice().signalSemaphore({handle, tick}), vk::Result::eSuccess);
    }

    std::function<void()> Action(int id) {
        return [this, id] {
            std::scoped_lock lock{mutex};
            ran.push_back(id);
            changed.notify_all();
        };
    }
    // The actions run so far, once there are `count` or 60 s have passed (a
    // loaded machine can hold lavapipe's queue thread for seconds).
    std::vector<int> RanOnce(std::size_t count) {
        std::unique_lock lock{mutex};
        changed.wait_for(lock, 60s, [&] { return ran.size() >= count; });
        return ran;
    }
    // The actions run after a pause in which none should have run.
    std::vector<int> RanAfterPause() {
        std::this_thread::sleep_for(50ms);
        std::scoped_lock lock{mutex};
        return ran;
    }

    Vulkan::Semaphore& semaphore = *scheduler.GetWorkSemaphore();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> ran;
};

TEST_F(GpuSignals, ActionsRunOnlyAfterTheirTickInQueueOrder) {
    rasterizer.SignalAfterGpu(Action(1), 0x1000, 7);
    rasterizer.SignalAfterGpu(Action(2), 0, 0);
    const u64 first = Submit();
    rasterizer.SignalAfterGpu(Action(3), 0x1000, 9);
    rasterizer.SignalAfterGpu(Action(4), 0x2000, 5);
    const u64 second = Submit();

    u64 value = 0;
    ASSERT_TRUE(rasterizer.PublishedSignalValue(0x1000, value));
    EXPECT_EQ(value, 9u) << "the newest pending value of a label";
    EXPECT_FALSE(rasterizer.PublishedSignalValue(0x3000, value));
    EXPECT_EQ(RanAfterPause(), std::vector<int>{});

    Reach(first);
    EXPECT_EQ(RanOnce(2), (std::vector<int>{1, 2}));
    EXPECT_EQ(RanAfterPause(), (std::vector<int>{1, 2}));

    Reach(second);
    EXPECT_EQ(RanOnce(4), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(GpuSignals, AnActionMayQueueTheNextSignal) {
    rasterizer.SignalAfterGpu(
        [this] {
            Action(1)();
            rasterizer.SignalAfterGpu(Action(2), 0, 0);
        },
        0, 0);
    const u64 first = Submit();
    Reach(first);
    EXPECT_EQ(RanOnce(1), std::vector<int>{1});
    // Queued while the GPU was at `first`: waits for the tick after it.
    EXPECT_EQ(RanAfterPause(), std::vector<int>{1});
    Reach(Submit());
    EXPECT_EQ(RanOnce(2), (std::vector<int>{1, 2}));
}

TEST_F(GpuSignals, SubmitsOnlyForSignalsThatWaitForUnsubmittedWork) {
    // Nothing queued: nothing to submit.
    const u64 before = scheduler.CurrentTick();
    EXPECT_FALSE(rasterizer.HasUnsubmittedSignals());
    rasterizer.SubmitForSignalsNow();
    EXPECT_EQ(scheduler.CurrentTick(), before);

    // One signal on recorded work, the GPU idle: submitted at once, and the
    // action runs when the GPU has finished that submission.
    rasterizer.SignalAfterGpu(Action(1), 0, 0);
    EXPECT_TRUE(rasterizer.HasUnsubmittedSignals());
    rasterizer.SubmitForSignalsNow();
    EXPECT_EQ(scheduler.CurrentTick(), before + 1);
    EXPECT_FALSE(rasterizer.HasUnsubmittedSignals());
    EXPECT_EQ(RanOnce(1), std::vector<int>{1});

    // Everything queued already submitted: no further submission.
    rasterizer.SubmitForSignalsNow();
    EXPECT_EQ(scheduler.CurrentTick(), before + 1);

    // A flush on request submits a pending signal's work.
    rasterizer.SignalAfterGpu(Action(2), 0, 0);
    rasterizer.RequestSignalFlush();
    EXPECT_EQ(scheduler.CurrentTick(), before + 2);
    EXPECT_EQ(RanOnce(2), (std::vector<int>{1, 2}));
}

TEST(GpuSignalsLife, SignalsNotDueAreDroppedWhenTheRasterizerGoes) {
    bool ran = false;
    auto parts = std::make_unique<RasterizerTest::RasterizerParts>();
    parts->rasterizer.SignalAfterGpu([&ran] { ran = true; }, 0, 0);
    // Waiting for the signal would never end: the bound turns such a hang
    // into a failure long before the suite's time-out, and is far above what
    // tearing the parts down takes on a loaded machine.
    const auto begin = std::chrono::steady_clock::now();
    parts.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
    EXPECT_FALSE(ran);
}

} // namespace
