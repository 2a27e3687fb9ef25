// Range locks under contention: overlapping ranges on eight threads all finish
// and never share a lock. Built with ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "common/range_lock.h"

namespace {

TEST(RangeLockTest, TryLockRangeReturnsTheFirstBusyLockAndKeepsNothing) {
    Common::SpinLock locks[6];
    locks[3].lock();
    // Lock 3 is busy, so its address comes back and locks 0 to 2 must be free again, which the
    // loop below checks.
    EXPECT_EQ(Common::TryLockRange(locks, locks + 6), locks + 3);
    for (int i : {0, 1, 2}) {
        EXPECT_TRUE(locks[i].try_lock()) << i;
        locks[i].unlock();
    }
    // Getting the end back means the whole range is now held, so it has to be unlocked.
    EXPECT_EQ(Common::TryLockRange(locks + 4, locks + 6), locks + 6);
    Common::UnlockRange(locks + 4, locks + 6);
    locks[3].unlock();
}

TEST(RangeLockTest, OverlappingRangesOnEightThreadsFinishExclusively) {
    constexpr int kLocks = 64;
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    Common::SpinLock locks[kLocks];
    // Each lock's owner count: more than one holder is a fault.
    std::vector<int> holders(kLocks, 0);
    // Atomic because threads holding different locks may add to it at once; holders needs only the
    // range locks.
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int round = 0; round < kRounds; round++) {
                const int begin = static_cast<int>(random() % kLocks);
                // The end is exclusive and always past begin: with begin 60 the remainder is 0 to
                // 3 and end 61 to 64.
                const int end = begin + 1 + static_cast<int>(random() % (kLocks - begin));
                Common::RangeLockGuard guard{locks + begin, locks + end};
                for (int i = begin; i < end; i++) {
                    if (++holders[i] != 1) {
                        overlaps++;
                    }
                }
                // The counts drop while the guard still holds the range; it lets go at the end of
                // the round.
                for (int i = begin; i < end; i++) {
                    holders[i]--;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
}

} // namespace
