/*
 * Declares the free functions that turn one IR instruction each into SPIR-V through a shared
 * EmitContext, which is the first parameter throughout. Results travel as Sirit ids: an emitter
 * that yields a value returns its Id, and a later emitter takes that Id as an operand, while
 * stores, barriers and other pure effects return void. The signature is the contract with the
 * dispatch, so changing a parameter's type between Id, immediate and IR::Value changes what is
 * passed in, not just how it is spelled. Since an Id carries no C++ type, neither swapped operands
 * nor a wrong width show up at compile time. Opcodes with no SPIR-V form here are declared
 * [[noreturn]].
 */
#pragma once

// One emitter per IR opcode, named Emit and the opcode's name. The dispatch
// fills their parameters by type: Id parameters take the id of the argument
// in that place, u32, bool, Attribute, Patch and ScalarReg parameters its
// immediate payload, const IR::Value& the argument itself, and an IR::Inst*
// right after the context the instruction.

#include <sirit/sirit.h>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/patch.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::IR {
// Inst and Value are used below only behind a pointer or a reference, so forward declarations
// suffice. An emitter body that looks inside either one needs its full definition.
class Inst;
class Value;
} // namespace Shader::IR

namespace Shader::Backend::SPIRV {

using Sirit::Id;
// Declared in this namespace, not in Shader::IR, and passed by non-const reference, because
// emitting appends to the module being built.
class EmitContext;

// Control
Id EmitPhi(EmitContext& ctx, IR::Inst* inst);
// Has no result, so nothing can use this opcode as an operand.
void EmitVoid(EmitContext& ctx);
// Receives the IR argument rather than an Id, which leaves turning it into an id to the emitter.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value);
Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value);

// Values the IR passes remove before emission.
[[noreturn]] void EmitGetScalarRegister(EmitContext& ctx);
// These declarations take only the context even where the opcode has operands, as no code is
// produced from them. Returning from a [[noreturn]] function is undefined behaviour, so each
// definition has to throw or terminate.
[[noreturn]] void EmitSetScalarRegister(EmitContext& ctx);
[[noreturn]] void EmitGetVectorRegister(EmitContext& ctx);
[[noreturn]] void EmitSetVectorRegister(EmitContext& ctx);
[[noreturn]] void EmitGetVirtualRegister(EmitContext& ctx);
[[noreturn]] void EmitSetVirtualRegister(EmitContext& ctx);
[[noreturn]] void EmitGetGotoVariable(EmitContext& ctx);
[[noreturn]] void EmitSetGotoVariable(EmitContext& ctx);
[[noreturn]] void EmitGetScc(EmitContext& ctx);
[[noreturn]] void EmitGetExec(EmitContext& ctx);
[[noreturn]] void EmitGetVcc(EmitContext& ctx);
[[noreturn]] void EmitGetVccLo(EmitContext& ctx);
[[noreturn]] void EmitGetVccHi(EmitContext& ctx);
[[noreturn]] void EmitGetM0(EmitContext& ctx);
[[noreturn]] void EmitSetScc(EmitContext& ctx);
[[noreturn]] void EmitSetExec(EmitContext& ctx);
[[noreturn]] void EmitSetVcc(EmitContext& ctx);
[[noreturn]] void EmitSetVccLo(EmitContext& ctx);
[[noreturn]] void EmitSetVccHi(EmitContext& ctx);
[[noreturn]] void EmitSetM0(EmitContext& ctx);
// Image and buffer emitters further down take a plain u32 handle, so a handle still expressed as
// an instruction has to be resolved before emission.
[[noreturn]] void EmitImageHandle(EmitContext& ctx);
[[noreturn]] void EmitImageSampleRaw(EmitContext& ctx);
[[noreturn]] void EmitDataAppend(EmitContext& ctx);
[[noreturn]] void EmitDataConsume(EmitContext& ctx);
[[noreturn]] void EmitWarpId(EmitContext& ctx);

// Undefined values
Id EmitUndefU1(EmitContext& ctx);
// The 8-, 16- and 64-bit undefined values end emission, whereas the U1, U32, U32 vector and F32
// ones return an id. A pass that creates an undefined value must therefore keep to the latter
// types.
[[noreturn]] void EmitUndefU8(EmitContext& ctx);
[[noreturn]] void EmitUndefU16(EmitContext& ctx);
Id EmitUndefU32(EmitContext& ctx);
Id EmitUndefU32x2(EmitContext& ctx);
Id EmitUndefU32x3(EmitContext& ctx);
Id EmitUndefU32x4(EmitContext& ctx);
Id EmitUndefF32(EmitContext& ctx);
[[noreturn]] void EmitUndefU64(EmitContext& ctx);

