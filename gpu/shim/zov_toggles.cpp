#include "zov_toggles.h"

#include <atomic>

// Owned and loaded by the guest runtime; absent when only the graphics
// libraries are linked, where nothing is switched off.
extern std::atomic<u64> runtime_disabled_optimizations __attribute__((weak));

namespace ZovToggle {

bool Disabled(u64 flag) {
    if (&runtime_disabled_optimizations == nullptr) {
        return false;
    }
    return (runtime_disabled_optimizations.load(std::memory_order_relaxed) & flag) != 0;
}

} // namespace ZovToggle
