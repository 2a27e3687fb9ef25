/*
 * Serves the guest's read-write locks on top of native ones and keeps the bookkeeping that decides
 * who may do what. A guest handle is one word: zero until first use, then the address of a record
 * in a global list, then a marker after destruction. The lock, try and timed calls share one
 * routine, which registers the request under the registry lock, waits on the native lock without
 * it, and takes it again to record the outcome. Unlock and destroy consult the same records to
 * decide who may release and when the memory may go.
 */
#include "runtime_rwlock.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "host_lock.h"
#include "runtime_export.h"
#include "runtime_guest_pointer.h"
#include "runtime_kernel_codes.h"
#include "runtime_poll.h"

namespace {

// A thread's share in one lock: what it holds and how many of its
// acquisitions are still under way.
struct Holder {
    uint64_t thread;
    // Read holds of this thread, nested ones included; together they own one native shared hold.
    uint32_t readers;
    int writer;
    uint32_t pending;
    Holder* next;
};

struct Rwlock {
    HostRwlock native;
    Holder* holders;
    // Acquisitions that have left the registry lock and still use `native`; destroy refuses while
    // this is not zero.
    uint32_t inflight;
    Rwlock* next;
};

struct GuestTime {
    int64_t seconds;
    int64_t nanoseconds;
};

// The value indexes ENTRY_NAMES, so a new operation needs a name at the same position, and a place
// in is_writer and take_native.
enum Operation { READ, WRITE, TRY_READ, TRY_WRITE, TIMED_READ, TIMED_WRITE };

// Stored in a handle by rw_destroy. No record can have this address, so later lock, unlock and
// destroy calls find nothing and get KERNEL_EINVAL.
constexpr uint64_t DESTROYED = 1;
constexpr uint32_t MAX_READERS = 0xFFFFFFFF;

// Guards the registry, every holder list, the in-flight counts and the counters.
HostLock registry_lock;
Rwlock* registry;
size_t created, reads, writes, unlocks;

uint64_t caller() {
    thread_local const uint64_t tid = static_cast<uint64_t>(gettid());
    return tid;
}

uint64_t& word_of(Rwlock** handle) {
    return *reinterpret_cast<uint64_t*>(handle);
}

// The caller holds registry_lock. The zeros from calloc are the whole initialisation, the native
// lock included.
Rwlock* create_lock() {
    auto* lock = static_cast<Rwlock*>(std::calloc(1, sizeof(Rwlock)));
    if (lock) {
        lock->next = registry;
        registry = lock;
        created++;
    }
    return lock;
}

// Compares addresses without following the word, so a garbage handle yields null instead of a bad
// access. The caller holds registry_lock.
Rwlock* registered(uint64_t word) {
    for (Rwlock* lock = registry; lock; lock = lock->next) {
        if (reinterpret_cast<uint64_t>(lock) == word) {
            return lock;
        }
    }
    return nullptr;
}

Holder* holder_of(Rwlock* lock, uint64_t thread) {
    for (Holder* holder = lock->holders; holder; holder = holder->next) {
        if (holder->thread == thread) {
            return holder;
        }
    }
    return nullptr;
}

// Frees a holder once it holds nothing and has nothing under way.
void drop_if_idle(Rwlock* lock, Holder* holder) {
    if (holder->readers || holder->writer || holder->pending) {
        return;
    }
    for (Holder** link = &lock->holders; *link; link = &(*link)->next) {
        if (*link == holder) {
            *link = holder->next;
            break;
        }
    }
    std::free(holder);
}

// The entries' names in the order of Operation, for the bad-pointer line.
constexpr const char* ENTRY_NAMES[] = {
    "scePthreadRwlockRdlock",    "scePthreadRwlockWrlock",      "scePthreadRwlockTryrdlock",
    "scePthreadRwlockTrywrlock", "scePthreadRwlockTimedrdlock", "scePthreadRwlockTimedwrlock",
};

bool is_writer(Operation op) {
    return op == WRITE || op == TRY_WRITE || op == TIMED_WRITE;
}

bool try_native(HostRwlock* native, bool writer) {
    return writer ? host_rwlock_try_lock(native) : host_rwlock_try_lock_shared(native);
}

// Takes the native lock as `op` asks, outside the registry lock.
int32_t take_native(HostRwlock* native, Operation op, const GuestTime* time) {
    const bool writer = is_writer(op);
    switch (op) {
    case READ:
        host_rwlock_lock_shared(native);
        return 0;
    case WRITE:
        host_rwlock_lock(native);
        return 0;
    case TRY_READ:
    case TRY_WRITE:
        return try_native(native, writer) ? 0 : KERNEL_EBUSY;
    case TIMED_READ:
    case TIMED_WRITE:
        break;
    }
    // An immediate success skips the time checks: a null or malformed time is reported only when
    // the lock is busy.
    if (try_native(native, writer)) {
        return 0;
    }
    if (time && !runtime_guest_check_object("scePthreadRwlockTimedlock", time)) {
        return KERNEL_EFAULT;
    }
    // The cast folds the negative test into the upper bound: -1 nanoseconds becomes a huge
    // unsigned number and fails, while 999,999,999 passes.
    if (!time || static_cast<uint64_t>(time->nanoseconds) > 999'999'999 || time->seconds < 0) {
        return KERNEL_EINVAL;
    }
    // The pair is an absolute point in time, not a duration to add to the current one.
    const uint64_t deadline = host_ns_of(uint64_t(time->seconds), uint64_t(time->nanoseconds));
    return poll_until_realtime(deadline, [&] { return try_native(native, writer); })
               ? 0
               : KERNEL_ETIMEDOUT;
}

// A thread that already holds the lock may only add read holds to read
// holds; anything else would wait for itself and is refused.
int32_t acquire(Rwlock** handle, Operation op, const GuestTime* time) {
    if (!handle) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_word(ENTRY_NAMES[op], handle)) {
        return KERNEL_EFAULT;
    }
    const bool writer = is_writer(op);
    const bool tries = op == TRY_READ || op == TRY_WRITE;
    const uint64_t self = caller();
    Rwlock* lock;
    Holder* holder;
    {
        HostLocked held(&registry_lock);
        // First use of a zero handle creates the lock. Test and store happen under one hold of
        // registry_lock, so two threads racing here end up sharing one record.
        if (word_of(handle) == 0) {
            if (!runtime_guest_check_out(ENTRY_NAMES[op], handle)) {
                return KERNEL_EFAULT;
            }
            Rwlock* made = create_lock();
            if (!made) {
                return KERNEL_ENOMEM;
            }
            word_of(handle) = reinterpret_cast<uint64_t>(made);
        }
        lock = registered(word_of(handle));
        if (!lock) {
            return KERNEL_EINVAL;
        }
        holder = holder_of(lock, self);
        if (holder) {
            // A writer is refused whatever it asks for, and a reader is refused a write. Try calls
            // report busy; the blocking and timed ones report a deadlock.
            if (holder->writer || (holder->readers && writer)) {
                return tries ? KERNEL_EBUSY : KERNEL_EDEADLK;
            }
            // One more hold would wrap the count to zero and lose them all.
            if (holder->readers == MAX_READERS) {
                return KERNEL_EAGAIN;
            }
            // A further read hold shares the thread's native hold: taking it
            // again could wait behind a writer that waits for this thread.
            if (holder->readers) {
                holder->readers++;
                reads++;
                return 0;
            }
        } else {
            holder = static_cast<Holder*>(std::calloc(1, sizeof(Holder)));
            if (!holder) {
                return KERNEL_ENOMEM;
            }
            holder->thread = self;
            holder->next = lock->holders;
            lock->holders = holder;
        }
        // Both counts rise before registry_lock is dropped: while this thread waits below,
        // rw_destroy sees the lock in use and does not free the memory under it.
        lock->inflight++;
        holder->pending++;
    }
    // Waiting with registry_lock held would block the very unlock that could end the wait, since
    // rw_unlock needs it too.
    const int32_t result = take_native(&lock->native, op, time);
    HostLocked held(&registry_lock);
    lock->inflight--;
    holder->pending--;
    if (result == 0 && writer) {
        holder->writer = 1;
        writes++;
    } else if (result == 0) {
        holder->readers++;
        reads++;
    }
    // A failed acquisition can leave a fresh holder with nothing. It is freed here; left in the
    // list, it would keep rw_destroy answering busy.
    drop_if_idle(lock, holder);
    return result;
}