// Subgroup
Id EmitLaneId(EmitContext& ctx);

// Buffer loads and stores
Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
// The handle is an immediate, so the buffer is fixed when the shader is compiled, while the
// address is an Id and may differ per invocation. The instruction comes along for details that the
// operands do not carry.
Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
// Formatted access has no direct emitter: the typed loads above are what can be emitted, so a
// formatted load must be rewritten into them first. The formatted store below follows the same
// rule.
[[noreturn]] void EmitLoadBufferFormatF32(EmitContext& ctx);
// Stores mirror the loads with the value to write in last place, and return void because SPIR-V
// stores have no result id.
void EmitStoreBufferU8(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferU16(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferU32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferU64(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferF32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
[[noreturn]] void EmitStoreBufferFormatF32(EmitContext& ctx);

// Composites and selects
#define ZOV_DECLARE_COMPOSITES(type)                                                               \
    Id EmitCompositeConstruct##type##x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2);           \
    Id EmitCompositeConstruct##type##x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3);    \
    Id EmitCompositeConstruct##type##x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3,     \
                                        Id e4);                                                    \
    Id EmitCompositeConstruct##type##x2x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2);         \
    Id EmitCompositeExtract##type##x2(EmitContext& ctx, Id composite, u32 index);                  \
    Id EmitCompositeExtract##type##x3(EmitContext& ctx, Id composite, u32 index);                  \
    Id EmitCompositeExtract##type##x4(EmitContext& ctx, Id composite, u32 index);                  \
    Id EmitCompositeInsert##type##x2(EmitContext& ctx, Id composite, Id object, u32 index);        \
    Id EmitCompositeInsert##type##x3(EmitContext& ctx, Id composite, Id object, u32 index);        \
    Id EmitCompositeInsert##type##x4(EmitContext& ctx, Id composite, Id object, u32 index);        \
    Id EmitCompositeShuffle##type##x2(EmitContext& ctx, Id composite1, Id composite2, u32 comp0,   \
                                      u32 comp1);                                                  \
    Id EmitCompositeShuffle##type##x3(EmitContext& ctx, Id composite1, Id composite2, u32 comp0,   \
                                      u32 comp1, u32 comp2);                                       \
    Id EmitCompositeShuffle##type##x4(EmitContext& ctx, Id composite1, Id composite2, u32 comp0,   \
                                      u32 comp1, u32 comp2, u32 comp3);
// Each use pastes the type into thirteen names, such as EmitCompositeConstructU32x2 and
// EmitCompositeShuffleF32x4. The macro body ends in a semicolon, so the uses carry none. Indices
// and shuffle components are u32 immediates because SPIR-V encodes them as literals, not ids. Its
// vector shuffle numbers components across both inputs: with two 2-component vectors, 0 and 1 pick
// from the first, 2 and 3 from the second. Construct x2x2 has the same parameters as x2, so only
// the name tells them apart.
ZOV_DECLARE_COMPOSITES(U32)
ZOV_DECLARE_COMPOSITES(F32)
#undef ZOV_DECLARE_COMPOSITES
Id EmitSelectU1(EmitContext& ctx, Id cond, Id true_value, Id false_value);
// Both values are ids computed beforehand, so a select skips no work and is not a branch. Mixing
// up the true and false operands still compiles.
Id EmitSelectU32(EmitContext& ctx, Id cond, Id true_value, Id false_value);
Id EmitSelectF32(EmitContext& ctx, Id cond, Id true_value, Id false_value);
Id EmitSelectU64(EmitContext& ctx, Id cond, Id true_value, Id false_value);

