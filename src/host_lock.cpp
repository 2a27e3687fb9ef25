#include "host_lock.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

bool host_futex_wait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* timeout) {
    long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
                     timeout, nullptr, 0);
    return r == 0 || errno != ETIMEDOUT;
}

void host_futex_wake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

namespace {

// Exclusive lock state.
constexpr uint32_t FREE = 0;
constexpr uint32_t TAKEN = 1;
constexpr uint32_t TAKEN_WITH_SLEEPERS = 2;

// Reader-writer lock state: the writer bit, a flag that some thread sleeps on
// the word, a flag that a writer waits (new readers then wait behind it), and
// the number of shared holders in the low bits.
constexpr uint32_t WRITER = 1u << 31;
constexpr uint32_t SLEEPERS = 1u << 30;
constexpr uint32_t WRITER_WAITING = 1u << 29;
constexpr uint32_t READERS = WRITER_WAITING - 1;

// Parks the caller until the state word changes from `seen`, announcing the
// sleep (and `flags`) so that the releasing thread knows to wake it.
void sleep_on(HostRwlock* lock, uint32_t seen, uint32_t flags) {
    const uint32_t announced = seen | SLEEPERS | flags;
    if (announced != seen &&
        !lock->state.compare_exchange_strong(seen, announced, std::memory_order_relaxed)) {
        return;
    }
    host_futex_wait(&lock->state, announced, nullptr);
}

}  // namespace

bool host_try_lock(HostLock* lock) {
    uint32_t expected = FREE;
    return lock->state.compare_exchange_strong(expected, TAKEN, std::memory_order_acquire,
                                               std::memory_order_relaxed);
}

void host_lock(HostLock* lock) {
    if (host_try_lock(lock)) {
        return;
    }
    // Once anyone has slept, takers mark the lock so that its release wakes
    // the next sleeper.
    while (lock->state.exchange(TAKEN_WITH_SLEEPERS, std::memory_order_acquire) != FREE) {
        host_futex_wait(&lock->state, TAKEN_WITH_SLEEPERS, nullptr);
    }
}

void host_unlock(HostLock* lock) {
    if (lock->state.exchange(FREE, std::memory_order_release) == TAKEN_WITH_SLEEPERS) {
        host_futex_wake(&lock->state, 1);
    }
}

// The writer that enters clears the waiting flag; writers still asleep are
// woken by its release and raise the flag again.
bool host_rwlock_try_lock(HostRwlock* lock) {
    uint32_t s = lock->state.load(std::memory_order_relaxed);
    while (!(s & (WRITER | READERS))) {
        if (lock->state.compare_exchange_weak(s, (s & ~WRITER_WAITING) | WRITER,
                                              std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void host_rwlock_lock(HostRwlock* lock) {
    while (!host_rwlock_try_lock(lock)) {
        uint32_t s = lock->state.load(std::memory_order_relaxed);
        if (s & (WRITER | READERS)) {
            sleep_on(lock, s, WRITER_WAITING);
        }
    }
}

void host_rwlock_unlock(HostRwlock* lock) {
    // Every sleeper is woken: readers may all enter, and writers race again.
    uint32_t s = lock->state.exchange(0, std::memory_order_release);
    if (s & SLEEPERS) {
        host_futex_wake(&lock->state, INT_MAX);
    }
}

bool host_rwlock_try_lock_shared(HostRwlock* lock) {
    uint32_t s = lock->state.load(std::memory_order_relaxed);
    while (!(s & (WRITER | WRITER_WAITING))) {
        if (lock->state.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void host_rwlock_lock_shared(HostRwlock* lock) {
    while (!host_rwlock_try_lock_shared(lock)) {
        uint32_t s = lock->state.load(std::memory_order_relaxed);
        if (s & (WRITER | WRITER_WAITING)) {
            sleep_on(lock, s, 0);
        }
    }
}

void host_rwlock_unlock_shared(HostRwlock* lock) {
    uint32_t s = lock->state.fetch_sub(1, std::memory_order_release) - 1;
    // The last reader out wakes the sleepers, keeping the waiting flag so
    // that the writer enters before readers that wake with it; if another
    // holder slipped in first, its own release does it.
    if ((s & ~WRITER_WAITING) == SLEEPERS &&
        lock->state.compare_exchange_strong(s, s & WRITER_WAITING, std::memory_order_relaxed)) {
        host_futex_wake(&lock->state, INT_MAX);
    }
}

namespace {

int cond_wait(HostCond* cond, HostLock* lock, const timespec* timeout) {
    uint32_t seen = cond->sequence.load(std::memory_order_relaxed);
    cond->waiters.fetch_add(1, std::memory_order_seq_cst);
    host_unlock(lock);
    bool woken = host_futex_wait(&cond->sequence, seen, timeout);
    cond->waiters.fetch_sub(1, std::memory_order_relaxed);
    host_lock(lock);
    return woken ? 0 : ETIMEDOUT;
}

void cond_wake(HostCond* cond, int count) {
    cond->sequence.fetch_add(1, std::memory_order_seq_cst);
    if (cond->waiters.load(std::memory_order_seq_cst) != 0) {
        host_futex_wake(&cond->sequence, count);
    }
}

}  // namespace

void host_cond_wait(HostCond* cond, HostLock* lock) {
    cond_wait(cond, lock, nullptr);
}

int host_cond_wait_ms(HostCond* cond, HostLock* lock, uint32_t timeout_ms) {
    timespec timeout{static_cast<time_t>(timeout_ms / 1000),
                     static_cast<long>(timeout_ms % 1000) * 1000000};
    return cond_wait(cond, lock, &timeout);
}

void host_cond_signal(HostCond* cond) {
    cond_wake(cond, 1);
}

void host_cond_broadcast(HostCond* cond) {
    cond_wake(cond, INT_MAX);
}
