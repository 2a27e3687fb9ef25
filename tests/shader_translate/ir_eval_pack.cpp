// The evaluator's packing of typed-buffer lanes into words and back, each as
// the SPIR-V back end lowers it (GLSL semantics where it uses the GLSL
// instruction: snorm reads clamp at -1, writes round to even).

#include <algorithm>
#include <bit>
#include <cmath>

#include "ir_eval.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Test {

namespace {

using IR::Opcode;

// Converts between packed words and vectors of up to four lanes, for normalized, integer and small
// unsigned float formats. EvalPack picks a table of bit fields and a per-field conversion, and its
// unpack or pack loop applies one to the other. The 10_11_11 float format bypasses the tables and
// goes through its own pair of converters. Nothing here changes the lane, and an opcode outside
// the set gives an empty optional.
f32 AsFloat(u64 bits) {
    return std::bit_cast<f32>(static_cast<u32>(bits));
}
u64 AsBits(f32 value) {
    return std::bit_cast<u32>(value);
}

struct Field {
    u32 offset;
    u32 size;
};
// The empty fields only fill the array. Callers pass a count of 2 with this table, because the
// signed and scale helpers shift by size - 1 and need a size of at least 1.
constexpr std::array<Field, 4> Fields2x16{{{0, 16}, {16, 16}, {0, 0}, {0, 0}}};
constexpr std::array<Field, 4> Fields4x8{{{0, 8}, {8, 8}, {16, 8}, {24, 8}}};
constexpr std::array<Field, 4> Fields2_10_10_10{{{0, 10}, {10, 10}, {20, 10}, {30, 2}}};

// The size must stay below 32 for the mask shift to be defined. Field {8, 8} of 0x12345678 gives
// 0x56.
u32 Extract(u64 word, Field field) {
    return static_cast<u32>(word >> field.offset) & ((1u << field.size) - 1);
}
// Flipping the sign bit and subtracting it sign-extends the field. For 8 bits, 0xFF becomes 0x7F -
// 0x80 = -1 and 0x80 becomes 0 - 0x80 = -128.
s32 ExtractSigned(u64 word, Field field) {
    const u32 value = Extract(word, field);
    const u32 sign = 1u << (field.size - 1);
    return static_cast<s32>(value ^ sign) - static_cast<s32>(sign);
}

// Float to integer as OpConvertFToU/S after OpRoundEven of an in-range value.
s64 RoundEven(f32 value) {
    // nearbyint follows the current rounding mode, by default nearest with ties to even: 2.5 gives
    // 2 and 3.5 gives 4.
    return std::isnan(value) ? 0 : static_cast<s64>(std::nearbyint(value));
}

// NaN comes out as NaN with this argument order, and RoundEven then turns it into 0, so a NaN lane
// packs as 0.
f32 Clamp(f32 value, f32 low, f32 high) {
    return std::min(std::max(value, low), high);
}

// Unsigned float of a 5-bit exponent (bias 15) and m mantissa bits.
f32 UfloatToF32(u32 value, u32 m) {
    const u32 exponent = (value >> m) & 31;
    const u32 mantissa = value & ((1u << m) - 1);
    if (exponent == 31) {
        return mantissa != 0 ? std::numeric_limits<f32>::quiet_NaN()
                             : std::numeric_limits<f32>::infinity();
    }
    // A denormal has no implied leading one. With 6 mantissa bits the smallest, 1, is 2^-20.
    if (exponent == 0) {
        return std::ldexp(static_cast<f32>(mantissa), -14 - static_cast<int>(m));
    }
    // The leading one is put back and the whole scaled as an integer: 0x3C0 with m = 6 has
    // exponent 15 and mantissa 0, so 64 * 2^-6 = 1.0.
    return std::ldexp(static_cast<f32>(mantissa | (1u << m)),
                      static_cast<int>(exponent) - 15 - static_cast<int>(m));
}

// Inverse of UfloatToF32 with rounding. The format has no sign, so negative values, including
// minus infinity, become 0. NaN is handled first because it would pass the later checks.
u32 F32ToUfloat(f32 value, u32 m) {
    if (std::isnan(value)) {
        return (31u << m) + 1;
    }
    if (value <= 0.0f) {
        return 0;
    }
    if (std::isinf(value)) {
        return 31u << m;
    }
    int e;
    std::frexp(value, &e); // value = f * 2^e, f in [0.5, 1)
    // frexp's exponent is one above that of a 1.x mantissa. The floor of -14 makes smaller values
    // denormals.
    const int exponent = std::max(e - 1, -14);
    const s64 mantissa = RoundEven(std::ldexp(value, static_cast<int>(m) - exponent));
    // Mantissa with its leading one, or a denormal; rounding may carry.
    const u64 bits = (static_cast<u64>(exponent + 14) << m) + static_cast<u64>(mantissa);
    // Caps finite input at the largest finite value, so that overflow doesn't turn into infinity
    // or NaN. The leading one in the mantissa adds 1 to the exponent field, hence the 14 above:
    // 1.0 with m = 6 gives (14 << 6) + 64 = 0x3C0.
    const u64 largest = (30u << m) | ((1u << m) - 1);
    return static_cast<u32>(std::min(bits, largest));
}

} // namespace

