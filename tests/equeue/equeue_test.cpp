/*
 * Drives the kernel event queues through the sceKernel calls, the posix_kqueue and posix_kevent
 * pair, and the queue object behind a handle. Most steps register an event, trigger it and read it
 * back with a zero-timeout wait, so the queue's state is checked without blocking. Tests of a
 * blocking wait put the waiter on a second thread and let the main thread end the wait by a
 * trigger or by deleting the queue.
 */
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "core/libraries/kernel/equeue/equeue.h"
#include "kernel_service.h"

namespace {

using namespace Libraries::Kernel;
using Ev = OrbisKernelEvent;

// The caller deletes the queue. A failed creation is reported here, but the test goes on with
// whatever handle it got.
OrbisKernelEqueue NewQueue(const char* name = "test") {
    OrbisKernelEqueue eq = 0;
    EXPECT_EQ(sceKernelCreateEqueue(&eq, name), ORBIS_OK);
    return eq;
}

// A poll: waits nothing.
s32 Poll(OrbisKernelEqueue eq, Ev* ev, s32 num, s32* out) {
    // The timeout is passed by pointer: one that points to 0 returns at once, while a null pointer
    // waits without a limit.
    u32 zero = 0;
    return sceKernelWaitEqueue(eq, ev, num, out, &zero);
}

TEST(Equeue, RecordLayoutAndNames) {
    EXPECT_EQ(FilterName(Ev::Read), "Read");
    EXPECT_EQ(FilterName(-8), "");
    EXPECT_EQ(FilterName(Ev::HrTimer), "HrTimer");
    EXPECT_EQ(FlagName(Ev::OneShot), "OneShot");
    EXPECT_EQ(FlagName(0x3), "");
}

TEST(Equeue, HandlesNamesAndCreation) {
    // Handle numbers are handed out in sequence across the process, so the first one, 262144, can
    // only be checked in a fresh child. The second handle shows that both creation calls draw on
    // the same sequence.
    const std::string first = TestSupport::RunInChild({}, [] {
        const s32 handle = posix_kqueue();
        OrbisKernelEqueue next = 0;
        sceKernelCreateEqueue(&next, "n");
        return std::to_string(handle) + " " + std::string(GetEqueue(handle)->GetName()) + " " +
               std::to_string(next);
    });
    EXPECT_EQ(first, "262144 kqueue262144 262145");

    OrbisKernelEqueue eq = 0;
    // The limit counts characters without the terminator: 32 is the longest accepted name and 33
    // the shortest refused one.
    const std::string name32(32, 'a'), name33(33, 'a');
    EXPECT_EQ(sceKernelCreateEqueue(&eq, name32.c_str()), ORBIS_OK);
    EXPECT_EQ(GetEqueue(eq)->GetName(), name32);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceKernelCreateEqueue(&eq, name33.c_str()), ORBIS_KERNEL_ERROR_ENAMETOOLONG);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Event queue name exceeds 32 bytes!"),
              std::string::npos);
    EXPECT_EQ(sceKernelCreateEqueue(nullptr, "x"), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(sceKernelCreateEqueue(&eq, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    // The handle's low 32 bits name the queue.
    const OrbisKernelEqueue queue = NewQueue();
    EXPECT_EQ(GetEqueue(queue | (s64{1} << 32)), GetEqueue(queue));
    EXPECT_EQ(sceKernelDeleteEqueue(queue), ORBIS_OK);
    // A deleted handle is no longer known, so both a second delete and a later add get EBADF.
    EXPECT_EQ(sceKernelDeleteEqueue(queue), ORBIS_KERNEL_ERROR_EBADF);
    EXPECT_EQ(sceKernelAddUserEvent(queue, 1), ORBIS_KERNEL_ERROR_EBADF);
}

TEST(Equeue, WaitEdgeCases) {
    const OrbisKernelEqueue eq = NewQueue();
    Ev ev[4]{};
    // The odd start value tells a written 0 from an untouched variable.
    s32 out = -5;
    EXPECT_EQ(Poll(eq, ev, 4, &out), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    EXPECT_EQ(out, 0);
    out = -5;
    // Even though a count of 0 is refused, out is still set to 0.
    EXPECT_EQ(Poll(eq, ev, 0, &out), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(out, 0);
    // A null event array is refused before the count is looked at.
    EXPECT_EQ(Poll(eq, nullptr, 0, &out), ORBIS_KERNEL_ERROR_EFAULT);
    // A null out is not written.
    EXPECT_EQ(Poll(eq, ev, 4, nullptr), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    EXPECT_EQ(Poll(eq, ev, 0, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    // The timeout is in microseconds, so this is 20 ms. Only the lower bound is checked below,
    // since a busy machine may wake the thread late.
    u32 timo = 20'000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceKernelWaitEqueue(eq, ev, 1, &out, &timo), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{20});
    // Accessors, also of no event.
    const Ev event{7, Ev::User, 0, 0, 99, reinterpret_cast<void*>(0x1234)};
    EXPECT_EQ(sceKernelGetEventId(&event), 7u);
    EXPECT_EQ(sceKernelGetEventFilter(&event), -11);
    EXPECT_EQ(sceKernelGetEventData(&event), 99u);
    EXPECT_EQ(sceKernelGetEventUserData(&event), reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(sceKernelGetEventId(nullptr), 0u);
    EXPECT_EQ(sceKernelGetEventFilter(nullptr), 0);
    EXPECT_EQ(sceKernelGetEventData(nullptr), 0u);
    EXPECT_EQ(sceKernelGetEventUserData(nullptr), nullptr);
    sceKernelDeleteEqueue(eq);
}

TEST(Equeue, LevelAndEdgeUserEvents) {
    const OrbisKernelEqueue eq = NewQueue();
    ASSERT_EQ(sceKernelAddUserEvent(eq, 1), ORBIS_OK);
    ASSERT_EQ(sceKernelAddUserEventEdge(eq, -2), ORBIS_OK);
    EXPECT_EQ(sceKernelTriggerUserEvent(eq, 3, nullptr), ORBIS_KERNEL_ERROR_ENOENT);
    // Triggered with nobody waiting: not lost.
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 1, reinterpret_cast<void*>(0xA)), ORBIS_OK);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, -2, reinterpret_cast<void*>(0xB)), ORBIS_OK);
    // Two triggers of the edge event before a read merge into one record, so the poll below
    // returns two events, not three.
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, -2, reinterpret_cast<void*>(0xC)), ORBIS_OK);
    Ev ev[4]{};
    s32 out = 0;
    ASSERT_EQ(Poll(eq, ev, 4, &out), ORBIS_OK);
    ASSERT_EQ(out, 2);
    EXPECT_EQ(ev[0].ident, 1u);
    EXPECT_EQ(ev[0].flags, 0);
    EXPECT_EQ(ev[0].udata, reinterpret_cast<void*>(0xA));
    // The negative id is sign-extended to 64 bits in the record.
    EXPECT_EQ(ev[1].ident, static_cast<u64>(-2));
    EXPECT_EQ(ev[1].flags, Ev::Clear);
    EXPECT_EQ(ev[1].udata, reinterpret_cast<void*>(0xC)); // the last trigger's
    // The level event stays triggered; the edge one was consumed.
    ASSERT_EQ(Poll(eq, ev, 4, &out), ORBIS_OK);
    ASSERT_EQ(out, 1);
    EXPECT_EQ(ev[0].ident, 1u);
    EXPECT_EQ(sceKernelDeleteUserEvent(eq, 1), ORBIS_OK);
    EXPECT_EQ(sceKernelDeleteUserEvent(eq, 1), ORBIS_KERNEL_ERROR_ENOENT);
    // Event 1 was still triggered when it was deleted; its pending trigger goes with it.
    EXPECT_EQ(Poll(eq, ev, 4, &out), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    sceKernelDeleteEqueue(eq);
}

TEST(Equeue, MergeGpuAndDisplayTriggers) {
    const OrbisKernelEqueue eq = NewQueue();
    const auto queue = GetEqueue(eq);
    EqueueEvent first;
    first.event = {64, Ev::GraphicsCore, Ev::Add, 0, 5, reinterpret_cast<void*>(1)};
    ASSERT_TRUE(queue->AddEvent(first));
    ASSERT_TRUE(queue->TriggerEvent(64, Ev::GraphicsCore, reinterpret_cast<void*>(64)));
    // A second add keeps the record and its trigger; only udata changes.
    EqueueEvent second;
    // The one-shot flag, the fflags of 9 and the data of 7 must all leave no trace in the record
    // read below.
    second.event = {64, Ev::GraphicsCore, Ev::Add | Ev::OneShot, 9, 7, reinterpret_cast<void*>(2)};
    ASSERT_TRUE(queue->AddEvent(second));
    Ev ev[2]{};
    s32 out = 0;
    ASSERT_EQ(Poll(eq, ev, 2, &out), ORBIS_OK);
    ASSERT_EQ(out, 1);
    EXPECT_EQ(ev[0].flags, Ev::Clear);
    // The data comes from the trigger's hint, not from the 5 or 7 given when adding.
    EXPECT_EQ(ev[0].data, 64u);
    EXPECT_EQ(ev[0].udata, reinterpret_cast<void*>(2));
    EXPECT_FALSE(queue->TriggerEvent(65, Ev::GraphicsCore, nullptr));

    // Display events count triggers up to 15 and keep the hint's flip_arg.
    EqueueEvent flip;
    flip.event = {6, Ev::VideoOut, Ev::Add, 0, 0, nullptr};
    ASSERT_TRUE(queue->AddEvent(flip));
    // The event id sits in the low bits and flip_arg starts at bit 16, which makes this hint
    // 0xABCD0006.
    const u64 hint = 6 | (u64{0xABCD} << 16);
    for (const int triggers : {1, 2, 15, 20}) {
        for (int i = 0; i < triggers; ++i) {
            queue->TriggerEvent(6, Ev::VideoOut, reinterpret_cast<void*>(hint));
        }
        // The read also resets the counter, so each round starts from 0: the second round reports
        // 2 rather than 3, and 20 triggers report 15.
        ASSERT_EQ(Poll(eq, ev, 2, &out), ORBIS_OK);
        OrbisVideoOutEventData data{ev[0].data};
        EXPECT_EQ(data.count, static_cast<u64>(std::min(triggers, 15))) << triggers;
        EXPECT_EQ(data.flip_arg, 0xABCDu);
    }
    // Another event id in the hint: triggered, data unchanged (0 after the read).
    queue->TriggerEvent(6, Ev::VideoOut, reinterpret_cast<void*>(u64{7}));
    ASSERT_EQ(Poll(eq, ev, 2, &out), ORBIS_OK);
    EXPECT_EQ(ev[0].data, 0u);
    sceKernelDeleteEqueue(eq);
}

TEST(Equeue, DeletingAQueueReleasesItsWaiter) {
    const OrbisKernelEqueue eq = NewQueue();
    ASSERT_EQ(sceKernelAddUserEvent(eq, 1), ORBIS_OK);
    auto waiter = std::async(std::launch::async, [eq] {
        Ev ev[1]{};
        s32 out = -1;
        // With a null timeout only the deletion can end this wait.
        const s32 result = sceKernelWaitEqueue(eq, ev, 1, &out, nullptr);
        return std::pair{result, out};
    });
    // Gives the other thread time to block in the wait before the queue is deleted.
    std::this_thread::sleep_for(std::chrono::milliseconds{30});
    ASSERT_EQ(sceKernelDeleteEqueue(eq), ORBIS_OK);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    const auto [result, out] = waiter.get();
    EXPECT_EQ(result, ORBIS_KERNEL_ERROR_EBADF);
    EXPECT_EQ(out, 0);
}

TEST(Equeue, WaiterWokenByTrigger) {
    const OrbisKernelEqueue eq = NewQueue();
    ASSERT_EQ(sceKernelAddUserEventEdge(eq, 5), ORBIS_OK);
    auto waiter = std::async(std::launch::async, [eq] {
        Ev ev[1]{};
        s32 out = 0;
        // Ten seconds is far beyond the sleep below, so a timeout here means the trigger did not
        // wake the waiter.
        u32 timo = 10'000'000;
        EXPECT_EQ(sceKernelWaitEqueue(eq, ev, 1, &out, &timo), ORBIS_OK);
        return ev[0].ident;
    });
    // Meant to let the waiter block first. If the trigger comes earlier it stays pending, and the
    // wait then returns at once with the same result.
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 5, nullptr), ORBIS_OK);
    EXPECT_EQ(waiter.get(), 5u);
    sceKernelDeleteEqueue(eq);
}

TEST(Equeue, KeventChanges) {
    const s32 kq = posix_kqueue();
    Ev out[2]{};
    const OrbisKernelTimespec none{0, 0};
    // Unsupported filters and unhandled fflags are logged and skipped.
    const Ev changes[] = {
        {1, Ev::Read, Ev::Add, 0, 0, nullptr},
        {2, Ev::User, Ev::Add, 0x7, 0, nullptr},
        {2, Ev::User, 0, 0x1000000, 0, reinterpret_cast<void*>(0x77)},
    };
    testing::internal::CaptureStderr();
    // Returns the number of events. The Read change is skipped; the second change adds event 2
    // despite its unhandled fflags, and the third triggers it with fflags 0x1000000, so one event
    // comes back.
    EXPECT_EQ(posix_kevent(kq, changes, 3, out, 2, &none), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unsupported event filter Read"), std::string::npos) << err;
    EXPECT_NE(err.find("Unhandled fflags 0x7 for event filter User"), std::string::npos) << err;
    EXPECT_EQ(out[0].ident, 2u);
    EXPECT_EQ(out[0].udata, reinterpret_cast<void*>(0x77));
    // Add then delete in one change; delete or trigger of nothing: errno 2.
    const Ev add_delete{3, Ev::User, Ev::Add | Ev::Delete, 0, 0, nullptr};
    EXPECT_EQ(posix_kevent(kq, &add_delete, 1, nullptr, 0, nullptr), 0);
    // Succeeds again because the first call left nothing behind, as the lone delete below
    // confirms.
    EXPECT_EQ(posix_kevent(kq, &add_delete, 1, nullptr, 0, nullptr), 0);
    const Ev remove{3, Ev::User, Ev::Delete, 0, 0, nullptr};
    *__Error() = 0;
    EXPECT_EQ(posix_kevent(kq, &remove, 1, nullptr, 0, nullptr), -1);
    // The value was cleared just before the call, so the 2 must come from this failure.
    EXPECT_EQ(*__Error(), 2);
    const Ev trigger{9, Ev::User, 0, 0x1000000, 0, nullptr};
    *__Error() = 0;
    EXPECT_EQ(posix_kevent(kq, &trigger, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(*__Error(), 2);
    *__Error() = 0;
    // An unknown handle gives -1 with errno 9, where the sceKernel calls return the error code
    // directly.
    EXPECT_EQ(posix_kevent(12345, nullptr, 0, out, 1, &none), -1);
    EXPECT_EQ(*__Error(), 9);
    // A count beyond 2^31 - 1 is clamped, not narrowed to a negative one.
    EXPECT_EQ(posix_kevent(kq, nullptr, 0, out, u64{1} << 32, &none), 1);
    sceKernelDeleteEqueue(kq);
}

TEST(Equeue, KeventLongTimeoutWaitsItsFullTime) {
    const s32 kq = posix_kqueue();
    // 2^32 us plus 50 ms would wrap to 50 ms in 32 bits.
    const OrbisKernelTimespec long_timeout{4294, 967'296'000 + 50'000'000};
    // The nanoseconds exceed one second on purpose: 4294 s + 1.017296 s = 4295.017296 s, and 2^32
    // us is 4294.967296 s, which leaves the 50 ms.
    auto waiter = std::async(std::launch::async, [kq, long_timeout] {
        Ev out[1]{};
        return posix_kevent(kq, nullptr, 0, out, 1, &long_timeout);
    });
    // 300 ms is well past the 50 ms a wrapped timeout would last, so a waiter still blocked here
    // has kept the full time.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds{300}), std::future_status::timeout);
    // Adds and triggers the event in one change. This ends the wait, which would otherwise last
    // more than 71 minutes.
    Ev add{1, Ev::User, Ev::Add, 0x1000000, 0, nullptr};
    EXPECT_EQ(posix_kevent(kq, &add, 1, nullptr, 0, nullptr), 0);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
    sceKernelDeleteEqueue(kq);
}

} // namespace