int32_t rw_read(Rwlock** handle) {
    return acquire(handle, READ, nullptr);
}

int32_t rw_write(Rwlock** handle) {
    return acquire(handle, WRITE, nullptr);
}

int32_t rw_tryread(Rwlock** handle) {
    return acquire(handle, TRY_READ, nullptr);
}

int32_t rw_trywrite(Rwlock** handle) {
    return acquire(handle, TRY_WRITE, nullptr);
}

int32_t rw_timedread(Rwlock** handle, const GuestTime* time) {
    return acquire(handle, TIMED_READ, time);
}

int32_t rw_timedwrite(Rwlock** handle, const GuestTime* time) {
    return acquire(handle, TIMED_WRITE, time);
}

int32_t rw_unlock(Rwlock** handle) {
    if (!handle) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_word("scePthreadRwlockUnlock", handle)) {
        return KERNEL_EFAULT;
    }
    HostLocked held(&registry_lock);
    Rwlock* lock = registered(word_of(handle));
    if (!lock) {
        return KERNEL_EINVAL;
    }
    Holder* holder = holder_of(lock, caller());
    if (!holder || (!holder->readers && !holder->writer)) {
        return KERNEL_EPERM;
    }
    if (holder->writer) {
        host_rwlock_unlock(&lock->native);
        holder->writer = 0;
    } else if (--holder->readers == 0) {
        // Reached with the last nested hold: after three read locks the count goes 3, 2, 1, 0, and
        // the third unlock releases the native one.
        host_rwlock_unlock_shared(&lock->native);
    }
    unlocks++;
    drop_if_idle(lock, holder);
    return 0;
}

