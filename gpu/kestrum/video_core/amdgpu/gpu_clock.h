#pragma once

// The clocks that end-of-pipe fences write: the host's monotonic clock in
// nanoseconds, and the time-stamp counter scaled to the GPU core clock.

#include "common/types.h"

namespace AmdGpu {

// The GPU core clock rate the driver reports, in Hz.
inline constexpr u64 kGpuCoreClockHz = 800'000'000;

// a * b / c in 64-bit arithmetic, exact while the result fits.
constexpr u64 MultiplyAndDivide64(u64 a, u64 b, u64 c) {
    const u64 quotient = a / c;
    const u64 remainder = a % c;
    return quotient * b + (b / c) * remainder + ((b % c) * remainder) / c;
}

u64 GetGpuClock64();
u64 GetGpuPerfCounter();

} // namespace AmdGpu
