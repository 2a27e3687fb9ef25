#include "runtime_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <sched.h>
#include <unistd.h>

#include "host_lock.h"
#include "runtime_export.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime_kernel_codes.h"
#include "runtime_poll.h"

namespace {

constexpr int32_t TYPE_ERRORCHECK = 1;
constexpr int32_t TYPE_RECURSIVE = 2;
constexpr int32_t TYPE_NORMAL = 3;
constexpr int32_t TYPE_ADAPTIVE = 4;  // behaves as error-check

// Mutex words below this are no host object: 0 and 1 statically
// initialised, 2 destroyed.
constexpr uint64_t MUTEX_DESTROYED = 2;
constexpr uint64_t COND_STATIC = 1;
constexpr uint32_t MAX_DEPTH = 0xFFFFFFFF;
constexpr uint32_t MAX_WAIT_MS = 0xFFFFFFFE;

struct NativeMutex {
    HostLock lock;
    // Written by the holder only (or by the releasing thread of a normal
    // mutex); others read it only to compare it with their own id.
    std::atomic<uint32_t> owner{0};
    std::atomic<uint32_t> depth{0};
    std::atomic<int32_t> type{TYPE_ERRORCHECK};
};

struct GuestMutex {
    NativeMutex native;
    // Threads blocked on the lock, polling for it, or in a condition wait
    // that will take it again: destroy refuses while any are left.
    std::atomic<uint32_t> waiting{0};
    GuestMutex* next_free = nullptr;
};

struct GuestAttr {
    int32_t type;
};

struct GuestCond {
    HostCond native;
    // Threads inside a wait on it: destroy refuses while any are left.
    std::atomic<uint32_t> waiters{0};
    GuestCond* next_free = nullptr;
};

struct GuestTimespec {
    int64_t sec;
    int64_t nsec;
};

// Reported only: an increment lost under contention does not matter, and a
// plain load and store keeps the uncontended lock free of another locked
// instruction.
struct Counter {
    std::atomic<size_t> value{0};
    void add() { value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    size_t get() const { return value.load(std::memory_order_relaxed); }
};

HostLock static_init;
Counter created, locks, unlocks, conds, waits, wakeups;

// Records are never given back to the system, only kept for reuse: a thread
// that read a handle just before another thread destroyed it may still touch
// the record's lock word and counters, and must find memory of the same
// kind there. Such a thread then sees that the handle no longer names the
// record and starts over; fields that it may touch are never reset on reuse.
template <typename T>
struct RecordPool {
    HostLock lock;
    T* free = nullptr;

    T* take() {
        {
            HostLocked held(&lock);
            if (T* record = free) {
                free = record->next_free;
                return record;
            }
        }
        return new (std::nothrow) T;
    }

    void give(T* record) {
        HostLocked held(&lock);
        record->next_free = free;
        free = record;
    }
};

RecordPool<GuestMutex> mutex_pool;
RecordPool<GuestCond> cond_pool;

// Cached per thread without a dynamic initialiser, in the executable's own
// TLS block, so that the uncontended lock needs no call to find it.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t cached_tid = 0;

uint32_t caller() {
    if (__builtin_expect(cached_tid == 0, 0)) {
        cached_tid = static_cast<uint32_t>(gettid());
    }
    return cached_tid;
}

// While a destroy decides, the word holds its record's address with bit 0
// set (records are aligned, so no address has it).
bool destroying(uint64_t word) {
    return word > MUTEX_DESTROYED && (word & 1) != 0;
}

// The handle's word once no destroy is deciding about it.
template <typename T>
uint64_t load_word(T** handle) {
    for (;;) {
        const uint64_t word = __atomic_load_n(reinterpret_cast<uint64_t*>(handle), __ATOMIC_SEQ_CST);
        if (!destroying(word)) {
            return word;
        }
        sched_yield();
    }
}

template <typename T>
void store_word(T** handle, uint64_t value) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(handle), value, __ATOMIC_SEQ_CST);
}

