// Integer arithmetic, bit operations and comparisons. Every 32-bit IR
// integer is a 32-bit unsigned SPIR-V value; the signed instructions read
// its bits as two's complement.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_min_max.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// The two 32-bit words of a 64-bit value, kept apart so that the counts and bit searches below can
// use 32-bit instructions.
struct Halves {
    Id low;
    Id high;
};

// A bitcast to a two-component vector puts the low-order bits in component 0: 0x0000000100000002
// gives low 2 and high 1.
Halves SplitU64(EmitContext& ctx, Id value) {
    const Id words = ctx.OpBitcast(ctx.U32[2], value);
    return {ctx.OpCompositeExtract(ctx.U32[1], words, 0U),
            ctx.OpCompositeExtract(ctx.U32[1], words, 1U)};
}

// The find instructions answer 0xFFFFFFFF when they find no bit, so any other value is a real bit
// index.
Id NotNone(EmitContext& ctx, Id bit_index) {
    return ctx.OpINotEqual(ctx.U1[1], bit_index, ctx.Constant(ctx.U32[1], 0xFFFFFFFFU));
}

// Turns a bit index within the high word into one within the whole value: bit 3 becomes bit 35.
// The "none" answer must be kept out by a select, since 0xFFFFFFFF + 32 wraps to 31 and looks like
// a real index.
Id Plus32(EmitContext& ctx, Id value) {
    return ctx.OpIAdd(ctx.U32[1], value, ctx.Constant(ctx.U32[1], 32U));
}

} // namespace

// The sum wraps modulo 2^32, so the same bits serve signed and unsigned operands. The unnamed
// instruction parameter has no part in the result.
Id EmitIAdd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpIAdd(ctx.U32[1], a, b);
}

Id EmitIAdd64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAdd(ctx.U64, a, b);
}

// Gives a pair, not a number: member 0 is the wrapped sum and member 1 the carry, so 0xFFFFFFFF +
// 1 yields {0, 1}. A user of the result has to extract the member it wants.
Id EmitIAddCarry32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAddCarry(ctx.full_result_u32x2, a, b);
}

Id EmitISub32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U32[1], a, b);
}

Id EmitISub64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U64, a, b);
}

Id EmitIMul32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U32[1], a, b);
}

Id EmitIMul64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U64, a, b);
}

// Member 1 of the extended product is its high word. The operands are cast first because their
// type must match the signed members of the result pair. For 0xFFFFFFFF and 2 the product is -2
// and the result 0xFFFFFFFF, where EmitUMulHi gives 1 for the same bits.
Id EmitSMulHi(EmitContext& ctx, Id a, Id b) {
    const Id signed_a = ctx.OpBitcast(ctx.S32[1], a);
    const Id signed_b = ctx.OpBitcast(ctx.S32[1], b);
    const Id product = ctx.OpSMulExtended(ctx.full_result_i32x2, signed_a, signed_b);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], product, 1U));
}

Id EmitUMulHi(EmitContext& ctx, Id a, Id b) {
    const Id product = ctx.OpUMulExtended(ctx.full_result_u32x2, a, b);
    return ctx.OpCompositeExtract(ctx.U32[1], product, 1U);
}

// Rounds toward zero: -7 / 2 gives -3. SPIR-V defines no result for a zero divisor or for
// 0x80000000 / -1.
Id EmitSDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSDiv(ctx.U32[1], a, b);
}

Id EmitUDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUDiv(ctx.U32[1], a, b);
}

// The result takes the divisor's sign. Some drivers (lavapipe) give the
// dividend's, as a remainder would: a result of the wrong sign is moved by
// one divisor, which leaves a correct result alone.
Id EmitSMod32(EmitContext& ctx, Id a, Id b) {
    const Id mod = ctx.OpSMod(ctx.U32[1], a, b);
    // The sign bit of the xor is set exactly when the two signs differ. For -7 mod 3 a driver that
    // answers -1 has it set, and -1 + 3 gives 2; a driver that answers 2 has it clear, and 2 is
    // kept.
    const Id signs_differ = ctx.OpSLessThan(ctx.U1[1], ctx.OpBitwiseXor(ctx.U32[1], mod, b),
                                            ctx.u32_zero_value);
    // Zero has no sign to correct: with a divisor of -3, 0 xor -3 is negative, and without this
    // test an exact 0 would become -3.
    const Id nonzero = ctx.OpINotEqual(ctx.U1[1], mod, ctx.u32_zero_value);
    const Id wrong_sign = ctx.OpLogicalAnd(ctx.U1[1], nonzero, signs_differ);
    return ctx.OpSelect(ctx.U32[1], wrong_sign, ctx.OpIAdd(ctx.U32[1], mod, b), mod);
}

