#pragma once

// Locks a contiguous run of spin locks without deadlock: a thread only ever
// spins on a lock while it holds none of the run, so two threads locking
// overlapping runs cannot wait on each other.

#include "common/spin_lock.h"

namespace Common {

// Releases every lock of [begin, end).
inline void UnlockRange(SpinLock* begin, SpinLock* end) {
    for (SpinLock* lock = begin; lock != end; ++lock) {
        lock->unlock();
    }
}

// Tries the locks in order without waiting: end when all were taken,
// otherwise the first busy one (and the ones taken by this call are released).
inline SpinLock* TryLockRange(SpinLock* begin, SpinLock* end) {
    for (SpinLock* lock = begin; lock != end; ++lock) {
        if (!lock->try_lock()) {
            UnlockRange(begin, lock);
            return lock;
        }
    }
    return end;
}

// Holds every lock of [begin, end) on return.
inline void LockRange(SpinLock* begin, SpinLock* end) {
    if (begin == end) {
        return;
    }
    for (;;) {
        begin->lock();
        SpinLock* failed = TryLockRange(begin + 1, end);
        if (failed == end) {
            return;
        }
        begin->unlock();
        for (;;) {
            // Wait on the busy lock with nothing held, take the rest after it,
            // then come back for the front without waiting.
            LockRange(failed, end);
            if (!begin->try_lock()) {
                UnlockRange(failed, end);
                break;
            }
            SpinLock* again = TryLockRange(begin + 1, failed);
            if (again == failed) {
                return;
            }
            UnlockRange(failed, end);
            begin->unlock();
            failed = again;
        }
    }
}

class RangeLockGuard {
public:
    RangeLockGuard(SpinLock* begin_, SpinLock* end_) : begin{begin_}, end{end_} {
        LockRange(begin, end);
    }
    ~RangeLockGuard() {
        UnlockRange(begin, end);
    }
    RangeLockGuard(const RangeLockGuard&) = delete;
    RangeLockGuard& operator=(const RangeLockGuard&) = delete;

private:
    SpinLock* begin;
    SpinLock* end;
};

} // namespace Common