// Bit casts and packing
Id EmitBitCastU16F16(EmitContext& ctx, Id value);
// A bit cast keeps the bits and changes only the type: 1.0 as F32 is 0x3F800000 as U32. The
// conversions further down keep the numeric value instead, where 1.0 becomes 1.
Id EmitBitCastU32F32(EmitContext& ctx, Id value);
Id EmitBitCastF16U16(EmitContext& ctx, Id value);
Id EmitBitCastF32U32(EmitContext& ctx, Id value);
// Pack and unpack each take one id, so a vector has to be composed before packing and is taken
// apart with the composite extracts after unpacking.
Id EmitPackUint2x32(EmitContext& ctx, Id value);
Id EmitUnpackUint2x32(EmitContext& ctx, Id value);
Id EmitPackDouble2x32(EmitContext& ctx, Id value);
Id EmitUnpackDouble2x32(EmitContext& ctx, Id value);
// Normalised formats scale to the full integer range. With 16 unsigned bits, 1.0 becomes 65535 and
// 0.0 becomes 0; the signed form maps -1.0 to 1.0 onto -32767 to 32767. The Uint and Sint forms
// below hold integers without such scaling.
Id EmitPackUnorm2x16(EmitContext& ctx, Id value);
Id EmitUnpackUnorm2x16(EmitContext& ctx, Id value);
Id EmitPackSnorm2x16(EmitContext& ctx, Id value);
Id EmitUnpackSnorm2x16(EmitContext& ctx, Id value);
Id EmitPackUint2x16(EmitContext& ctx, Id value);
Id EmitUnpackUint2x16(EmitContext& ctx, Id value);
Id EmitPackSint2x16(EmitContext& ctx, Id value);
Id EmitUnpackSint2x16(EmitContext& ctx, Id value);
Id EmitPackHalf2x16(EmitContext& ctx, Id value);
Id EmitUnpackHalf2x16(EmitContext& ctx, Id value);
Id EmitPackUnorm4x8(EmitContext& ctx, Id value);
Id EmitUnpackUnorm4x8(EmitContext& ctx, Id value);
Id EmitPackSnorm4x8(EmitContext& ctx, Id value);
Id EmitUnpackSnorm4x8(EmitContext& ctx, Id value);
Id EmitPackUint4x8(EmitContext& ctx, Id value);
Id EmitUnpackUint4x8(EmitContext& ctx, Id value);
Id EmitPackSint4x8(EmitContext& ctx, Id value);
Id EmitUnpackSint4x8(EmitContext& ctx, Id value);
// The field widths add up to one 32-bit word: 10+11+11 here, 2+10+10+10 below. GLSL.std.450 has no
// pack or unpack instruction for these layouts, so they have to be built from several operations,
// unlike PackHalf2x16 or PackUnorm4x8.
Id EmitPackUfloat10_11_11(EmitContext& ctx, Id value);
Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id value);
Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id value);
Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id value);
Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id value);
Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id value);
Id EmitPackUint2_10_10_10(EmitContext& ctx, Id value);
Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id value);
Id EmitPackSint2_10_10_10(EmitContext& ctx, Id value);
Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id value);

// Floating point
Id EmitFPAbs32(EmitContext& ctx, Id value);
Id EmitFPAbs64(EmitContext& ctx, Id value);
// Add, subtract, multiply, divide and fused multiply-add receive the instruction as well as the
// operands, so properties of that single instruction can affect the code. Min, max, negate and
// absolute value depend on their operands alone.
Id EmitFPAdd32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPAdd64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPSub32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPFma32(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c);
Id EmitFPFma64(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c);
Id EmitFPMax32(EmitContext& ctx, Id a, Id b);
Id EmitFPMax64(EmitContext& ctx, Id a, Id b);
Id EmitFPMin32(EmitContext& ctx, Id a, Id b);
Id EmitFPMin64(EmitContext& ctx, Id a, Id b);
Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c);
// Yields the middle of three values: for 5, 1 and 3 the result is 3, whatever their order.
Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitFPMul32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPMul64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPDiv32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPDiv64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPNeg32(EmitContext& ctx, Id value);
Id EmitFPNeg64(EmitContext& ctx, Id value);
Id EmitFPRecip32(EmitContext& ctx, Id value);
Id EmitFPRecip64(EmitContext& ctx, Id value);
Id EmitFPRecipSqrt32(EmitContext& ctx, Id value);
Id EmitFPRecipSqrt64(EmitContext& ctx, Id value);
// This opcode and the others without a width suffix have a single emitter for the operation.
// GLSL.std.450 limits Sin, Cos, Exp2, Log2 and Pow to 16- and 32-bit floats, so a 64-bit operand
// there would make the module invalid.
Id EmitFPSqrt(EmitContext& ctx, Id value);
Id EmitFPSin(EmitContext& ctx, Id value);
Id EmitFPExp2(EmitContext& ctx, Id value);
Id EmitFPPow(EmitContext& ctx, Id x, Id y);
// The exponent is an integer id, not a float: value 1.5 with exponent 3 gives 1.5 * 8 = 12.
Id EmitFPLdexp(EmitContext& ctx, Id value, Id exp);
Id EmitFPCos(EmitContext& ctx, Id value);
Id EmitFPLog2(EmitContext& ctx, Id value);
// Saturation needs no bounds because they are fixed at 0 and 1, so 1.5 becomes 1. The clamps below
// take bounds as ids, which may be computed at run time; GLSL.std.450 leaves the result undefined
// when the minimum exceeds the maximum.
Id EmitFPSaturate32(EmitContext& ctx, Id value);
Id EmitFPSaturate64(EmitContext& ctx, Id value);
Id EmitFPClamp32(EmitContext& ctx, Id value, Id min_value, Id max_value);
Id EmitFPClamp64(EmitContext& ctx, Id value, Id min_value, Id max_value);
// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The roundings below differ for
// negatives: -1.5 floors to -2 but truncates to -1.
Id EmitFPRoundEven32(EmitContext& ctx, Id value);
Id EmitFPRoundEven64(EmitContext& ctx, Id value);
Id EmitFPFloor32(EmitContext& ctx, Id value);
Id EmitFPFloor64(EmitContext& ctx, Id value);
Id EmitFPCeil32(EmitContext& ctx, Id value);
Id EmitFPCeil64(EmitContext& ctx, Id value);
Id EmitFPTrunc32(EmitContext& ctx, Id value);
Id EmitFPTrunc64(EmitContext& ctx, Id value);
// The fraction is measured from the floor, so it is not negative for negative input: -1.25 - (-2)
// = 0.75.
Id EmitFPFract32(EmitContext& ctx, Id value);
Id EmitFPFract64(EmitContext& ctx, Id value);
// Significand and exponent are separate opcodes because an emitter hands back one id. They belong
// together: 8.0 splits into 0.5 and 4, since 0.5 * 2^4 = 8, with the significand of a finite
// nonzero value in [0.5, 1) by magnitude.
Id EmitFPFrexpSig32(EmitContext& ctx, Id value);
Id EmitFPFrexpSig64(EmitContext& ctx, Id value);
Id EmitFPFrexpExp32(EmitContext& ctx, Id value);
Id EmitFPFrexpExp64(EmitContext& ctx, Id value);
#define ZOV_DECLARE_FP_COMPARE(name)                                                               \
    Id EmitFP##name##32(EmitContext& ctx, Id lhs, Id rhs);                                          \
    Id EmitFP##name##64(EmitContext& ctx, Id lhs, Id rhs);
