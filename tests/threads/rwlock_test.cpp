/*
 * Checks the reader-writer lock entries: holders that would block themselves, nested reads,
 * waiting writers, destroy and deadlines. Each test starts from a zero word, which the first lock
 * turns into an object; destroying that object leaves 1. Holds belong to threads, so another
 * thread makes the calls wherever its view matters: through elsewhere() when they return at once
 * or time out, and on a thread of its own when they must block. Where a test depends on a thread
 * being blocked, that thread publishes its id and the test waits until it sleeps.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lock_entries.h"
#include "runtime_host.h"
#include "runtime_kernel_codes.h"
#include "sleeping.h"

namespace {

using Word = uint64_t;
using WordCall = GuestCall<int32_t(Word*)>;

// A point in time on the host's realtime clock, split into seconds and nanoseconds, not a
// duration.
struct GuestTime {
    int64_t seconds;
    int64_t nanoseconds;
};

constexpr auto init = rwlock_entry<int32_t(Word*, const void**, const char*)>("6ULAa0fq4jA#3#D");
// Entries that take just the handle share one type, so the tests can list them in tables and name
// a failing one by its import_name.
constexpr WordCall destroy = rwlock_entry<int32_t(Word*)>("BB+kb08Tl9A#p#J");
constexpr WordCall rdlock = rwlock_entry<int32_t(Word*)>("Ox9i0c7L5w0#3#D");
constexpr WordCall wrlock = rwlock_entry<int32_t(Word*)>("mqdNorrB+gI#p#J");
constexpr WordCall tryrdlock = rwlock_entry<int32_t(Word*)>("XD3mDeybCnk#3#D");
constexpr WordCall trywrlock = rwlock_entry<int32_t(Word*)>("bIHoZCTomsI#3#D");
constexpr WordCall unlock = rwlock_entry<int32_t(Word*)>("+L98PIbGttk#3#D");
constexpr auto timedrdlock = rwlock_entry<int32_t(Word*, const GuestTime*)>("iPtZRWICjrM#3#D");
constexpr auto timedwrlock = rwlock_entry<int32_t(Word*, const GuestTime*)>("adh--6nIqTk#p#J");

// Runs `body` on another thread and waits for it.
template <typename Body>
void elsewhere(Body body) {
    // Joining here keeps the captured locals alive and fixes the order of steps. The body must not
    // wait for something the caller holds, or both would hang.
    std::thread(body).join();
}

TEST(RwlockTest, HoldersCannotWaitForThemselves) {
    struct Case {
        const char* what;
        WordCall first;
        WordCall second;
        int32_t expected;
    };
    // Where the second call would wait for the caller's own hold, the blocking form reports a
    // deadlock and the try form reports busy.
    const Case cases[] = {
        {"write after read", rdlock, wrlock, KERNEL_EDEADLK},
        {"try write after read", rdlock, trywrlock, KERNEL_EBUSY},
        {"read after write", wrlock, rdlock, KERNEL_EDEADLK},
        {"try read after write", wrlock, tryrdlock, KERNEL_EBUSY},
        {"write after write", wrlock, wrlock, KERNEL_EDEADLK},
        {"try write after write", trywrlock, trywrlock, KERNEL_EBUSY},
    };
    for (const Case& c : cases) {
        Word lock = 0;
        ASSERT_EQ(c.first(&lock), 0) << c.what;
        EXPECT_NE(lock, 0u) << c.what;  // created on first lock
        EXPECT_EQ(c.second(&lock), c.expected) << c.what;
        // One unlock must free the lock completely. The refused second shows that the failed
        // attempt added no hold.
        EXPECT_EQ(unlock(&lock), 0) << c.what;
        EXPECT_EQ(unlock(&lock), KERNEL_EPERM) << c.what;
        EXPECT_EQ(destroy(&lock), 0) << c.what;
    }
}

TEST(RwlockTest, ReadHoldsNestAndNeedOneUnlockEach) {
    Word lock = 0;
    EXPECT_EQ(unlock(&lock), KERNEL_EINVAL);  // unlock never creates
    EXPECT_EQ(lock, 0u);
    ASSERT_EQ(rdlock(&lock), 0);
    ASSERT_EQ(tryrdlock(&lock), 0);
    elsewhere([&] {
        // The lock is held for reading, but not by this thread, so it has nothing to release.
        EXPECT_EQ(unlock(&lock), KERNEL_EPERM);
        EXPECT_EQ(rdlock(&lock), 0);  // readers share
        EXPECT_EQ(unlock(&lock), 0);
        EXPECT_EQ(trywrlock(&lock), KERNEL_EBUSY);
    });
    EXPECT_EQ(unlock(&lock), 0);
    // One of the two read holds is still left, so a writer must be kept out until the second
    // unlock.
    elsewhere([&] { EXPECT_EQ(trywrlock(&lock), KERNEL_EBUSY); });
    EXPECT_EQ(unlock(&lock), 0);
    elsewhere([&] {
        EXPECT_EQ(trywrlock(&lock), 0);
        EXPECT_EQ(unlock(&lock), 0);
    });
}

TEST(RwlockTest, ReaderTakesItsLockAgainWhileAWriterWaits) {
    // Waiting writers hold back new readers, but not a thread that already
    // reads: that would wait for the writer, which waits for it.
    Word lock = 0;
    ASSERT_EQ(rdlock(&lock), 0);
    std::atomic<pid_t> tid{0};
    std::thread writer([&] {
        tid = gettid();
        EXPECT_EQ(wrlock(&lock), 0);
        EXPECT_EQ(unlock(&lock), 0);
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    // The writer holds back new readers once it is really waiting, so the test must not go on
    // before it sleeps in wrlock.
    wait_until_sleeping(tid);
    // Readers normally share, so this refusal can come only from the waiting writer.
    elsewhere([&] { EXPECT_EQ(tryrdlock(&lock), KERNEL_EBUSY); });
    // The two calls here bring this thread to three holds, matched by three unlocks. The writer
    // gets in after the last.
    EXPECT_EQ(rdlock(&lock), 0);
    EXPECT_EQ(tryrdlock(&lock), 0);
    EXPECT_EQ(unlock(&lock), 0);
    EXPECT_EQ(unlock(&lock), 0);
    EXPECT_EQ(unlock(&lock), 0);
    writer.join();
    EXPECT_EQ(destroy(&lock), 0);
}

TEST(RwlockTest, DestroyRefusesHeldOrAwaitedLocks) {
    Word lock = 0;
    EXPECT_EQ(destroy(&lock), 0);  // nothing to destroy
    EXPECT_EQ(lock, 0u);
    ASSERT_EQ(wrlock(&lock), 0);
    elsewhere([&] { EXPECT_EQ(destroy(&lock), KERNEL_EBUSY); });

    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = gettid();
        EXPECT_EQ(rdlock(&lock), 0);
        EXPECT_EQ(unlock(&lock), 0);
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    wait_until_sleeping(tid);
    // The lock is now both held and awaited, and destroy must leave it intact for the sleeping
    // reader.
    elsewhere([&] { EXPECT_EQ(destroy(&lock), KERNEL_EBUSY); });
    ASSERT_EQ(unlock(&lock), 0);
    waiter.join();

    ASSERT_EQ(destroy(&lock), 0);
    // The destroyed mark is 1 for these locks, where a mutex gets 2.
    EXPECT_EQ(lock, 1u);
    const GuestTime now{0, 0};
    const WordCall refused[] = {rdlock, wrlock, tryrdlock, trywrlock, unlock, destroy};
    for (const WordCall& call : refused) {
        EXPECT_EQ(call(&lock), KERNEL_EINVAL) << call.import_name;
    }
    // The time has long passed, yet the destroyed word decides the answer.
    EXPECT_EQ(timedrdlock(&lock, &now), KERNEL_EINVAL);
    ASSERT_EQ(init(&lock, nullptr, nullptr), 0);
    EXPECT_EQ(wrlock(&lock), 0);
    EXPECT_EQ(unlock(&lock), 0);
}

TEST(RwlockTest, TimedLocks) {
    Word lock = 0;
    EXPECT_EQ(timedrdlock(&lock, nullptr), 0);  // free: the time is never read
    EXPECT_EQ(unlock(&lock), 0);
    ASSERT_EQ(wrlock(&lock), 0);
    // Two milliseconds ahead, so a first attempt may really wait before it times out.
    const uint64_t soon = host_realtime_ns() + 2'000'000;
    struct Case {
        const GuestTime* time;
        int32_t expected;
    };
    const GuestTime past{1, 0}, bad_nsec{0, 1'000'000'000}, negative_nsec{0, -1},
        negative_sec{-1, 0};
    // For example, 1,500,000,000 ns becomes 1 s and 500,000,000 ns, which keeps the second field
    // in its valid range.
    const GuestTime brief{int64_t(soon / 1'000'000'000), int64_t(soon % 1'000'000'000)};
    const Case cases[] = {
        {nullptr, KERNEL_EINVAL},     {&bad_nsec, KERNEL_EINVAL},
        {&negative_nsec, KERNEL_EINVAL}, {&negative_sec, KERNEL_EINVAL},
        {&past, KERNEL_ETIMEDOUT},    {&brief, KERNEL_ETIMEDOUT},
    };
    // With the write hold in place the quick attempt fails and the time has to be read. That is
    // why null, accepted above on a free lock, is now refused.
    elsewhere([&] {
        for (const Case& c : cases) {
            EXPECT_EQ(timedrdlock(&lock, c.time), c.expected);
            EXPECT_EQ(timedwrlock(&lock, c.time), c.expected);
        }
        EXPECT_EQ(unlock(&lock), KERNEL_EPERM);  // no failed attempt left a hold behind
    });
    EXPECT_EQ(unlock(&lock), 0);
    EXPECT_EQ(destroy(&lock), 0);
}

TEST(RwlockTest, FarDeadlinesWaitInsteadOfWrapping) {
    // 2^62 seconds in nanoseconds wraps 64 bits to 0: a deadline long past.
    const GuestTime far{int64_t(1) << 62, 0};
    Word lock = 0;
    ASSERT_EQ(wrlock(&lock), 0);
    std::thread waiter([&] {
        EXPECT_EQ(timedwrlock(&lock, &far), 0);
        EXPECT_EQ(unlock(&lock), 0);
    });
    // Gives the waiter time to reach its wait. A deadline that wrapped would let it time out
    // before the unlock and fail its expectation.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(unlock(&lock), 0);
    waiter.join();
    EXPECT_EQ(destroy(&lock), 0);
}

}  // namespace
