// The copy pool's entries on a pool with workers (this process's default
// size), including the switch that turns it off at run time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zov_copy.h"
#include "zov_toggles.h"

// The optimisation mask is the guest runtime's; this program stands in for it.
std::atomic<u64> runtime_disabled_optimizations{0};

namespace {

using namespace std::chrono_literals;

// Counts the items that ran, as copies of `size` bytes.
std::atomic<int> items_run{0};
ZovCopy::Item CountedItem(u64 size) {
    ZovCopy::Item item{};
    item.run = [](const ZovCopy::Item&) { items_run++; };
    item.size = size;
    return item;
}

// Waits for the pool from another thread, which leaves this thread's batch
// alone: afterwards exactly the flushed items have run.
int RunAfterPoolIdle() {
    std::thread([] { ZovCopy::WaitAsync(); }).join();
    return items_run.load();
}

class CopyPoolTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ZovCopy::Enabled()) << "the pool needs workers here";
        items_run = 0;
    }
    void TearDown() override {
        runtime_disabled_optimizations = 0;
        ZovCopy::WaitAsync();
    }
};

TEST(CopyPoolCountTest, WorkerCountTable) {
    const struct {
        const char* setting;
        u32 processors;
        u32 workers;
    } rows[] = {
        {nullptr, 1, 1},  {nullptr, 2, 1},  {nullptr, 3, 1},    {nullptr, 4, 1},
        {nullptr, 8, 2},  {nullptr, 15, 3}, {nullptr, 16, 4},   {nullptr, 32, 4},
        {"0", 8, 0},      {"-2", 8, 0},     {"many", 8, 0},     {"5", 8, 5},
        {"16", 2, 16},    {"40", 2, 16},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ZovCopy::WorkerCount(row.setting, row.processors), row.workers)
            << (row.setting ? row.setting : "unset") << " on " << row.processors;
    }
}

TEST_F(CopyPoolTest, BatchGoesToThePoolAt256ItemsOrAbove524287Bytes) {
    const struct {
        std::vector<u64> sizes;
        int run_before_own_wait;
    } rows[] = {
        {std::vector<u64>(255, 1), 0},
        {std::vector<u64>(256, 1), 256},
        {{524287}, 0},
        {{524288}, 1},
        {{524280, 7}, 0},
        {{524280, 8}, 2},
    };
    for (const auto& row : rows) {
        items_run = 0;
        for (u64 size : row.sizes) {
            ZovCopy::QueueCopy(CountedItem(size));
        }
        EXPECT_EQ(RunAfterPoolIdle(), row.run_before_own_wait) << row.sizes.size() << " items";
        ZovCopy::WaitAsync();
        EXPECT_EQ(items_run.load(), static_cast<int>(row.sizes.size()));
    }
}

TEST_F(CopyPoolTest, WaitAsyncRunsTheCallersOwnItemsFirstInOrder) {
    static std::vector<std::pair<std::thread::id, u64>> order;
    order.clear();
    for (u64 i = 0; i < 3; i++) {
        ZovCopy::Item item{};
        item.run = [](const ZovCopy::Item& self) {
            order.emplace_back(std::this_thread::get_id(), self.extra);
        };
        item.extra = i;
        ZovCopy::QueueCopy(item);
    }
    ZovCopy::WaitAsync();
    ASSERT_EQ(order.size(), 3u);
    for (u64 i = 0; i < 3; i++) {
        EXPECT_EQ(order[i].first, std::this_thread::get_id());
        EXPECT_EQ(order[i].second, i);
    }
}