// Each name gives a 32-bit and a 64-bit emitter. Ordered comparisons are false when either side is
// NaN, unordered ones are true, so OrdLessThan(NaN, 1) is false and UnordLessThan(NaN, 1) is true.
// Negating a comparison must therefore switch the family too: the opposite of OrdLessThan is
// UnordGreaterThanEqual, not OrdGreaterThanEqual.
ZOV_DECLARE_FP_COMPARE(OrdEqual)
ZOV_DECLARE_FP_COMPARE(UnordEqual)
ZOV_DECLARE_FP_COMPARE(OrdNotEqual)
ZOV_DECLARE_FP_COMPARE(UnordNotEqual)
ZOV_DECLARE_FP_COMPARE(OrdLessThan)
ZOV_DECLARE_FP_COMPARE(UnordLessThan)
ZOV_DECLARE_FP_COMPARE(OrdGreaterThan)
ZOV_DECLARE_FP_COMPARE(UnordGreaterThan)
ZOV_DECLARE_FP_COMPARE(OrdLessThanEqual)
ZOV_DECLARE_FP_COMPARE(UnordLessThanEqual)
ZOV_DECLARE_FP_COMPARE(OrdGreaterThanEqual)
ZOV_DECLARE_FP_COMPARE(UnordGreaterThanEqual)
#undef ZOV_DECLARE_FP_COMPARE
Id EmitFPIsNan32(EmitContext& ctx, Id value);
Id EmitFPIsNan64(EmitContext& ctx, Id value);
Id EmitFPIsInf32(EmitContext& ctx, Id value);
Id EmitFPIsInf64(EmitContext& ctx, Id value);
// The set of classes to test is an id, so it need not be known at compile time. There is no 64-bit
// counterpart.
Id EmitFPCmpClass32(EmitContext& ctx, Id value, Id class_mask);

