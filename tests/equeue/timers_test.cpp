#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "core/libraries/kernel/equeue/equeue.h"
#include "kernel_service.h"
#include "run_program.h"

namespace {

using namespace Libraries::Kernel;
using Ev = OrbisKernelEvent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The service thread runs every timer completion.
struct Service {
    Service() {
        StartKernelService();
    }
};

OrbisKernelEqueue NewQueue(const char* name = "timers") {
    static Service service;
    OrbisKernelEqueue eq = 0;
    EXPECT_EQ(sceKernelCreateEqueue(&eq, name), ORBIS_OK);
    return eq;
}

s32 Wait(OrbisKernelEqueue eq, Ev* ev, s32 num, s32* out, u32 micros) {
    return sceKernelWaitEqueue(eq, ev, num, out, &micros);
}

TEST(EqueueTimers, BintimeConversions) {
    // Reference values computed with Python's integers, modulo 2^64.
    const struct {
        s64 sec, nsec;
        u64 frac, ns;
    } rows[] = {
        {0, 1, 0x44b82fa09, 0},
        {0, 999999999, 0xfffffffb8a321ff7, 999999998},
        {1, 500000000, 0x7fffffffeada8d00, 1499999999},
        {0, 1200000, 0x4ea4a8c147cb80, 1199999},
    };
    for (const auto& row : rows) {
        const OrbisKernelBintime bt = ToBintime({row.sec, row.nsec});
        EXPECT_EQ(bt.sec, row.sec);
        EXPECT_EQ(bt.frac, row.frac) << row.nsec;
        EXPECT_EQ(BintimeToNanoseconds(bt), row.ns) << row.nsec;
    }
}

TEST(EqueueTimers, PeriodicTimerCountsMissedExpiries) {
    const OrbisKernelEqueue eq = NewQueue();
    const auto start = Clock::now();
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 1, 16000, reinterpret_cast<void*>(0x55)), ORBIS_OK);
    std::this_thread::sleep_until(start + milliseconds{56});
    Ev ev[2]{};
    s32 out = 0;
    // The service may run late on a busy machine; the count catches up.
    u64 data = 0;
    while (data < 3 && Clock::now() - start < std::chrono::seconds{5}) {
        ASSERT_EQ(Wait(eq, ev, 2, &out, 1'000'000), ORBIS_OK);
        data += ev[0].data;
    }
    // Never early: no more expiries than whole periods have passed.
    EXPECT_GE(data, 3u);
    EXPECT_LE(data, static_cast<u64>((Clock::now() - start) / milliseconds{16}));
    EXPECT_EQ(ev[0].udata, reinterpret_cast<void*>(0x55));
    EXPECT_EQ(ev[0].filter, Ev::Timer);
    EXPECT_EQ(ev[0].flags, Ev::Clear);
    // The period holds: ten more expiries take about 160 ms from the start's grid.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Wait(eq, ev, 2, &out, 1'000'000), ORBIS_OK);
        data += ev[0].data;
    }
    const auto expected = start + milliseconds{16} * static_cast<int>(data);
    EXPECT_GE(Clock::now(), expected);
    EXPECT_EQ(sceKernelDeleteTimerEvent(eq, 1), ORBIS_OK);
    EXPECT_EQ(sceKernelDeleteTimerEvent(eq, 1), ORBIS_KERNEL_ERROR_ENOENT);
    sceKernelDeleteEqueue(eq);
}

TEST(EqueueTimers, SubMillisecondPeriodFiresEveryMillisecond) {
    const OrbisKernelEqueue eq = NewQueue();
    const auto start = Clock::now();
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 2, 999, nullptr), ORBIS_OK);
    Ev ev[1]{};
    s32 out = 0;
    u64 expiries = 0;
    while (expiries < 20) {
        ASSERT_EQ(Wait(eq, ev, 1, &out, 1'000'000), ORBIS_OK);
        expiries += ev[0].data;
    }
    // A 1 ms period: twenty expiries need at least 20 ms.
    EXPECT_GE(Clock::now() - start, milliseconds{20});
    sceKernelDeleteEqueue(eq);
}