Id EmitUMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMod(ctx.U32[1], a, b);
}

// Negation wraps: 0x80000000 has no positive counterpart in 32 bits and stays as it is.
Id EmitINeg32(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U32[1], value);
}

Id EmitINeg64(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U64, value);
}

Id EmitIAbs32(EmitContext& ctx, Id value) {
    return ctx.OpSAbs(ctx.U32[1], value);
}

// The count is passed on unmasked. SPIR-V defines shifts only for counts below the width of the
// base: 0 to 31 here and 0 to 63 in the 64-bit forms.
Id EmitShiftLeftLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U32[1], base, shift);
}

Id EmitShiftLeftLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U64, base, shift);
}

Id EmitShiftRightLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U32[1], base, shift);
}

Id EmitShiftRightLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U64, base, shift);
}

// The opcode, not the unsigned result type, makes bit 31 fill the vacated places: 0x80000000
// shifted by 4 gives 0xF8000000.
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U32[1], base, shift);
}

Id EmitShiftRightArithmetic64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U64, base, shift);
}

Id EmitBitwiseAnd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.U32[1], a, b);
}

Id EmitBitwiseAnd64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.U64, a, b);
}

Id EmitBitwiseOr32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.U32[1], a, b);
}

Id EmitBitwiseOr64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.U64, a, b);
}

Id EmitBitwiseXor32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.U32[1], a, b);
}

Id EmitBitwiseXor64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.U64, a, b);
}

// The low `count` bits of `insert` replace those of `base` from `offset` up: 0 put into 0xFFFFFFFF
// at offset 8 with count 8 gives 0xFFFF00FF. A count of 0 returns `base`; offset + count may not
// exceed 32.
Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.U32[1], base, insert, offset, count);
}

// Vulkan admits the bit-field instructions on 32-bit values only: the field
// is masked in with shifts.
Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    const Id all_ones = ctx.Constant(ctx.U64, ~u64{0});
    // Shifting all ones right by 64 - count leaves `count` low ones: a count of 8 shifts by 56 and
    // leaves 0xFF.
    const Id ones = ctx.OpShiftRightLogical(
        ctx.U64, all_ones, ctx.OpISub(ctx.U32[1], ctx.Constant(ctx.U32[1], 64U), count));
    // A count of 0 would shift by 64, for which SPIR-V defines no result; the select replaces it
    // with an empty field, so that `base` comes back unchanged.
    const Id field = ctx.OpSelect(ctx.U64, ctx.OpIEqual(ctx.U1[1], count, ctx.u32_zero_value),
                                  ctx.u64_zero_value, ones);
    const Id mask = ctx.OpShiftLeftLogical(ctx.U64, field, offset);
    const Id kept = ctx.OpBitwiseAnd(ctx.U64, base, ctx.OpNot(ctx.U64, mask));
    // The mask is applied after the shift, so bits of `insert` above the field are dropped here:
    // 0x1234 at offset 16 with count 8 becomes 0x12340000, and the mask 0xFF0000 leaves 0x340000.
    const Id inserted =
        ctx.OpBitwiseAnd(ctx.U64, ctx.OpShiftLeftLogical(ctx.U64, insert, offset), mask);
    // The two parts share no set bit, so the or simply joins them.
    return ctx.OpBitwiseOr(ctx.U64, kept, inserted);
}

// Copies the top bit of the field upward: an 8-bit field of 0x80 gives 0xFFFFFF80, while
// EmitBitFieldUExtract gives 0x80. A count of 0 gives 0 in both.
Id EmitBitFieldSExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldSExtract(ctx.U32[1], base, offset, count);
}

