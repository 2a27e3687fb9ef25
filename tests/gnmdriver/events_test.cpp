/*
 * Raises interrupts on the process-wide controller and checks which events then turn up on a
 * kernel event queue. Both tests share that controller but make their own queue: they add event
 * ids to it, signal, and poll without waiting. The refusals cover unknown queue handles and an id
 * past 64.
 */
#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_events.h"
#include "core/libraries/kernel/equeue/equeue.h"
#include "video_core/amdgpu/irq_controller.h"

namespace {

using namespace Libraries::GnmDriver;
using namespace Libraries::Kernel;
using Platform::InterruptId;

Platform::IrqController& Irq() {
    return *Common::Singleton<Platform::IrqController>::Instance();
}

OrbisKernelEqueue NewQueue() {
    OrbisKernelEqueue eq = 0;
    EXPECT_EQ(sceKernelCreateEqueue(&eq, "gpu"), ORBIS_OK);
    return eq;
}

// A zero timeout makes the wait return at once, with ETIMEDOUT when nothing is pending. ev needs
// room for two events, so a surplus one would show in out.
s32 Poll(OrbisKernelEqueue eq, OrbisKernelEvent* ev, s32* out) {
    u32 zero = 0;
    return sceKernelWaitEqueue(eq, ev, 2, out, &zero);
}

TEST(GnmEvents, EndOfPipeTriggersTheQueuesEvent) {
    const OrbisKernelEqueue eq = NewQueue();
    ASSERT_EQ(sceGnmAddEqEvent(eq, 64, reinterpret_cast<void*>(0x99)), 0);
    // A second add keeps one handler.
    ASSERT_EQ(sceGnmAddEqEvent(eq, 64, reinterpret_cast<void*>(0x99)), 0);
    ASSERT_EQ(sceGnmAddEqEvent(eq, 8, nullptr), 0);
    Irq().Signal(InterruptId::GfxEop);
    Irq().Signal(InterruptId::GfxFlip); // runs the handler, never triggers
    OrbisKernelEvent ev[2]{};
    s32 out = 0;
    ASSERT_EQ(Poll(eq, ev, &out), ORBIS_OK);
    // Two adds of 64 and one of 8 still give one event: the repeated add left no second entry, and
    // GfxFlip queued nothing.
    ASSERT_EQ(out, 1);
    EXPECT_EQ(ev[0].ident, 64u);
    EXPECT_EQ(ev[0].filter, OrbisKernelEvent::GraphicsCore);
    EXPECT_EQ(ev[0].data, 64u);
    EXPECT_EQ(ev[0].udata, reinterpret_cast<void*>(0x99));
    EXPECT_EQ(sceGnmGetEqEventType(&ev[0]), 64);
    EXPECT_EQ(sceGnmGetEqEventType(nullptr), 0);
    // The first poll consumed the event, so one signal is seen once.
    EXPECT_EQ(Poll(eq, ev, &out), ORBIS_KERNEL_ERROR_ETIMEDOUT);

    // Compute release-memory interrupts trigger their own ids.
    ASSERT_EQ(sceGnmAddEqEvent(eq, 3, nullptr), 0);
    Irq().Signal(InterruptId::Compute3RelMem);
    ASSERT_EQ(Poll(eq, ev, &out), ORBIS_OK);
    EXPECT_EQ(ev[0].ident, 3u);

    EXPECT_EQ(sceGnmDeleteEqEvent(eq, 64), 0);
    EXPECT_EQ(sceGnmDeleteEqEvent(eq, 5), 0); // never added
    Irq().Signal(InterruptId::GfxEop);
    EXPECT_EQ(Poll(eq, ev, &out), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    sceKernelDeleteEqueue(eq);
}

TEST(GnmEvents, RefusalsAndDeletedQueues) {
    const OrbisKernelEqueue eq = NewQueue();
    EXPECT_EQ(sceGnmAddEqEvent(eq + 1000, 64, nullptr), ORBIS_KERNEL_ERROR_EBADF);
    EXPECT_EQ(sceGnmDeleteEqEvent(eq + 1000, 64), ORBIS_KERNEL_ERROR_EBADF);
    EXPECT_EQ(sceGnmAddEqEvent(eq, 65, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(sceGnmDeleteEqEvent(eq, 65), ORBIS_KERNEL_ERROR_EINVAL);
    // The queue goes before its end of pipe: the handler finds nothing.
    ASSERT_EQ(sceGnmAddEqEvent(eq, 64, nullptr), 0);
    // Event 64 is still registered here; deleting it first would take away the case under test.
    ASSERT_EQ(sceKernelDeleteEqueue(eq), ORBIS_OK);
    Irq().Signal(InterruptId::GfxEop);
}

} // namespace
