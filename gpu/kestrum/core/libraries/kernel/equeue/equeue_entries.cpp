// The guest entries of the kernel event queues, timers aside.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/logging/log.h"
#include "core/libraries/kernel/equeue/equeue.h"
#include "core/libraries/kernel/equeue/equeue_registry.h"
#include "kernel_service.h"
#include "runtime_guest_pointer.h"

namespace Libraries::Kernel {

namespace {

constexpr const char* kLogClass = "Kernel.Event";
constexpr u32 kTriggerUserEvent = 0x1000000;

bool IsSupported(s16 filter) {
    return filter == OrbisKernelEvent::Timer || filter == OrbisKernelEvent::User ||
           filter == OrbisKernelEvent::VideoOut || filter == OrbisKernelEvent::GraphicsCore ||
           filter == OrbisKernelEvent::HrTimer;
}

// The posix entries report failure as -1 with the code in errno, while the sceKernel entries
// return their error codes directly.
s32 SetErrno(int value) {
    *__Error() = value;
    return -1;
}

// These match the low bytes of the ORBIS_KERNEL_ERROR codes: 0x16 is 22 and 0x0E is 14. The
// literals 9, 12 and 2 below correspond in the same way to EBADF, ENOMEM and ENOENT.
constexpr int kEinval = 22;
constexpr int kEfault = 14;

s32 AddUserEvent(OrbisKernelEqueue eq, s32 id, u16 flags) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    EqueueEvent event;
    // Sign-extended, so id -1 becomes 0xFFFFFFFFFFFFFFFF. Trigger and delete must convert the same
    // way or they would not find the record.
    event.event.ident = static_cast<u64>(static_cast<s64>(id));
    event.event.filter = OrbisKernelEvent::User;
    event.event.flags = flags;
    // For a user event AddEvent fails only when the queue was closed after the lookup above.
    return queue->AddEvent(event) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOMEM;
}

// A null event reads as zero, as it always has; any other bad one is logged.
bool EventReadable(const char* entry, const OrbisKernelEvent* ev) {
    return ev != nullptr && runtime_guest_check_object(entry, ev);
}

} // namespace

s32 posix_kqueue() {
    const int handle = NextEqueueHandle();
    char name[32];
    std::snprintf(name, sizeof(name), "kqueue%i", handle);
    CreateEqueue(name, handle);
    LOG_INFO(kLogClass, "kqueue created with name {}", name);
    return handle;
}