// Integer
Id EmitIAdd32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
// Takes no instruction, unlike the 32-bit add, so nothing beyond the two operands can influence
// it.
Id EmitIAdd64(EmitContext& ctx, Id a, Id b);
// SPIR-V's add with carry produces a pair, the wrapped sum and the carry: 0xFFFFFFFF + 1 gives 0
// and 1. Only one Id can be returned here.
Id EmitIAddCarry32(EmitContext& ctx, Id a, Id b);
Id EmitISub32(EmitContext& ctx, Id a, Id b);
Id EmitISub64(EmitContext& ctx, Id a, Id b);
Id EmitIMul32(EmitContext& ctx, Id a, Id b);
Id EmitIMul64(EmitContext& ctx, Id a, Id b);
// The high half of the 64-bit product depends on signedness, so there are two opcodes. For
// 0x80000000 * 2 the unsigned high word is 1, while the signed one is 0xFFFFFFFF. The low half is
// the same for both, which is why IMul32 has no such split.
Id EmitSMulHi(EmitContext& ctx, Id a, Id b);
Id EmitUMulHi(EmitContext& ctx, Id a, Id b);
// SPIR-V leaves integer division and modulo by zero undefined, so a divisor that may be zero needs
// a guard somewhere before the operation.
Id EmitSDiv32(EmitContext& ctx, Id a, Id b);
Id EmitUDiv32(EmitContext& ctx, Id a, Id b);
// For operands of mixed sign SPIR-V offers two results: -7 and 3 give 2 with OpSMod, which follows
// the divisor's sign, and -1 with OpSRem, which follows the dividend's.
Id EmitSMod32(EmitContext& ctx, Id a, Id b);
Id EmitUMod32(EmitContext& ctx, Id a, Id b);
Id EmitINeg32(EmitContext& ctx, Id value);
Id EmitINeg64(EmitContext& ctx, Id value);
Id EmitIAbs32(EmitContext& ctx, Id value);
// SPIR-V leaves the result undefined when the shift amount reaches the width of the base, so 32 is
// already out of range for a 32-bit shift.
Id EmitShiftLeftLogical32(EmitContext& ctx, Id base, Id shift);
Id EmitShiftLeftLogical64(EmitContext& ctx, Id base, Id shift);
Id EmitShiftRightLogical32(EmitContext& ctx, Id base, Id shift);
Id EmitShiftRightLogical64(EmitContext& ctx, Id base, Id shift);
// Copies of the sign bit fill the vacated bits: 0x80000000 shifted by 4 gives 0xF8000000, where
// the logical shift gives 0x08000000.
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id base, Id shift);
Id EmitShiftRightArithmetic64(EmitContext& ctx, Id base, Id shift);
Id EmitBitwiseAnd32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitBitwiseAnd64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitBitwiseOr32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitBitwiseOr64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitBitwiseXor32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitBitwiseXor64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
// Replaces count bits of base, starting at offset, with the low bits of insert: base 0x11223344,
// insert 0xAB, offset 8 and count 8 give 0x1122AB44. In SPIR-V the field must lie inside the base,
// so offset plus count may not exceed its width.
Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count);
Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count);
// Differs from the unsigned form in how the top bit of the field is spread. From 0xF0 with offset
// 4 and count 4, this gives -1 and the unsigned form gives 15.
Id EmitBitFieldSExtract(EmitContext& ctx, IR::Inst* inst, Id base, Id offset, Id count);
Id EmitBitFieldUExtract(EmitContext& ctx, IR::Inst* inst, Id base, Id offset, Id count);
Id EmitBitReverse32(EmitContext& ctx, Id value);
Id EmitBitCount32(EmitContext& ctx, Id value);
Id EmitBitCount64(EmitContext& ctx, Id value);
Id EmitBitwiseNot32(EmitContext& ctx, Id value);
Id EmitBitwiseNot64(EmitContext& ctx, Id value);
// The one [[noreturn]] emitter that still lists its operands, so the dispatch has to supply all of
// them even though no result comes back.
[[noreturn]] void EmitMaskedBitCount32(EmitContext& ctx, Id value, Id addend, bool hi);
// GLSL.std.450 looks for the highest bit that differs from the sign, so both 0 and -1 give -1. The
// unsigned search and the lowest-bit search give -1 only for 0; for 0x10 both return 4. Those
// instructions accept 32-bit integers only, so the 64-bit variants below cannot map onto one
// directly.
Id EmitFindSMsb32(EmitContext& ctx, Id value);
Id EmitFindUMsb32(EmitContext& ctx, Id value);
Id EmitFindUMsb64(EmitContext& ctx, Id value);
Id EmitFindILsb32(EmitContext& ctx, Id value);
Id EmitFindILsb64(EmitContext& ctx, Id value);
Id EmitSMin32(EmitContext& ctx, Id a, Id b);
Id EmitUMin32(EmitContext& ctx, Id a, Id b);
Id EmitSMax32(EmitContext& ctx, Id a, Id b);
Id EmitUMax32(EmitContext& ctx, Id a, Id b);
Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c);
// Integer clamps receive the instruction while the floating-point clamps do not. Signedness
// matters: clamping 0xFFFFFFFF to 0..10 gives 0 when signed and 10 when unsigned.
Id EmitSClamp32(EmitContext& ctx, IR::Inst* inst, Id value, Id min, Id max);
Id EmitUClamp32(EmitContext& ctx, IR::Inst* inst, Id value, Id min, Id max);
#define ZOV_DECLARE_INT_COMPARE(name)                                                              \
    Id Emit##name##32(EmitContext& ctx, Id lhs, Id rhs);                                            \
    Id Emit##name##64(EmitContext& ctx, Id lhs, Id rhs);
