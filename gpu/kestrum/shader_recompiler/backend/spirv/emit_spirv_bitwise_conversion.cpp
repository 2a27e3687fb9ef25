// Bit casts, and the packing of lanes into words and back for the buffer
// formats and 16-bit lane instructions.

#include <initializer_list>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// A bit field in a 32-bit word: `offset` is its lowest bit, counted from the least significant
// one, and `size` its width in bits.
struct Range {
    u32 offset;
    u32 size;
};

template <bool is_signed, typename... Ranges>
std::array<Id, sizeof...(Ranges)> ExtractBitFields(EmitContext& ctx, Id value, Ranges... ranges) {
    const auto extract = [&](Range range) {
        const Id offset = ctx.Constant(ctx.U32[1], range.offset);
        const Id size = ctx.Constant(ctx.U32[1], range.size);
        // With the 16-bit field 0x8000, the signed form gives 0xFFFF8000 and the unsigned one
        // 0x00008000. The opcode decides this; the result is typed U32 either way.
        return is_signed ? ctx.OpBitFieldSExtract(ctx.U32[1], value, offset, size)
                         : ctx.OpBitFieldUExtract(ctx.U32[1], value, offset, size);
    };
    // Elements of a braced list are evaluated left to right, so the extractions are emitted in the
    // order of the ranges.
    return {extract(ranges)...};
}

// The first value keeps only its own low field: every later range is
// inserted over the bits above it.
template <size_t N>
Id InsertBitFields(EmitContext& ctx, const std::array<Id, N>& values,
                   const std::array<Range, N>& ranges) {
    // ranges[0] is never read. The ranges must start at bit 0, and the later ones must cover
    // everything above the first, or excess bits of values[0] stay in the result. Packing 0x12345
    // and 7 as two 16-bit fields gives 0x00072345.
    Id result = values[0];
    for (size_t i = 1; i < N; ++i) {
        // An insert takes only the low `size` bits of the value, so wider lanes are truncated, not
        // clamped.
        result = ctx.OpBitFieldInsert(ctx.U32[1], result, values[i],
                                      ctx.Constant(ctx.U32[1], ranges[i].offset),
                                      ctx.Constant(ctx.U32[1], ranges[i].size));
    }
    return result;
}

template <size_t N>
std::array<Id, N> Lanes(EmitContext& ctx, Id vector) {
    std::array<Id, N> lanes;
    for (u32 i = 0; i < N; ++i) {
        lanes[i] = ctx.OpCompositeExtract(ctx.U32[1], vector, i);
    }
    return lanes;
}

template <size_t N>
Id PackUint(EmitContext& ctx, Id value, const std::array<Range, N>& ranges) {
    // Callers hand over integer lanes as the bits of a float vector, so this is a cast and not a
    // numeric conversion. AsFloatBits is its counterpart for unpacking.
    return InsertBitFields(ctx, Lanes<N>(ctx, ctx.OpBitcast(ctx.U32[N], value)), ranges);
}

template <size_t N>
Id AsFloatBits(EmitContext& ctx, const std::array<Id, N>& lanes) {
    // The lanes keep their integer bits under a float type: an unpacked 1 is the pattern
    // 0x00000001, not 1.0. Users must cast back to U32 before doing arithmetic.
    return ctx.OpBitcast(ctx.F32[N],
                         ctx.OpCompositeConstruct(ctx.U32[N], std::span<const Id>(lanes)));
}

Id F32x4(EmitContext& ctx, float x, float y, float z, float w) {
    const auto c = [&](float v) { return ctx.Constant(ctx.F32[1], v); };
    return ctx.ConstantComposite(ctx.F32[4], c(x), c(y), c(z), c(w));
}

// Each table lists its fields from bit 0 upwards and covers all 32 bits without a gap, as
// InsertBitFields needs. Lane 0 is therefore always the lowest field.
constexpr std::array<Range, 2> RANGES_2X16{{{0, 16}, {16, 16}}};
constexpr std::array<Range, 4> RANGES_4X8{{{0, 8}, {8, 8}, {16, 8}, {24, 8}}};
constexpr std::array<Range, 4> RANGES_2_10_10_10{{{0, 10}, {10, 10}, {20, 10}, {30, 2}}};

} // namespace