// Whether the handle still names `record`. Checked after the caller has made
// itself visible to destroy (a taken lock word or a count): a destroy that
// has not yet looked then sees the caller and refuses; one that already has
// looked has changed the handle first. The locked instruction that made the
// caller visible orders this load after it.
template <typename T>
bool names(T** handle, T* record) {
    return __atomic_load_n(reinterpret_cast<uint64_t*>(handle), __ATOMIC_SEQ_CST) ==
           reinterpret_cast<uint64_t>(record);
}

// Counts the caller in `count` while the handle still names `record`; false,
// uncounted, when it no longer does.
template <typename T>
bool enter(T** handle, T* record, std::atomic<uint32_t>& count) {
    count.fetch_add(1, std::memory_order_seq_cst);
    if (names(handle, record)) {
        return true;
    }
    count.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

// Marks the word as being destroyed when it still holds `word`.
template <typename T>
bool begin_destroy(T** handle, uint64_t word) {
    return __atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(handle), &word, word | 1, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

GuestMutex* new_mutex(int32_t type) {
    GuestMutex* mutex = mutex_pool.take();
    if (mutex) {
        mutex->native.type.store(type, std::memory_order_relaxed);
        created.add();
    }
    return mutex;
}

GuestCond* new_cond() {
    GuestCond* cond = cond_pool.take();
    if (cond) {
        conds.add();
    }
    return cond;
}

// The host object behind a word, creating it under `static_init` when the
// word still says "statically initialised". `is_static` tells which words
// those are; `make` creates the object. 0, EFAULT (a word the host may read
// but not write), EINVAL or ENOMEM.
template <typename T, typename Make>
int32_t ensure(const char* entry, T** handle, uint64_t is_static_below, Make make, T*& object) {
    uint64_t word = load_word(handle);
    if (word < is_static_below) {
        if (!runtime_guest_check_out(entry, handle)) {
            return KERNEL_EFAULT;
        }
        HostLocked held(&static_init);
        word = load_word(handle);
        if (word < is_static_below) {
            T* made = make();
            if (!made) {
                return KERNEL_ENOMEM;
            }
            word = reinterpret_cast<uint64_t>(made);
            store_word(handle, word);
        }
    }
    object = reinterpret_cast<T*>(word);
    return 0;
}

// The handle words the game passes are read only after this; null keeps its
// invalid-argument answer.
int32_t check_handle(const char* entry, const void* handle) {
    if (!handle) {
        return KERNEL_EINVAL;
    }
    return runtime_guest_check_word(entry, handle) ? 0 : KERNEL_EFAULT;
}

int32_t ensure_mutex(const char* entry, GuestMutex** handle, GuestMutex*& mutex) {
    if (int32_t refused = check_handle(entry, handle)) {
        return refused;
    }
    if (load_word(handle) == MUTEX_DESTROYED) {
        return KERNEL_EINVAL;
    }
    int32_t result = ensure(entry, handle, 2, [] { return new_mutex(TYPE_ERRORCHECK); }, mutex);
    // Destroyed while this thread waited for `static_init`.
    return result == 0 && reinterpret_cast<uint64_t>(mutex) == MUTEX_DESTROYED ? KERNEL_EINVAL
                                                                                : result;
}

int32_t ensure_cond(const char* entry, GuestCond** handle, GuestCond*& cond) {
    if (int32_t refused = check_handle(entry, handle)) {
        return refused;
    }
    return ensure(entry, handle, COND_STATIC + 1, new_cond, cond);
}

void take(NativeMutex& native, uint32_t self) {
    native.owner.store(self, std::memory_order_relaxed);
    native.depth.store(1, std::memory_order_relaxed);
    locks.add();
}

// One more acquisition of a recursive mutex by its holder.
int32_t deeper(NativeMutex& native) {
    uint32_t depth = native.depth.load(std::memory_order_relaxed);
    if (depth == MAX_DEPTH) {
        return KERNEL_EAGAIN;
    }
    native.depth.store(depth + 1, std::memory_order_relaxed);
    locks.add();
    return 0;
}

// Counted while still held, so that the mutex itself orders the count.
void release(NativeMutex& native) {
    unlocks.add();
    native.owner.store(0, std::memory_order_relaxed);
    native.depth.store(0, std::memory_order_relaxed);
    host_unlock(&native.lock);
}

// What a lock call does when the caller already holds the mutex: 0 or a
// code; -1 when it should wait for itself (a normal mutex, as POSIX does).
int32_t relock(NativeMutex& native) {
    const int32_t type = native.type.load(std::memory_order_relaxed);
    if (type == TYPE_RECURSIVE) {
        return deeper(native);
    }
    return type == TYPE_NORMAL ? -1 : KERNEL_EDEADLK;
}

// Takes the lock word at once; false when it is held, or when the handle no
// longer names this record (the caller then starts over).
enum class Try { TAKEN, HELD, STALE };
Try try_take(GuestMutex** handle, GuestMutex* mutex) {
    if (!host_try_lock(&mutex->native.lock)) {
        return Try::HELD;
    }
    if (!names(handle, mutex)) {
        host_unlock(&mutex->native.lock);
        return Try::STALE;
    }
    return Try::TAKEN;
}

// ---- mutexes ----

// A lock that waits for a holder: without limit when `deadline` (real-time
// ns) is null, else polling until it.
int32_t lock_waiting(const char* entry, GuestMutex** handle, const uint64_t* deadline) {
    const uint32_t self = caller();
    for (;;) {
        GuestMutex* mutex;
        if (int32_t refused = ensure_mutex(entry, handle, mutex)) {
            return refused;
        }
        NativeMutex& native = mutex->native;
        if (native.owner.load(std::memory_order_relaxed) == self) {
            const int32_t result = relock(native);
            if (result != -1) {
                return result;
            }
        }
        const Try attempt = try_take(handle, mutex);
        if (attempt == Try::STALE) {
            continue;
        }
        if (attempt == Try::HELD) {
            if (!enter(handle, mutex, mutex->waiting)) {
                continue;
            }
            bool taken = true;
            if (deadline) {
                taken = poll_until_realtime(*deadline, [&] { return host_try_lock(&native.lock); });
            } else {
                host_lock(&native.lock);
            }
            mutex->waiting.fetch_sub(1, std::memory_order_relaxed);
            if (!taken) {
                return KERNEL_ETIMEDOUT;
            }
        }
        take(native, self);
        return 0;
    }
}

int32_t mutex_lock(GuestMutex** handle) {
    return lock_waiting("scePthreadMutexLock", handle, nullptr);
}

int32_t mutex_trylock(GuestMutex** handle) {
    const uint32_t self = caller();
    for (;;) {
        GuestMutex* mutex;
        if (int32_t refused = ensure_mutex("scePthreadMutexTrylock", handle, mutex)) {
            return refused;
        }
        NativeMutex& native = mutex->native;
        if (native.owner.load(std::memory_order_relaxed) == self) {
            const int32_t type = native.type.load(std::memory_order_relaxed);
            return type == TYPE_RECURSIVE ? deeper(native) : KERNEL_EBUSY;
        }
        const Try attempt = try_take(handle, mutex);
        if (attempt == Try::HELD) {
            return KERNEL_EBUSY;
        }
        if (attempt == Try::TAKEN) {
            take(native, self);
            return 0;
        }
    }
}

int32_t mutex_timedlock(GuestMutex** handle, uint32_t usec) {
    const uint64_t deadline = host_realtime_ns() + uint64_t(usec) * 1000;
    return lock_waiting("scePthreadMutexTimedlock", handle, &deadline);
}

int32_t mutex_unlock(GuestMutex** handle) {
    if (int32_t refused = check_handle("scePthreadMutexUnlock", handle)) {
        return refused;
    }
    uint64_t word = load_word(handle);
    if (word == MUTEX_DESTROYED) {
        return KERNEL_EINVAL;
    }
    if (word < MUTEX_DESTROYED) {
        return KERNEL_EPERM;
    }
    NativeMutex& native = reinterpret_cast<GuestMutex*>(word)->native;
    const uint32_t owner = native.owner.load(std::memory_order_relaxed);
    if (owner == caller()) {
        uint32_t depth = native.depth.load(std::memory_order_relaxed) - 1;
        if (depth == 0) {
            release(native);
        } else {
            native.depth.store(depth, std::memory_order_relaxed);
            unlocks.add();
        }
        return 0;
    }
    // Any thread may release a held normal mutex.
    if (owner == 0 || native.type.load(std::memory_order_relaxed) != TYPE_NORMAL) {
        return KERNEL_EPERM;
    }
    release(native);
    return 0;
}

// A mutex that is held, or that a thread waits for (also from a condition
// wait), is refused rather than freed under that thread.
int32_t mutex_destroy(GuestMutex** handle) {
    if (!handle) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("scePthreadMutexDestroy", handle)) {
        return KERNEL_EFAULT;
    }
    for (;;) {
        const uint64_t word = load_word(handle);
        if (word == MUTEX_DESTROYED) {
            return KERNEL_EINVAL;
        }
        if (word < MUTEX_DESTROYED) {
            return 0;
        }
        // Of two racing destroyers only one marks the word; the other then
        // finds it destroyed.
        if (!begin_destroy(handle, word)) {
            continue;
        }
        auto* mutex = reinterpret_cast<GuestMutex*>(word);
        if (mutex->native.owner.load() != 0 || mutex->waiting.load() != 0 ||
            mutex->native.lock.state.load() != 0) {
            store_word(handle, word);
            return KERNEL_EBUSY;
        }
        store_word(handle, MUTEX_DESTROYED);
        mutex_pool.give(mutex);
        return 0;
    }
}

int32_t mutex_type_of(GuestAttr** attr, int32_t* type) {
    *type = TYPE_ERRORCHECK;
    if (attr) {
        if (!runtime_guest_check_object("scePthreadMutexInit", attr)) {
            return KERNEL_EFAULT;
        }
        if (!*attr || (*attr)->type < TYPE_ERRORCHECK || (*attr)->type > TYPE_ADAPTIVE) {
            return KERNEL_EINVAL;
        }
        *type = (*attr)->type;
    }
    return 0;
}

int32_t mutex_init(GuestMutex** out, GuestAttr** attr, const char*) {
    int32_t type;
    if (!out) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("scePthreadMutexInit", out)) {
        return KERNEL_EFAULT;
    }
    if (const int32_t result = mutex_type_of(attr, &type)) {
        return result;
    }
    GuestMutex* mutex = new_mutex(type);
    if (!mutex) {
        return KERNEL_ENOMEM;
    }
    store_word(out, reinterpret_cast<uint64_t>(mutex));
    return 0;
}