Id EmitBitFieldUExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldUExtract(ctx.U32[1], base, offset, count);
}

Id EmitBitReverse32(EmitContext& ctx, Id value) {
    return ctx.OpBitReverse(ctx.U32[1], value);
}

Id EmitBitCount32(EmitContext& ctx, Id value) {
    return ctx.OpBitCount(ctx.U32[1], value);
}

// Counted on the two words: OpBitCount of a 64-bit value needs a wider
// result than devices commonly allow.
Id EmitBitCount64(EmitContext& ctx, Id value) {
    const Halves halves = SplitU64(ctx, value);
    const Id low = ctx.OpBitCount(ctx.U32[1], halves.low);
    const Id high = ctx.OpBitCount(ctx.U32[1], halves.high);
    // At most 32 + 32 = 64, so the 32-bit sum cannot overflow.
    return ctx.OpIAdd(ctx.U32[1], low, high);
}

Id EmitBitwiseNot32(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U32[1], value);
}

Id EmitBitwiseNot64(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U64, value);
}

// Emits no instruction and yields no id: arriving here with this opcode is treated as an error in
// the translation.
void EmitMaskedBitCount32(EmitContext&, Id, Id, bool) {
    UNREACHABLE_MSG("Unreachable instruction");
}

// For a negative value this finds the highest clear bit instead of the highest set one: 0xFFFFFFF0
// gives 3. Both 0 and 0xFFFFFFFF give "none", 0xFFFFFFFF.
Id EmitFindSMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindSMsb(ctx.U32[1], value);
}

// The index counts up from bit 0 and is no count of leading zeros: 0x00010000 gives 16, and 0
// gives 0xFFFFFFFF.
Id EmitFindUMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindUMsb(ctx.U32[1], value);
}

// The find instructions take 32-bit values only, so both words are searched and a bit in the high
// word wins: 0x0000000800000001 gives 3 + 32 = 35. With an empty high word the low answer passes
// through, including its 0xFFFFFFFF when the whole value is 0.
Id EmitFindUMsb64(EmitContext& ctx, Id value) {
    const Id words = ctx.OpBitcast(ctx.U32[2], value);
    const Id high_word = ctx.OpCompositeExtract(ctx.U32[1], words, 1U);
    const Id low_word = ctx.OpCompositeExtract(ctx.U32[1], words, 0U);
    const Id high = ctx.OpFindUMsb(ctx.U32[1], high_word);
    const Id low = ctx.OpFindUMsb(ctx.U32[1], low_word);
    const Id high_set = NotNone(ctx, high);
    return ctx.OpSelect(ctx.U32[1], high_set, Plus32(ctx, high), low);
}

Id EmitFindILsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindILsb(ctx.U32[1], value);
}

// The mirror of EmitFindUMsb64: a bit in the low word wins, and the high word counts only when the
// low one is empty.
Id EmitFindILsb64(EmitContext& ctx, Id value) {
    const Halves halves = SplitU64(ctx, value);
    const Id low = ctx.OpFindILsb(ctx.U32[1], halves.low);
    const Id high = ctx.OpFindILsb(ctx.U32[1], halves.high);
    const Id low_set = NotNone(ctx, low);
    const Id high_set = NotNone(ctx, high);
    // Keeps "none" intact for a value of 0; adding 32 without this select would report bit 31.
    const Id from_high = ctx.OpSelect(ctx.U32[1], high_set, Plus32(ctx, high),
                                      ctx.Constant(ctx.U32[1], 0xFFFFFFFFU));
    return ctx.OpSelect(ctx.U32[1], low_set, low, from_high);
}

// The opcode decides how the bits are read: for 0xFFFFFFFF and 1 this gives 0xFFFFFFFF (-1), while
// EmitUMin32 gives 1.
Id EmitSMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMin(ctx.U32[1], a, b);
}

Id EmitUMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMin(ctx.U32[1], a, b);
}

Id EmitSMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMax(ctx.U32[1], a, b);
}

Id EmitUMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMax(ctx.U32[1], a, b);
}

