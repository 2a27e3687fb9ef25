/*
 * Implements counting semaphores that guest threads create, wait on, poll, signal, cancel and
 * delete by numeric id. One lock guards the list of live semaphores, their wait queues and the
 * statistics, while each blocked thread sleeps on a condition of its own. A wait takes its units
 * at once if the count covers them; otherwise it queues a record on its stack, and the signalling
 * thread later subtracts the units on its behalf. Deleting ends the waits, and the memory goes
 * with the last thread to leave.
 */
#include "runtime_sema.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_lock.h"
#include "runtime_export.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime_kernel_codes.h"
#include "runtime_trace.h"

namespace {

// Lives on the waiting thread's stack; whoever ends the wait unlinks it.
struct Waiter {
    int32_t need;
    int32_t result;
    // Set with `result` under the lock. The sleeper tests this rather than trusting a wake-up, so
    // a spurious one changes nothing.
    int done;
    HostCond event;
    Waiter* next;
};

struct Sema {
    uint32_t id;
    uint32_t attr;
    // Stays between 0 and `maximum`: create, signal and cancel reject or replace values outside
    // that range, and units leave only when the count covers them.
    int32_t count;
    int32_t initial;
    int32_t maximum;
    // Threads still inside a blocking wait. It can exceed the queue length, since a finished
    // waiter is unlinked before its thread wakes and leaves.
    uint32_t active;
    int deleted;
    Waiter* first;
    Sema* next;
};

constexpr uint32_t LAST_ID = 0xFFFFFFFF;
constexpr uint32_t MAX_WAIT_MS = 0xFFFFFFFE;

HostLock lock;
Sema* registry;
uint32_t next_id = 1;
size_t created, deleted, acquired, signaled, timed_out;

Sema* find(uint32_t id) {
    for (Sema* sema = registry; sema; sema = sema->next) {
        if (sema->id == id) {
            return sema;
        }
    }
    return nullptr;
}

void unlink_waiter(Sema* sema, Waiter* waiter) {
    for (Waiter** link = &sema->first; *link; link = &(*link)->next) {
        if (*link == waiter) {
            *link = waiter->next;
            return;
        }
    }
}

void finish(Waiter* waiter, int32_t result) {
    waiter->result = result;
    waiter->done = 1;
    // Signalled with the lock held, so the waiter can't return and take the condition off its
    // stack during the call.
    host_cond_signal(&waiter->event);
}

// Ends every queued wait with `result`; returns how many there were.
int32_t finish_all(Sema* sema, int32_t result) {
    int32_t ended = 0;
    while (Waiter* waiter = sema->first) {
        sema->first = waiter->next;
        finish(waiter, result);
        ended++;
    }
    return ended;
}

RuntimeSwitch trace_waits{"ZOV_TRACE_SEMA", true};

int32_t sem_create(uint32_t* out, const char* name, uint32_t attr, int32_t initial,
                   int32_t maximum, const void* options) {
    if (initial > maximum || !out || !name || attr > 2 || initial < 0 || maximum <= 0) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("sceKernelCreateSema", out)) {
        return KERNEL_EFAULT;
    }
    if (options) {
        host_stop("STOP: semaphore options are not implemented\n", 21);
    }
    auto* sema = static_cast<Sema*>(std::calloc(1, sizeof(Sema)));
    if (!sema) {
        return KERNEL_ENOMEM;
    }
    HostLocked held(&lock);
    // The last id is never given out and `next_id` stops there, so ids neither wrap to 0 nor
    // repeat.
    if (next_id == LAST_ID) {
        std::free(sema);
        return KERNEL_ENOSPC;
    }
    sema->id = next_id++;
    sema->attr = attr;
    sema->maximum = maximum;
    sema->count = initial;
    sema->initial = initial;
    sema->next = registry;
    registry = sema;
    *out = sema->id;
    created++;
    if (zov_trace_mask & ZOV_TRACE_KERNEL) {
        std::printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", sema->id, attr,
                    initial, maximum);
    }
    return 0;
}