// ---- mutex attributes ----

int32_t attr_init(GuestAttr** out) {
    if (!out) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("scePthreadMutexattrInit", out)) {
        return KERNEL_EFAULT;
    }
    auto* attr = new (std::nothrow) GuestAttr{TYPE_ERRORCHECK};
    if (!attr) {
        return KERNEL_ENOMEM;
    }
    *out = attr;
    return 0;
}

int32_t attr_destroy(GuestAttr** attr) {
    if (attr && !runtime_guest_check_out("scePthreadMutexattrDestroy", attr)) {
        return KERNEL_EFAULT;
    }
    if (!attr || !*attr) {
        return KERNEL_EINVAL;
    }
    delete *attr;
    *attr = nullptr;
    return 0;
}

int32_t attr_type(GuestAttr** attr, int32_t type) {
    if (attr && !runtime_guest_check_object("scePthreadMutexattrSettype", attr)) {
        return KERNEL_EFAULT;
    }
    if (!attr || !*attr || type < TYPE_ERRORCHECK || type > TYPE_ADAPTIVE) {
        return KERNEL_EINVAL;
    }
    (*attr)->type = type;
    return 0;
}

// Protocol and priority ceiling are checked but have no effect.
int32_t attr_protocol(GuestAttr** attr, int32_t protocol) {
    if (attr && !runtime_guest_check_object("scePthreadMutexattrSetprotocol", attr)) {
        return KERNEL_EFAULT;
    }
    return !attr || !*attr || protocol < 0 || protocol > 2 ? KERNEL_EINVAL : 0;
}

