/*
 * Exercises the semaphore calls through the runtime's resolved entries: creation, signalling,
 * polling, waiting, cancelling and deleting. Most tests make a semaphore with make and then track
 * its count by which polls succeed. Where a wait has to block, Blocked runs it on its own thread
 * and returns control once that thread sleeps, so the next call meets a queued waiter. Joining the
 * Blocked then yields the code with which the wait ended.
 */
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lock_entries.h"
#include "runtime_kernel_codes.h"
#include "runtime_trace.h"
#include "sleeping.h"

namespace {

constexpr auto create_sema = sema_entry<int32_t(uint32_t*, const char*, uint32_t, int32_t, int32_t,
                                           const void*)>("188x57JYp0g#p#J");
constexpr auto wait_sema = sema_entry<int32_t(uint32_t, int32_t, uint32_t*)>("Zxa0VhQVTsk#p#J");
constexpr auto signal_sema = sema_entry<int32_t(uint32_t, int32_t)>("4czppHBiriw#p#J");
constexpr auto poll_sema = sema_entry<int32_t(uint32_t, int32_t)>("12wOHk8ywb0#p#J");
constexpr auto cancel_sema = sema_entry<int32_t(uint32_t, int32_t, int32_t*)>("4DM06U2BNEY#p#J");
constexpr auto delete_sema = sema_entry<int32_t(uint32_t)>("R1Jvn8bSCW8#p#J");

uint32_t make(int32_t initial, int32_t maximum) {
    uint32_t id = 0;
    EXPECT_EQ(create_sema(&id, "sema", 0, initial, maximum, nullptr), 0);
    return id;
}

// A thread blocked in a wait, with the result it got.
struct Blocked {
    // Written by the new thread while the constructor polls it, hence atomic. The result beside it
    // can be plain, because it is read only after the join.
    std::atomic<pid_t> tid{0};
    int32_t result = -1;
    std::thread thread;

    // Returns only when the thread is asleep, so constructing two in a row fixes their order in
    // the queue. The thread keeps the timeout pointer, so its target must live until join.
    Blocked(uint32_t id, int32_t need, uint32_t* timeout = nullptr) {
        thread = std::thread([this, id, need, timeout] {
            tid = gettid();
            result = wait_sema(id, need, timeout);
        });
        while (tid == 0) {
            std::this_thread::yield();
        }
        wait_until_sleeping(tid);
    }
    int32_t join() {
        thread.join();
        return result;
    }
};

TEST(SemaTest, CreationArgumentsAreCheckedInOrder) {
    struct Case {
        bool out;
        const char* name;
        uint32_t attr;
        int32_t initial;
        int32_t maximum;
        int32_t expected;
    };
    // Each row breaks one rule: 5 exceeds the maximum of 3, a maximum of 0, attribute 3, no output
    // pointer, no name, a negative count. The last two are accepted, one of them with the initial
    // count equal to the maximum.
    const Case cases[] = {
        {true, "s", 0, 5, 3, KERNEL_EINVAL},  {true, "s", 0, 0, 0, KERNEL_EINVAL},
        {true, "s", 3, 0, 1, KERNEL_EINVAL},  {false, "s", 0, 0, 1, KERNEL_EINVAL},
        {true, nullptr, 0, 0, 1, KERNEL_EINVAL}, {true, "s", 0, -1, 1, KERNEL_EINVAL},
        {true, "s", 2, 0, 1, 0},              {true, "s", 0, 3, 3, 0},
    };
    for (const Case& c : cases) {
        uint32_t id = 0;
        EXPECT_EQ(create_sema(c.out ? &id : nullptr, c.name, c.attr, c.initial, c.maximum, nullptr),
                  c.expected)
            << c.attr << " " << c.initial << " " << c.maximum;
        EXPECT_EQ(id != 0, c.expected == 0);
    }
    uint32_t first = make(0, 1);
    // Tracing is on only around the second create, so the captured text must be exactly its one
    // line.
    zov_trace_init("kernel");
    testing::internal::CaptureStdout();
    uint32_t second = make(2, 5);
    std::string traced = testing::internal::GetCapturedStdout();
    zov_trace_init(nullptr);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(traced, "Runtime: semaphore id=" + std::to_string(second) +
                          ", attr=0, initial=2, max=5\n");
}

TEST(SemaTest, CountsSignalsAndPolls) {
    uint32_t id = make(1, 3);
    EXPECT_EQ(signal_sema(id, 3), KERNEL_EINVAL);  // would exceed the maximum
    EXPECT_EQ(signal_sema(id, 0), KERNEL_EINVAL);
    EXPECT_EQ(signal_sema(id, 2), 0);
    EXPECT_EQ(poll_sema(id, 4), KERNEL_EINVAL);
    EXPECT_EQ(poll_sema(id, 0), KERNEL_EINVAL);
    // The count is 1 + 2 = 3 here. This poll leaves 1, the next one asks for 2 and takes nothing,
    // and the wait below gets the remaining 1 without blocking.
    EXPECT_EQ(poll_sema(id, 2), 0);
    EXPECT_EQ(poll_sema(id, 2), KERNEL_EBUSY);
    EXPECT_EQ(wait_sema(id, 1, nullptr), 0);
    uint32_t none = 0;
    EXPECT_EQ(wait_sema(id, 1, &none), KERNEL_ETIMEDOUT);
    EXPECT_EQ(wait_sema(0xFFFFFFF0, 1, nullptr), KERNEL_ESRCH);
}

TEST(SemaTest, SignalServesEveryWaiterItCoversInQueueOrder) {
    uint32_t id = make(0, 3);
    Blocked two(id, 2);
    Blocked one(id, 1);
    ASSERT_EQ(signal_sema(id, 1), 0);  // too little for the first: the second is served
    EXPECT_EQ(one.join(), 0);
    EXPECT_EQ(poll_sema(id, 1), KERNEL_EBUSY);
    // The poll above left the count at 0, so these 2 go entirely to the first waiter.
    ASSERT_EQ(signal_sema(id, 2), 0);
    EXPECT_EQ(two.join(), 0);
    EXPECT_EQ(poll_sema(id, 1), KERNEL_EBUSY);
}

TEST(SemaTest, TimedWaitsWriteBackTheTimeLeft) {
    uint32_t id = make(0, 1);
    uint32_t left = 5'000'000;
    Blocked served(id, 1, &left);
    ASSERT_EQ(signal_sema(id, 1), 0);
    EXPECT_EQ(served.join(), 0);
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, 5'000'000u);

