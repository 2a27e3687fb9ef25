#pragma once

#include <x86intrin.h>

#include "common/types.h"

namespace Common {

// The time-stamp counter, fenced so no load moves across the read.
inline u64 FencedRDTSC() {
    _mm_lfence();
    const u64 tsc = __rdtsc();
    _mm_lfence();
    return tsc;
}

} // namespace Common
