// Floating-point arithmetic, comparisons and classification. Results of
// add, subtract, multiply, divide and fused multiply-add must not be fused
// further by the driver: the guest rounds each one.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_min_max.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// Decorates the result and hands back the same id, so it can wrap an instruction in place. Without
// it a driver may turn a multiply followed by an add into one fused operation, which skips the
// rounding of the product and can change the last bit.
Id Exact(EmitContext& ctx, Id result) {
    ctx.Decorate(result, spv::Decoration::NoContraction);
    return result;
}

} // namespace

Id EmitFPAbs32(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.F32[1], value);
}

Id EmitFPAbs64(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.F64[1], value);
}

// The unnamed instruction parameter is unused, but its type is what makes the dispatch pass the
// instruction; the operands then start at the third parameter.
Id EmitFPAdd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFAdd(ctx.F32[1], a, b));
}

Id EmitFPAdd64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFAdd(ctx.F64[1], a, b));
}

Id EmitFPSub32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFSub(ctx.F32[1], a, b));
}

// The fusion here is asked for explicitly, through the extended instruction set's Fma, so a * b +
// c is one operation; the decoration covers that operation as a whole.
Id EmitFPFma32(EmitContext& ctx, IR::Inst*, Id a, Id b, Id c) {
    return Exact(ctx, ctx.OpFma(ctx.F32[1], a, b, c));
}

Id EmitFPFma64(EmitContext& ctx, IR::Inst*, Id a, Id b, Id c) {
    return Exact(ctx, ctx.OpFma(ctx.F64[1], a, b, c));
}

// Minimum and maximum carry no decoration: they select an operand and have no product or sum to
// contract.
Id EmitFPMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.F32[1], a, b);
}

Id EmitFPMax64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.F64[1], a, b);
}

Id EmitFPMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.F32[1], a, b);
}

Id EmitFPMin64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.F64[1], a, b);
}

// The helper receives both the AMD three-operand instruction and the ordinary two-operand one,
// along with the result type, so that the choice between them is made in one place for all the
// three-way operations.
Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return PickOfThree(ctx, ctx.F32[1], &EmitContext::OpFMin3AMD, &EmitContext::OpFMin, a, b, c);
}

Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return PickOfThree(ctx, ctx.F32[1], &EmitContext::OpFMax3AMD, &EmitContext::OpFMax, a, b, c);
}

// A median needs both pairwise operations when it is not a single instruction: for 5, 1, 3 the
// larger of min(5, 1) = 1 and min(max(5, 1), 3) = 3 is 3.
Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return MedianOfThree(ctx, ctx.F32[1], &EmitContext::OpFMid3AMD, &EmitContext::OpFMin,
                         &EmitContext::OpFMax, a, b, c);
}

Id EmitFPMul32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFMul(ctx.F32[1], a, b));
}

Id EmitFPMul64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFMul(ctx.F64[1], a, b));
}

Id EmitFPDiv32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFDiv(ctx.F32[1], a, b));
}

Id EmitFPDiv64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFDiv(ctx.F64[1], a, b));
}

Id EmitFPNeg32(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F32[1], value);
}

Id EmitFPNeg64(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F64[1], value);
}

// A plain division of the constant 1 by the value, so 4.0 gives 0.25. The quotient is returned
// without the decoration that EmitFPDiv32 adds.
Id EmitFPRecip32(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F32[1], ctx.Constant(ctx.F32[1], 1.0f), value);
}

Id EmitFPRecip64(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F64[1], ctx.Constant(ctx.F64[1], 1.0), value);
}

// The extended instruction set defines the inverse square root only for values above 0.
Id EmitFPRecipSqrt32(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.F32[1], value);
}

Id EmitFPRecipSqrt64(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.F64[1], value);
}

Id EmitFPSqrt(EmitContext& ctx, Id value) {
    return ctx.OpSqrt(ctx.F32[1], value);
}

// The IR's angles are in whole turns.
Id EmitFPSin(EmitContext& ctx, Id value) {
    return ctx.OpSin(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.pi_x2, value));
}

// Same conversion as for the sine: 0.5 turns is half a circle and gives -1.
Id EmitFPCos(EmitContext& ctx, Id value) {
    return ctx.OpCos(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.pi_x2, value));
}

Id EmitFPExp2(EmitContext& ctx, Id value) {
    return ctx.OpExp2(ctx.F32[1], value);
}