// Ordering comparisons come in signed and unsigned forms because ids do not settle it: 0xFFFFFFFF
// is less than 1 when signed but not when unsigned. Equality looks only at the bits, so IEqual and
// INotEqual have one form each. Every name yields a 32-bit and a 64-bit emitter.
ZOV_DECLARE_INT_COMPARE(SLessThan)
ZOV_DECLARE_INT_COMPARE(ULessThan)
ZOV_DECLARE_INT_COMPARE(IEqual)
ZOV_DECLARE_INT_COMPARE(SLessThanEqual)
ZOV_DECLARE_INT_COMPARE(ULessThanEqual)
ZOV_DECLARE_INT_COMPARE(SGreaterThan)
ZOV_DECLARE_INT_COMPARE(UGreaterThan)
ZOV_DECLARE_INT_COMPARE(INotEqual)
ZOV_DECLARE_INT_COMPARE(SGreaterThanEqual)
ZOV_DECLARE_INT_COMPARE(UGreaterThanEqual)
#undef ZOV_DECLARE_INT_COMPARE

// Logical and conversion
Id EmitLogicalOr(EmitContext& ctx, Id a, Id b);
// Both operands are already evaluated ids, so there is no short-circuit as with && in C++; an
// operand that must not run needs real control flow.
Id EmitLogicalAnd(EmitContext& ctx, Id a, Id b);
Id EmitLogicalXor(EmitContext& ctx, Id a, Id b);
Id EmitLogicalNot(EmitContext& ctx, Id value);
Id EmitConvertS32F32(EmitContext& ctx, Id value);
Id EmitConvertS32F64(EmitContext& ctx, Id value);
Id EmitConvertU32F32(EmitContext& ctx, Id value);
Id EmitConvertF16F32(EmitContext& ctx, Id value);
Id EmitConvertF32F16(EmitContext& ctx, Id value);
Id EmitConvertF32F64(EmitContext& ctx, Id value);
Id EmitConvertF64F32(EmitContext& ctx, Id value);
Id EmitConvertF32S32(EmitContext& ctx, Id value);
Id EmitConvertF32U32(EmitContext& ctx, Id value);
Id EmitConvertF64S32(EmitContext& ctx, Id value);
Id EmitConvertF64U32(EmitContext& ctx, Id value);
Id EmitConvertF32U16(EmitContext& ctx, Id value);
Id EmitConvertU16U32(EmitContext& ctx, Id value);
Id EmitConvertU32U16(EmitContext& ctx, Id value);
Id EmitConvertU64U32(EmitContext& ctx, Id value);
Id EmitConvertU8U32(EmitContext& ctx, Id value);
Id EmitConvertU32U8(EmitContext& ctx, Id value);
// Narrow signed and unsigned values need separate conversions: the byte 0xFF stands for -1 when
// signed and 255 when unsigned.
Id EmitConvertS32S8(EmitContext& ctx, Id value);
Id EmitConvertS32S16(EmitContext& ctx, Id value);

// Special, barriers and shared memory
void EmitPrologue(EmitContext& ctx);
void EmitEpilogue(EmitContext& ctx);
void EmitDiscard(EmitContext& ctx);
// The condition is an id, so each invocation decides at run time whether it is discarded, in
// contrast to the unconditional form above.
void EmitDiscardCond(EmitContext& ctx, Id condition);
void EmitEmitVertex(EmitContext& ctx);
void EmitEmitPrimitive(EmitContext& ctx);
// The argument count is fixed at four, so a message that uses fewer still needs an id in each
// remaining place.
void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2,
                    Id arg3);
Id EmitMemtime(EmitContext& ctx);
void EmitBarrier(EmitContext& ctx);
// The barriers have no operands, so their scope cannot be chosen per instruction; workgroup and
// device memory get separate opcodes instead.
void EmitWorkgroupMemoryBarrier(EmitContext& ctx);
void EmitDeviceMemoryBarrier(EmitContext& ctx);
// Shared memory takes no handle, since a workgroup has just one such block, and the offset alone
// selects the location. Only unsigned integer widths are offered, so a float has to be bit cast on
// its way in or out.
Id EmitLoadSharedU16(EmitContext& ctx, Id offset);
Id EmitLoadSharedU32(EmitContext& ctx, Id offset);
Id EmitLoadSharedU64(EmitContext& ctx, Id offset);
void EmitWriteSharedU16(EmitContext& ctx, Id offset, Id value);
void EmitWriteSharedU32(EmitContext& ctx, Id offset, Id value);
void EmitWriteSharedU64(EmitContext& ctx, Id offset, Id value);

