// Host locks of the guest runtime: an exclusive lock, a reader-writer lock and
// a condition variable, built on futexes. Unlike std::mutex, a lock taken by
// one thread may be released by another, which the guest's mutexes and
// semaphores rely on.
#pragma once

#include <atomic>
#include <cstdint>

// Sleeps while `word` holds `expected`, at most `timeout` (null: no limit);
// false only when the time ran out. Both calls are async-signal-safe.
bool host_futex_wait(std::atomic<uint32_t>* word, uint32_t expected, const struct timespec* timeout);
// Wakes up to `count` threads sleeping on `word`.
void host_futex_wake(std::atomic<uint32_t>* word, int count);

// Zero-initialised is unlocked, so locks can live in static storage.
struct HostLock {
    std::atomic<uint32_t> state{0};
};

struct HostRwlock {
    std::atomic<uint32_t> state{0};
};

struct HostCond {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> waiters{0};
};

void host_lock(HostLock* lock);
bool host_try_lock(HostLock* lock);
void host_unlock(HostLock* lock);

// Readers share; a writer waits until no reader holds the lock. A waiting
// writer holds back readers that come after it, so steady readers cannot
// starve it; a thread must therefore not take the lock shared again while it
// holds it shared (a writer waiting in between would deadlock both).
void host_rwlock_lock(HostRwlock* lock);  // exclusive
bool host_rwlock_try_lock(HostRwlock* lock);
void host_rwlock_unlock(HostRwlock* lock);
void host_rwlock_lock_shared(HostRwlock* lock);
bool host_rwlock_try_lock_shared(HostRwlock* lock);
void host_rwlock_unlock_shared(HostRwlock* lock);

// Holds a lock (a reader-writer lock exclusively) to the end of the scope.
class HostLocked {
public:
    explicit HostLocked(HostLock* lock) : lock_(lock) { host_lock(lock); }
    explicit HostLocked(HostRwlock* lock) : rwlock_(lock) { host_rwlock_lock(lock); }
    ~HostLocked() {
        if (lock_) {
            host_unlock(lock_);
        } else {
            host_rwlock_unlock(rwlock_);
        }
    }
    HostLocked(const HostLocked&) = delete;
    HostLocked& operator=(const HostLocked&) = delete;

private:
    HostLock* lock_ = nullptr;
    HostRwlock* rwlock_ = nullptr;
};

// Sleeps while releasing `lock` and takes it again before returning.
// Wake-ups may be spurious.
void host_cond_wait(HostCond* cond, HostLock* lock);
// As host_cond_wait, giving up after `timeout_ms` milliseconds: 0 after a
// wake-up, ETIMEDOUT when the time ran out. The lock is held again either way.
int host_cond_wait_ms(HostCond* cond, HostLock* lock, uint32_t timeout_ms);
void host_cond_signal(HostCond* cond);
void host_cond_broadcast(HostCond* cond);