Id EmitBitCastU16F16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U16, value);
}

Id EmitBitCastU32F32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[1], value);
}

Id EmitBitCastF16U16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F16[1], value);
}

Id EmitBitCastF32U32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F32[1], value);
}

Id EmitPackUint2x32(EmitContext& ctx, Id value) {
    // In a cast from a vector to a wider scalar, component 0 supplies the low-order bits, so (1,
    // 2) becomes 0x0000000200000001. The unpacking cast splits it the same way.
    return ctx.OpBitcast(ctx.U64, value);
}

Id EmitUnpackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}

Id EmitPackDouble2x32(EmitContext& ctx, Id value) {
    // This joins two words into the bits of a double, component 0 being the low word; no integer
    // is converted to floating point.
    return ctx.OpBitcast(ctx.F64[1], value);
}

Id EmitUnpackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}

Id EmitPackUnorm2x16(EmitContext& ctx, Id value) {
    // The extended instruction clamps to 0..1 and scales to 0..65535 itself, which is why no clamp
    // is emitted here, unlike in the 2_10_10_10 packing.
    return ctx.OpPackUnorm2x16(ctx.U32[1], value);
}

Id EmitUnpackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm2x16(ctx.F32[2], value);
}

Id EmitPackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm2x16(ctx.U32[1], value);
}

Id EmitUnpackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm2x16(ctx.F32[2], value);
}

Id EmitPackUint2x16(EmitContext& ctx, Id value) {
    return PackUint(ctx, value, RANGES_2X16);
}

Id EmitUnpackUint2x16(EmitContext& ctx, Id value) {
    return AsFloatBits(ctx, ExtractBitFields<false>(ctx, value, RANGES_2X16[0], RANGES_2X16[1]));
}

Id EmitPackSint2x16(EmitContext& ctx, Id value) {
    // Truncation keeps a two's complement value that fits its field: -2 (0xFFFFFFFE) is stored as
    // 0xFFFE. One packing thus serves both signednesses, and only unpacking has to differ.
    return EmitPackUint2x16(ctx, value);
}

Id EmitUnpackSint2x16(EmitContext& ctx, Id value) {
    return AsFloatBits(ctx, ExtractBitFields<true>(ctx, value, RANGES_2X16[0], RANGES_2X16[1]));
}

Id EmitPackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackHalf2x16(ctx.U32[1], value);
}

Id EmitUnpackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackHalf2x16(ctx.F32[2], value);
}

Id EmitPackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm4x8(ctx.U32[1], value);
}

Id EmitUnpackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm4x8(ctx.F32[4], value);
}

Id EmitPackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm4x8(ctx.U32[1], value);
}

Id EmitUnpackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm4x8(ctx.F32[4], value);
}

Id EmitPackUint4x8(EmitContext& ctx, Id value) {
    return PackUint(ctx, value, RANGES_4X8);
}

Id EmitUnpackUint4x8(EmitContext& ctx, Id value) {
    const auto& r = RANGES_4X8;
    return AsFloatBits(ctx, ExtractBitFields<false>(ctx, value, r[0], r[1], r[2], r[3]));
}

Id EmitPackSint4x8(EmitContext& ctx, Id value) {
    return EmitPackUint4x8(ctx, value);
}

Id EmitUnpackSint4x8(EmitContext& ctx, Id value) {
    const auto& r = RANGES_4X8;
    return AsFloatBits(ctx, ExtractBitFields<true>(ctx, value, r[0], r[1], r[2], r[3]));
}