// Context access
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg);
// Reads through an address made of ids, whereas EmitReadConstBuffer below names its buffer by an
// immediate handle and varies only the index.
Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id addr, Id offset);
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index);
// Attribute and component are immediates, fixed at compile time. The index is passed as the IR
// argument itself, so the emitter can inspect it before making it an id. The U1 and U32 variants
// have no index at all.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, u32 comp, const IR::Value& index);
Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attr, u32 comp);
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, u32 comp);
// The value sits between the attribute and the component number, so the parameter order is not
// simply that of the getter with a value appended.
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, u32 element);
// All three indices are ids, so even the attribute can be selected at run time, unlike the
// immediate attribute of EmitGetAttribute.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex_index, Id attr_index, Id comp_index);
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex_index, Id attr_index,
                                    Id comp_index);
// Takes the value first and has no vertex index: SPIR-V tessellation control shaders may write
// per-vertex outputs only for their own invocation.
void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attr_index, Id comp_index);
// The patch immediate is the whole selector, with neither a component nor a vertex beside it,
// because patch data is shared by all vertices of a patch.
Id EmitGetPatch(EmitContext& ctx, IR::Patch patch);
void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value);

// Atomics
#define ZOV_DECLARE_SHARED_ATOMIC(name)                                                            \
    Id EmitSharedAtomic##name##32(EmitContext& ctx, Id offset, Id value);                          \
    Id EmitSharedAtomic##name##64(EmitContext& ctx, Id offset, Id value);
// Each name yields a 32-bit and a 64-bit emitter. SPIR-V atomics return the value held before the
// operation: adding 3 to a location holding 5 stores 8 and returns 5.
ZOV_DECLARE_SHARED_ATOMIC(IAdd)
ZOV_DECLARE_SHARED_ATOMIC(ISub)
ZOV_DECLARE_SHARED_ATOMIC(SMin)
ZOV_DECLARE_SHARED_ATOMIC(UMin)
ZOV_DECLARE_SHARED_ATOMIC(SMax)
ZOV_DECLARE_SHARED_ATOMIC(UMax)
ZOV_DECLARE_SHARED_ATOMIC(And)
ZOV_DECLARE_SHARED_ATOMIC(Or)
ZOV_DECLARE_SHARED_ATOMIC(Xor)
#undef ZOV_DECLARE_SHARED_ATOMIC
Id EmitSharedAtomicInc32(EmitContext& ctx, Id offset, Id wrap);
// The last operand is a wrap limit, not an amount to add. SPIR-V's plain atomic increment and
// decrement have no operand for a limit, so they cannot express this on their own.
Id EmitSharedAtomicInc64(EmitContext& ctx, Id offset, Id wrap);
Id EmitSharedAtomicDec32(EmitContext& ctx, Id offset, Id wrap);
Id EmitSharedAtomicDec64(EmitContext& ctx, Id offset, Id wrap);
// The new value comes before the one to compare with, the same order as in SPIR-V's compare
// exchange. Swapping the two compiles but changes what is stored.
Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id offset, Id value, Id cmp_value);
Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id offset, Id value, Id cmp_value);
#define ZOV_DECLARE_BUFFER_ATOMIC(name)                                                            \
    Id EmitBufferAtomic##name(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
// Here the width is part of the name passed in, because not every operation exists in both sizes:
// IAdd has 32 and 64, while ISub, the bitwise operations and Swap have only 32.
ZOV_DECLARE_BUFFER_ATOMIC(IAdd32)
ZOV_DECLARE_BUFFER_ATOMIC(IAdd64)
ZOV_DECLARE_BUFFER_ATOMIC(ISub32)
ZOV_DECLARE_BUFFER_ATOMIC(SMin32)
ZOV_DECLARE_BUFFER_ATOMIC(SMin64)
ZOV_DECLARE_BUFFER_ATOMIC(UMin32)
ZOV_DECLARE_BUFFER_ATOMIC(UMin64)
ZOV_DECLARE_BUFFER_ATOMIC(FMin32)
ZOV_DECLARE_BUFFER_ATOMIC(SMax32)
ZOV_DECLARE_BUFFER_ATOMIC(SMax64)
ZOV_DECLARE_BUFFER_ATOMIC(UMax32)
ZOV_DECLARE_BUFFER_ATOMIC(UMax64)
ZOV_DECLARE_BUFFER_ATOMIC(FMax32)
ZOV_DECLARE_BUFFER_ATOMIC(And32)
ZOV_DECLARE_BUFFER_ATOMIC(Or32)
ZOV_DECLARE_BUFFER_ATOMIC(Xor32)
ZOV_DECLARE_BUFFER_ATOMIC(Swap32)
#undef ZOV_DECLARE_BUFFER_ATOMIC
Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id wrap);
Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id wrap);
Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value,
                             Id cmp_value);
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value,
                              Id cmp_value);
