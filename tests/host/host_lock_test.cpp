/*
 * Drives HostLock, HostRwlock and HostCond with real threads to check exclusion, wake-ups and the
 * order of entry. A typed suite runs the same checks on the plain lock and on the write side of
 * the reader-writer lock through a small common interface; the other tests call the host functions
 * directly. Several tests poll the lock's state word to learn that another thread has begun to
 * wait, and expect it to be 0 once the lock is free and nobody waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "host_lock.h"

namespace {

// Runs body(0) to body(count - 1), each on its own thread, and returns after all have ended. The
// joins let callers pass lambdas that capture locals by reference and read plain variables
// afterwards without a lock.
void run_threads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; i++) {
        threads.emplace_back(body, i);
    }
    for (auto& t : threads) {
        t.join();
    }
}

// The exclusive lock and the reader-writer lock taken exclusively must behave
// alike; each test runs on both.
struct ExclusiveLock {
    virtual ~ExclusiveLock() = default;
    virtual void lock() = 0;
    virtual bool try_lock() = 0;
    virtual void unlock() = 0;
    // The raw state word. Tests compare it with an earlier value to detect a waiter, so its bits
    // need no interpretation here.
    virtual uint32_t state() = 0;
};

struct PlainLock : ExclusiveLock {
    HostLock host;
    void lock() override { host_lock(&host); }
    bool try_lock() override { return host_try_lock(&host); }
    void unlock() override { host_unlock(&host); }
    uint32_t state() override { return host.state.load(); }
};

struct WriterLock : ExclusiveLock {
    HostRwlock host;
    void lock() override { host_rwlock_lock(&host); }
    bool try_lock() override { return host_rwlock_try_lock(&host); }
    void unlock() override { host_rwlock_unlock(&host); }
    uint32_t state() override { return host.state.load(); }
};

template <typename Lock>
class ExclusiveLockTest : public testing::Test {
protected:
    // The test bodies must write this->lock, because the base class depends on the template
    // parameter.
    Lock lock;
};
using ExclusiveLocks = testing::Types<PlainLock, WriterLock>;
TYPED_TEST_SUITE(ExclusiveLockTest, ExclusiveLocks);

TYPED_TEST(ExclusiveLockTest, HoldersNeverOverlapUnderContention) {
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    run_threads(8, [&](int) {
        for (int i = 0; i < 20000; i++) {
            this->lock.lock();
            // fetch_add() returns the count before the addition, so anything but 0 means another
            // thread is between lock() and unlock().
            overlapped = overlapped || inside.fetch_add(1) != 0;
            // Deliberately not atomic: if two holders overlapped, increments could be lost and the
            // total would fall short of 160000.
            counter++;
            inside.fetch_sub(1);
            this->lock.unlock();
        }
    });
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(this->lock.state(), 0u);
}

TYPED_TEST(ExclusiveLockTest, ReleaseByAnotherThreadWakesTheWaiter) {
    // A guest mutex or semaphore may be released by a thread that did not
    // take it; the waiter must still wake.
    this->lock.lock();
    // Taken while nobody waits, so any later change of the word comes from the waiter.
    const uint32_t held = this->lock.state();
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        this->lock.lock();
        acquired = true;
    });
    while (this->lock.state() == held) {
        std::this_thread::yield();  // until the waiter has announced its sleep
    }
    EXPECT_FALSE(acquired);
    std::thread([&] { this->lock.unlock(); }).join();
    waiter.join();
    EXPECT_TRUE(acquired);
    // The waiter's thread has ended without unlocking, yet the lock must still be held: it belongs
    // to no particular thread.
    EXPECT_FALSE(this->lock.try_lock());
    this->lock.unlock();  // taken by the waiter, released by the main thread
    EXPECT_TRUE(this->lock.try_lock());
    this->lock.unlock();
}

TEST(HostLockTest, ReadersShareAndExcludeWriters) {
    HostRwlock lock;
    host_rwlock_lock_shared(&lock);
    EXPECT_TRUE(host_rwlock_try_lock_shared(&lock));  // a second holder enters at once
    EXPECT_FALSE(host_rwlock_try_lock(&lock));
    std::atomic<bool> written{false};
    std::thread writer([&] {
        host_rwlock_lock(&lock);
        written = true;
        host_rwlock_unlock(&lock);
    });
    // One of the two shared holds remains after this, so the writer must stay out whether or not
    // it has begun to wait.
    host_rwlock_unlock_shared(&lock);
    EXPECT_FALSE(written);
    host_rwlock_unlock_shared(&lock);
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(lock.state.load(), 0u);

    // The reverse case: a writer keeps readers out.
    host_rwlock_lock(&lock);
    EXPECT_FALSE(host_rwlock_try_lock_shared(&lock));
    host_rwlock_unlock(&lock);
}

TEST(HostLockTest, WaitingWriterEntersBeforeLaterReaders) {
    // Steady readers must not starve a writer: once it waits, new readers
    // queue behind it.
    HostRwlock lock;
    host_rwlock_lock_shared(&lock);
    std::atomic<int> order{0};
    // Each thread stores its place in the order of entry, 1 for the first.
    std::atomic<int> writer_turn{0}, reader_turn{0};
    std::thread writer([&] {
        host_rwlock_lock(&lock);
        writer_turn = ++order;
        host_rwlock_unlock(&lock);
    });
    // 1 is the word for a single reader with no writer waiting.
    while (lock.state.load() == 1) {
        std::this_thread::yield();  // until the writer has announced its wait
    }
    // Only a reader holds the lock, so this would succeed if the waiting writer did not come
    // first.
    EXPECT_FALSE(host_rwlock_try_lock_shared(&lock));
    std::thread reader([&] {
        host_rwlock_lock_shared(&lock);
        reader_turn = ++order;
        host_rwlock_unlock_shared(&lock);
    });
    // Gives the reader time to slip in if the lock wrongly let it. The delay only helps to expose
    // an error; a correct lock passes at any timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(order.load(), 0);
    host_rwlock_unlock_shared(&lock);
    writer.join();
    reader.join();
    EXPECT_EQ(writer_turn.load(), 1);
    EXPECT_EQ(reader_turn.load(), 2);
    EXPECT_EQ(lock.state.load(), 0u);
}

TEST(HostLockTest, ReadersSeeOnlyCompleteWrites) {
    HostRwlock lock;
    long a = 0, b = 0;
    std::atomic<long> torn{0};
    run_threads(8, [&](int index) {
        for (int i = 0; i < 20000; i++) {
            // Odd indexes write and even ones read, so 4 of the 8 threads add 20000 each.
            if (index % 2) {
                host_rwlock_lock(&lock);
                a++;
                b++;
                host_rwlock_unlock(&lock);
            } else {
                host_rwlock_lock_shared(&lock);
                // Readers run at the same time, so this counter has to be atomic, while a and b
                // are guarded by the lock.
                torn += a != b;
                host_rwlock_unlock_shared(&lock);
            }
        }
    });
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(a, 4 * 20000);
    EXPECT_EQ(lock.state.load(), 0u);
}

// The queue, the sum and the count are guarded by the one lock. Consumers take items from the
// back, so only completeness is checked, not order: 4 producers * (1 + ... + 5000) = 50,010,000.
TEST(HostCondTest, ProducersAndConsumersHandOverEveryItem) {
    HostLock lock;
    HostCond ready;
    std::vector<int> queue;
    long consumed_sum = 0;
    int consumed = 0;
    constexpr int PRODUCERS = 4, CONSUMERS = 4, ITEMS = 5000;
    run_threads(PRODUCERS + CONSUMERS, [&](int index) {
        if (index < PRODUCERS) {
            for (int i = 1; i <= ITEMS; i++) {
                host_lock(&lock);
                queue.push_back(i);
                host_unlock(&lock);
                // Signalling after the unlock loses no item, because a consumer checks the queue
                // under the lock before it waits.
                host_cond_signal(&ready);
            }
            return;
        }
        host_lock(&lock);
        for (;;) {
            // Checked again after each wake, since another consumer may have taken the item first
            // or the wake may have had no cause.
            while (queue.empty() && consumed < PRODUCERS * ITEMS) {
                host_cond_wait(&ready, &lock);
            }
            // Leaves the loop with the lock held; the unlock after the loop releases it.
            if (consumed == PRODUCERS * ITEMS) {
                break;
            }
            consumed_sum += queue.back();
            queue.pop_back();
            if (++consumed == PRODUCERS * ITEMS) {
                host_cond_broadcast(&ready);  // release the other consumers
            }
        }
        host_unlock(&lock);
    });
    EXPECT_EQ(consumed_sum, long{PRODUCERS} * ITEMS * (ITEMS + 1) / 2);
}

TEST(HostCondTest, TimedWaitReportsTimeoutOrWakeAndHoldsTheLockAgain) {
    HostLock lock;
    HostCond cond;
    host_lock(&lock);
    EXPECT_EQ(host_cond_wait_ms(&cond, &lock, 5), ETIMEDOUT);
    // The lock is not recursive, so failing here shows that the wait took it again after the
    // timeout.
    EXPECT_FALSE(host_try_lock(&lock));

    bool flag = false;
    std::thread signaller([&] {
        host_lock(&lock);
        flag = true;
        host_unlock(&lock);
        host_cond_signal(&cond);
    });
    int result = 0;
    // The signaller can set flag only while the wait has released the lock, so its signal cannot
    // come too early. The 60 s limit turns a lost wake into a failure instead of a hang.
    while (!flag && result == 0) {
        result = host_cond_wait_ms(&cond, &lock, 60000);
    }
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(flag);
    EXPECT_FALSE(host_try_lock(&lock));
    // Released before the join, so the signaller can finish even if the wait above timed out
    // before it got the lock.
    host_unlock(&lock);
    signaller.join();
}

}  // namespace