// Blocks on the waiter's own condition until someone ends the wait or, with
// `deadline` (monotonic ns), until it passes.
void sleep_until_done(Sema* sema, Waiter* waiter, const uint64_t* deadline) {
    while (!waiter->done) {
        if (!deadline) {
            host_cond_wait(&waiter->event, &lock);
            continue;
        }
        // Reached only while not done, so a wait ended before the deadline keeps its result even
        // if the thread wakes late.
        const uint64_t now = host_monotonic_ns();
        if (now >= *deadline) {
            // The record is about to leave the stack. Left in the queue, it would be written to by
            // a later signal, which would also spend units on nobody.
            unlink_waiter(sema, waiter);
            waiter->result = KERNEL_ETIMEDOUT;
            waiter->done = 1;
            timed_out++;
            break;
        }
        // Rounds up: 1,500,000 ns left gives 2 ms. Rounding down would turn the last fraction into
        // 0 ms and make the loop spin.
        const uint64_t ms = (*deadline - now + 999'999) / 1'000'000;
        host_cond_wait_ms(&waiter->event, &lock, ms > MAX_WAIT_MS ? MAX_WAIT_MS : uint32_t(ms));
    }
}

int32_t wait_count(uint32_t id, int32_t need, uint32_t* timeout, bool block) {
    HostLocked held(&lock);
    Sema* sema = find(id);
    if (!sema) {
        return KERNEL_ESRCH;
    }
    if (need <= 0 || need > sema->maximum) {
        return KERNEL_EINVAL;
    }
    // Earlier waiters are not considered: a request the count covers is served.
    if (sema->count >= need) {
        sema->count -= need;
        acquired++;
        return 0;
    }
    if (!block) {
        return KERNEL_EBUSY;
    }
    if (timeout && *timeout == 0) {
        timed_out++;
        return KERNEL_ETIMEDOUT;
    }
    if (trace_waits.on()) {
        std::fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", id,
                     need, sema->count);
    }
    Waiter waiter{need, 0, 0, {}, nullptr};
    Waiter** tail = &sema->first;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = &waiter;
    // Keeps the semaphore allocated while this thread sleeps, as sem_delete frees it only at zero.
    sema->active++;
    // Microseconds to nanoseconds, widened first: 5,000,000 us is 5,000,000,000 ns, more than 32
    // bits hold.
    const uint64_t deadline = timeout ? host_monotonic_ns() + uint64_t(*timeout) * 1000 : 0;
    sleep_until_done(sema, &waiter, timeout ? &deadline : nullptr);
    // sem_signal has already subtracted the units, so the count is left alone here.
    if (waiter.result == 0) {
        acquired++;
    }
    if (timeout) {
        // A 10,000 us wait served after 4,000 us writes back about 6,000; one that failed writes
        // 0.
        const uint64_t now = host_monotonic_ns();
        *timeout = waiter.result == 0 && now < deadline ? uint32_t((deadline - now) / 1000) : 0;
    }
    if (--sema->active == 0 && sema->deleted) {
        std::free(sema);
    }
    return waiter.result;
}

int32_t sem_wait(uint32_t id, int32_t need, uint32_t* timeout) {
    // The time-out is read, and the time left written back.
    if (timeout && !runtime_guest_check_out("sceKernelWaitSema", timeout)) {
        return KERNEL_EFAULT;
    }
    return wait_count(id, need, timeout, true);
}

int32_t sem_poll(uint32_t id, int32_t need) {
    return wait_count(id, need, nullptr, false);
}

int32_t sem_signal(uint32_t id, int32_t count) {
    HostLocked held(&lock);
    Sema* sema = find(id);
    if (!sema) {
        return KERNEL_ESRCH;
    }
    // Compares with the room left, in 64 bits. With maximum 5 and count 3, a signal of 3 fails as
    // a whole (3 > 2) and wakes nobody.
    if (count <= 0 || int64_t(count) > int64_t(sema->maximum) - sema->count) {
        return KERNEL_EINVAL;
    }
    sema->count += count;
    signaled++;
    // A waiter the count cannot cover stays queued; later, smaller requests
    // may still be served.
    for (Waiter** link = &sema->first; *link;) {
        Waiter* waiter = *link;
        // With needs 3 and 1 queued and a count of 2, the first stays and the second is served,
        // leaving 1.
        if (waiter->need <= sema->count) {
            sema->count -= waiter->need;
            *link = waiter->next;
            finish(waiter, 0);
        } else {
            link = &waiter->next;
        }
    }
    return 0;
}

int32_t sem_cancel(uint32_t id, int32_t count, int32_t* waiters) {
    if (waiters && !runtime_guest_check_out("sceKernelCancelSema", waiters)) {
        return KERNEL_EFAULT;
    }
    HostLocked held(&lock);
    Sema* sema = find(id);
    if (!sema) {
        return KERNEL_ESRCH;
    }
    if (count > sema->maximum) {
        return KERNEL_EINVAL;
    }
    const int32_t ended = finish_all(sema, KERNEL_ECANCELED);
    if (waiters) {
        *waiters = ended;
    }
    // A negative count restores the initial value. The queue is empty by now, so no waiter has to
    // be matched against the new count.
    sema->count = count < 0 ? sema->initial : count;
    return 0;
}

int32_t sem_delete(uint32_t id) {
    HostLocked held(&lock);
    Sema* sema = find(id);
    if (!sema) {
        return KERNEL_ESRCH;
    }
    for (Sema** link = &registry; *link; link = &(*link)->next) {
        if (*link == sema) {
            *link = sema->next;
            break;
        }
    }
    // Woken threads need the lock to go on, so each finds this flag set when it drops `active`.
    sema->deleted = 1;
    deleted++;
    finish_all(sema, KERNEL_EACCES);
    // Otherwise the last waiter to leave frees it.
    if (sema->active == 0) {
        std::free(sema);
    }
    return 0;
}

const runtime_export exports[] = {
    {"188x57JYp0g#p#J", runtime_export_address(sem_create)},
    {"Zxa0VhQVTsk#p#J", runtime_export_address(sem_wait)},
    {"4czppHBiriw#p#J", runtime_export_address(sem_signal)},
    {"12wOHk8ywb0#p#J", runtime_export_address(sem_poll)},
    {"4DM06U2BNEY#p#J", runtime_export_address(sem_cancel)},
    {"R1Jvn8bSCW8#p#J", runtime_export_address(sem_delete)},
};

}  // namespace

void* runtime_sema_resolve(const char* import_name) {
    return runtime_find_export(exports, import_name);
}

void runtime_sema_report() {
    HostLocked held(&lock);
    std::printf("Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, timeouts=%zu\n",
                created, deleted, acquired, signaled, timed_out);
}
