#pragma once

// Names of the optimisation switches: each is a bit of the mask that the
// guest runtime loads from the toggle file; a set bit turns that cache or
// fast path off.

#include "common/types.h"

namespace ZovToggle {

enum : u64 {
#define ZOV_TOGGLE(bit, name) name = u64{1} << (bit),
#include "zov_toggles.inc"
#undef ZOV_TOGGLE
};

// Reads the mask at every call, so a change takes effect at the next test.
bool Disabled(u64 flag);
// The whole mask in one load, for a caller that reads several bits of one
// setting (the unnamed bits among them) and wants them from the same mask.
u64 Mask();

} // namespace ZovToggle
