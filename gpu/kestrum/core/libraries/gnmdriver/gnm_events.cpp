// GPU events on the game's kernel event queues: an interrupt of the
// command processor triggers the queue's graphics-core event.

#include <mutex>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_events.h"
#include "core/libraries/gnmdriver/gnm_packets.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue/equeue.h"
#include "video_core/amdgpu/irq_controller.h"

namespace Libraries::GnmDriver {

namespace {

using Kernel::OrbisKernelEvent;

Platform::IrqController& Irq() {
    return *Common::Singleton<Platform::IrqController>::Instance();
}

// The queue's handle is the handler's key: handles are never reused, and
// the handler finds the queue again at each interrupt, so a deleted queue
// is never touched.
void* KeyOf(Kernel::OrbisKernelEqueue eq) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<u32>(eq)));
}

// Adds and deletes of one queue's handlers are serialised, so a repeated add
// replaces its handler instead of registering a second one.
std::mutex event_handlers_mutex;

bool ValidInterruptId(u64 id) {
    return id <= Platform::InterruptIdMax;
}

} // namespace

s32 sceGnmAddEqEvent(Kernel::OrbisKernelEqueue eq, u64 id, void* udata) {
    LOG_TRACE(kLogClass, "called");
    const auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return Kernel::ORBIS_KERNEL_ERROR_EBADF;
    }
    if (!ValidInterruptId(id)) {
        LOG_ERROR(kLogClass, "Event id {} is no interrupt", id);
        return Kernel::ORBIS_KERNEL_ERROR_EINVAL;
    }
    Kernel::EqueueEvent event;
    event.event = {id, OrbisKernelEvent::GraphicsCore, OrbisKernelEvent::Add, 0, id, udata};
    queue->AddEvent(event);

    const auto irq = static_cast<Platform::InterruptId>(id);
    std::scoped_lock lock{event_handlers_mutex};
    Irq().Unregister(irq, KeyOf(eq));
    Irq().Register(
        irq,
        [id, eq](Platform::InterruptId signalled) {
            ASSERT_MSG(static_cast<u64>(signalled) == id, "An unexpected IRQ occured");
            // Only the end of pipe and the compute queues' releases.
            if (id > 6 && id != static_cast<u64>(Platform::InterruptId::GfxEop)) {
                return;
            }
            if (const auto target = Kernel::GetEqueue(eq)) {
                target->TriggerEvent(id, OrbisKernelEvent::GraphicsCore,
                                     reinterpret_cast<void*>(id));
            }
        },
        KeyOf(eq));
    return Kernel::ORBIS_OK;
}

s32 sceGnmDeleteEqEvent(Kernel::OrbisKernelEqueue eq, u64 id) {
    LOG_TRACE(kLogClass, "called");
    const auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return Kernel::ORBIS_KERNEL_ERROR_EBADF;
    }
    if (!ValidInterruptId(id)) {
        LOG_ERROR(kLogClass, "Event id {} is no interrupt", id);
        return Kernel::ORBIS_KERNEL_ERROR_EINVAL;
    }
    queue->RemoveEvent(id, OrbisKernelEvent::GraphicsCore);
    std::scoped_lock lock{event_handlers_mutex};
    Irq().Unregister(static_cast<Platform::InterruptId>(id), KeyOf(eq));
    return Kernel::ORBIS_OK;
}

s32 sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* ev) {
    LOG_TRACE(kLogClass, "called");
    return ev != nullptr && runtime_guest_check_object(__func__, ev) ? static_cast<s32>(ev->data)
                                                                      : 0;
}

} // namespace Libraries::GnmDriver