std::optional<Evaluator::Vec> Evaluator::EvalPack(const IR::Inst& inst) {
    const auto a = [&](size_t element = 0) { return Get(inst.Arg(0), element); };
    const auto unpack = [&](const std::array<Field, 4>& fields, size_t count, auto&& convert) {
        Vec result{};
        for (size_t i = 0; i < count; ++i) {
            result[i] = convert(i, fields[i]);
        }
        return result;
    };
    const auto pack = [&](const std::array<Field, 4>& fields, size_t count, auto&& convert) {
        u64 word = 0;
        for (size_t i = 0; i < count; ++i) {
            const u64 value = static_cast<u64>(convert(i, AsFloat(a(i))));
            // The mask cuts a negative value to its field: -1 in 8 bits is 0xFF, and without it
            // the ones would spill over the higher fields.
            word |= (value & ((u64{1} << fields[i].size) - 1)) << fields[i].offset;
        }
        return Vec{word};
    };
    const auto unsigned_bits = [&](size_t, Field f) { return u64{Extract(a(), f)}; };
    const auto signed_bits = [&](size_t, Field f) {
        return u64{static_cast<u32>(ExtractSigned(a(), f))};
    };
    const auto raw_bits = [](size_t, f32 value) { return AsBits(value); };
    // Scale of an n-bit unorm or snorm field.
    const auto unorm_scale = [](Field f) { return static_cast<f32>((1u << f.size) - 1); };
    const auto snorm_scale = [](Field f) { return static_cast<f32>((1u << (f.size - 1)) - 1); };
    const auto unpack_unorm = [&](size_t, Field f) {
        return AsBits(static_cast<f32>(Extract(a(), f)) / unorm_scale(f));
    };
    const auto unpack_snorm = [&](size_t, Field f) {
        // The lowest code lies just below -1, as -128 / 127 does, so it is clamped.
        return AsBits(std::max(static_cast<f32>(ExtractSigned(a(), f)) / snorm_scale(f), -1.0f));
    };
    // The returned lambda keeps references to the table and to the local scales, so it must not
    // outlive this call. For a 10-bit unorm, 0.5 scales to 511.5 and rounds to 512.
    const auto packer = [&](const std::array<Field, 4>& fields, bool is_signed) {
        return [&fields, is_signed, &unorm_scale, &snorm_scale](size_t i, f32 value) {
            return is_signed ? RoundEven(Clamp(value, -1.0f, 1.0f) * snorm_scale(fields[i]))
                             : RoundEven(Clamp(value, 0.0f, 1.0f) * unorm_scale(fields[i]));
        };
    };
    switch (inst.GetOpcode()) {
    case Opcode::UnpackUnorm2x16:
        return unpack(Fields2x16, 2, unpack_unorm);
    case Opcode::UnpackSnorm2x16:
        return unpack(Fields2x16, 2, unpack_snorm);
    case Opcode::UnpackSint2x16:
        return unpack(Fields2x16, 2, signed_bits);
    case Opcode::UnpackSnorm4x8:
        return unpack(Fields4x8, 4, unpack_snorm);
    case Opcode::UnpackUint4x8:
        return unpack(Fields4x8, 4, unsigned_bits);
    case Opcode::UnpackSint4x8:
        return unpack(Fields4x8, 4, signed_bits);
    case Opcode::PackSnorm4x8:
        return pack(Fields4x8, 4, packer(Fields4x8, true));
    case Opcode::PackUint4x8:
    case Opcode::PackSint4x8:
        // Signed and unsigned share this path because only the low bits are kept: 300 is stored as
        // 0x2C.
        return pack(Fields4x8, 4, raw_bits);
    case Opcode::UnpackUnorm2_10_10_10:
        return unpack(Fields2_10_10_10, 4, unpack_unorm);
    case Opcode::UnpackSnorm2_10_10_10:
        return unpack(Fields2_10_10_10, 4, unpack_snorm);
    case Opcode::UnpackUint2_10_10_10:
        return unpack(Fields2_10_10_10, 4, unsigned_bits);
    case Opcode::UnpackSint2_10_10_10:
        return unpack(Fields2_10_10_10, 4, signed_bits);
    case Opcode::PackUnorm2_10_10_10:
        return pack(Fields2_10_10_10, 4, packer(Fields2_10_10_10, false));
    case Opcode::PackSnorm2_10_10_10:
        return pack(Fields2_10_10_10, 4, packer(Fields2_10_10_10, true));
    case Opcode::PackUint2_10_10_10:
    case Opcode::PackSint2_10_10_10:
        return pack(Fields2_10_10_10, 4, raw_bits);
    case Opcode::UnpackUfloat10_11_11:
        return Vec{AsBits(UfloatToF32(Extract(a(), {0, 11}), 6)),
                   AsBits(UfloatToF32(Extract(a(), {11, 11}), 6)),
                   AsBits(UfloatToF32(Extract(a(), {22, 10}), 5)), 0};
    case Opcode::PackUfloat10_11_11:
        // No masks are needed, since each converter result fits its field of 11, 11 or 10 bits.
        return Vec{F32ToUfloat(AsFloat(a(0)), 6) | F32ToUfloat(AsFloat(a(1)), 6) << 11 |
                   u64{F32ToUfloat(AsFloat(a(2)), 5)} << 22};
    default:
        return std::nullopt;
    }
}

} // namespace Shader::Test