#define ZOV_DECLARE_IMAGE_ATOMIC(name)                                                             \
    Id EmitImageAtomic##name##32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id value);
// Follows the buffer atomics with coordinates in place of an address. The macro appends 32 itself,
// so image atomics exist only in that width.
ZOV_DECLARE_IMAGE_ATOMIC(IAdd)
ZOV_DECLARE_IMAGE_ATOMIC(SMin)
ZOV_DECLARE_IMAGE_ATOMIC(UMin)
ZOV_DECLARE_IMAGE_ATOMIC(SMax)
ZOV_DECLARE_IMAGE_ATOMIC(UMax)
ZOV_DECLARE_IMAGE_ATOMIC(FMax)
ZOV_DECLARE_IMAGE_ATOMIC(FMin)
ZOV_DECLARE_IMAGE_ATOMIC(And)
ZOV_DECLARE_IMAGE_ATOMIC(Or)
ZOV_DECLARE_IMAGE_ATOMIC(Xor)
ZOV_DECLARE_IMAGE_ATOMIC(Exchange)
#undef ZOV_DECLARE_IMAGE_ATOMIC
Id EmitImageAtomicInc32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id wrap);
Id EmitImageAtomicDec32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id wrap);
Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id value,
                            Id cmp_value);

// Subgroup
Id EmitQuadBroadcast(EmitContext& ctx, Id value, Id index);
Id EmitShuffle(EmitContext& ctx, Id value, Id index);
// The source lane is the invocation's own lane number XOR the mask: with mask 1, lane 5 reads from
// lane 4 and lane 4 from lane 5.
Id EmitShuffleXor(EmitContext& ctx, Id value, Id mask);
Id EmitReadFirstLane(EmitContext& ctx, Id value);
Id EmitReadLane(EmitContext& ctx, Id value, Id lane);
// Ids are immutable in SPIR-V, so the write gives a new id instead of changing value; later code
// must use the returned one.
Id EmitWriteLane(EmitContext& ctx, Id value, Id write_value, Id lane);
// Collects one bit per lane: if the predicate holds in lanes 0 and 2 only, the lowest word is 5.
// EmitInverseBallot goes the other way, giving each lane its own bit as a boolean.
Id EmitBallot(EmitContext& ctx, Id predicate);
Id EmitBallotFindLsb(EmitContext& ctx, Id mask);
Id EmitInverseBallot(EmitContext& ctx, Id mask);
Id EmitGroupAny(EmitContext& ctx, Id predicate);

// Images
Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id bias,
                              const IR::Value& offset);
// Implicit level of detail relies on derivatives, which a fragment shader has by default, so other
// stages normally need this explicit form. The offset stays an IR value because SPIR-V has
// separate image operands for constant and run-time offsets, and only the argument itself shows
// which it is.
Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod,
                              const IR::Value& offset);
// Depth comparison adds a reference value ahead of the bias or level. In SPIR-V such a sample
// returns a scalar rather than four components.
Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id dref,
                                  Id bias, const IR::Value& offset);
Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id dref,
                                  Id lod, const IR::Value& offset);
// Takes the derivatives from the caller, so it does not depend on implicit ones. Offset and level
// clamp both arrive as IR values for the emitter to examine.
Id EmitImageGradient(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id derivatives_dx,
                     Id derivatives_dy, const IR::Value& offset, const IR::Value& lod_clamp);
Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                   const IR::Value& offset);
// The reference value follows the offset here, while the sampling emitters place it before.
Id EmitImageGatherDref(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                       const IR::Value& offset, Id dref);
Id EmitImageQueryLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords);
// has_mips is an immediate, so whether to include the mip count is settled while emitting; the
// level is an id and may vary at run time.
Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst* inst, u32 handle, Id lod, bool has_mips);
// Level and sample index are both parameters, but SPIR-V does not allow a level operand on a
// multisampled image, so the two cannot apply to one access.
Id EmitImageRead(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod, Id ms);
void EmitImageWrite(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod, Id ms,
                    Id color);
// Has no image handle, because the face follows from the direction alone: the component with the
// largest magnitude and its sign select it.
Id EmitCubeFaceIndex(EmitContext& ctx, IR::Inst* inst, Id cube_coords);

} // namespace Shader::Backend::SPIRV
