/*
 * Emits the IR that converts a component between its stored form and the number the shader works
 * with. The read and write switches mirror each other, except that sRGB is handled for reads
 * alone. The Vec4 forms take a vector apart, run the scalar form on each of its four components
 * and put it together again. Integer cases carry raw bits in an F32, so BitCast has to come before
 * arithmetic on a read and after it on a write.
 */
#include "shader_recompiler/ir/reinterpret.h"

#include <array>
#include <bit>

#include "common/assert.h"

namespace Shader::IR {

namespace {

using AmdGpu::NumberConversion;

// Takes the bit pattern rather than a decimal, which fixes the emitted constant to the last bit.
F32 Constant(IREmitter& ir, u32 bits) {
    return ir.Imm32(std::bit_cast<f32>(bits));
}

// 2^32 as F32: the scale of a 32-bit unorm.
constexpr f32 Two32 = 4294967296.0f;

// Signed normalised value of n bits whose zero is not representable:
// (2 * bits + 1) / (2^n - 1).
F32 ReadSnormNz(IREmitter& ir, const F32& value, f32 scale) {
    // The bits are taken as a signed 32-bit integer, so a narrow one must arrive sign-extended.
    // With scale 255, 127 gives 255 / 255 = 1, -128 gives -255 / 255 = -1, and 0 gives 1 / 255.
    const U32 bits = ir.BitCast<U32>(value);
    const U32 odd{ir.IAdd(ir.IMul(bits, ir.Imm32(2u)), ir.Imm32(1u))};
    return F32{ir.FPDiv(ir.ConvertSToF(32, 32, odd), ir.Imm32(scale))};
}

// Inverts ReadSnormNz: (value * scale - 1) / 2. With scale 255, 1.0 gives 127 and -1.0 gives -128;
// the clamp keeps larger inputs from leaving that range.
F32 WriteSnormNz(IREmitter& ir, const F32& value, f32 scale) {
    const F32 clamped{ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
    const F32 odd{ir.FPSub(ir.FPMul(clamped, ir.Imm32(scale)), ir.Imm32(1.0f))};
    const F32 half{ir.FPDiv(odd, ir.Imm32(2.0f))};
    return ir.BitCast<F32>(U32{ir.ConvertFToS(32, half)});
}

// Expects four components and hands each to `convert` as an F32.
template <typename Convert>
Value EachComponent(IREmitter& ir, const Value& value, Convert&& convert) {
    std::array<Value, 4> comps;
    for (size_t i = 0; i < comps.size(); ++i) {
        comps[i] = convert(F32{ir.CompositeExtract(value, i)});
    }
    return ir.CompositeConstruct(comps);
}

} // namespace

// Both the curve and the linear piece are emitted and Select picks one, so no control flow is
// added. The threshold itself takes the linear piece; 1.0 takes the curve and stays 1.0.
F32 ApplyGammaToLinear(IREmitter& ir, const F32& value) {
    const F32 shifted{ir.FPMul(ir.FPAdd(value, Constant(ir, 0x3D6147AE)), // 0.055
                               Constant(ir, 0x3F72A76F))};                // 1 / 1.055
    const F32 curve = ir.FPPow(shifted, Constant(ir, 0x4019999A));        // 2.4
    const F32 linear{ir.FPMul(value, Constant(ir, 0x3D9E8391))};          // 1 / 12.92
    const U1 above = ir.FPGreaterThan(value, Constant(ir, 0x3D25AEE6));   // 0.04045
    return F32{ir.Select(above, curve, linear)};
}

F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, NumberConversion conversion) {
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToUscaled:
        // The cast keeps the bits and the conversion then makes the number: an F32 with the bits
        // of integer 5 becomes 5.0.
        return F32{ir.ConvertUToF(32, 32, ir.BitCast<U32>(value))};
    case NumberConversion::SintToSscaled:
        return F32{ir.ConvertSToF(32, 32, ir.BitCast<U32>(value))};
    case NumberConversion::UnormToUbnorm:
        // Stretches [0, 1] to [-1, 1]: 0.5 becomes 0.
        return F32{ir.FPSub(ir.FPMul(value, ir.Imm32(2.0f)), ir.Imm32(1.0f))};
    case NumberConversion::Sint8ToSnormNz:
        return ReadSnormNz(ir, value, 255.0f);
    case NumberConversion::Sint16ToSnormNz:
        return ReadSnormNz(ir, value, 65535.0f);
    case NumberConversion::Uint32ToUnorm:
        // F32 has 24 significant bits and cannot hold 2^32 - 1, hence the divisor 2^32: 0x80000000
        // reads as 0.5.
        return F32{ir.FPDiv(ir.ConvertUToF(32, 32, ir.BitCast<U32>(value)), ir.Imm32(Two32))};
    case NumberConversion::SrgbToNorm:
        return ApplyGammaToLinear(ir, value);
    }
    UNREACHABLE();
}

F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value, NumberConversion conversion) {
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToUscaled:
        // The reverse of the read: 5.0 becomes integer 5, whose bits then travel as an F32.
        return ir.BitCast<F32>(U32{ir.ConvertFToU(32, value)});
    case NumberConversion::SintToSscaled:
        return ir.BitCast<F32>(U32{ir.ConvertFToS(32, value)});
    case NumberConversion::UnormToUbnorm:
        // Squeezes [-1, 1] back to [0, 1]: 0 becomes 0.5.
        return F32{ir.FPDiv(ir.FPAdd(value, ir.Imm32(1.0f)), ir.Imm32(2.0f))};
    case NumberConversion::Sint8ToSnormNz:
        return WriteSnormNz(ir, value, 255.0f);
    case NumberConversion::Sint16ToSnormNz:
        return WriteSnormNz(ir, value, 65535.0f);
    case NumberConversion::Uint32ToUnorm: {
        // 1.0 scales to 2^32, one past the largest integer: it stores as
        // all ones instead of an undefined conversion.
        const F32 clamped{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        const F32 scaled{ir.FPMul(clamped, ir.Imm32(Two32))};
        const U32 bits{ir.Select(ir.FPGreaterThanEqual(scaled, ir.Imm32(Two32)),
                                 ir.Imm32(0xFFFFFFFFu), ir.ConvertFToU(32, scaled))};
        return ir.BitCast<F32>(bits);
    }
    // There is no inverse gamma curve here, so asking for this conversion on a write is fatal.
    case NumberConversion::SrgbToNorm:
        break;
    }
    UNREACHABLE();
}

Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                    NumberConversion conversion) {
    // Returning early keeps needless extracts and a rebuilt vector out of the program.
    if (conversion == NumberConversion::None) {
        return value;
    }
    return EachComponent(ir, value, [&](const F32& comp) {
        return ApplyReadNumberConversion(ir, comp, conversion);
    });
}

Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value,
                                     NumberConversion conversion) {
    if (conversion == NumberConversion::None) {
        return value;
    }
    return EachComponent(ir, value, [&](const F32& comp) {
        return ApplyWriteNumberConversion(ir, comp, conversion);
    });
}

} // namespace Shader::IR
