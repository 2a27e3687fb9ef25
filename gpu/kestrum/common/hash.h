#pragma once

// Folds a value into a running 64-bit hash. The disk pipeline cache names
// permutations by HashCombine(program hash, index): the formula is fixed.

#include "common/types.h"

namespace Common {

constexpr u64 HashCombine(u64 seed, u64 value) {
    return seed ^ (value + 0x9e3779b9u + (seed << 12) + (seed >> 4));
}

} // namespace Common