Id EmitFPLog2(EmitContext& ctx, Id value) {
    return ctx.OpLog2(ctx.F32[1], value);
}

// The instruction is defined for x above 0, and for x equal to 0 only when y is above 0.
Id EmitFPPow(EmitContext& ctx, Id x, Id y) {
    return ctx.OpPow(ctx.F32[1], x, y);
}

// Computes value * 2^exp with an integer exponent: 3.0 and 2 give 12.0.
Id EmitFPLdexp(EmitContext& ctx, Id value, Id exp) {
    return ctx.OpLdexp(ctx.F32[1], value, exp);
}

// A clamp to the constants 0 and 1: 1.5 becomes 1.0 and -0.5 becomes 0.0.
Id EmitFPSaturate32(EmitContext& ctx, Id value) {
    return ctx.OpFClamp(ctx.F32[1], value, ctx.Constant(ctx.F32[1], 0.0f),
                        ctx.Constant(ctx.F32[1], 1.0f));
}

Id EmitFPSaturate64(EmitContext& ctx, Id value) {
    return ctx.OpFClamp(ctx.F64[1], value, ctx.Constant(ctx.F64[1], 0.0),
                        ctx.Constant(ctx.F64[1], 1.0));
}

// The bounds are run-time values; the result is defined only while min_value is not above
// max_value.
Id EmitFPClamp32(EmitContext& ctx, Id value, Id min_value, Id max_value) {
    return ctx.OpFClamp(ctx.F32[1], value, min_value, max_value);
}

Id EmitFPClamp64(EmitContext& ctx, Id value, Id min_value, Id max_value) {
    return ctx.OpFClamp(ctx.F64[1], value, min_value, max_value);
}

// Ties go to the even neighbour: 2.5 becomes 2.0 and 3.5 becomes 4.0.
Id EmitFPRoundEven32(EmitContext& ctx, Id value) {
    return ctx.OpRoundEven(ctx.F32[1], value);
}

Id EmitFPRoundEven64(EmitContext& ctx, Id value) {
    return ctx.OpRoundEven(ctx.F64[1], value);
}

Id EmitFPFloor32(EmitContext& ctx, Id value) {
    return ctx.OpFloor(ctx.F32[1], value);
}

Id EmitFPFloor64(EmitContext& ctx, Id value) {
    return ctx.OpFloor(ctx.F64[1], value);
}

Id EmitFPCeil32(EmitContext& ctx, Id value) {
    return ctx.OpCeil(ctx.F32[1], value);
}

Id EmitFPCeil64(EmitContext& ctx, Id value) {
    return ctx.OpCeil(ctx.F64[1], value);
}

// Rounds toward zero, so -1.5 becomes -1.0, where the floor gives -2.0.
Id EmitFPTrunc32(EmitContext& ctx, Id value) {
    return ctx.OpTrunc(ctx.F32[1], value);
}

Id EmitFPTrunc64(EmitContext& ctx, Id value) {
    return ctx.OpTrunc(ctx.F64[1], value);
}

// The fraction is value - floor(value), so it is not negative for negative input: -0.25 gives
// 0.75.
Id EmitFPFract32(EmitContext& ctx, Id value) {
    return ctx.OpFract(ctx.F32[1], value);
}

Id EmitFPFract64(EmitContext& ctx, Id value) {
    return ctx.OpFract(ctx.F64[1], value);
}

Id EmitFPFrexpSig32(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
    return ctx.OpCompositeExtract(ctx.F32[1], frexp, 0U);
}

Id EmitFPFrexpSig64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
    return ctx.OpCompositeExtract(ctx.F64[1], frexp, 0U);
}

Id EmitFPFrexpExp32(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], frexp, 1U));
}

// Even for a 64-bit value the exponent member is a 32-bit integer, so this result has the same
// type as the 32-bit version's.
Id EmitFPFrexpExp64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], frexp, 1U));
}

// The name is pasted into both the emitter and the SPIR-V instruction, so it must be spelled as
// SPIR-V spells it. The two bodies are identical because the operands' own type sets the width;
// the result is a bool either way.
#define ZOV_DEFINE_FP_COMPARE(name)                                                                \
    Id EmitFP##name##32(EmitContext& ctx, Id lhs, Id rhs) {                                         \
        return ctx.OpF##name(ctx.U1[1], lhs, rhs);                                                 \
    }                                                                                              \
    Id EmitFP##name##64(EmitContext& ctx, Id lhs, Id rhs) {                                         \
        return ctx.OpF##name(ctx.U1[1], lhs, rhs);                                                 \
    }