Id EmitPackUfloat10_11_11(EmitContext& ctx, Id value) {
    const Id x = ctx.OpCompositeExtract(ctx.F32[1], value, 0U);
    const Id y = ctx.OpCompositeExtract(ctx.F32[1], value, 1U);
    const Id z = ctx.OpCompositeExtract(ctx.F32[1], value, 2U);
    // The conversions are functions of the module itself, called through ids held in the context.
    // The first two lanes use the 11-bit form and the third the 10-bit one.
    const Id cx = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, x);
    const Id cy = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, y);
    const Id cz = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf10, z);
    // Despite the order in the name, x sits in the lowest 11 bits, y in the next 11 and z in the
    // top 10.
    return InsertBitFields<3>(ctx, {cx, cy, cz}, {{{0, 11}, {11, 11}, {22, 10}}});
}

Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id value) {
    const auto fields =
        ExtractBitFields<false>(ctx, value, Range{0, 11}, Range{11, 11}, Range{22, 10});
    const Id x = ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, fields[0]);
    const Id y = ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, fields[1]);
    const Id z = ctx.OpFunctionCall(ctx.F32[1], ctx.uf10_to_f32, fields[2]);
    return ctx.OpCompositeConstruct(ctx.F32[3], x, y, z);
}

Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    // Clamping has to precede the conversion to integer, since converting a float outside the
    // integer's range is undefined in SPIR-V.
    const Id clamped =
        ctx.OpFClamp(ctx.F32[4], value, F32x4(ctx, 0, 0, 0, 0), F32x4(ctx, 1, 1, 1, 1));
    // The factors are the largest values of the fields, 2^10 - 1 and 2^2 - 1. A lane of 0.5 scales
    // to 511.5, which rounds to the even 512.
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, F32x4(ctx, 1023, 1023, 1023, 3));
    const Id converted = ctx.OpConvertFToU(ctx.U32[4], ctx.OpRoundEven(ctx.F32[4], scaled));
    // The integers go back under a float type because the packing emitter expects its lanes that
    // way.
    return EmitPackUint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], converted));
}

Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id unpacked = ctx.OpBitcast(ctx.U32[4], EmitUnpackUint2_10_10_10(ctx, value));
    return ctx.OpFDiv(ctx.F32[4], ctx.OpConvertUToF(ctx.F32[4], unpacked),
                      F32x4(ctx, 1023, 1023, 1023, 3));
}

Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id clamped =
        ctx.OpFClamp(ctx.F32[4], value, F32x4(ctx, -1, -1, -1, -1), F32x4(ctx, 1, 1, 1, 1));
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, F32x4(ctx, 511, 511, 511, 1));
    // The result type is U32, but the opcode makes the conversion signed: -1.0 scales to -511,
    // whose low 10 bits are 0x201.
    const Id converted = ctx.OpConvertFToS(ctx.U32[4], ctx.OpRoundEven(ctx.F32[4], scaled));
    return EmitPackUint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], converted));
}

Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    // The most negative field (-512, or -2 for the 2-bit one) reads as -1.0
    // as its neighbour does.
    const Id unpacked = ctx.OpBitcast(ctx.U32[4], EmitUnpackSint2_10_10_10(ctx, value));
    // The fields arrive sign-extended, and the signed conversion reads them as negative despite
    // their U32 type. Here -512 gives about -1.002 and the 2-bit -2 gives -2.0, which the maximum
    // below raises to -1.0.
    const Id scaled = ctx.OpFDiv(ctx.F32[4], ctx.OpConvertSToF(ctx.F32[4], unpacked),
                                 F32x4(ctx, 511, 511, 511, 1));
    return ctx.OpFMax(ctx.F32[4], scaled, F32x4(ctx, -1, -1, -1, -1));
}

Id EmitPackUint2_10_10_10(EmitContext& ctx, Id value) {
    return PackUint(ctx, value, RANGES_2_10_10_10);
}

Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id value) {
    const auto& r = RANGES_2_10_10_10;
    return AsFloatBits(ctx, ExtractBitFields<false>(ctx, value, r[0], r[1], r[2], r[3]));
}

Id EmitPackSint2_10_10_10(EmitContext& ctx, Id value) {
    return EmitPackUint2_10_10_10(ctx, value);
}

Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id value) {
    // Sign extension applies to the 2-bit field as well, so its values run from -2 to 1: the bits
    // 11 read as -1.
    const auto& r = RANGES_2_10_10_10;
    return AsFloatBits(ctx, ExtractBitFields<true>(ctx, value, r[0], r[1], r[2], r[3]));
}

} // namespace Shader::Backend::SPIRV