TEST_F(CopyPoolTest, AfterCopiesWaitsForEverythingQueuedBefore) {
    // Right after a queued item: the callback sees the item done.
    static std::atomic<bool> copied{false};
    copied = false;
    ZovCopy::Item slow{};
    slow.run = [](const ZovCopy::Item&) {
        std::this_thread::sleep_for(20ms);
        copied = true;
    };
    ZovCopy::QueueCopy(slow);
    std::promise<bool> seen;
    ZovCopy::AfterCopies([&] { seen.set_value(copied.load()); });
    EXPECT_TRUE(seen.get_future().get());

    // Two callbacks with no work between them, while a task still runs: in
    // call order, after the task.
    std::mutex mutex;
    std::string order;
    const auto note = [&](char c) {
        std::scoped_lock lock{mutex};
        order += c;
    };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ZovCopy::Async([&, released] {
        released.wait();
        note('t');
    });
    ZovCopy::AfterCopies([&] { note('1'); });
    ZovCopy::AfterCopies([&] { note('2'); });
    note('r');
    release.set_value();
    ZovCopy::WaitAsync();
    EXPECT_EQ(order, "rt12");

    // With nothing pending the callback runs at once, on the caller.
    std::thread::id ran_on;
    ZovCopy::AfterCopies([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(CopyPoolTest, ParallelForCallsEveryIndexOnce) {
    const struct {
        u64 count;
        bool inside_task;
    } rows[] = {{0, false}, {1, false}, {2, false}, {1000, false}, {64, true}};
    for (const auto& row : rows) {
        std::vector<std::atomic<int>> calls(row.count);
        std::mutex mutex;
        std::vector<std::thread::id> threads;
        std::thread::id caller;
        const auto run = [&] {
            caller = std::this_thread::get_id();
            ZovCopy::ParallelFor(row.count, [&](u64 i) {
                calls[i]++;
                std::scoped_lock lock{mutex};
                threads.push_back(std::this_thread::get_id());
            });
        };
        if (row.inside_task) {
            ZovCopy::Async(run);
            ZovCopy::WaitAsync();
        } else {
            run();
        }
        for (u64 i = 0; i < row.count; i++) {
            EXPECT_EQ(calls[i].load(), 1) << "index " << i << " of " << row.count;
        }
        if (row.count == 1 || row.inside_task) {
            for (const auto& id : threads) {
                EXPECT_EQ(id, caller) << row.count << (row.inside_task ? " inside a task" : "");
            }
        }
    }
}

TEST_F(CopyPoolTest, AThreadsUnflushedItemsStillRunWhenItEnds) {
    std::thread([] { ZovCopy::QueueCopy(CountedItem(1)); }).join();
    ZovCopy::WaitAsync();
    EXPECT_EQ(items_run.load(), 1);
}

TEST_F(CopyPoolTest, SwitchedOffEntriesRunInlineAfterEarlierWork) {
    // A task already queued writes first; once the switch is set, an inline
    // copy of the same byte must not overtake it.
    std::mutex mutex;
    std::string writes;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ZovCopy::Async([&, released] {
        released.wait();
        std::scoped_lock lock{mutex};
        writes += "queued ";
    });
    runtime_disabled_optimizations = ZovToggle::ParallelCopies;
    EXPECT_FALSE(ZovCopy::Enabled());
    std::thread releaser([&] {
        std::this_thread::sleep_for(30ms);
        release.set_value();
    });
    static std::mutex* item_mutex;
    static std::string* item_writes;
    item_mutex = &mutex;
    item_writes = &writes;
    ZovCopy::Item inline_item{};
    inline_item.run = [](const ZovCopy::Item&) {
        std::scoped_lock lock{*item_mutex};
        *item_writes += "inline ";
    };
    ZovCopy::QueueCopy(inline_item);
    releaser.join();
    EXPECT_EQ(writes, "queued inline ");

    // Switched off, the rest runs at once on the caller too.
    const auto caller = std::this_thread::get_id();
    int on_caller = 0;
    ZovCopy::Async([&] { on_caller += std::this_thread::get_id() == caller; });
    ZovCopy::AfterCopies([&] { on_caller += std::this_thread::get_id() == caller; });
    ZovCopy::ParallelFor(4, [&](u64) { on_caller += std::this_thread::get_id() == caller; });
    EXPECT_EQ(on_caller, 6);
}

} // namespace
