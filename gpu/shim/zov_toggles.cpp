#include "zov_toggles.h"

#include <atomic>

// Owned and loaded by the guest runtime; absent when only the graphics
// libraries are linked, where nothing is switched off.
extern std::atomic<u64> runtime_disabled_optimizations __attribute__((weak));

namespace ZovToggle {

u64 Mask() {
    if (&runtime_disabled_optimizations == nullptr) {
        return 0;
    }
    return runtime_disabled_optimizations.load(std::memory_order_relaxed);
}

bool Disabled(u64 flag) {
    return (Mask() & flag) != 0;
}

} // namespace ZovToggle