// Ordered comparisons are false when either operand is NaN and unordered ones are true: NaN
// against 1.0 gives false for OrdNotEqual and true for UnordNotEqual.
ZOV_DEFINE_FP_COMPARE(OrdEqual)
ZOV_DEFINE_FP_COMPARE(UnordEqual)
ZOV_DEFINE_FP_COMPARE(OrdNotEqual)
ZOV_DEFINE_FP_COMPARE(UnordNotEqual)
ZOV_DEFINE_FP_COMPARE(OrdLessThan)
ZOV_DEFINE_FP_COMPARE(UnordLessThan)
ZOV_DEFINE_FP_COMPARE(OrdGreaterThan)
ZOV_DEFINE_FP_COMPARE(UnordGreaterThan)
ZOV_DEFINE_FP_COMPARE(OrdLessThanEqual)
ZOV_DEFINE_FP_COMPARE(UnordLessThanEqual)
ZOV_DEFINE_FP_COMPARE(OrdGreaterThanEqual)
ZOV_DEFINE_FP_COMPARE(UnordGreaterThanEqual)
#undef ZOV_DEFINE_FP_COMPARE

Id EmitFPIsNan32(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}

Id EmitFPIsNan64(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}

Id EmitFPIsInf32(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}

Id EmitFPIsInf64(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}

// The class is read from the bit pattern: float operations may flush
// denormals to zero and cannot tell signalling from quiet NaNs.
Id EmitFPCmpClass32(EmitContext& ctx, Id value, Id class_mask) {
    // Everything below is integer arithmetic on the 32 bits. It computes the one class bit that
    // describes the value, then tests it against the mask.
    const Id u32_type = ctx.U32[1];
    const Id bool_type = ctx.U1[1];
    const auto c = [&](u32 v) { return ctx.Constant(u32_type, v); };
    const auto select = [&](Id cond, u32 yes, Id no) {
        return ctx.OpSelect(u32_type, cond, c(yes), no);
    };
    const Id bits = ctx.OpBitcast(u32_type, value);
    const Id magnitude = ctx.OpBitwiseAnd(u32_type, bits, c(0x7FFFFFFFU));
    // Clearing the sign bit changes the bits only if it was set, so -0.0 (0x80000000) counts as
    // negative, which a float comparison with 0 would miss.
    const Id is_negative = ctx.OpINotEqual(bool_type, magnitude, bits);
    const Id is_zero = ctx.OpIEqual(bool_type, magnitude, ctx.u32_zero_value);
    // Also true for zero, just as is_finite is also true for zeros and denormals. The selects
    // below test the narrowest range first to tell them apart.
    const Id is_denorm = ctx.OpULessThan(bool_type, magnitude, c(0x00800000U));
    const Id is_finite = ctx.OpULessThan(bool_type, magnitude, c(0x7F800000U));
    // An exponent of all ones with any fraction bit set lies above infinity's pattern, 0x7F800000.
    const Id is_nan = ctx.OpUGreaterThan(bool_type, magnitude, c(0x7F800000U));
    // The top fraction bit marks a quiet NaN: 0x7FC00000 has it, 0x7F800001 does not.
    const Id is_quiet = ctx.OpINotEqual(
        bool_type, ctx.OpBitwiseAnd(u32_type, bits, c(0x00400000U)), ctx.u32_zero_value);

    // Signalling NaN 1, quiet NaN 2, then by sign: infinity 4 / 512,
    // normal 8 / 256, denormal 16 / 128, zero 32 / 64.
    const Id negative = select(is_zero, 32, select(is_denorm, 16, select(is_finite, 8, c(4))));
    const Id positive = select(is_zero, 64, select(is_denorm, 128, select(is_finite, 256, c(512))));
    const Id signed_class = ctx.OpSelect(u32_type, is_negative, negative, positive);
    const Id nan_class = select(is_quiet, 2, c(1));
    // NaN is decided last and regardless of sign, since its classes are not split by sign.
    const Id value_class = ctx.OpSelect(u32_type, is_nan, nan_class, signed_class);
    // The mask may name several classes: 0x60 accepts a zero of either sign. An empty mask gives
    // false for every value.
    return ctx.OpINotEqual(bool_type, ctx.OpBitwiseAnd(u32_type, value_class, class_mask),
                           ctx.u32_zero_value);
}

} // namespace Shader::Backend::SPIRV