s32 posix_kevent(s32 kq, const OrbisKernelEvent* changelist, u64 nchanges,
                 OrbisKernelEvent* eventlist, u64 nevents, const OrbisKernelTimespec* timeout) {
    LOG_INFO(kLogClass, "called, eq = {}, nchanges = {}, nevents = {}", kq, nchanges, nevents);
    const auto queue = GetEqueue(kq);
    if (!queue) {
        return SetErrno(9);
    }
    // The count is bounded before it is multiplied, so the byte size cannot wrap. A null
    // changelist is accepted with any count within the bound, and the loop is then skipped.
    if (nchanges > u64{INT32_MAX} ||
        (changelist != nullptr &&
         !runtime_guest_check("posix_kevent", changelist, nchanges * sizeof(OrbisKernelEvent),
                              GuestAccess::Read))) {
        return SetErrno(kEfault);
    }
    // Changes take effect one by one. An error returns at once and leaves the earlier ones
    // applied; an unsupported filter is logged and passed over.
    for (u64 i = 0; changelist != nullptr && i < nchanges; ++i) {
        const OrbisKernelEvent& change = changelist[i];
        if (!IsSupported(change.filter)) {
            LOG_ERROR(kLogClass, "Unsupported event filter {}", FilterName(change.filter));
            continue;
        }
        // Add, Delete and the trigger are tested independently and in this order, so one change
        // can add a user event and trigger it. With Add and Delete both set, the record is added
        // and then removed.
        if ((change.flags & OrbisKernelEvent::Add) != 0) {
            EqueueEvent event;
            event.event = change;
            // A high-resolution timer's data is the address of its delay: the
            // record keeps the value read from there.
            if (change.filter == OrbisKernelEvent::HrTimer) {
                // Must be read before AddEvent, which works out the interval from hr_delay and
                // sets data, the only copy of the address in the record, to 0.
                const auto* delay = reinterpret_cast<const OrbisKernelBintime*>(change.data);
                if (!runtime_guest_check_object("posix_kevent", delay)) {
                    return SetErrno(kEinval);
                }
                event.hr_delay = *delay;
            }
            if (!queue->AddEvent(event)) {
                return SetErrno(12);
            }
        }
        if ((change.flags & OrbisKernelEvent::Delete) != 0) {
            if (!queue->RemoveEvent(change.ident, change.filter)) {
                return SetErrno(2);
            }
        }
        // Compared as a whole value: fflags with further bits set does not trigger and is logged
        // as unhandled instead.
        if (change.filter == OrbisKernelEvent::User && change.fflags == kTriggerUserEvent) {
            if (!queue->TriggerEvent(change.ident, OrbisKernelEvent::User, change.udata)) {
                return SetErrno(2);
            }
        } else if (change.fflags != 0) {
            LOG_ERROR(kLogClass, "Unhandled fflags {:#x} for event filter {}", change.fflags,
                      FilterName(change.filter));
        }
    }
    // Without room for results the call only applies changes; it does not wait, even when a
    // timeout is given.
    if (nevents == 0 || eventlist == nullptr) {
        return 0;
    }
    // Only as many entries as the queue could fill need to be writable.
    const int num = static_cast<int>(std::min<u64>(nevents, queue->EventCapacity()));
    if (!runtime_guest_check_out("posix_kevent", eventlist, static_cast<u64>(num)) ||
        (timeout != nullptr && !runtime_guest_check_object("posix_kevent", timeout))) {
        return SetErrno(kEfault);
    }
    std::optional<u64> micros;
    if (timeout != nullptr) {
        // Whole microseconds, saturated rather than wrapped at 2^32.
        const u64 sec = static_cast<u64>(std::max<s64>(timeout->tv_sec, 0));
        const u64 usec = static_cast<u64>(std::max<s64>(timeout->tv_nsec, 0)) / 1000;
        // The division tests for overflow before the multiplication can happen. 1 s and 500'000 ns
        // give 1'000'500; 999 ns alone give 0, which polls without sleeping.
        micros = sec > (UINT64_MAX - usec) / 1'000'000 ? UINT64_MAX : sec * 1'000'000 + usec;
    }
    const int count = queue->WaitForEventsFor(eventlist, num, micros);
    // A time-out returns 0 here and is no error, unlike in sceKernelWaitEqueue.
    return count == EqueueInternal::kClosed ? SetErrno(9) : count;
}