TEST(EqueueTimers, HighResolutionTimers) {
    const OrbisKernelEqueue eq = NewQueue();
    Ev ev[2]{};
    s32 out = 0;
    // 1 ms: the short path, polled by the waiter.
    OrbisKernelTimespec one_ms{0, 1'000'000};
    auto start = Clock::now();
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 3, &one_ms, reinterpret_cast<void*>(3)), ORBIS_OK);
    ASSERT_EQ(Wait(eq, ev, 2, &out, 2'000'000), ORBIS_OK);
    EXPECT_GE(Clock::now() - start, milliseconds{1});
    ASSERT_EQ(out, 1);
    EXPECT_EQ(ev[0].ident, 3u);
    EXPECT_EQ(ev[0].flags, 0x11);
    EXPECT_EQ(ev[0].data, 1u);
    EXPECT_EQ(ev[0].udata, reinterpret_cast<void*>(3));
    // 2 ms: the timer service.
    OrbisKernelTimespec two_ms{0, 2'000'000};
    start = Clock::now();
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 4, &two_ms, nullptr), ORBIS_OK);
    ASSERT_EQ(Wait(eq, ev, 2, &out, 2'000'000), ORBIS_OK);
    EXPECT_GE(Clock::now() - start, milliseconds{2});
    ASSERT_EQ(out, 1);
    EXPECT_EQ(ev[0].flags, 0x30);
    EXPECT_EQ(ev[0].data, 1u);
    // Delivered once: the one-shot record is gone.
    EXPECT_EQ(Wait(eq, ev, 2, &out, 0), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 4), ORBIS_KERNEL_ERROR_ENOENT);
    // 0.7 s fires no earlier than 0.7 s (steady clock: CLOCK_MONOTONIC).
    OrbisKernelTimespec long_timer{0, 700'000'000};
    start = Clock::now();
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 5, &long_timer, nullptr), ORBIS_OK);
    ASSERT_EQ(Wait(eq, ev, 2, &out, 5'000'000), ORBIS_OK);
    EXPECT_GE(Clock::now() - start, milliseconds{700});
    // A regular timer is found for deletion while a short one is pending.
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 6, &long_timer, nullptr), ORBIS_OK);
    OrbisKernelTimespec half_ms{0, 500'000};
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 7, &half_ms, nullptr), ORBIS_OK);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 6), ORBIS_OK);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 7), ORBIS_OK);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 7), ORBIS_KERNEL_ERROR_ENOENT);
    sceKernelDeleteEqueue(eq);
}

// The game's change names its delay by address: the record keeps the
// value, and an address the host cannot read is refused with EINVAL.
TEST(EqueueTimers, KeventHighResolutionTimerAdd) {
    const s32 kq = static_cast<s32>(NewQueue()); // starts the timer service
    const OrbisKernelBintime delay = ToBintime({0, 3'000'000});
    const Ev add{11, Ev::HrTimer, Ev::Add | Ev::OneShot, 0, reinterpret_cast<u64>(&delay),
                 nullptr};
    const auto start = Clock::now();
    ASSERT_EQ(posix_kevent(kq, &add, 1, nullptr, 0, nullptr), 0);
    Ev out[1]{};
    const OrbisKernelTimespec limit{2, 0};
    ASSERT_EQ(posix_kevent(kq, nullptr, 0, out, 1, &limit), 1);
    EXPECT_GE(Clock::now() - start, milliseconds{3});
    EXPECT_EQ(out[0].ident, 11u);
    for (const u64 bad : {u64{0x10}, u64{0xFFFF'8000'0000'0000}, ~u64{0}}) {
        const Ev change{12, Ev::HrTimer, Ev::Add, 0, bad, nullptr};
        *__Error() = 0;
        EXPECT_EQ(posix_kevent(kq, &change, 1, nullptr, 0, nullptr), -1) << bad;
        EXPECT_EQ(*__Error(), 22) << bad;
    }
    sceKernelDeleteEqueue(kq);
}

// A waiter without a time-out while a short timer is pending still sees
// user events, and returns to the plain wait once the timer is deleted.
TEST(EqueueTimers, ShortTimerWaitSeesOtherEvents) {
    const OrbisKernelEqueue eq = NewQueue();
    ASSERT_EQ(sceKernelAddUserEventEdge(eq, 1), ORBIS_OK);
    OrbisKernelTimespec short_timer{0, 1'100'000};
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 2, &short_timer, nullptr), ORBIS_OK);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 1, nullptr), ORBIS_OK);
    Ev ev[2]{};
    s32 out = 0;
    ASSERT_EQ(sceKernelWaitEqueue(eq, ev, 2, &out, nullptr), ORBIS_OK);
    ASSERT_GE(out, 1);
    // On a slow machine the 1.1 ms timer may fire first and come alongside.
    EXPECT_TRUE(ev[0].filter == Ev::User || (out == 2 && ev[1].filter == Ev::User));
    sceKernelDeleteHRTimerEvent(eq, 2); // unless it was delivered alongside

    // Pending short timer deleted under an untimed waiter, then a trigger.
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 3, &short_timer, nullptr), ORBIS_OK);
    std::atomic<int> got{-1};
    Ev waited[2]{};
    std::thread waiter{[&] {
        s32 count = 0;
        sceKernelWaitEqueue(eq, waited, 2, &count, nullptr);
        got = count;
    }};
    std::this_thread::sleep_for(std::chrono::microseconds{200});
    sceKernelDeleteHRTimerEvent(eq, 3);
    std::this_thread::sleep_for(milliseconds{20});
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 1, nullptr), ORBIS_OK);
    const auto start = Clock::now();
    while (got < 0 && Clock::now() - start < std::chrono::seconds{5}) {
        std::this_thread::sleep_for(milliseconds{1});
    }
    const bool returned = got >= 0;
    if (!returned) {
        sceKernelDeleteEqueue(eq); // releases the waiter
    }
    waiter.join();
    ASSERT_TRUE(returned) << "the waiter never saw the user event";
    // On a slow machine the waiter may have taken the timer before it was deleted.
    EXPECT_TRUE(waited[0].filter == Ev::User || waited[0].ident == 3u);
    sceKernelDeleteEqueue(eq);
}

