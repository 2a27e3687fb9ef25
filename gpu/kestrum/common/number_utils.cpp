/*
 * Turns packed GPU channel values into floats by three routes: the 11- and 10-bit floats share one
 * arithmetic decoder, half floats are looked up in tables built at compile time, and normalised
 * integers are multiplied by one over their largest positive value. No function keeps mutable
 * state, so calls do not depend on each other.
 */
#include "common/number_utils.h"

#include <array>
#include <bit>
#include <cmath>

namespace NumberUtils {
namespace {

// Small unsigned floats (no sign bit, 5-bit exponent with bias 15).
f32 SmallFloatToF32(u16 value, int mantissa_bits) {
    const u32 mantissa = value & ((1u << mantissa_bits) - 1);
    const u32 exponent = (value >> mantissa_bits) & 0x1F;
    if (exponent == 31) {
        // A zero mantissa gives infinity; a non-zero one stays in the low result bits and makes a
        // NaN.
        return std::bit_cast<f32>(0x7F800000u | mantissa);
    }
    if (exponent == 0) {
        // Zero and subnormals have no implicit leading one: the 11-bit value 1 becomes 2^-20.
        return std::ldexp(static_cast<f32>(mantissa), -14 - mantissa_bits);
    }
    return std::ldexp(1.0f + static_cast<f32>(mantissa) / static_cast<f32>(1u << mantissa_bits),
                      static_cast<int>(exponent) - 15);
}

// The three-table half-to-single method: result bits =
// mantissa[offset[e] + m] + exponent[e], where e holds sign and exponent.
struct HalfTables {
    std::array<u32, 2048> mantissa{};
    std::array<u32, 64> exponent{};
    std::array<u16, 64> offset{};
};

// Shifts m up until its leading one reaches bit 23, lowering the exponent once per shift, then
// drops that bit. For m = 1, ten shifts leave exponent field 113 - 10 = 103, which is 2^-24. Zero
// would never leave the loop, so entry 0 is set apart.
constexpr u32 NormaliseSubnormal(u32 m) {
    u32 e = 0;
    m <<= 13;
    while ((m & 0x00800000u) == 0) {
        e -= 0x00800000u;
        m <<= 1;
    }
    m &= ~0x00800000u;
    e += 0x38800000u;
    return m | e;
}

constexpr HalfTables MakeHalfTables() {
    HalfTables t;
    t.mantissa[0] = 0;
    for (u32 i = 1; i < 1024; ++i) {
        t.mantissa[i] = NormaliseSubnormal(i);
    }
    for (u32 i = 1024; i < 2048; ++i) {
        // 0x38000000 is 112 << 23, the difference between the biases 127 and 15.
        t.mantissa[i] = 0x38000000u + ((i - 1024) << 13);
    }
    t.exponent[0] = 0;
    for (u32 i = 1; i < 31; ++i) {
        t.exponent[i] = i << 23;
    }
    // Added to 0x38000000 this gives 0x7F800000, infinity, or a NaN when mantissa bits are set.
    t.exponent[31] = 0x47800000u;
    t.exponent[32] = 0x80000000u;
    for (u32 i = 33; i < 63; ++i) {
        t.exponent[i] = 0x80000000u + ((i - 32) << 23);
    }
    t.exponent[63] = 0xC7800000u;
    for (u32 i = 0; i < 64; ++i) {
        t.offset[i] = (i == 0 || i == 32) ? 0 : 1024;
    }
    return t;
}

constexpr HalfTables kHalf = MakeHalfTables();

} // namespace

f32 Uf11ToF32(u16 value) {
    return SmallFloatToF32(value, 6);
}

f32 Uf10ToF32(u16 value) {
    return SmallFloatToF32(value, 5);
}

f32 Uf16ToF32(u16 value) {
    const u32 e = value >> 10;
    // For 0x3C00, e is 15 and the sum 0x38000000 + 0x07800000 is 0x3F800000, or 1.0.
    return std::bit_cast<f32>(kHalf.mantissa[kHalf.offset[e] + (value & 0x3FF)] + kHalf.exponent[e]);
}

f32 U2ToUnorm(u8 value) {
    return value * (1.0f / 3.0f);
}

f32 S2ToSnorm(s8 value) {
    return static_cast<f32>(value);
}

f32 U4ToUnorm(u8 value) {
    return value * (1.0f / 15.0f);
}

f32 U5ToUnorm(u8 value) {
    return value * (1.0f / 31.0f);
}

f32 U6ToUnorm(u8 value) {
    return value * (1.0f / 63.0f);
}

f32 U8ToUnorm(u8 value) {
    return value * (1.0f / 255.0f);
}

f32 S8ToSnorm(s8 value) {
    return value * (1.0f / 127.0f);
}

f32 U10ToUnorm(u16 value) {
    return value * (1.0f / 1023.0f);
}

f32 S10ToSnorm(s16 value) {
    return value * (1.0f / 511.0f);
}

f32 U16ToUnorm(u16 value) {
    return value * (1.0f / 65535.0f);
}

f32 S16ToSnorm(s16 value) {
    return value * (1.0f / 32767.0f);
}

} // namespace NumberUtils
