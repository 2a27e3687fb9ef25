// Event flags: 64-bit patterns that threads set, clear and wait on.

#include <cstring>
#include <new>

#include "host_lock.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime_kernel.h"
#include "runtime_kernel_codes.h"

namespace {

// Without this bit, one matching bit is enough to satisfy a wait.
constexpr uint32_t kWaitAnd = 0x01;
constexpr uint32_t kWaitClearAll = 0x10;
constexpr uint32_t kWaitClearPattern = 0x20;
// Keeps the millisecond count within 32 bits. A longer wait is not cut short, since the wait loop
// goes round again until its deadline.
constexpr uint64_t kMaxWaitMs = 0xFFFFFFFE;
// The characters of a name kept; its record has room for the terminator.
constexpr size_t kNameLength = 31;

struct EventFlag {
    uint32_t id;
    uint32_t attr;  // kept, not acted on
    uint64_t pattern;
    int deleted;
    HostCond cond;
    char name[kNameLength + 1];
    EventFlag* next;
};

// Guards the list, every pattern and every wait. Deleted flags stay in the
// list and are never freed, so a waiter woken by the delete still finds its
// record.
HostLock ef_lock;
// Newest flag first; deleted records remain linked and are skipped by find.
EventFlag* ef_registry = nullptr;
uint32_t ef_next_id = 1;

// The caller must hold ef_lock, and must keep holding it while using the flag's pattern.
EventFlag* find(uint32_t id) {
    for (EventFlag* flag = ef_registry; flag != nullptr; flag = flag->next) {
        if (flag->id == id && !flag->deleted) {
            return flag;
        }
    }
    return nullptr;
}

// With pattern 0b0110 and bits 0b0011, the any-bit test passes on bit 1 while the all-bits test
// fails on bit 0. Zero bits satisfy the all-bits test at once and can never satisfy the other.
bool ef_check_condition(const EventFlag* flag, uint64_t bits, uint32_t mode) {
    return (mode & kWaitAnd) ? (flag->pattern & bits) == bits : (flag->pattern & bits) != 0;
}

// Reports the pattern as it was, then clears as the mode asks.
void take(EventFlag* flag, uint64_t bits, uint32_t mode, uint64_t* result_pattern) {
    if (result_pattern != nullptr) {
        *result_pattern = flag->pattern;
    }
    // Clear-all wins if both clear bits are set. With pattern 0xF and bits 0x3, clear-pattern
    // leaves 0xC; with neither mode bit the pattern stays as it was.
    if (mode & kWaitClearAll) {
        flag->pattern = 0;
    } else if (mode & kWaitClearPattern) {
        flag->pattern &= ~bits;
    }
}

} // namespace

int32_t kernel_create_event_flag(uint64_t* out, const char* name, uint32_t attr,
                                 uint64_t init_pattern, const void*) {
    if (out == nullptr) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("sceKernelCreateEventFlag", out) ||
        (name != nullptr &&
         !runtime_guest_check_string("sceKernelCreateEventFlag", name, kNameLength))) {
        return KERNEL_EFAULT;
    }
    // Allocated only after the pointer checks, so their failure has nothing to free, and before
    // the lock, to keep the locked section short.
    auto* flag = new (std::nothrow) EventFlag{};
    if (flag == nullptr) {
        return KERNEL_ENOMEM;
    }
    HostLocked held(&ef_lock);
    flag->id = ef_next_id++;
    flag->attr = attr;
    flag->pattern = init_pattern;
    if (name != nullptr) {
        // Copies at most 31 characters. The record was zeroed when created, so the byte after them
        // already ends the string.
        std::memcpy(flag->name, name, strnlen(name, kNameLength));
    }
    flag->next = ef_registry;
    ef_registry = flag;
    *out = flag->id;
    return 0;
}

int32_t kernel_delete_event_flag(uint32_t id) {
    HostLocked held(&ef_lock);
    EventFlag* flag = find(id);
    if (flag == nullptr) {
        return KERNEL_ESRCH;
    }
    // Marked before the broadcast and under the lock, so each woken waiter sees the mark and
    // returns KERNEL_ESRCH.
    flag->deleted = 1;
    host_cond_broadcast(&flag->cond);
    return 0;
}

