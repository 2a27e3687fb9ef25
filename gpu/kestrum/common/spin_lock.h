#pragma once

// A single-flag lock for very short critical sections.

#include <atomic>

namespace Common {

class SpinLock {
public:
    void lock() {
        while (lck.test_and_set(std::memory_order_acquire)) {
            __builtin_ia32_pause();
        }
    }
    void unlock() {
        lck.clear(std::memory_order_release);
    }
    bool try_lock() {
        return !lck.test_and_set(std::memory_order_acquire);
    }

private:
    std::atomic_flag lck = ATOMIC_FLAG_INIT;
};

} // namespace Common
