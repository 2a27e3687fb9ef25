/*
 * Checks mutual exclusion, reader priority and recursion counting of the common locks. Two tests
 * run real threads against a lock, one counts the calls that reach a fake mutex, and the last
 * drives the recursion counter directly. The counter's fatal cases run in child processes, which
 * must end with code 23.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/recursive_lock.h"
#include "common/shared_first_mutex.h"
#include "common/spin_lock.h"

namespace {

TEST(LockTest, SpinLockTryLockFailsWhileHeld) {
    Common::SpinLock lock;
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    // A plain int, so the total reaches 20000 only if the lock keeps the two loops' increments
    // apart.
    int plain = 0;
    std::thread other([&] {
        for (int i = 0; i < 10000; ++i) {
            std::lock_guard guard{lock};
            ++plain;
        }
    });
    for (int i = 0; i < 10000; ++i) {
        std::lock_guard guard{lock};
        ++plain;
    }
    other.join();
    EXPECT_EQ(plain, 20000);
}

TEST(LockTest, NewReaderDoesNotWaitForWaitingWriter) {
    Common::SharedFirstMutex mutex;
    mutex.lock_shared();
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        mutex.lock();
        writer_in = true;
        mutex.unlock();
    });
    // Whether or not the writer is already waiting, a second reader gets in.
    std::thread reader([&] {
        mutex.lock_shared();
        mutex.unlock_shared();
    });
    // The main thread still holds its shared lock, so a mutex that queued new readers behind the
    // writer would hang here.
    reader.join();
    EXPECT_FALSE(writer_in.load());
    mutex.unlock_shared();
    writer.join();
    EXPECT_TRUE(writer_in.load());
}

// Counts how often the mutex itself is taken.
struct CountingMutex {
    // The net count shows whether each take was released, the total how often a lock call got
    // through.
    int shared_holds = 0;
    int shared_takes = 0;
    void lock_shared() {
        ++shared_holds;
        ++shared_takes;
    }
    void unlock_shared() {
        --shared_holds;
    }
};

TEST(LockTest, NestedSharedLocksTakeTheMutexOnce) {
    CountingMutex mutex;
    {
        Common::RecursiveSharedLock outer{mutex};
        {
            Common::RecursiveSharedLock inner{mutex};
            Common::RecursiveSharedLock innermost{mutex};
            EXPECT_EQ(mutex.shared_takes, 1);
        }
        EXPECT_EQ(mutex.shared_holds, 1);
    }
    EXPECT_EQ(mutex.shared_holds, 0);
    // A fresh outermost lock takes it again.
    { Common::RecursiveSharedLock again{mutex}; }
    EXPECT_EQ(mutex.shared_takes, 2);
}

TEST(LockDeathTest, MixedRecursionTypesAreFatal) {
    using Common::Detail::RecursiveLockType;
    int mutex = 0;
    // EXPECT_EXIT runs its statement in a child, so the exclusive count made there never reaches
    // this process and the later checks start from zero.
    EXPECT_EXIT(
        {
            Common::Detail::IncrementRecursiveLock(&mutex, RecursiveLockType::Exclusive);
            Common::Detail::IncrementRecursiveLock(&mutex, RecursiveLockType::Shared);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(Common::Detail::DecrementRecursiveLock(&mutex, RecursiveLockType::Shared),
                testing::ExitedWithCode(23), "Assertion Failed!");
    // Only the first increment and the last decrement return true: the count goes 1, 2, 1, 0.
    EXPECT_TRUE(Common::Detail::IncrementRecursiveLock(&mutex, RecursiveLockType::Exclusive));
    EXPECT_FALSE(Common::Detail::IncrementRecursiveLock(&mutex, RecursiveLockType::Exclusive));
    EXPECT_FALSE(Common::Detail::DecrementRecursiveLock(&mutex, RecursiveLockType::Exclusive));
    EXPECT_TRUE(Common::Detail::DecrementRecursiveLock(&mutex, RecursiveLockType::Exclusive));
}

} // namespace