int32_t kernel_set_event_flag(uint32_t id, uint64_t bit_pattern) {
    HostLocked held(&ef_lock);
    EventFlag* flag = find(id);
    if (flag == nullptr) {
        return KERNEL_ESRCH;
    }
    flag->pattern |= bit_pattern;
    // Wakes all waiters because each may want different bits. They recheck one at a time under the
    // lock, so one that clears bits can send the next back to waiting.
    host_cond_broadcast(&flag->cond);
    return 0;
}

// Pattern 0xF with argument 0x3 becomes 0x3, the reverse of what the name suggests.
int32_t kernel_clear_event_flag(uint32_t id, uint64_t bit_pattern) {
    HostLocked held(&ef_lock);
    EventFlag* flag = find(id);
    if (flag == nullptr) {
        return KERNEL_ESRCH;
    }
    // The argument names the bits that stay; clearing wakes nobody.
    flag->pattern &= bit_pattern;
    return 0;
}

int32_t kernel_wait_event_flag(uint32_t id, uint64_t bit_pattern, uint32_t wait_mode,
                               uint64_t* result_pattern, const uint32_t* timeout_us) {
    if ((result_pattern != nullptr &&
         !runtime_guest_check_out("sceKernelWaitEventFlag", result_pattern)) ||
        (timeout_us != nullptr && !runtime_guest_check_object("sceKernelWaitEventFlag", timeout_us))) {
        return KERNEL_EFAULT;
    }
    const bool timed = timeout_us != nullptr;
    // Fixed before the lock is taken, so time spent waiting for the lock counts against the
    // timeout.
    const uint64_t deadline = timed ? host_monotonic_ns() + uint64_t(*timeout_us) * 1000 : 0;
    HostLocked held(&ef_lock);
    EventFlag* flag = find(id);
    if (flag == nullptr) {
        return KERNEL_ESRCH;
    }
    for (;;) {
        // Tested before the deadline, so a timeout of 0 still succeeds when the bits are already
        // there, and otherwise ends in KERNEL_ETIMEDOUT.
        if (ef_check_condition(flag, bit_pattern, wait_mode)) {
            take(flag, bit_pattern, wait_mode, result_pattern);
            return 0;
        }
        if (!timed) {
            host_cond_wait(&flag->cond, &ef_lock);
        } else {
            const uint64_t now = host_monotonic_ns();
            if (now >= deadline) {
                if (result_pattern != nullptr) {
                    *result_pattern = flag->pattern;
                }
                return KERNEL_ETIMEDOUT;
            }
            // Rounds up to whole milliseconds: 1 ns left becomes 1 ms and 1,500,000 ns becomes 2.
            // Rounding down would give 0 near the end and spin until the deadline.
            const uint64_t left_ms = (deadline - now + 999'999) / 1'000'000;
            host_cond_wait_ms(&flag->cond, &ef_lock, uint32_t(left_ms < kMaxWaitMs ? left_ms : kMaxWaitMs));
        }
        // Checked after each wake and before the condition, so a deleted flag ends the wait even
        // if its pattern would now satisfy it.
        if (flag->deleted) {
            return KERNEL_ESRCH;
        }
    }
}

int32_t kernel_poll_event_flag(uint32_t id, uint64_t bit_pattern, uint32_t wait_mode,
                               uint64_t* result_pattern) {
    if (result_pattern != nullptr &&
        !runtime_guest_check_out("sceKernelPollEventFlag", result_pattern)) {
        return KERNEL_EFAULT;
    }
    HostLocked held(&ef_lock);
    EventFlag* flag = find(id);
    if (flag == nullptr) {
        return KERNEL_ESRCH;
    }
    // A failed poll reports the current pattern but clears nothing.
    if (!ef_check_condition(flag, bit_pattern, wait_mode)) {
        if (result_pattern != nullptr) {
            *result_pattern = flag->pattern;
        }
        return KERNEL_EBUSY;
    }
    // Test and clear happen under one hold of the lock, so two pollers cannot both consume the
    // same bits.
    take(flag, bit_pattern, wait_mode, result_pattern);
    return 0;
}
