// The GPU signal queue over a clock the test moves by hand: each action runs
// on the signal thread only once the clock has reached its tick, in queue
// order and without the queue's lock held; the watchdog fires once per tick
// waited for; signals not due are dropped when the queue goes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_signal_queue.h"

namespace {

using Vulkan::SignalQueue;
using namespace std::chrono_literals;

class HostClock final : public SignalQueue::Clock {
public:
    void Reach(u64 tick) {
        std::scoped_lock lock{mutex};
        reached = tick;
        changed.notify_all();
    }
    bool WaitFor(u64 tick, std::chrono::nanoseconds timeout) override {
        std::unique_lock lock{mutex};
        return changed.wait_for(lock, timeout, [&] { return reached >= tick; });
    }
    u64 Reached() override {
        std::scoped_lock lock{mutex};
        return reached;
    }
    void Stalled(u64 tick) override {
        std::scoped_lock lock{mutex};
        stalls.push_back(tick);
        changed.notify_all();
    }
    std::vector<u64> StallsOnce(size_t count) {
        std::unique_lock lock{mutex};
        changed.wait(lock, [&] { return stalls.size() >= count; });
        return stalls;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    u64 reached = 0;
    std::vector<u64> stalls;
};

// What the actions did: their ids in run order, and whether any ran before
// the clock had reached its tick or on the test's thread.
struct Log {
    const std::thread::id test_thread = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> ran;
    int early = 0;
    int on_test_thread = 0;

    std::function<void()> Action(HostClock& clock, int id, u64 tick) {
        return [this, &clock, id, tick] {
            const bool is_early = clock.Reached() < tick;
            std::scoped_lock lock{mutex};
            ran.push_back(id);
            early += is_early ? 1 : 0;
            on_test_thread += std::this_thread::get_id() == test_thread ? 1 : 0;
            changed.notify_all();
        };
    }
    std::vector<int> RanOnce(size_t count) {
        std::unique_lock lock{mutex};
        changed.wait(lock, [&] { return ran.size() >= count; });
        return ran;
    }
};

TEST(SignalQueue, ActionsRunAfterTheirTickInQueueOrderWithoutTheLock) {
    HostClock clock;
    Log log;
    SignalQueue queue{clock};
    queue.Push({1, log.Action(clock, 1, 1), 0x1000, 7});
    // Queues the next signal from the signal thread: the lock is not held.
    queue.Push({1,
                [&] {
                    log.Action(clock, 2, 1)();
                    queue.Push({3, log.Action(clock, 5, 3), 0, 0});
                },
                0, 0});
    queue.Push({2, log.Action(clock, 3, 2), 0x1000, 9});
    queue.Push({2, log.Action(clock, 4, 2), 0x2000, 5});

    u64 value = 0;
    ASSERT_TRUE(queue.NewestValue(0x1000, value));
    EXPECT_EQ(value, 9u) << "the newest queued value of a label";
    EXPECT_FALSE(queue.NewestValue(0x3000, value));
    EXPECT_FALSE(queue.AllBefore(2));
    EXPECT_TRUE(queue.AllBefore(3));

    clock.Reach(1);
    EXPECT_EQ(log.RanOnce(2), (std::vector<int>{1, 2}));
    clock.Reach(2);
    EXPECT_EQ(log.RanOnce(4), (std::vector<int>{1, 2, 3, 4}));
    clock.Reach(3);
    EXPECT_EQ(log.RanOnce(5), (std::vector<int>{1, 2, 3, 4, 5}));
    std::scoped_lock lock{log.mutex};
    EXPECT_EQ(log.early, 0);
    EXPECT_EQ(log.on_test_thread, 0);
}

// Two threads queue signals on the current tick while a third submits and
// lets the clock follow: every action runs once its tick is reached, each
// thread's in the order queued.
TEST(SignalQueue, SignalsFromSeveralThreadsWhileTheClockMoves) {
    constexpr int kPerThread = 400;
    HostClock clock;
    Log log;
    SignalQueue queue{clock};
    std::atomic<u64> current{1};
    std::mutex order; // a tick and its queue position are taken together
    std::atomic<int> producers_done{0};

    const auto produce = [&](int base) {
        for (int i = 0; i < kPerThread; ++i) {
            std::scoped_lock lock{order};
            const u64 tick = current.load();
            queue.Push({tick, log.Action(clock, base + i, tick), VAddr{0x1000u + base}, u64(i)});
        }
        producers_done.fetch_add(1);
    };
    std::thread first{produce, 0};
    std::thread second{produce, 100000};
    std::thread submitter{[&] {
        while (producers_done.load() < 2) {
            u64 value = 0;
            queue.NewestValue(0x1000, value);
            queue.AllBefore(current.load());
            const u64 submitted = current.fetch_add(1);
            clock.Reach(submitted);
            std::this_thread::yield();
        }
        clock.Reach(current.load());
    }};
    first.join();
    second.join();
    submitter.join();

    const std::vector<int> ran = log.RanOnce(2 * kPerThread);
    ASSERT_EQ(ran.size(), size_t{2 * kPerThread});
    int next_first = 0;
    int next_second = 100000;
    for (const int id : ran) {
        int& next = id < 100000 ? next_first : next_second;
        EXPECT_EQ(id, next);
        next = id + 1;
    }
    std::scoped_lock lock{log.mutex};
    EXPECT_EQ(log.early, 0);
}

TEST(SignalQueue, TheWatchdogFiresOncePerTickWaitedFor) {
    HostClock clock;
    Log log;
    SignalQueue queue{clock, 0ns};
    queue.Push({1, log.Action(clock, 1, 1), 0, 0});
    queue.Push({1, log.Action(clock, 2, 1), 0, 0});
    EXPECT_EQ(clock.StallsOnce(1), std::vector<u64>{1});
    clock.Reach(1);
    EXPECT_EQ(log.RanOnce(2), (std::vector<int>{1, 2}));
    // The wait for tick 1 is over: it fired for it once.
    EXPECT_EQ(clock.StallsOnce(1), std::vector<u64>{1});

    queue.Push({2, log.Action(clock, 3, 2), 0, 0});
    EXPECT_EQ(clock.StallsOnce(2), (std::vector<u64>{1, 2}));
    clock.Reach(2);
    EXPECT_EQ(log.RanOnce(3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(clock.StallsOnce(2), (std::vector<u64>{1, 2}));
}

TEST(SignalQueue, SignalsNotDueAreDroppedWhenTheQueueGoes) {
    HostClock clock;
    std::atomic<bool> ran{false};
    {
        SignalQueue queue{clock};
        queue.Push({1, [&ran] { ran = true; }, 0, 0});
        std::vector<SignalQueue::Signal> more;
        more.push_back({2, [&ran] { ran = true; }, 0, 0});
        queue.PushAll(more);
        EXPECT_TRUE(more.empty());
    }
    EXPECT_FALSE(ran.load());
}

} // namespace