int32_t attr_prioceiling(GuestAttr** attr, int32_t) {
    if (attr && !runtime_guest_check_object("scePthreadMutexattrSetprioceiling", attr)) {
        return KERNEL_EFAULT;
    }
    return !attr || !*attr ? KERNEL_EINVAL : 0;
}

// ---- condition variables ----

int32_t condattr_init(void** attr) {
    if (attr) {
        if (!runtime_guest_check_out("scePthreadCondattrInit", attr)) {
            return KERNEL_EFAULT;
        }
        *attr = nullptr;
    }
    return 0;
}

int32_t condattr_destroy(void**) {
    return 0;
}

int32_t cond_init(GuestCond** out, void**, const char*) {
    if (!out) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("scePthreadCondInit", out)) {
        return KERNEL_EFAULT;
    }
    GuestCond* cond = new_cond();
    if (!cond) {
        return KERNEL_ENOMEM;
    }
    store_word(out, reinterpret_cast<uint64_t>(cond));
    return 0;
}

// A condition variable with a thread inside a wait is refused rather than
// freed under that thread.
int32_t cond_destroy(GuestCond** handle) {
    if (!handle) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("scePthreadCondDestroy", handle)) {
        return KERNEL_EFAULT;
    }
    for (;;) {
        const uint64_t word = load_word(handle);
        if (word <= COND_STATIC) {
            return 0;
        }
        if (!begin_destroy(handle, word)) {
            continue;
        }
        auto* cond = reinterpret_cast<GuestCond*>(word);
        if (cond->waiters.load() != 0) {
            store_word(handle, word);
            return KERNEL_EBUSY;
        }
        store_word(handle, 0);
        cond_pool.give(cond);
        return 0;
    }
}

