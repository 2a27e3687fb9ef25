#include "zov_toggles.h"

#include <atomic>

// Owned and loaded by the guest runtime; absent when only the graphics
// libraries are linked, where nothing is switched off.
extern std::atomic<u64> runtime_disabled_optimizations __attribute__((weak));

namespace ZovToggle {

namespace {

// Shared by both entries so that Disabled makes no second call: -fPIC keeps
// one exported function from inlining into another.
inline u64 LoadMask() {
    if (&runtime_disabled_optimizations == nullptr) {
        return 0;
    }
    return runtime_disabled_optimizations.load(std::memory_order_relaxed);
}

} // namespace

u64 Mask() {
    return LoadMask();
}

bool Disabled(u64 flag) {
    return (LoadMask() & flag) != 0;
}

} // namespace ZovToggle
