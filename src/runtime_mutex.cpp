#include "runtime_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

#include "host_lock.h"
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
    int32_t type = TYPE_ERRORCHECK;
};

struct GuestMutex {
    NativeMutex native;
    // Threads blocked on the lock, polling for it, or in a condition wait
    // that will take it again: destroy refuses while any are left.
    std::atomic<uint32_t> waiting{0};
};

struct GuestAttr {
    int32_t type;
};

struct GuestCond {
    HostCond native;
    // Threads inside a wait on it: destroy refuses while any are left.
    std::atomic<uint32_t> waiters{0};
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

// Cached per thread without a dynamic initialiser, in the executable's own
// TLS block, so that the uncontended lock needs no call to find it.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t cached_tid = 0;

uint32_t caller() {
    if (__builtin_expect(cached_tid == 0, 0)) {
        cached_tid = static_cast<uint32_t>(gettid());
    }
    return cached_tid;
}

template <typename T>
uint64_t load_word(T** handle) {
    return __atomic_load_n(reinterpret_cast<uint64_t*>(handle), __ATOMIC_ACQUIRE);
}

template <typename T>
void store_word(T** handle, uint64_t value) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(handle), value, __ATOMIC_RELEASE);
}

GuestMutex* new_mutex(int32_t type) {
    auto* mutex = new (std::nothrow) GuestMutex;
    if (mutex) {
        mutex->native.type = type;
        created.add();
    }
    return mutex;
}

GuestCond* new_cond() {
    auto* cond = new (std::nothrow) GuestCond;
    if (cond) {
        conds.add();
    }
    return cond;
}

// The host object behind a word, creating it under `static_init` when the
// word still says "statically initialised". `is_static` tells which words
// those are; `make` creates the object. 0, EINVAL or ENOMEM.
template <typename T, typename Make>
int32_t ensure(T** handle, uint64_t is_static_below, Make make, T*& object) {
    uint64_t word = load_word(handle);
    if (word < is_static_below) {
        host_lock(&static_init);
        word = load_word(handle);
        if (word < is_static_below) {
            T* made = make();
            if (!made) {
                host_unlock(&static_init);
                return KERNEL_ENOMEM;
            }
            word = reinterpret_cast<uint64_t>(made);
            store_word(handle, word);
        }
        host_unlock(&static_init);
    }
    object = reinterpret_cast<T*>(word);
    return 0;
}

int32_t ensure_mutex(GuestMutex** handle, GuestMutex*& mutex) {
    if (!handle || load_word(handle) == MUTEX_DESTROYED) {
        return KERNEL_EINVAL;
    }
    int32_t result = ensure(handle, 2, [] { return new_mutex(TYPE_ERRORCHECK); }, mutex);
    // Destroyed while this thread waited for `static_init`.
    return result == 0 && reinterpret_cast<uint64_t>(mutex) == MUTEX_DESTROYED ? KERNEL_EINVAL
                                                                                : result;
}

