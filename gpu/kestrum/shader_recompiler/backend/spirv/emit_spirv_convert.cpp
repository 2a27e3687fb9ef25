// Numeric conversions. Signed 32-bit results are carried in the unsigned
// type like every IR integer. Float to integer conversions give what the
// GPU gives, where SPIR-V leaves the result undefined: out-of-range values
// clamp to the integer range and NaN gives 0.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {
namespace {

// `low` and `high_below` are the range's ends as the float type holds them
// (the largest float under 2^31 or 2^32 when the top is not exact); values
// at or above `limit` give `high`.
Id ClampedConvert(EmitContext& ctx, bool is_double, Id value, bool is_signed, double low,
                  double high_below, double limit, u32 high) {
    const Id float_type = is_double ? ctx.F64[1] : ctx.F32[1];
    const auto constant = [&](double x) {
        return is_double ? ctx.Constant(float_type, x)
                         : ctx.Constant(float_type, static_cast<f32>(x));
    };
    const Id clamped = ctx.OpFClamp(float_type, value, constant(low), constant(high_below));
    const Id converted = is_signed ? ctx.OpConvertFToS(ctx.U32[1], clamped)
                                   : ctx.OpConvertFToU(ctx.U32[1], clamped);
    const Id above = ctx.OpFOrdGreaterThanEqual(ctx.U1[1], value, constant(limit));
    const Id in_range = ctx.OpSelect(ctx.U32[1], above, ctx.Constant(ctx.U32[1], high), converted);
    return ctx.OpSelect(ctx.U32[1], ctx.OpIsNan(ctx.U1[1], value), ctx.u32_zero_value, in_range);
}

} // namespace

Id EmitConvertS32F32(EmitContext& ctx, Id value) {
    return ClampedConvert(ctx, false, value, true, -2147483648.0, 2147483520.0,
                          2147483648.0, 0x7FFFFFFF);
}

Id EmitConvertS32F64(EmitContext& ctx, Id value) {
    return ClampedConvert(ctx, true, value, true, -2147483648.0, 2147483647.0,
                          2147483648.0, 0x7FFFFFFF);
}

Id EmitConvertU32F32(EmitContext& ctx, Id value) {
    return ClampedConvert(ctx, false, value, false, 0.0, 4294967040.0, 4294967296.0,
                          0xFFFFFFFF);
}

Id EmitConvertF16F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F16[1], value);
}

Id EmitConvertF32F16(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F32[1], value);
}

Id EmitConvertF32F64(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F32[1], value);
}

Id EmitConvertF64F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F64[1], value);
}

Id EmitConvertF32S32(EmitContext& ctx, Id value) {
    return ctx.OpConvertSToF(ctx.F32[1], value);
}

Id EmitConvertF32U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F32[1], value);
}

Id EmitConvertF64S32(EmitContext& ctx, Id value) {
    return ctx.OpConvertSToF(ctx.F64[1], value);
}

Id EmitConvertF64U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F64[1], value);
}

// The argument is already 16 bits wide: a narrowing of equal widths is not
// valid SPIR-V.
Id EmitConvertF32U16(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F32[1], value);
}

Id EmitConvertU16U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U16, value);
}

Id EmitConvertU32U16(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U32[1], value);
}

Id EmitConvertU64U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U64, value);
}

Id EmitConvertU8U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U8, value);
}

Id EmitConvertU32U8(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U32[1], value);
}

Id EmitConvertS32S8(EmitContext& ctx, Id value) {
    return ctx.OpSConvert(ctx.U32[1], value);
}

Id EmitConvertS32S16(EmitContext& ctx, Id value) {
    return ctx.OpSConvert(ctx.U32[1], value);
}

} // namespace Shader::Backend::SPIRV
