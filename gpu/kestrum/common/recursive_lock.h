#pragma once

// A shared lock that a thread may take again on a mutex it already holds
// shared: only the outermost lock takes the mutex, so nested readers never
// deadlock against a writer waiting in between.

#include <optional>
#include <shared_mutex>

namespace Common {

namespace Detail {

enum class RecursiveLockType { None = 0, Shared = 1, Exclusive = 2 };

struct RecursiveLockState {
    RecursiveLockType type = RecursiveLockType::None;
    int count = 0;
};

// True for the outermost acquisition by this thread. A different type than
// the one held is a fatal assertion.
bool IncrementRecursiveLock(void* mutex, RecursiveLockType type);
// True when the outermost hold ends.
bool DecrementRecursiveLock(void* mutex, RecursiveLockType type);

} // namespace Detail

template <typename MutexType>
class RecursiveSharedLock {
public:
    explicit RecursiveSharedLock(MutexType& mutex) : m_mutex{mutex} {
        if (Detail::IncrementRecursiveLock(&m_mutex, Detail::RecursiveLockType::Shared)) {
            m_lock.emplace(m_mutex);
            m_locked = true;
        }
    }
    ~RecursiveSharedLock() {
        Detail::DecrementRecursiveLock(&m_mutex, Detail::RecursiveLockType::Shared);
        if (m_locked) {
            m_lock.reset();
        }
    }

    RecursiveSharedLock(const RecursiveSharedLock&) = delete;
    RecursiveSharedLock& operator=(const RecursiveSharedLock&) = delete;

private:
    MutexType& m_mutex;
    std::optional<std::shared_lock<MutexType>> m_lock;
    bool m_locked = false;
};

} // namespace Common