// Both instructions are passed as member pointers and PickOfThree emits whichever the device
// profile allows. They have to agree in signedness, or the result would depend on the device.
Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return PickOfThree(ctx, ctx.U32[1], &EmitContext::OpSMin3AMD, &EmitContext::OpSMin, a, b, c);
}

Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return PickOfThree(ctx, ctx.U32[1], &EmitContext::OpUMin3AMD, &EmitContext::OpUMin, a, b, c);
}

Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return PickOfThree(ctx, ctx.U32[1], &EmitContext::OpSMax3AMD, &EmitContext::OpSMax, a, b, c);
}

Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return PickOfThree(ctx, ctx.U32[1], &EmitContext::OpUMax3AMD, &EmitContext::OpUMax, a, b, c);
}

// Traced without the AMD instruction for 5, 1 and 3: the larger of the first two is 5, its minimum
// with 3 is 3, the smaller of the first two is 1, and max(1, 3) gives 3.
Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return MedianOfThree(ctx, ctx.U32[1], &EmitContext::OpSMid3AMD, &EmitContext::OpSMin,
                         &EmitContext::OpSMax, a, b, c);
}

Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return MedianOfThree(ctx, ctx.U32[1], &EmitContext::OpUMid3AMD, &EmitContext::OpUMin,
                         &EmitContext::OpUMax, a, b, c);
}

Id EmitSClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min, Id max) {
    if (!ctx.profile.has_broken_spirv_clamp) {
        return ctx.OpSClamp(ctx.U32[1], value, min, max);
    }
    const Id signed_value = ctx.OpBitcast(ctx.S32[1], value);
    const Id signed_min = ctx.OpBitcast(ctx.S32[1], min);
    const Id signed_max = ctx.OpBitcast(ctx.S32[1], max);
    // The upper bound is applied first, so the lower one wins if the two are crossed: value 5 with
    // min 10 and max 3 goes to 3 and then to 10. The clamp instruction itself defines no result
    // for crossed bounds.
    const Id below_max = ctx.OpSMin(ctx.S32[1], signed_value, signed_max);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpSMax(ctx.S32[1], below_max, signed_min));
}

Id EmitUClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min, Id max) {
    if (!ctx.profile.has_broken_spirv_clamp) {
        return ctx.OpUClamp(ctx.U32[1], value, min, max);
    }
    // Same order of bounds as in EmitSClamp32; no casts are needed, as the values are unsigned
    // already.
    return ctx.OpUMax(ctx.U32[1], ctx.OpUMin(ctx.U32[1], value, max), min);
}

// Defines the 32-bit and 64-bit emitters of one comparison. Their bodies are the same because the
// instruction takes its width from the operands and the result is a boolean either way. `name` has
// to be the exact suffix of a context Op method.
#define ZOV_DEFINE_INT_COMPARE(name)                                                               \
    Id Emit##name##32(EmitContext& ctx, Id lhs, Id rhs) {                                           \
        return ctx.Op##name(ctx.U1[1], lhs, rhs);                                                  \
    }                                                                                              \
    Id Emit##name##64(EmitContext& ctx, Id lhs, Id rhs) {                                           \
        return ctx.Op##name(ctx.U1[1], lhs, rhs);                                                  \
    }
// The S and U forms differ only in how they read the same bits: 0xFFFFFFFF is less than 1 for
// SLessThan but not for ULessThan. Equality needs just one form.
ZOV_DEFINE_INT_COMPARE(SLessThan)
ZOV_DEFINE_INT_COMPARE(ULessThan)
ZOV_DEFINE_INT_COMPARE(IEqual)
ZOV_DEFINE_INT_COMPARE(SLessThanEqual)
ZOV_DEFINE_INT_COMPARE(ULessThanEqual)
ZOV_DEFINE_INT_COMPARE(SGreaterThan)
ZOV_DEFINE_INT_COMPARE(UGreaterThan)
ZOV_DEFINE_INT_COMPARE(INotEqual)
ZOV_DEFINE_INT_COMPARE(SGreaterThanEqual)
ZOV_DEFINE_INT_COMPARE(UGreaterThanEqual)
#undef ZOV_DEFINE_INT_COMPARE

} // namespace Shader::Backend::SPIRV