int32_t ensure_cond(GuestCond** handle, GuestCond*& cond) {
    if (!handle) {
        return KERNEL_EINVAL;
    }
    return ensure(handle, COND_STATIC + 1, new_cond, cond);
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

// ---- mutexes ----

int32_t mutex_lock(GuestMutex** handle) {
    GuestMutex* mutex;
    if (int32_t refused = ensure_mutex(handle, mutex)) {
        return refused;
    }
    NativeMutex& native = mutex->native;
    const uint32_t self = caller();
    if (native.owner.load(std::memory_order_relaxed) == self) {
        if (native.type == TYPE_RECURSIVE) {
            return deeper(native);
        }
        if (native.type != TYPE_NORMAL) {
            return KERNEL_EDEADLK;
        }
        // A normal mutex relocked by its holder waits for itself, as a
        // normal POSIX mutex does.
    } else if (host_try_lock(&native.lock)) {
        take(native, self);
        return 0;
    }
    mutex->waiting.fetch_add(1, std::memory_order_relaxed);
    host_lock(&native.lock);
    mutex->waiting.fetch_sub(1, std::memory_order_relaxed);
    take(native, self);
    return 0;
}

int32_t mutex_trylock(GuestMutex** handle) {
    GuestMutex* mutex;
    if (int32_t refused = ensure_mutex(handle, mutex)) {
        return refused;
    }
    NativeMutex& native = mutex->native;
    const uint32_t self = caller();
    if (native.owner.load(std::memory_order_relaxed) == self) {
        return native.type == TYPE_RECURSIVE ? deeper(native) : KERNEL_EBUSY;
    }
    if (!host_try_lock(&native.lock)) {
        return KERNEL_EBUSY;
    }
    take(native, self);
    return 0;
}

int32_t mutex_timedlock(GuestMutex** handle, uint32_t usec) {
    GuestMutex* mutex;
    if (int32_t refused = ensure_mutex(handle, mutex)) {
        return refused;
    }
    const uint64_t start = host_realtime_ns();
    NativeMutex& native = mutex->native;
    const uint32_t self = caller();
    if (native.owner.load(std::memory_order_relaxed) == self) {
        if (native.type == TYPE_RECURSIVE) {
            return deeper(native);
        }
        if (native.type != TYPE_NORMAL) {
            return KERNEL_EDEADLK;
        }
    }
    if (!host_try_lock(&native.lock)) {
        mutex->waiting.fetch_add(1, std::memory_order_relaxed);
        bool taken = poll_until_realtime(start + uint64_t(usec) * 1000,
                                         [&] { return host_try_lock(&native.lock); });
        mutex->waiting.fetch_sub(1, std::memory_order_relaxed);
        if (!taken) {
            return KERNEL_ETIMEDOUT;
        }
    }
    take(native, self);
    return 0;
}

int32_t mutex_unlock(GuestMutex** handle) {
    if (!handle) {
        return KERNEL_EINVAL;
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
    if (owner == 0 || native.type != TYPE_NORMAL) {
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
    uint64_t word = load_word(handle);
    if (word == MUTEX_DESTROYED) {
        return KERNEL_EINVAL;
    }
    if (word < MUTEX_DESTROYED) {
        return 0;
    }
    auto* mutex = reinterpret_cast<GuestMutex*>(word);
    if (mutex->native.owner.load(std::memory_order_relaxed) != 0 ||
        mutex->waiting.load(std::memory_order_relaxed) != 0 ||
        mutex->native.lock.state.load(std::memory_order_relaxed) != 0) {
        return KERNEL_EBUSY;
    }
    // Of two racing destroyers only one frees the record.
    if (!__atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(handle), &word, MUTEX_DESTROYED,
                                     false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return KERNEL_EINVAL;
    }
    delete mutex;
    return 0;
}

int32_t mutex_type_of(GuestAttr** attr, int32_t* type) {
    *type = TYPE_ERRORCHECK;
    if (attr) {
        if (!*attr || (*attr)->type < TYPE_ERRORCHECK || (*attr)->type > TYPE_ADAPTIVE) {
            return KERNEL_EINVAL;
        }
        *type = (*attr)->type;
    }
    return 0;
}

int32_t mutex_init(GuestMutex** out, GuestAttr** attr, const char*) {
    int32_t type;
    if (!out || mutex_type_of(attr, &type) != 0) {
        return KERNEL_EINVAL;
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
    auto* attr = new (std::nothrow) GuestAttr{TYPE_ERRORCHECK};
    if (!attr) {
        return KERNEL_ENOMEM;
    }
    *out = attr;
    return 0;
}

int32_t attr_destroy(GuestAttr** attr) {
    if (!attr || !*attr) {
        return KERNEL_EINVAL;
    }
    delete *attr;
    *attr = nullptr;
    return 0;
}

int32_t attr_type(GuestAttr** attr, int32_t type) {
    if (!attr || !*attr || type < TYPE_ERRORCHECK || type > TYPE_ADAPTIVE) {
        return KERNEL_EINVAL;
    }
    (*attr)->type = type;
    return 0;
}

// Protocol and priority ceiling are checked but have no effect.
int32_t attr_protocol(GuestAttr** attr, int32_t protocol) {
    return !attr || !*attr || protocol < 0 || protocol > 2 ? KERNEL_EINVAL : 0;
}

int32_t attr_prioceiling(GuestAttr** attr, int32_t) {
    return !attr || !*attr ? KERNEL_EINVAL : 0;
}

// ---- condition variables ----

int32_t condattr_init(void** attr) {
    if (attr) {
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
    uint64_t word = load_word(handle);
    if (word > COND_STATIC) {
        auto* cond = reinterpret_cast<GuestCond*>(word);
        if (cond->waiters.load(std::memory_order_relaxed) != 0) {
            return KERNEL_EBUSY;
        }
        if (!__atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(handle), &word, 0, false,
                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            return KERNEL_EINVAL;
        }
        delete cond;
    }
    return 0;
}

template <typename Wake>
int32_t cond_wake(GuestCond** handle, Wake wake) {
    GuestCond* cond;
    if (int32_t refused = ensure_cond(handle, cond)) {
        return refused;
    }
    wakeups.add();
    wake(&cond->native);
    return 0;
}

int32_t cond_signal(GuestCond** handle) {
    return cond_wake(handle, host_cond_signal);
}

int32_t cond_broadcast(GuestCond** handle) {
    return cond_wake(handle, host_cond_broadcast);
}

// One wait; `deadline` (real-time ns) is null for a wait without limit. The
// holder's whole recursion depth is released and restored.
int32_t cond_wait_until(GuestCond** cond_handle, GuestMutex** mutex_handle,
                        const uint64_t* deadline) {
    GuestCond* cond;
    if (int32_t refused = ensure_cond(cond_handle, cond)) {
        return refused;
    }
    if (!mutex_handle || load_word(mutex_handle) <= MUTEX_DESTROYED) {
        return KERNEL_EINVAL;
    }
    auto* mutex = reinterpret_cast<GuestMutex*>(load_word(mutex_handle));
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
    const uint32_t depth = native.depth.load(std::memory_order_relaxed);
    native.owner.store(0, std::memory_order_relaxed);
    native.depth.store(0, std::memory_order_relaxed);
    cond->waiters.fetch_add(1, std::memory_order_relaxed);
    mutex->waiting.fetch_add(1, std::memory_order_relaxed);
    int woke = 0;
    if (deadline) {
        woke = host_cond_wait_ms(&cond->native, &native.lock, wait_ms);
    } else {
        host_cond_wait(&cond->native, &native.lock);
    }
    mutex->waiting.fetch_sub(1, std::memory_order_relaxed);
    cond->waiters.fetch_sub(1, std::memory_order_relaxed);
    native.owner.store(self, std::memory_order_relaxed);
    native.depth.store(depth, std::memory_order_relaxed);
    return woke == ETIMEDOUT ? KERNEL_ETIMEDOUT : 0;
}

int32_t cond_wait(GuestCond** cond, GuestMutex** mutex) {
    return cond_wait_until(cond, mutex, nullptr);
}

int32_t cond_timedwait(GuestCond** cond, GuestMutex** mutex, uint32_t usec) {
    const uint64_t deadline = host_realtime_ns() + uint64_t(usec) * 1000;
    return cond_wait_until(cond, mutex, &deadline);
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
    if (!abs || static_cast<uint64_t>(abs->nsec) > 999'999'999 || abs->sec < 0) {
        return posix_code(KERNEL_EINVAL);
    }
    const uint64_t deadline = uint64_t(abs->sec) * 1'000'000'000 + uint64_t(abs->nsec);
    return posix_code(cond_wait_until(cond, mutex, &deadline));
}

int32_t posix_cond_signal(GuestCond** cond) {
    return posix_code(cond_signal(cond));
}

int32_t posix_cond_broadcast(GuestCond** cond) {
    return posix_code(cond_broadcast(cond));
}

struct mutex_export {
    const char* name;
    void* function;
};

template <typename F>
void* fn(F* function) {
    return reinterpret_cast<void*>(function);
}

const mutex_export exports[] = {
    {"F8bUHwAG284#3#D", fn(attr_init)},        {"F8bUHwAG284#p#J", fn(attr_init)},
    {"iMp8QpE+XO4#3#D", fn(attr_type)},        {"iMp8QpE+XO4#p#J", fn(attr_type)},
    {"smWEktiyyG0#3#D", fn(attr_destroy)},     {"smWEktiyyG0#p#J", fn(attr_destroy)},
    {"1FGvU0i9saQ#3#D", fn(attr_protocol)},    {"1FGvU0i9saQ#p#J", fn(attr_protocol)},
    {"532IaQguwMg#3#D", fn(attr_prioceiling)},
    {"cmo1RIYva9o#3#D", fn(mutex_init)},       {"cmo1RIYva9o#p#J", fn(mutex_init)},
    {"9UK1vLZQft4#3#D", fn(mutex_lock)},       {"9UK1vLZQft4#p#J", fn(mutex_lock)},
    {"upoVrzMHFeE#3#D", fn(mutex_trylock)},    {"upoVrzMHFeE#p#J", fn(mutex_trylock)},
    {"IafI2PxcPnQ#3#D", fn(mutex_timedlock)},  {"IafI2PxcPnQ#p#J", fn(mutex_timedlock)},
    {"tn3VlD0hG60#3#D", fn(mutex_unlock)},     {"tn3VlD0hG60#p#J", fn(mutex_unlock)},
    {"2Of0f+3mhhE#3#D", fn(mutex_destroy)},    {"2Of0f+3mhhE#p#J", fn(mutex_destroy)},
    {"m5-2bsNfv7s#3#D", fn(condattr_init)},
    {"waPcxYiR3WA#3#D", fn(condattr_destroy)},
    {"2Tb92quprl0#3#D", fn(cond_init)},        {"2Tb92quprl0#p#J", fn(cond_init)},
    {"g+PZd2hiacg#3#D", fn(cond_destroy)},     {"g+PZd2hiacg#p#J", fn(cond_destroy)},
    {"WKAXJ4XBPQ4#3#D", fn(cond_wait)},        {"WKAXJ4XBPQ4#p#J", fn(cond_wait)},
    {"BmMjYxmew1w#3#D", fn(cond_timedwait)},   {"BmMjYxmew1w#p#J", fn(cond_timedwait)},
    {"kDh-NfxgMtE#3#D", fn(cond_signal)},      {"kDh-NfxgMtE#p#J", fn(cond_signal)},
    {"JGgj7Uvrl+A#3#D", fn(cond_broadcast)},   {"JGgj7Uvrl+A#p#J", fn(cond_broadcast)},
    {"dQHWEsJtoE4#I#J", fn(posix_attr_init)},
    {"mDmgMOGVUqg#I#J", fn(posix_attr_type)},
    {"HF7lK46xzjY#I#J", fn(posix_attr_destroy)},
    {"ttHNfU+qDBU#I#J", fn(posix_mutex_init)},
    {"ltCfaGr2JGE#I#J", fn(posix_mutex_destroy)},
    {"7H0iTOciTLo#I#J", fn(posix_mutex_lock)},
    {"K-jXhbt2gn4#I#J", fn(posix_mutex_trylock)},
    {"2Z+PpY6CaJg#I#J", fn(posix_mutex_unlock)},
    {"0TyVk4MSLt0#I#J", fn(posix_cond_init)},
    {"RXXqi4CtF8w#I#J", fn(posix_cond_destroy)},
    {"Op8TBGY5KHg#I#J", fn(posix_cond_wait)},
    {"27bAgiJmOh0#I#J", fn(posix_cond_timedwait)},
    {"2MOy+rUfuhQ#I#J", fn(posix_cond_signal)},
    {"mkx2fVhNMsg#I#J", fn(posix_cond_broadcast)},
};

}  // namespace

void* runtime_mutex_resolve(const char* import_name) {
    for (const mutex_export& entry : exports) {
        if (std::strcmp(entry.name, import_name) == 0) {
            return entry.function;
        }
    }
    return nullptr;
}

void runtime_mutex_report() {
    std::printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n", created.get(), locks.get(),
                unlocks.get());
    std::printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n", conds.get(),
                waits.get(), wakeups.get());
}