std::string completion_thread;

// Records its thread, then triggers like the queue's own callback; the
// queue's mutex orders the record before the waiter's read.
void RecordThread(s64 eq, const OrbisKernelEvent& kevent) {
    completion_thread = Common::GetThreadFullName(static_cast<u32>(syscall(SYS_gettid)));
    GetEqueue(eq)->TriggerEvent(kevent.ident, kevent.filter, nullptr);
}

TEST(EqueueTimers, CompletionsRunOnTheServiceThread) {
    const OrbisKernelEqueue eq = NewQueue();
    const auto queue = GetEqueue(eq);
    // Armed for 200 ms by the add, then re-armed 200 ms later with our callback.
    EqueueEvent event;
    event.event = {8, Ev::HrTimer, Ev::Add | Ev::OneShot, 0, 0, nullptr};
    event.hr_delay = ToBintime({0, 200'000'000});
    ASSERT_TRUE(queue->AddEvent(event));
    ASSERT_TRUE(queue->ScheduleEvent(8, Ev::HrTimer, RecordThread));
    Ev ev[1]{};
    s32 out = 0;
    ASSERT_EQ(Wait(eq, ev, 1, &out, 2'000'000), ORBIS_OK);
    EXPECT_EQ(completion_thread.rfind("zov:kernel_serv", 0), 0u) << completion_thread;
    EXPECT_FALSE(queue->ScheduleEvent(99, Ev::Timer, RecordThread));
    sceKernelDeleteEqueue(eq);
}

// Run as a child at the debug threshold by the cancellation test.
TEST(EqueueTimersProbe, DISABLED_DeleteBeforeExpiry) {
    const OrbisKernelEqueue eq = NewQueue();
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 9, 200'000, nullptr), ORBIS_OK);
    EXPECT_EQ(sceKernelDeleteTimerEvent(eq, 9), ORBIS_OK);
    // A queue deleted with an armed timer is just as clean.
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 10, 200'000, nullptr), ORBIS_OK);
    sceKernelDeleteEqueue(eq);
    std::this_thread::sleep_for(milliseconds{400});
}

TEST(EqueueTimers, DeletedTimerIsCancelled) {
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::vector<std::string> env = TestSupport::EnvironmentWithoutZov();
    env.push_back("ZOV_GPU_LOG=debug");
    char dir_template[] = "/tmp/equeue_timers_XXXXXX";
    const TestSupport::ProgramOutcome outcome = TestSupport::RunProgram(
        mkdtemp(dir_template), self,
        {"equeue_tests", "--gtest_filter=EqueueTimersProbe.*", "--gtest_also_run_disabled_tests"},
        env);
    EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    std::size_t cancelled = 0;
    for (std::size_t at = 0; (at = outcome.err.find("Timer cancelled", at)) != std::string::npos;
         ++at) {
        ++cancelled;
    }
    EXPECT_EQ(cancelled, 2u) << outcome.err;
    EXPECT_NE(outcome.err.find("GPU [Kernel.Event] <Debug>"), std::string::npos) << outcome.err;
}

TEST(EqueueTimers, WaitReport) {
    // Whatever earlier waits of this process recorded goes first.
    testing::internal::CaptureStdout();
    ReportEqueueWaits(1.0);
    testing::internal::GetCapturedStdout();
    RecordEqueueWait("q", 1'000'000, 1);
    testing::internal::CaptureStdout();
    ReportEqueueWaits(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (int i = 1; i <= 7; ++i) {
        RecordEqueueWait("q" + std::to_string(i), static_cast<u64>(i) * 2'000'000, 3);
    }
    RecordEqueueWait("q7", 2'000'000, 1);
    testing::internal::CaptureStdout();
    ReportEqueueWaits(2.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Guest event waits per frame: q7 1.0 waits 8.00 ms 2.0 events; q6 0.5 waits 6.00 ms "
              "1.5 events; q5 0.5 waits 5.00 ms 1.5 events; q4 0.5 waits 4.00 ms 1.5 events; q3 "
              "0.5 waits 3.00 ms 1.5 events; q2 0.5 waits 2.00 ms 1.5 events\n");
    testing::internal::CaptureStdout();
    ReportEqueueWaits(1.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