    uint32_t brief = 2000;
    // The served wait consumed the only count, so this one runs its full 2000 and writes back
    // zero.
    EXPECT_EQ(wait_sema(id, 1, &brief), KERNEL_ETIMEDOUT);
    EXPECT_EQ(brief, 0u);
}

TEST(SemaTest, CancelAndDeleteEndEveryWait) {
    uint32_t id = make(2, 4);
    ASSERT_EQ(poll_sema(id, 2), 0);
    std::vector<Blocked*> waiters{new Blocked(id, 1), new Blocked(id, 3)};
    int32_t ended = -1;
    // A new count of 5 is above the maximum of 4. The refusal must leave both waiters queued,
    // since the next cancel still reports 2.
    EXPECT_EQ(cancel_sema(id, 5, &ended), KERNEL_EINVAL);
    ASSERT_EQ(cancel_sema(id, -1, &ended), 0);
    EXPECT_EQ(ended, 2);
    for (Blocked* w : waiters) {
        EXPECT_EQ(w->join(), KERNEL_ECANCELED);
        delete w;
    }
    EXPECT_EQ(poll_sema(id, 2), 0);  // the initial count is back
    EXPECT_EQ(poll_sema(id, 1), KERNEL_EBUSY);

    // The polls emptied the count again, so both new waiters block.
    waiters = {new Blocked(id, 1), new Blocked(id, 2)};
    ASSERT_EQ(delete_sema(id), 0);
    for (Blocked* w : waiters) {
        EXPECT_EQ(w->join(), KERNEL_EACCES);
        delete w;
    }
    EXPECT_EQ(poll_sema(id, 1), KERNEL_ESRCH);
    EXPECT_EQ(signal_sema(id, 1), KERNEL_ESRCH);
    EXPECT_EQ(cancel_sema(id, 0, nullptr), KERNEL_ESRCH);
    EXPECT_EQ(delete_sema(id), KERNEL_ESRCH);
}

}  // namespace