// A signal that reaches a record reused meanwhile wakes its waiters
// spuriously, which every wait allows.
template <typename Wake>
int32_t cond_wake(const char* entry, GuestCond** handle, Wake wake) {
    GuestCond* cond;
    if (int32_t refused = ensure_cond(entry, handle, cond)) {
        return refused;
    }
    wakeups.add();
    wake(&cond->native);
    return 0;
}

int32_t cond_signal(GuestCond** handle) {
    return cond_wake("scePthreadCondSignal", handle, host_cond_signal);
}

int32_t cond_broadcast(GuestCond** handle) {
    return cond_wake("scePthreadCondBroadcast", handle, host_cond_broadcast);
}

// One wait; `deadline` (real-time ns) is null for a wait without limit. The
// holder's whole recursion depth is released and restored. The mutex word
// is read once: the caller holds that record, so no destroy can take it.
int32_t cond_wait_until(const char* entry, GuestCond** cond_handle, GuestMutex** mutex_handle,
                        const uint64_t* deadline) {
    GuestCond* cond;
    if (int32_t refused = ensure_cond(entry, cond_handle, cond)) {
        return refused;
    }
    if (mutex_handle && !runtime_guest_check_word(entry, mutex_handle)) {
        return KERNEL_EFAULT;
    }
    const uint64_t mutex_word = mutex_handle ? load_word(mutex_handle) : 0;
    if (mutex_word <= MUTEX_DESTROYED) {
        return KERNEL_EINVAL;
    }
    auto* mutex = reinterpret_cast<GuestMutex*>(mutex_word);
    NativeMutex& native = mutex->native;
    waits.add();
    const uint32_t self = caller();
    if (native.owner.load(std::memory_order_relaxed) != self) {
        return KERNEL_EPERM;
    }
    uint32_t wait_ms = 0;
    if (deadline) {
        const uint64_t until = *deadline ? *deadline : 1;
        const uint64_t now = host_realtime_ns();
        if (now >= until) {
            return KERNEL_ETIMEDOUT;
        }
        const uint64_t ms = (until - now + 999'999) / 1'000'000;
        wait_ms = ms > MAX_WAIT_MS ? MAX_WAIT_MS : static_cast<uint32_t>(ms);
    }
    // A condition variable destroyed meanwhile is made anew, as after any
    // destroy.
    while (!enter(cond_handle, cond, cond->waiters)) {
        if (int32_t refused = ensure_cond(entry, cond_handle, cond)) {
            return refused;
        }
    }
    mutex->waiting.fetch_add(1, std::memory_order_relaxed);
    const uint32_t depth = native.depth.load(std::memory_order_relaxed);
    native.owner.store(0, std::memory_order_relaxed);
    native.depth.store(0, std::memory_order_relaxed);
    int woke = 0;
    if (deadline) {
        woke = host_cond_wait_ms(&cond->native, &native.lock, wait_ms);
    } else {
        host_cond_wait(&cond->native, &native.lock);
    }
    native.owner.store(self, std::memory_order_relaxed);
    native.depth.store(depth, std::memory_order_relaxed);
    mutex->waiting.fetch_sub(1, std::memory_order_relaxed);
    cond->waiters.fetch_sub(1, std::memory_order_relaxed);
    return woke == ETIMEDOUT ? KERNEL_ETIMEDOUT : 0;
}

int32_t cond_wait(GuestCond** cond, GuestMutex** mutex) {
    return cond_wait_until("scePthreadCondWait", cond, mutex, nullptr);
}

int32_t cond_timedwait(GuestCond** cond, GuestMutex** mutex, uint32_t usec) {
    const uint64_t deadline = host_realtime_ns() + uint64_t(usec) * 1000;
    return cond_wait_until("scePthreadCondTimedwait", cond, mutex, &deadline);
}

// ---- POSIX forms: the same bodies, error numbers instead of PS4 codes ----

int32_t posix_attr_init(GuestAttr** out) {
    return posix_code(attr_init(out));
}

int32_t posix_attr_type(GuestAttr** attr, int32_t type) {
    return posix_code(attr_type(attr, type));
}

int32_t posix_attr_destroy(GuestAttr** attr) {
    return posix_code(attr_destroy(attr));
}

int32_t posix_mutex_init(GuestMutex** out, GuestAttr** attr) {
    return posix_code(mutex_init(out, attr, nullptr));
}

int32_t posix_mutex_destroy(GuestMutex** mutex) {
    return posix_code(mutex_destroy(mutex));
}

int32_t posix_mutex_lock(GuestMutex** mutex) {
    return posix_code(mutex_lock(mutex));
}

int32_t posix_mutex_trylock(GuestMutex** mutex) {
    return posix_code(mutex_trylock(mutex));
}

int32_t posix_mutex_unlock(GuestMutex** mutex) {
    return posix_code(mutex_unlock(mutex));
}

int32_t posix_cond_init(GuestCond** out, void** attr) {
    return posix_code(cond_init(out, attr, nullptr));
}

int32_t posix_cond_destroy(GuestCond** cond) {
    return posix_code(cond_destroy(cond));
}

int32_t posix_cond_wait(GuestCond** cond, GuestMutex** mutex) {
    return posix_code(cond_wait(cond, mutex));
}

int32_t posix_cond_timedwait(GuestCond** cond, GuestMutex** mutex, const GuestTimespec* abs) {
    if (abs && !runtime_guest_check_object("pthread_cond_timedwait", abs)) {
        return posix_code(KERNEL_EFAULT);
    }
    if (!abs || static_cast<uint64_t>(abs->nsec) > 999'999'999 || abs->sec < 0) {
        return posix_code(KERNEL_EINVAL);
    }
    const uint64_t deadline = host_ns_of(uint64_t(abs->sec), uint64_t(abs->nsec));
    return posix_code(cond_wait_until("pthread_cond_timedwait", cond, mutex, &deadline));
}

int32_t posix_cond_signal(GuestCond** cond) {
    return posix_code(cond_signal(cond));
}

int32_t posix_cond_broadcast(GuestCond** cond) {
    return posix_code(cond_broadcast(cond));
}

const runtime_export exports[] = {
    {"F8bUHwAG284#3#D", runtime_export_address(attr_init)},
    {"F8bUHwAG284#p#J", runtime_export_address(attr_init)},
    {"iMp8QpE+XO4#3#D", runtime_export_address(attr_type)},
    {"iMp8QpE+XO4#p#J", runtime_export_address(attr_type)},
    {"smWEktiyyG0#3#D", runtime_export_address(attr_destroy)},
    {"smWEktiyyG0#p#J", runtime_export_address(attr_destroy)},
    {"1FGvU0i9saQ#3#D", runtime_export_address(attr_protocol)},
    {"1FGvU0i9saQ#p#J", runtime_export_address(attr_protocol)},
    {"532IaQguwMg#3#D", runtime_export_address(attr_prioceiling)},
    {"cmo1RIYva9o#3#D", runtime_export_address(mutex_init)},
    {"cmo1RIYva9o#p#J", runtime_export_address(mutex_init)},
    {"9UK1vLZQft4#3#D", runtime_export_address(mutex_lock)},
    {"9UK1vLZQft4#p#J", runtime_export_address(mutex_lock)},
    {"upoVrzMHFeE#3#D", runtime_export_address(mutex_trylock)},
    {"upoVrzMHFeE#p#J", runtime_export_address(mutex_trylock)},
    {"IafI2PxcPnQ#3#D", runtime_export_address(mutex_timedlock)},
    {"IafI2PxcPnQ#p#J", runtime_export_address(mutex_timedlock)},
    {"tn3VlD0hG60#3#D", runtime_export_address(mutex_unlock)},
    {"tn3VlD0hG60#p#J", runtime_export_address(mutex_unlock)},
    {"2Of0f+3mhhE#3#D", runtime_export_address(mutex_destroy)},
    {"2Of0f+3mhhE#p#J", runtime_export_address(mutex_destroy)},
    {"m5-2bsNfv7s#3#D", runtime_export_address(condattr_init)},
    {"waPcxYiR3WA#3#D", runtime_export_address(condattr_destroy)},
    {"2Tb92quprl0#3#D", runtime_export_address(cond_init)},
    {"2Tb92quprl0#p#J", runtime_export_address(cond_init)},
    {"g+PZd2hiacg#3#D", runtime_export_address(cond_destroy)},
    {"g+PZd2hiacg#p#J", runtime_export_address(cond_destroy)},
    {"WKAXJ4XBPQ4#3#D", runtime_export_address(cond_wait)},
    {"WKAXJ4XBPQ4#p#J", runtime_export_address(cond_wait)},
    {"BmMjYxmew1w#3#D", runtime_export_address(cond_timedwait)},
    {"BmMjYxmew1w#p#J", runtime_export_address(cond_timedwait)},
    {"kDh-NfxgMtE#3#D", runtime_export_address(cond_signal)},
    {"kDh-NfxgMtE#p#J", runtime_export_address(cond_signal)},
    {"JGgj7Uvrl+A#3#D", runtime_export_address(cond_broadcast)},
    {"JGgj7Uvrl+A#p#J", runtime_export_address(cond_broadcast)},
    {"dQHWEsJtoE4#I#J", runtime_export_address(posix_attr_init)},
    {"mDmgMOGVUqg#I#J", runtime_export_address(posix_attr_type)},
    {"HF7lK46xzjY#I#J", runtime_export_address(posix_attr_destroy)},
    {"ttHNfU+qDBU#I#J", runtime_export_address(posix_mutex_init)},
    {"ltCfaGr2JGE#I#J", runtime_export_address(posix_mutex_destroy)},
    {"7H0iTOciTLo#I#J", runtime_export_address(posix_mutex_lock)},
    {"K-jXhbt2gn4#I#J", runtime_export_address(posix_mutex_trylock)},
    {"2Z+PpY6CaJg#I#J", runtime_export_address(posix_mutex_unlock)},
    {"0TyVk4MSLt0#I#J", runtime_export_address(posix_cond_init)},
    {"RXXqi4CtF8w#I#J", runtime_export_address(posix_cond_destroy)},
    {"Op8TBGY5KHg#I#J", runtime_export_address(posix_cond_wait)},
    {"27bAgiJmOh0#I#J", runtime_export_address(posix_cond_timedwait)},
    {"2MOy+rUfuhQ#I#J", runtime_export_address(posix_cond_signal)},
    {"mkx2fVhNMsg#I#J", runtime_export_address(posix_cond_broadcast)},
};

}  // namespace

void* runtime_mutex_resolve(const char* import_name) {
    return runtime_find_export(exports, import_name);
}

void runtime_mutex_report() {
    std::printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n", created.get(), locks.get(),
                unlocks.get());
    std::printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n", conds.get(),
                waits.get(), wakeups.get());
}
