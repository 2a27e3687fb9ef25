/*
 * Counts, per thread and mutex address, how often a lock is held, so the caller knows when to
 * really lock or unlock. Being thread-local, the table needs no lock of its own.
 */
#include "common/recursive_lock.h"

#include <unordered_map>

#include "common/assert.h"

namespace Common::Detail {
namespace {

thread_local std::unordered_map<void*, RecursiveLockState> t_held_locks;

} // namespace

bool IncrementRecursiveLock(void* mutex, RecursiveLockType type) {
    RecursiveLockState& state = t_held_locks[mutex];
    if (state.count == 0) {
        ASSERT(state.type == RecursiveLockType::None);
        state.type = type;
        state.count = 1;
        return true;
    }
    ASSERT(state.type == type);
    ++state.count;
    return false;
}

bool DecrementRecursiveLock(void* mutex, RecursiveLockType type) {
    RecursiveLockState& state = t_held_locks[mutex];
    ASSERT(state.type == type && state.count > 0);
    if (--state.count == 0) {
        // Erasing lets the next acquisition start from type None, as its assertion demands, and
        // keeps the table from growing with dead mutexes.
        t_held_locks.erase(mutex);
        return true;
    }
    return false;
}

} // namespace Common::Detail