// Attributes and name are ignored. The handle's old word is overwritten unread, so it may hold
// anything on entry.
int32_t rw_init(Rwlock** out, const void**, const char*) {
    if (!out) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("scePthreadRwlockInit", out)) {
        return KERNEL_EFAULT;
    }
    HostLocked held(&registry_lock);
    Rwlock* lock = create_lock();
    if (!lock) {
        return KERNEL_ENOMEM;
    }
    word_of(out) = reinterpret_cast<uint64_t>(lock);
    return 0;
}

int32_t rw_destroy(Rwlock** handle) {
    if (!handle) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("scePthreadRwlockDestroy", handle)) {
        return KERNEL_EFAULT;
    }
    HostLocked held(&registry_lock);
    // A handle still zero has no record to free; it stays zero, so a later lock call can create
    // one.
    if (word_of(handle) == 0) {
        return 0;
    }
    Rwlock* lock = registered(word_of(handle));
    if (!lock) {
        return KERNEL_EINVAL;
    }
    // A holder or a waiter still needs the record. With neither, and registry_lock held, no other
    // call can reach it between this test and the free.
    if (lock->inflight || lock->holders) {
        return KERNEL_EBUSY;
    }
    for (Rwlock** link = &registry; *link; link = &(*link)->next) {
        if (*link == lock) {
            *link = lock->next;
            break;
        }
    }
    std::free(lock);
    word_of(handle) = DESTROYED;
    return 0;
}

// rw_init ignores attributes, so a null pointer is all an attribute object needs to hold; a null
// argument also succeeds.
int32_t rw_attr_init(void** attr) {
    if (attr) {
        if (!runtime_guest_check_out("scePthreadRwlockattrInit", attr)) {
            return KERNEL_EFAULT;
        }
        *attr = nullptr;
    }
    return 0;
}

int32_t rw_attr_destroy(void**) {
    return 0;
}

const runtime_export exports[] = {
    {"6ULAa0fq4jA#3#D", runtime_export_address(rw_init)},
    {"6ULAa0fq4jA#p#J", runtime_export_address(rw_init)},
    {"BB+kb08Tl9A#3#D", runtime_export_address(rw_destroy)},
    {"BB+kb08Tl9A#p#J", runtime_export_address(rw_destroy)},
    {"Ox9i0c7L5w0#3#D", runtime_export_address(rw_read)},
    {"Ox9i0c7L5w0#p#J", runtime_export_address(rw_read)},
    {"mqdNorrB+gI#3#D", runtime_export_address(rw_write)},
    {"mqdNorrB+gI#p#J", runtime_export_address(rw_write)},
    {"XD3mDeybCnk#3#D", runtime_export_address(rw_tryread)},
    {"XD3mDeybCnk#p#J", runtime_export_address(rw_tryread)},
    {"bIHoZCTomsI#3#D", runtime_export_address(rw_trywrite)},
    {"bIHoZCTomsI#p#J", runtime_export_address(rw_trywrite)},
    {"+L98PIbGttk#3#D", runtime_export_address(rw_unlock)},
    {"+L98PIbGttk#p#J", runtime_export_address(rw_unlock)},
    {"iPtZRWICjrM#3#D", runtime_export_address(rw_timedread)},
    {"iPtZRWICjrM#p#J", runtime_export_address(rw_timedread)},
    {"adh--6nIqTk#3#D", runtime_export_address(rw_timedwrite)},
    {"adh--6nIqTk#p#J", runtime_export_address(rw_timedwrite)},
    {"yOfGg-I1ZII#3#D", runtime_export_address(rw_attr_init)},
    {"i2ifZ3fS2fo#3#D", runtime_export_address(rw_attr_destroy)},
};

}  // namespace

void* runtime_rwlock_resolve(const char* import_name) {
    return runtime_find_export(exports, import_name);
}

// Takes registry_lock so the four counters come from one moment. Reads include nested holds;
// refused and timed-out requests are not counted.
void runtime_rwlock_report() {
    HostLocked held(&registry_lock);
    std::printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n", created, reads,
                writes, unlocks);
}