s32 sceKernelCreateEqueue(OrbisKernelEqueue* eq, const char* name) {
    if (eq == nullptr) {
        LOG_ERROR(kLogClass, "Event queue is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (name == nullptr) {
        LOG_ERROR(kLogClass, "Event queue name is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (!runtime_guest_check_out("sceKernelCreateEqueue", eq) ||
        !runtime_guest_check_string("sceKernelCreateEqueue", name, 33)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // The bounded length stops at 33, so a 32-byte name passes and anything longer is refused
    // without reading on.
    if (strnlen(name, 33) > 32) {
        LOG_ERROR(kLogClass, "Event queue name exceeds 32 bytes!");
        return ORBIS_KERNEL_ERROR_ENAMETOOLONG;
    }
    LOG_INFO(kLogClass, "name = {}", name);
    const int handle = NextEqueueHandle();
    // Registered before the handle is written out, so a handle the guest can read already finds
    // its queue.
    CreateEqueue(name, handle);
    *eq = handle;
    return ORBIS_OK;
}

s32 sceKernelDeleteEqueue(OrbisKernelEqueue eq) {
    // Threads still waiting on the queue also return EBADF, since closing it makes their waits
    // answer kClosed.
    return DeleteEqueue(eq) ? ORBIS_OK : ORBIS_KERNEL_ERROR_EBADF;
}

s32 sceKernelWaitEqueue(OrbisKernelEqueue eq, OrbisKernelEvent* ev, s32 num, s32* out,
                        OrbisKernelUseconds* timo) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    LOG_TRACE(kLogClass, "equeue = {} num = {}", queue->GetName(), num);
    if (ev == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // Checked before the wait, because delivery clears or erases records: failing afterwards would
    // lose the events taken.
    if ((out != nullptr && !runtime_guest_check_out("sceKernelWaitEqueue", out)) ||
        (timo != nullptr && !runtime_guest_check_object("sceKernelWaitEqueue", timo))) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (num < 1) {
        if (out != nullptr) {
            *out = 0;
        }
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Only as many entries as the queue could fill need to be writable.
    num = std::min(num, queue->EventCapacity());
    if (!runtime_guest_check_out("sceKernelWaitEqueue", ev, static_cast<u64>(num))) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    const auto start = std::chrono::steady_clock::now();
    const int count = queue->WaitForEvents(ev, num, timo);
    // Told apart first, as kClosed is -1 and would turn into a huge event count in the unsigned
    // cast below.
    const bool closed = count == EqueueInternal::kClosed;
    if (out != nullptr) {
        *out = closed ? 0 : count;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Waits that timed out or were cut short by deletion are recorded too, with 0 events.
    RecordEqueueWait(queue->GetName(),
                     static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
                     closed ? 0 : static_cast<u64>(count));
    if (closed) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // A wait comes back with 0 events only once its deadline has passed.
    return count == 0 ? ORBIS_KERNEL_ERROR_ETIMEDOUT : ORBIS_OK;
}

void* sceKernelGetEventUserData(const OrbisKernelEvent* ev) {
    return EventReadable("sceKernelGetEventUserData", ev) ? ev->udata : nullptr;
}

s32 sceKernelAddUserEvent(OrbisKernelEqueue eq, s32 id) {
    return AddUserEvent(eq, id, OrbisKernelEvent::Add);
}

s32 sceKernelAddUserEventEdge(OrbisKernelEqueue eq, s32 id) {
    // With Clear, one delivery resets the trigger; sceKernelAddUserEvent leaves it set, so later
    // waits return the event again.
    return AddUserEvent(eq, id, OrbisKernelEvent::Add | OrbisKernelEvent::Clear);
}

s32 sceKernelTriggerUserEvent(OrbisKernelEqueue eq, s32 id, void* udata) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // The event must have been added beforehand: a trigger without a matching record is not kept
    // for a later add, and the call returns ENOENT.
    return queue->TriggerEvent(static_cast<u64>(static_cast<s64>(id)), OrbisKernelEvent::User,
                               udata)
               ? ORBIS_OK
               : ORBIS_KERNEL_ERROR_ENOENT;
}

s32 sceKernelDeleteUserEvent(OrbisKernelEqueue eq, s32 id) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // A trigger not yet delivered goes away with the record.
    return queue->RemoveEvent(static_cast<u64>(static_cast<s64>(id)), OrbisKernelEvent::User)
               ? ORBIS_OK
               : ORBIS_KERNEL_ERROR_ENOENT;
}

u64 sceKernelGetEventId(const OrbisKernelEvent* ev) {
    return EventReadable("sceKernelGetEventId", ev) ? ev->ident : 0;
}

s32 sceKernelGetEventFilter(const OrbisKernelEvent* ev) {
    // The filter is a signed 16-bit value, so a negative one stays negative in the s32 result.
    return EventReadable("sceKernelGetEventFilter", ev) ? ev->filter : 0;
}

u64 sceKernelGetEventData(const OrbisKernelEvent* ev) {
    return EventReadable("sceKernelGetEventData", ev) ? ev->data : 0;
}

} // namespace Libraries::Kernel
