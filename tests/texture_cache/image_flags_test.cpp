// An image's flag word changed from two threads at once, as a view lookup
// outside the cache's lock and a locked refresh do: each thread sets and
// clears its own bit many times; no change of either may be lost.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "video_core/texture_cache/image_flags.h"

namespace VideoCore {
namespace {

TEST(ImageFlags, TwoThreadsChangingDifferentBitsLoseNoUpdate) {
    constexpr int kRounds = 1'000'000;
    ImageFlags flags = ImageFlagBits::Registered;
    // Each thread goes on until both did their rounds: the two overlap for at
    // least the rounds of the later one, however the threads are scheduled.
    std::atomic<int> finished{0};
    // Counts the times the thread's own bit did not read as it just left it.
    // The fences stand for the code between two changes in the cache: each
    // step reads and writes memory, none is merged with the next.
    const auto toggle = [&](ImageFlagBits bit) {
        int lost = 0;
        for (int i = 0; i < kRounds || finished.load() < 2; ++i) {
            flags |= bit;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            lost += True(flags & bit) ? 0 : 1;
            flags &= ~bit;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            lost += True(flags & bit) ? 1 : 0;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (i == kRounds - 1) {
                finished.fetch_add(1);
            }
        }
        return lost;
    };
    int lost_picked = 0;
    std::thread other{[&] { lost_picked = toggle(ImageFlagBits::Picked); }};
    const int lost_dirty = toggle(ImageFlagBits::CpuDirty);
    other.join();
    EXPECT_EQ(lost_dirty, 0);
    EXPECT_EQ(lost_picked, 0);
    EXPECT_EQ(flags.Load(), ImageFlagBits::Registered);
}

} // namespace
} // namespace VideoCore
