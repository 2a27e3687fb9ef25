#pragma once

// Conversions of packed GPU number formats to single precision. Each
// normalising factor is the float nearest to its fraction and each product is
// a float product, as the GPU computes them; signed values are not clamped.

#include "common/types.h"

namespace NumberUtils {

// Unsigned 11-bit float: exponent bits 6-10, mantissa bits 0-5.
f32 Uf11ToF32(u16 value);
// Unsigned 10-bit float: exponent bits 5-9, mantissa bits 0-4.
f32 Uf10ToF32(u16 value);
// IEEE 754 half precision, exactly.
f32 Uf16ToF32(u16 value);

f32 U2ToUnorm(u8 value);
f32 S2ToSnorm(s8 value);
f32 U4ToUnorm(u8 value);
f32 U5ToUnorm(u8 value);
f32 U6ToUnorm(u8 value);
f32 U8ToUnorm(u8 value);
f32 S8ToSnorm(s8 value);
f32 U10ToUnorm(u16 value);
f32 S10ToSnorm(s16 value);
f32 U16ToUnorm(u16 value);
f32 S16ToSnorm(s16 value);

} // namespace NumberUtils
