// Vector ALU: one switch on the flat opcode (the 32-bit encodings and their
// VOP3 forms share it). Handlers read only through the operand readers and
// write only through the writers, which apply every modifier.

#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::NumberFormat;

// Which compare handler a row of the compare table goes to.
enum class CompareKind : u8 {
    // Single-precision pairs, read with GetSrc and compared by FloatCompare. These are the only
    // float rows that may narrow EXEC.
    F32,
    // Double-precision pairs, read with GetSrc64. V_CMP_F64 takes no EXEC flag, so a row of this
    // kind has to keep set_exec false.
    F64,
    // 32-bit integers of either signedness. The I32 and U32 opcodes share this kind, and the row's
    // is_signed flag tells them apart.
    U32,
    // 64-bit integers of either signedness, split by is_signed in the same way as the 32-bit kind.
    U64,
};

} // namespace

// Emits IR for one vector ALU instruction. The compare table gets the first look; what it does not
// claim goes through the switch. Simple operations are written in place as a lambda handed to one
// of the Emit helpers, which read the sources, call the lambda and write the result. Operations
// with carries, mixed operand widths, a destination that is also read, or a choice made at
// translation time have a handler of their own. An opcode found in neither place is reported
// through LogMissingOpcode.
void Translator::EmitVectorAlu(const GcnInst& inst) {
    // A true result means the instruction has been emitted in full, so continuing into the switch
    // would reach the default case and report a translated opcode as missing.
    if (EmitVectorCompare(inst)) {
        return;
    }
    using F = IR::F32;
    using U = IR::U32;
    // These four wrappers bind the instruction, leaving a case to give just the source count and
    // the operation. The lambda always takes three operands, and the unused ones are left unnamed.
    // Inside this function the names f32 and u32 mean these wrappers and hide the type aliases of
    // the same name, so a case that needs the types has to go into a separate handler.
    const auto f32 = [&](int n, auto&& op) { EmitFloat32(inst, n, op); };
    const auto f16 = [&](int n, auto&& op) { EmitFloat16(inst, n, op); };
    const auto f64 = [&](int n, auto&& op) { EmitFloat64(inst, n, op); };
    const auto u32 = [&](int n, auto&& op) { EmitInt32(inst, n, op); };
    switch (inst.opcode) {
    case Opcode::V_NOP:
        // Returns without emitting, which keeps a no-op away from the default case and its
        // missing-opcode report.
        return;
    case Opcode::V_MOV_B32:
        return V_MOV(inst);
    case Opcode::V_CNDMASK_B32:
        return V_CNDMASK_B32(inst);

    // Float arithmetic.
    case Opcode::V_ADD_F32:
        return V_ADD_F32(inst);
    case Opcode::V_SUB_F32:
        return V_SUB_F32(inst);
    case Opcode::V_SUBREV_F32:
        return V_SUBREV_F32(inst);
    case Opcode::V_MUL_F32:
        return V_MUL_F32(inst);
    case Opcode::V_MUL_LEGACY_F32:
        return V_MUL_LEGACY_F32(inst);
    case Opcode::V_MAC_F32:
        return V_MAC_F32(inst, false);
    case Opcode::V_MAC_LEGACY_F32:
        return V_MAC_F32(inst, true);
    case Opcode::V_MAD_F32:
    case Opcode::V_MADAK_F32:
        return V_MAD_F32(inst, false);
    case Opcode::V_MAD_LEGACY_F32:
        return V_MAD_F32(inst, true);
    case Opcode::V_MADMK_F32:
        return V_MADMK_F32(inst);
    case Opcode::V_FMA_F32:
        return V_FMA_F32(inst);
    case Opcode::V_MIN_F32:
        return V_MIN_F32(inst, false);
    case Opcode::V_MIN_LEGACY_F32:
        return V_MIN_F32(inst, true);
    case Opcode::V_MAX_F32:
        return V_MAX_F32(inst, false);
    case Opcode::V_MAX_LEGACY_F32:
        return V_MAX_F32(inst, true);
    case Opcode::V_MIN3_F32:
        return f32(3, [&](F a, F b, F c) { return ir.FPMinTri(a, b, c); });
    case Opcode::V_MAX3_F32:
        return f32(3, [&](F a, F b, F c) { return ir.FPMaxTri(a, b, c); });
    case Opcode::V_MED3_F32:
        return f32(3, [&](F a, F b, F c) { return ir.FPMedTri(a, b, c); });
    case Opcode::V_ADD_F16:
        return f16(2, [&](F a, F b, F) { return ir.FPAdd(a, b); });
    case Opcode::V_SUB_F16:
        return f16(2, [&](F a, F b, F) { return ir.FPSub(a, b); });
    case Opcode::V_MUL_F16:
        return f16(2, [&](F a, F b, F) { return ir.FPMul(a, b); });
    case Opcode::V_MAX_F16:
        return f16(2, [&](F a, F b, F) { return ir.FPMax(a, b); });
    case Opcode::V_MIN_F16:
        return f16(2, [&](F a, F b, F) { return ir.FPMin(a, b); });
    case Opcode::V_MIN3_F16:
        return f16(3, [&](F a, F b, F c) { return ir.FPMinTri(a, b, c); });
    case Opcode::V_MAX3_F16:
        return f16(3, [&](F a, F b, F c) { return ir.FPMaxTri(a, b, c); });
    case Opcode::V_MED3_F16:
        return f16(3, [&](F a, F b, F c) { return ir.FPMedTri(a, b, c); });
    case Opcode::V_ADD_F64:
        return f64(2, [&](IR::F64 a, IR::F64 b, IR::F64) { return ir.FPAdd(a, b); });
    case Opcode::V_MUL_F64:
        return f64(2, [&](IR::F64 a, IR::F64 b, IR::F64) { return ir.FPMul(a, b); });
    case Opcode::V_MAX_F64:
        return f64(2, [&](IR::F64 a, IR::F64 b, IR::F64) { return ir.FPMax(a, b); });
    case Opcode::V_FMA_F64:
        return f64(3, [&](IR::F64 a, IR::F64 b, IR::F64 c) { return ir.FPFma(a, b, c); });
    case Opcode::V_FRACT_F32:
        return f32(1, [&](F a, F, F) { return ir.FPFract(a); });
    case Opcode::V_TRUNC_F32:
        return f32(1, [&](F a, F, F) { return ir.FPTrunc(a); });
    case Opcode::V_CEIL_F32:
        return f32(1, [&](F a, F, F) { return ir.FPCeil(a); });
    case Opcode::V_RNDNE_F32:
        return f32(1, [&](F a, F, F) { return ir.FPRoundEven(a); });
    case Opcode::V_FLOOR_F32:
        return f32(1, [&](F a, F, F) { return ir.FPFloor(a); });
    case Opcode::V_EXP_F32:
        return f32(1, [&](F a, F, F) { return ir.FPExp2(a); });
    case Opcode::V_LOG_F32:
    case Opcode::V_LOG_CLAMP_F32:
        return f32(1, [&](F a, F, F) { return ir.FPLog2(a); });
    case Opcode::V_RCP_F32:
    case Opcode::V_RCP_CLAMP_F32:
    case Opcode::V_RCP_IFLAG_F32:
        return f32(1, [&](F a, F, F) { return ir.FPRecip(a); });
    case Opcode::V_RCP_LEGACY_F32:
        return V_RCP_LEGACY_F32(inst);
    case Opcode::V_RSQ_F32:
    case Opcode::V_RSQ_CLAMP_F32:
    case Opcode::V_RSQ_LEGACY_F32:
        return f32(1, [&](F a, F, F) { return ir.FPRecipSqrt(a); });
    case Opcode::V_SQRT_F32:
        return f32(1, [&](F a, F, F) { return ir.FPSqrt(a); });
    case Opcode::V_SIN_F32:
        return f32(1, [&](F a, F, F) { return ir.FPSin(a); });
    case Opcode::V_COS_F32:
        return f32(1, [&](F a, F, F) { return ir.FPCos(a); });
    case Opcode::V_FREXP_MANT_F32:
        return f32(1, [&](F a, F, F) { return ir.FPFrexpSig(a); });
    case Opcode::V_FREXP_EXP_I32_F32:
        // Written out because the source is a float and the result an integer; EmitFloat32 would
        // wrap the result as F32.
        return SetDst(inst.dst[0], ir.FPFrexpExp(GetSrc<F>(inst.src[0])));
    case Opcode::V_LDEXP_F32:
        return V_LDEXP_F32(inst);
    case Opcode::V_FLOOR_F64:
        return f64(1, [&](IR::F64 a, IR::F64, IR::F64) { return ir.FPFloor(a); });
    case Opcode::V_FRACT_F64:
        return f64(1, [&](IR::F64 a, IR::F64, IR::F64) { return ir.FPFract(a); });
    case Opcode::V_RCP_F64:
        return f64(1, [&](IR::F64 a, IR::F64, IR::F64) { return ir.FPRecip(a); });
    case Opcode::V_FREXP_MANT_F64:
        return f64(1, [&](IR::F64 a, IR::F64, IR::F64) { return ir.FPFrexpSig(a); });
    case Opcode::V_FREXP_EXP_I32_F64:
        return V_FREXP_EXP_I32_F64(inst);

    // Integer arithmetic.
    case Opcode::V_ADD_I32:
        return V_ADD_I32(inst);
    case Opcode::V_SUB_I32:
        return V_SUB_I32(inst);
    case Opcode::V_SUBREV_I32:
        return V_SUBREV_I32(inst);
    case Opcode::V_ADDC_U32:
        return V_ADDC_U32(inst);
    case Opcode::V_SUBB_U32:
        return V_SUBB_U32(inst);
    case Opcode::V_SUBBREV_U32:
        return V_SUBBREV_U32(inst);
    case Opcode::V_MUL_I32_I24:
        return V_MUL_I32_I24(inst, true);
    case Opcode::V_MUL_U32_U24:
        return V_MUL_I32_I24(inst, false);
    case Opcode::V_MAD_I32_I24:
        return V_MAD_I32_I24(inst, true);
    case Opcode::V_MAD_U32_U24:
        return V_MAD_I32_I24(inst, false);
    case Opcode::V_MUL_LO_U32:
    case Opcode::V_MUL_LO_I32:
        // Signed and unsigned multiplication agree in the low 32 bits, so both opcodes share one
        // emission. The high word below does depend on the sign: 0xFFFFFFFF times 2 has the high
        // word 1 when unsigned, but 0xFFFFFFFF when read as -1 times 2.
        return u32(2, [&](U a, U b, U) { return U{ir.IMul(a, b)}; });
    case Opcode::V_MUL_HI_U32:
        return u32(2, [&](U a, U b, U) { return ir.IMulHi(a, b, false); });
    case Opcode::V_MUL_HI_I32:
        return u32(2, [&](U a, U b, U) { return ir.IMulHi(a, b, true); });
    case Opcode::V_MAD_U64_U32:
        return V_MAD_U64_U32(inst);
    case Opcode::V_MIN_I32:
        return u32(2, [&](U a, U b, U) { return ir.SMin(a, b); });
    case Opcode::V_MIN_U32:
        return u32(2, [&](U a, U b, U) { return ir.UMin(a, b); });
    case Opcode::V_MAX_I32:
        return u32(2, [&](U a, U b, U) { return ir.IMax(a, b, true); });
    case Opcode::V_MAX_U32:
        return u32(2, [&](U a, U b, U) { return ir.IMax(a, b, false); });
    case Opcode::V_MIN3_I32:
    case Opcode::V_MIN3_U32: {
        // The paired opcodes differ just in how the operands are ordered, so the signedness is
        // taken from the opcode at translation time and passed along as a constant.
        const bool is_signed = inst.opcode == Opcode::V_MIN3_I32;
        return u32(3, [&](U a, U b, U c) { return ir.IMinTri(a, b, c, is_signed); });
    }
    case Opcode::V_MAX3_I32:
    case Opcode::V_MAX3_U32: {
        const bool is_signed = inst.opcode == Opcode::V_MAX3_I32;
        return u32(3, [&](U a, U b, U c) { return ir.IMaxTri(a, b, c, is_signed); });
    }
    case Opcode::V_MED3_I32:
    case Opcode::V_MED3_U32: {
        const bool is_signed = inst.opcode == Opcode::V_MED3_I32;
        return u32(3, [&](U a, U b, U c) { return ir.IMedTri(a, b, c, is_signed); });
    }
    case Opcode::V_SAD_U32:
        return V_SAD_U32(inst);
    case Opcode::V_ADD3_U32:
        // The sum wraps modulo 2^32 and no carry is produced, so the order of the two additions
        // does not matter.
        return u32(3, [&](U a, U b, U c) { return U{ir.IAdd(a, ir.IAdd(b, c))}; });

    // Bits and shifts.
    case Opcode::V_AND_B32:
        return u32(2, [&](U a, U b, U) { return U{ir.BitwiseAnd(a, b)}; });
    case Opcode::V_OR_B32:
        return u32(2, [&](U a, U b, U) { return U{ir.BitwiseOr(a, b)}; });
    case Opcode::V_XOR_B32:
        return u32(2, [&](U a, U b, U) { return U{ir.BitwiseXor(a, b)}; });
    case Opcode::V_NOT_B32:
        return u32(1, [&](U a, U, U) { return U{ir.BitwiseNot(a)}; });
    case Opcode::V_LSHR_B32:
        return V_SHIFT32(inst, ShiftOp::RightLogical, false);
    case Opcode::V_LSHRREV_B32:
        return V_SHIFT32(inst, ShiftOp::RightLogical, true);
    case Opcode::V_ASHR_I32:
        return V_SHIFT32(inst, ShiftOp::RightArithmetic, false);
    case Opcode::V_ASHRREV_I32:
        return V_SHIFT32(inst, ShiftOp::RightArithmetic, true);
    case Opcode::V_LSHL_B32:
        return V_SHIFT32(inst, ShiftOp::Left, false);
    case Opcode::V_LSHLREV_B32:
        return V_SHIFT32(inst, ShiftOp::Left, true);
    case Opcode::V_LSHL_B64:
        return V_SHIFT64(inst, ShiftOp::Left);
    case Opcode::V_LSHR_B64:
        return V_SHIFT64(inst, ShiftOp::RightLogical);
    case Opcode::V_ASHR_I64:
        return V_SHIFT64(inst, ShiftOp::RightArithmetic);
    case Opcode::V_LSHLREV_B16:
        return V_SHIFT16(inst, ShiftOp::Left);
    case Opcode::V_LSHRREV_B16:
        return V_SHIFT16(inst, ShiftOp::RightLogical);
    case Opcode::V_ASHRREV_I16:
        return V_SHIFT16(inst, ShiftOp::RightArithmetic);
    case Opcode::V_BFM_B32:
        return V_BFM_B32(inst);
    case Opcode::V_BFE_U32:
        return V_BFE_U32(inst, false);
    case Opcode::V_BFE_I32:
        return V_BFE_U32(inst, true);
    case Opcode::V_BFI_B32:
        return u32(3, [&](U a, U b, U c) {
            // Bitwise selection: where a has a 1 the bit comes from b, elsewhere from c. With a =
            // 0xFF00, b = 0x1234 and c = 0xABCD the two halves are 0x1200 and 0x00CD, giving
            // 0x12CD.
            return U{ir.BitwiseOr(ir.BitwiseAnd(a, b), ir.BitwiseAnd(ir.BitwiseNot(a), c))};
        });
    case Opcode::V_BFREV_B32:
        return u32(1, [&](U a, U, U) { return ir.BitReverse(a); });
    case Opcode::V_BCNT_U32_B32:
        // The second source is added to the count, which lets a program chain two of these to
        // count a 64-bit mask. For example, a = 0xF and b = 3 give 7.
        return u32(2, [&](U a, U b, U) { return U{ir.IAdd(ir.BitCount(a), b)}; });
    case Opcode::V_FFBH_U32:
        return V_FFBH_U32(inst);
    case Opcode::V_FFBL_B32:
        return u32(1, [&](U a, U, U) { return ir.FindILsb(a); });
    case Opcode::V_FFBH_I32:
        return V_FFBH_I32(inst);
    case Opcode::V_ALIGNBIT_B32:
        return V_ALIGNBIT_B32(inst, false);
    case Opcode::V_ALIGNBYTE_B32:
        return V_ALIGNBIT_B32(inst, true);
    case Opcode::V_LSHL_ADD_U32:
        return u32(3, [&](U a, U b, U c) {
            // Shift first, then add: a = 3, b = 4, c = 5 gives 48 + 5 = 53. The mask keeps the
            // count within 0 to 31, because a shift by the full word width or more has no defined
            // result in SPIR-V; a count of 36 acts as 4.
            return U{ir.IAdd(ir.ShiftLeftLogical(a, U{ir.BitwiseAnd(b, ir.Imm32(31u))}), c)};
        });
    case Opcode::V_ADD_LSHL_U32:
        return u32(3, [&](U a, U b, U c) {
            // Here the third source is the count and the addition comes first: a = 3, b = 5, c = 2
            // gives 8 << 2 = 32. The sum has already wrapped to 32 bits when it is shifted.
            const U shift{ir.BitwiseAnd(c, ir.Imm32(31u))};
            return U{ir.ShiftLeftLogical(ir.IAdd(a, b), shift)};
        });
    case Opcode::V_LSHL_OR_B32:
        return u32(3, [&](U a, U b, U c) {
            // Places a above the bits held in c: a = 1, b = 8, c = 0xFF gives 0x1FF. Bits that
            // overlap are merged by the OR and do not carry, unlike in the shift-and-add form.
            return U{ir.BitwiseOr(ir.ShiftLeftLogical(a, U{ir.BitwiseAnd(b, ir.Imm32(31u))}), c)};
        });
    case Opcode::V_AND_OR_B32:
        return u32(3, [&](U a, U b, U c) { return U{ir.BitwiseOr(ir.BitwiseAnd(a, b), c)}; });
    case Opcode::V_OR3_B32:
        return u32(3, [&](U a, U b, U c) { return U{ir.BitwiseOr(ir.BitwiseOr(a, b), c)}; });

    // Conversions and packing.
    case Opcode::V_CVT_I32_F64:
        // Conversions pair a reader and a writer of different types or widths, so they bypass the
        // Emit helpers, which use one type on both sides. Here a 64-bit source is read and a
        // 32-bit result written.
        return SetDst(inst.dst[0], IR::U32{ir.ConvertFToS(32, GetSrc64<IR::F64>(inst.src[0]))});
    case Opcode::V_CVT_F64_I32:
        // The first number is the width of the result and the second the width of the source, so a
        // 32-bit integer becomes a double and needs the 64-bit writer.
        return SetDst64(inst.dst[0], IR::F64{ir.ConvertSToF(64, 32, GetSrc(inst.src[0]))});
    case Opcode::V_CVT_F64_U32:
        return SetDst64(inst.dst[0], IR::F64{ir.ConvertUToF(64, 32, GetSrc(inst.src[0]))});
    case Opcode::V_CVT_F32_I32:
        return SetDst(inst.dst[0], IR::F32{ir.ConvertSToF(32, 32, GetSrc(inst.src[0]))});
    case Opcode::V_CVT_F32_U32:
        return SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, GetSrc(inst.src[0]))});
    case Opcode::V_CVT_U32_F32:
        return SetDst(inst.dst[0], IR::U32{ir.ConvertFToU(32, GetSrc<F>(inst.src[0]))});
    case Opcode::V_CVT_I32_F32:
        return SetDst(inst.dst[0], IR::U32{ir.ConvertFToS(32, GetSrc<F>(inst.src[0]))});
    case Opcode::V_CVT_FLR_I32_F32:
        // Rounding down has to happen before the conversion, since a float-to-integer conversion
        // drops the fraction toward zero: -1.5 must give -2, not -1.
        return SetDst(inst.dst[0],
                      IR::U32{ir.ConvertFToS(32, ir.FPFloor(GetSrc<F>(inst.src[0])))});
    case Opcode::V_CVT_RPI_I32_F32: {
        // Rounds to the nearest integer with halves going up, by adding 0.5 and taking the floor:
        // 2.5 becomes 3.0 and gives 3, while -2.5 becomes -2.0 and gives -2. Round-to-even would
        // differ on the first of these.
        const F half = ir.Imm32(0.5f);
        return SetDst(inst.dst[0], IR::U32{ir.ConvertFToS(
                                       32, ir.FPFloor(ir.FPAdd(GetSrc<F>(inst.src[0]), half)))});
    }
    case Opcode::V_CVT_F32_F64:
        return SetDst(inst.dst[0], IR::F32{ir.FPConvert(32, GetSrc64<IR::F64>(inst.src[0]))});
    case Opcode::V_CVT_F64_F32:
        return SetDst64(inst.dst[0], IR::F64{ir.FPConvert(64, GetSrc<F>(inst.src[0]))});
    case Opcode::V_CVT_F16_F32:
        return V_CVT_F16_F32(inst);
    case Opcode::V_CVT_F32_F16:
        return V_CVT_F32_F16(inst);
    case Opcode::V_CVT_OFF_F32_I4:
        return V_CVT_OFF_F32_I4(inst);
    case Opcode::V_CVT_F32_UBYTE0:
        return V_CVT_F32_UBYTE(inst, 0);
    case Opcode::V_CVT_F32_UBYTE1:
        return V_CVT_F32_UBYTE(inst, 1);
    case Opcode::V_CVT_F32_UBYTE2:
        return V_CVT_F32_UBYTE(inst, 2);
    case Opcode::V_CVT_F32_UBYTE3:
        return V_CVT_F32_UBYTE(inst, 3);
    case Opcode::V_CVT_PKNORM_I16_F32:
        return V_CVT_PK_16(inst, NumberFormat::Snorm);
    case Opcode::V_CVT_PKNORM_U16_F32:
        return V_CVT_PK_16(inst, NumberFormat::Unorm);
    case Opcode::V_CVT_PKRTZ_F16_F32:
        return V_CVT_PK_16(inst, NumberFormat::Float);
    case Opcode::V_CVT_PK_U16_U32:
        return V_CVT_PK_16(inst, NumberFormat::Uint);
    case Opcode::V_CVT_PK_I16_I32:
        return V_CVT_PK_16(inst, NumberFormat::Sint);
    case Opcode::V_CVT_PK_U8_F32:
        return V_CVT_PK_U8_F32(inst);

    // Packed 16-bit and mixed precision.
    case Opcode::V_PK_MUL_LO_U16:
        // The template flag tells the packed reader and writer how to treat the 16-bit halves. The
        // lambda runs once for each half on 32-bit values, so the product can exceed 16 bits
        // before it is written back.
        return EmitPackedInt<false>(inst, 2, [&](U a, U b, U) { return U{ir.IMul(a, b)}; });
    case Opcode::V_PK_ADD_I16:
        return EmitPackedInt<true>(inst, 2, [&](U a, U b, U) { return U{ir.IAdd(a, b)}; });
    case Opcode::V_PK_SUB_I16:
        return EmitPackedInt<true>(inst, 2, [&](U a, U b, U) { return U{ir.ISub(a, b)}; });
    case Opcode::V_PK_ADD_U16:
        return EmitPackedInt<false>(inst, 2, [&](U a, U b, U) { return U{ir.IAdd(a, b)}; });
    case Opcode::V_PK_SUB_U16:
        return EmitPackedInt<false>(inst, 2, [&](U a, U b, U) { return U{ir.ISub(a, b)}; });
    case Opcode::V_PK_MAD_U16:
        return EmitPackedInt<false>(
            inst, 3, [&](U a, U b, U c) { return U{ir.IAdd(ir.IMul(a, b), c)}; });
    case Opcode::V_PK_MAX_U16:
        return EmitPackedInt<false>(inst, 2, [&](U a, U b, U) { return ir.UMax(a, b); });
    case Opcode::V_PK_MIN_U16:
        return EmitPackedInt<false>(inst, 2, [&](U a, U b, U) { return ir.UMin(a, b); });
    // The counts are masked to four bits, as for the other 16-bit shifts.
    case Opcode::V_PK_LSHLREV_B16:
        return EmitPackedInt<false>(inst, 2, [&](U a, U b, U) {
            // Operand order is reversed: the first source holds the counts and the second the
            // values, and each half is shifted by its own count.
            return U{ir.ShiftLeftLogical(b, U{ir.BitwiseAnd(a, ir.Imm32(15u))})};
        });
    case Opcode::V_PK_LSHRREV_B16:
        return EmitPackedInt<false>(inst, 2, [&](U a, U b, U) {
            return U{ir.ShiftRightLogical(b, U{ir.BitwiseAnd(a, ir.Imm32(15u))})};
        });
    case Opcode::V_PK_FMA_F16:
        return EmitPackedFloat(inst, 3, [&](F a, F b, F c) { return F{ir.FPFma(a, b, c)}; });
    case Opcode::V_PK_ADD_F16:
        return EmitPackedFloat(inst, 2, [&](F a, F b, F) { return F{ir.FPAdd(a, b)}; });
    case Opcode::V_PK_MUL_F16:
        return EmitPackedFloat(inst, 2, [&](F a, F b, F) { return F{ir.FPMul(a, b)}; });
    case Opcode::V_PK_MIN_F16:
        return EmitPackedFloat(inst, 2, [&](F a, F b, F) { return F{ir.FPMin(a, b)}; });
    case Opcode::V_PK_MAX_F16:
        return EmitPackedFloat(inst, 2, [&](F a, F b, F) { return F{ir.FPMax(a, b)}; });
    case Opcode::V_MAD_MIX_F32:
        return V_MAD_MIX_F32(inst);
    case Opcode::V_MAD_MIXLO_F16:
        // The flag chooses which half of the destination receives the result; the other half is
        // kept.
        return V_MAD_MIX_F16(inst, false);
    case Opcode::V_MAD_MIXHI_F16:
        return V_MAD_MIX_F16(inst, true);

    // Cube maps, lane counts, relative moves.
    case Opcode::V_CUBEID_F32:
        return V_CUBEID_F32(inst);
    case Opcode::V_CUBESC_F32:
        return V_CUBESC_F32(inst);
    case Opcode::V_CUBETC_F32:
        return V_CUBETC_F32(inst);
    case Opcode::V_CUBEMA_F32:
        return V_CUBEMA_F32(inst);
    case Opcode::V_MBCNT_LO_U32_B32:
        return V_MBCNT_U32_B32(inst, false);
    case Opcode::V_MBCNT_HI_U32_B32:
        return V_MBCNT_U32_B32(inst, true);
    case Opcode::V_MOVRELD_B32:
        return V_MOVRELD_B32(inst);
    case Opcode::V_MOVRELS_B32:
        return V_MOVRELS_B32(inst);
    case Opcode::V_MOVRELSD_B32:
        return V_MOVRELSD_B32(inst);

    // Lane reads and writes.
    case Opcode::V_READFIRSTLANE_B32:
        return V_READFIRSTLANE_B32(inst);
    case Opcode::V_READLANE_B32:
        return V_READLANE_B32(inst);
    case Opcode::V_WRITELANE_B32:
        return V_WRITELANE_B32(inst);
    default:
        // Reached by an opcode that has neither a compare row nor a case. Nothing is written to
        // its destination.
        LogMissingOpcode(inst);
    }
}

// ---- Operand plumbing --------------------------------------------------------

template <typename Op>
void Translator::EmitFloat32(const GcnInst& inst, int num_sources, Op&& op) {
    // Entries past num_sources stay default-constructed. The operation still receives all three,
    // so a lambda must not use an operand beyond the count it was registered with. All sources are
    // read before the destination is written, so an instruction may name the same register on both
    // sides.
    std::array<IR::F32, 3> s{};
    for (int i = 0; i < num_sources; ++i) {
        s[i] = GetSrc<IR::F32>(inst.src[i]);
    }
    // The operation runs exactly once, while translating; it emits IR and returns the value to
    // store. The wrap in F32 accepts operations that return a wider IR value type.
    SetDst(inst.dst[0], IR::F32{op(s[0], s[1], s[2])});
}

// The same pattern for half-precision operands. The 16-bit sources arrive as F32 values, so the
// operation is built from 32-bit IR and precision is reduced by the writer. That is why the 16-bit
// cases can use the same F lambdas as the 32-bit ones.
template <typename Op>
void Translator::EmitFloat16(const GcnInst& inst, int num_sources, Op&& op) {
    std::array<IR::F32, 3> s{};
    for (int i = 0; i < num_sources; ++i) {
        s[i] = GetSrc16<IR::F32>(inst.src[i]);
    }
    SetDst16<false>(inst.dst[0], IR::F32{op(s[0], s[1], s[2])});
}

// The double-precision version. Sources and destination each go through the 64-bit reader and
// writer, so every operand has to be an F64; an instruction with a 32-bit exponent or integer
// operand needs its own handler.
template <typename Op>
void Translator::EmitFloat64(const GcnInst& inst, int num_sources, Op&& op) {
    std::array<IR::F64, 3> s{};
    for (int i = 0; i < num_sources; ++i) {
        s[i] = GetSrc64<IR::F64>(inst.src[i]);
    }
    SetDst64(inst.dst[0], IR::F64{op(s[0], s[1], s[2])});
}

// The integer version. Operands carry no signedness in their type, so a signed operation has to
// say so in the IR call it makes.
template <typename Op>
void Translator::EmitInt32(const GcnInst& inst, int num_sources, Op&& op) {
    std::array<IR::U32, 3> s{};
    for (int i = 0; i < num_sources; ++i) {
        s[i] = GetSrc(inst.src[i]);
    }
    SetDst(inst.dst[0], IR::U32{op(s[0], s[1], s[2])});
}

// ---- Float arithmetic ---------------------------------------------------------

void Translator::V_MOV(const GcnInst& inst) {
    SetDst(inst.dst[0], GetSrc<IR::F32>(inst.src[0]));
}

void Translator::V_ADD_F32(const GcnInst& inst) {
    EmitFloat32(inst, 2, [&](IR::F32 a, IR::F32 b, IR::F32) { return ir.FPAdd(a, b); });
}

void Translator::V_SUB_F32(const GcnInst& inst) {
    EmitFloat32(inst, 2, [&](IR::F32 a, IR::F32 b, IR::F32) { return ir.FPSub(a, b); });
}

void Translator::V_SUBREV_F32(const GcnInst& inst) {
    EmitFloat32(inst, 2, [&](IR::F32 a, IR::F32 b, IR::F32) { return ir.FPSub(b, a); });
}

void Translator::V_MUL_F32(const GcnInst& inst) {
    EmitFloat32(inst, 2, [&](IR::F32 a, IR::F32 b, IR::F32) { return ir.FPMul(a, b); });
}

// The legacy multiply: a zero factor gives +0.0, whatever the other factor
// is, infinity and NaN included.
IR::F32 Translator::MulLegacy(const IR::F32& a, const IR::F32& b) {
    const IR::F32 zero = ir.Imm32(0.0f);
    // Comparing by value catches both zeros, since -0.0 equals 0.0. Hence -0.0 times 5 gives +0.0
    // here, where an ordinary multiply would give -0.0.
    const IR::U1 any_zero = ir.LogicalOr(ir.FPEqual(a, zero), ir.FPEqual(b, zero));
    // The ordinary product is emitted in any case and then discarded where a factor is zero. That
    // replaces the NaN which zero times infinity would produce.
    return IR::F32{ir.Select(any_zero, zero, ir.FPMul(a, b))};
}

IR::F32 Translator::Mul(const IR::F32& a, const IR::F32& b, bool is_legacy) {
    // is_legacy is known while translating, so only the chosen form of the multiply appears in the
    // IR.
    return is_legacy ? MulLegacy(a, b) : IR::F32{ir.FPMul(a, b)};
}

void Translator::V_MUL_LEGACY_F32(const GcnInst& inst) {
    EmitFloat32(inst, 2, [&](IR::F32 a, IR::F32 b, IR::F32) { return MulLegacy(a, b); });
}

void Translator::V_MAC_F32(const GcnInst& inst, bool is_legacy) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    // The destination register doubles as the addend, so it is read as a source and must be read
    // before SetDst replaces it. The encoding lists just two sources, which is why EmitFloat32
    // with a count of three does not fit.
    const IR::F32 d = GetSrc<IR::F32>(inst.dst[0]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(Mul(a, b, is_legacy), d)});
}

// Not fused: the product is rounded before the add. V_MADAK_F32 takes this
// form with its literal as the addend.
void Translator::V_MAD_F32(const GcnInst& inst, bool is_legacy) {
    EmitFloat32(inst, 3, [&](IR::F32 a, IR::F32 b, IR::F32 c) {
        return ir.FPAdd(Mul(a, b, is_legacy), c);
    });
}

// The literal (third source) multiplies; the second source adds.
void Translator::V_MADMK_F32(const GcnInst& inst) {
    EmitFloat32(inst, 3,
                [&](IR::F32 a, IR::F32 b, IR::F32 c) { return ir.FPAdd(ir.FPMul(a, c), b); });
}

void Translator::V_FMA_F32(const GcnInst& inst) {
    // Fused, in contrast to V_MAD_F32: the exact product enters the addition and the result is
    // rounded once, so the two forms can differ in the last bits.
    EmitFloat32(inst, 3, [&](IR::F32 a, IR::F32 b, IR::F32 c) { return ir.FPFma(a, b, c); });
}

// Legacy forms: a NaN source gives the second source.
void Translator::V_MIN_F32(const GcnInst& inst, bool is_legacy) {
    EmitFloat32(inst, 2, [&](IR::F32 a, IR::F32 b, IR::F32) {
        const IR::F32 m{ir.FPMin(a, b)};
        if (!is_legacy) {
            return m;
        }
        // Both operands are tested. If only a is NaN, the result is the number in b; if b is NaN,
        // the result is that NaN. A plain minimum gives no such guarantee about which operand
        // comes back.
        return IR::F32{ir.Select(ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b)), b, m)};
    });
}

void Translator::V_MAX_F32(const GcnInst& inst, bool is_legacy) {
    EmitFloat32(inst, 2, [&](IR::F32 a, IR::F32 b, IR::F32) {
        const IR::F32 m{ir.FPMax(a, b)};
        if (!is_legacy) {
            return m;
        }
        // The same NaN rule as in the legacy minimum, so swapping the sources can change the
        // result: (NaN, 2) gives 2, while (2, NaN) gives NaN.
        return IR::F32{ir.Select(ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b)), b, m)};
    });
}

// An infinite reciprocal becomes a zero of its sign.
void Translator::V_RCP_LEGACY_F32(const GcnInst& inst) {
    EmitFloat32(inst, 1, [&](IR::F32 a, IR::F32, IR::F32) {
        const IR::F32 r{ir.FPRecip(a)};
        const IR::U1 infinite = ir.FPIsInf(r);
        // Reads the sign straight from the top bit of the reciprocal. A comparison with zero would
        // serve for infinities too, but the bit test needs no float comparison.
        const IR::U1 negative =
            ir.INotEqual(ir.BitwiseAnd(ir.BitCast<IR::U32>(r), ir.Imm32(0x80000000u)),
                         ir.Imm32(0u));
        // A source of 0.0 has the reciprocal +infinity and yields 0.0; a source of -0.0 has
        // -infinity and yields -0.0. Finite reciprocals, as well as NaN, pass through the select
        // below unchanged.
        const IR::F32 zero{ir.Select(negative, ir.Imm32(-0.0f), ir.Imm32(0.0f))};
        return IR::F32{ir.Select(infinite, zero, r)};
    });
}

void Translator::V_LDEXP_F32(const GcnInst& inst) {
    // The mantissa is a float but the exponent is an integer, so each source needs its own reader
    // and EmitFloat32 cannot be used.
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.FPLdexp(a, b));
}

void Translator::V_FREXP_EXP_I32_F64(const GcnInst& inst) {
    // Takes a double but gives a 32-bit integer exponent, so only the source occupies a register
    // pair.
    SetDst(inst.dst[0], ir.FPFrexpExp(GetSrc64<IR::F64>(inst.src[0])));
}

// ---- Integer arithmetic and carries ---------------------------------------------

IR::U32 Translator::GetCarryIn(const GcnInst& inst) {
    // Fetches the carry or borrow for the current lane as 0 or 1. Carries are kept as a 64-bit
    // mask with one bit per lane: a form with three sources names the mask as its third, and the
    // shorter form takes it from VCC.
    IR::U64 mask;
    if (inst.src_count == 3) {
        mask = GetSrc64(inst.src[2]);
    } else {
        mask = ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
    }
    // The inverse ballot picks this lane's bit out of the mask, and the select turns it into a
    // number that can be added or subtracted.
    return IR::U32{ir.Select(ir.InverseBallot(mask), ir.Imm32(1u), ir.Imm32(0u))};
}

void Translator::SetCarryOut(const GcnInst& inst, const IR::U1& carry) {
    // The reverse of GetCarryIn: the ballot gathers the per-lane condition into one 64-bit mask.
    // With a second destination the mask goes there; otherwise it is split into the two halves of
    // VCC. A following carry instruction that reads the same place sees the result.
    const IR::U64 mask = ir.Ballot(carry);
    if (inst.dst_count == 2) {
        SetDst64(inst.dst[1], mask);
        return;
    }
    const IR::Value halves = ir.UnpackUint2x32(mask);
    ir.SetVccLo(IR::U32{ir.CompositeExtract(halves, 0)});
    ir.SetVccHi(IR::U32{ir.CompositeExtract(halves, 1)});
}

void Translator::V_ADD_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 r{ir.IAdd(a, b)};
    SetDst(inst.dst[0], r);
    // An unsigned sum has wrapped exactly when it is below one of its operands. 0xFFFFFFFF + 1
    // gives 0, and 0 < 0xFFFFFFFF reports the carry; 2 + 3 gives 5, which is not below 2. The
    // comparison must stay unsigned although the opcode is named I32.
    SetCarryOut(inst, ir.ILessThan(r, a, false));
}

void Translator::V_SUB_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.ISub(a, b)});
    // A borrow occurs when the unsigned subtrahend is larger: 3 - 5 stores 0xFFFFFFFE and sets the
    // bit, while 5 - 5 stores 0 and leaves it clear.
    SetCarryOut(inst, ir.IGreaterThan(b, a, false));
}

void Translator::V_SUBREV_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.ISub(b, a)});
    // The operands trade places in both the subtraction and the borrow test. Changing one without
    // the other would pair the difference with the wrong borrow.
    SetCarryOut(inst, ir.IGreaterThan(a, b, false));
}

void Translator::V_ADDC_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    // The carry is read before SetCarryOut runs, because both may refer to the same mask; in the
    // short form both are VCC.
    const IR::U32 carry_in = GetCarryIn(inst);
    const IR::U32 t{ir.IAdd(a, b)};
    const IR::U32 r{ir.IAdd(t, carry_in)};
    // Either addition may wrap, so each is checked. With a = 0xFFFFFFFF, b = 0 and a carry of 1,
    // the first sum is still 0xFFFFFFFF and shows no carry, but the second wraps to 0 and does.
    // Testing just the final result against a would miss a = b = 0xFFFFFFFF with a carry, where
    // the result equals a.
    const IR::U1 carry = ir.LogicalOr(ir.ILessThan(t, a, false), ir.ILessThan(r, t, false));
    SetDst(inst.dst[0], r);
    SetCarryOut(inst, carry);
}

void Translator::V_SUBB_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 borrow_in = GetCarryIn(inst);
    const IR::U32 t{ir.ISub(a, b)};
    SetDst(inst.dst[0], IR::U32{ir.ISub(t, borrow_in)});
    // Two ways to borrow: b exceeds a, or the difference is too small to give up the incoming
    // borrow. With a = b = 5 and a borrow of 1, the difference is 0, so 1 > 0 sets the bit and the
    // stored result is 0xFFFFFFFF.
    SetCarryOut(inst, ir.LogicalOr(ir.IGreaterThan(b, a, false),
                                   ir.IGreaterThan(borrow_in, ir.ISub(a, b), false)));
}

void Translator::V_SUBBREV_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 borrow_in = GetCarryIn(inst);
    const IR::U32 t{ir.ISub(b, a)};
    SetDst(inst.dst[0], IR::U32{ir.ISub(t, borrow_in)});
    // The reversed form of the same two tests: the borrow arises when a exceeds b, or when b - a
    // is 0 and a borrow comes in.
    SetCarryOut(inst, ir.LogicalOr(ir.IGreaterThan(a, b, false),
                                   ir.IGreaterThan(borrow_in, ir.ISub(b, a), false)));
}

void Translator::V_MUL_I32_I24(const GcnInst& inst, bool is_signed) {
    // Only the low 24 bits of each operand count. The signed form extends bit 23 upward, so
    // 0x00FFFFFF means -1 there and 16777215 in the unsigned form. The stored value is the low 32
    // bits of the product.
    const IR::U32 a = ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(24u),
                                         is_signed);
    const IR::U32 b = ir.BitFieldExtract(GetSrc(inst.src[1]), ir.Imm32(0u), ir.Imm32(24u),
                                         is_signed);
    SetDst(inst.dst[0], IR::U32{ir.IMul(a, b)});
}

void Translator::V_MAD_I32_I24(const GcnInst& inst, bool is_signed) {
    const IR::U32 a = ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(24u),
                                         is_signed);
    const IR::U32 b = ir.BitFieldExtract(GetSrc(inst.src[1]), ir.Imm32(0u), ir.Imm32(24u),
                                         is_signed);
    // The addend is used at its full 32 bits; just the two factors are cut to 24. The sum wraps
    // and no carry is written.
    const IR::U32 c = GetSrc(inst.src[2]);
    SetDst(inst.dst[0], IR::U32{ir.IAdd(ir.IMul(a, b), c)});
}

// The carry goes where the instruction names it, as for the other carry
// instructions (VCC only for a form without a scalar destination).
void Translator::V_MAD_U64_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U64 c = GetSrc64(inst.src[2]);
    // Both factors are widened without sign before multiplying, so the whole 64-bit product is
    // kept. The largest one, 0xFFFFFFFF squared, still fits, which leaves the addition as the only
    // step that can overflow.
    const IR::U64 product{ir.IMul(IR::U64{ir.UConvert(64, a)}, IR::U64{ir.UConvert(64, b)})};
    const IR::U64 sum{ir.IAdd(product, c)};
    SetDst64(inst.dst[0], sum);
    // The wrap test from V_ADD_I32 at 64 bits. When the sum wraps it is below both addends, so the
    // two comparisons agree.
    SetCarryOut(inst, ir.LogicalOr(ir.ILessThan(sum, product, false),
                                   ir.ILessThan(sum, c, false)));
}

void Translator::V_SAD_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    IR::U32 diff;
    // With a constant zero on one side the absolute difference is just the other operand, since
    // the values are unsigned. The check runs while translating and saves the three operations
    // emitted below.
    if (a.IsImmediate() && a.U32() == 0) {
        diff = b;
    } else if (b.IsImmediate() && b.U32() == 0) {
        diff = a;
    } else {
        // Subtracting the smaller from the larger avoids a wrap in either order: 3 and 10 give 7,
        // as do 10 and 3.
        diff = IR::U32{ir.ISub(ir.UMax(a, b), ir.UMin(a, b))};
    }
    SetDst(inst.dst[0], IR::U32{ir.IAdd(diff, c)});
}

// ---- Bits and shifts ------------------------------------------------------------

IR::U32U64 Translator::Shift(ShiftOp op, const IR::U32U64& base, const IR::U32& count) {
    switch (op) {
    case ShiftOp::Left:
        return ir.ShiftLeftLogical(base, count);
    case ShiftOp::RightLogical:
        return ir.ShiftRightLogical(base, count);
    case ShiftOp::RightArithmetic:
        return ir.ShiftRightArithmetic(base, count);
    }
    // Each ShiftOp value returns above, so a new one needs its own case here.
    UNREACHABLE();
}

void Translator::V_SHIFT32(const GcnInst& inst, ShiftOp op, bool reversed) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 base = reversed ? b : a;
    // Only the low five bits of the count are used, so 33 shifts by 1. The reversed opcodes hold
    // the count in the first source: a reversed left shift with sources 4 and 1 computes 1 << 4 =
    // 16.
    const IR::U32 count{ir.BitwiseAnd(reversed ? a : b, ir.Imm32(31u))};
    SetDst(inst.dst[0], IR::U32{Shift(op, base, count)});
}

// The count is masked as a 64-bit value and then used as it is.
void Translator::V_SHIFT64(const GcnInst& inst, ShiftOp op) {
    const IR::U64 a = GetSrc64(inst.src[0]);
    const IR::U64 b = GetSrc64(inst.src[1]);
    // After masking, the count lies between 0 and 63 and its upper word is zero, so the low word
    // taken below holds all of it. A count of 65 becomes 1.
    const IR::U64 masked{ir.BitwiseAnd(b, ir.Imm64(u64{63}))};
    const IR::U32 count{ir.CompositeExtract(ir.UnpackUint2x32(masked), 0)};
    SetDst64(inst.dst[0], IR::U64{Shift(op, a, count)});
}

void Translator::V_SHIFT16(const GcnInst& inst, ShiftOp op) {
    // An arithmetic right shift has to bring in copies of bit 15, so the value is read
    // sign-extended. The logical and left shifts read it zero-extended, which keeps stray ones out
    // of the upper bits.
    const bool is_signed = op == ShiftOp::RightArithmetic;
    const IR::U32 a = is_signed ? GetSrc16<IR::U32, true>(inst.src[0])
                                : GetSrc16<IR::U32, false>(inst.src[0]);
    const IR::U32 b = is_signed ? GetSrc16<IR::U32, true>(inst.src[1])
                                : GetSrc16<IR::U32, false>(inst.src[1]);
    // The first source is the count and the second the value, as in the reversed 32-bit forms. The
    // mask keeps four bits, so a count of 17 shifts by 1, and it also removes the sign extension
    // the count may have received.
    const IR::U32 result{Shift(op, b, IR::U32{ir.BitwiseAnd(a, ir.Imm32(15u))})};
    if (is_signed) {
        SetDst16<true>(inst.dst[0], result);
    } else {
        SetDst16<false>(inst.dst[0], result);
    }
}

void Translator::V_BFM_B32(const GcnInst& inst) {
    const IR::U32 width =
        ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(5u));
    const IR::U32 offset =
        ir.BitFieldExtract(GetSrc(inst.src[1]), ir.Imm32(0u), ir.Imm32(5u));
    // Builds a run of ones and then moves it up: width 4 gives (1 << 4) - 1 = 0xF, and offset 8
    // turns that into 0xF00. Width 0 gives an empty mask. Both inputs are cut to five bits, so the
    // width is at most 31, and ones pushed past bit 31 are lost.
    const IR::U32 ones{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(ones, offset)});
}

// Only register operands are masked: an immediate offset or count is used
// as it is.
void Translator::V_BFE_U32(const GcnInst& inst, bool is_signed) {
    const IR::U32 base = GetSrc(inst.src[0]);
    IR::U32 offset = GetSrc(inst.src[1]);
    IR::U32 count = GetSrc(inst.src[2]);
    // Whether an operand is immediate is known while translating, so the mask adds an instruction
    // only for values that come from registers. A register offset of 36 then acts as 4.
    if (!offset.IsImmediate()) {
        offset = IR::U32{ir.BitwiseAnd(offset, ir.Imm32(31u))};
    }
    if (!count.IsImmediate()) {
        count = IR::U32{ir.BitwiseAnd(count, ir.Imm32(31u))};
    }
    // Takes count bits starting at offset: 0xABCD with offset 4 and count 8 gives 0xBC. In the
    // signed form the top bit of the field is extended, which makes it 0xFFFFFFBC.
    SetDst(inst.dst[0], ir.BitFieldExtract(base, offset, count, is_signed));
}

void Translator::V_FFBH_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    // The IR reports the bit position counted from the bottom, whereas the instruction counts from
    // the top, hence the subtraction: 0x00010000 has its highest bit at 16 and gives 15.
    const IR::U32 position{ir.ISub(ir.Imm32(31u), ir.FindUMsb(a))};
    const IR::U1 nonzero = ir.INotEqual(a, ir.Imm32(0u));
    // Zero has no set bit to find, so it is answered with all ones and whatever was computed for
    // the position is ignored.
    SetDst(inst.dst[0], IR::U32{ir.Select(nonzero, position, ir.Imm32(0xFFFFFFFFu))});
}

void Translator::V_FFBH_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    // Counts from the top to the first bit that differs from the sign. For 0xFFFF0000 that is bit
    // 15, giving 31 - 15 = 16.
    const IR::U32 position{ir.ISub(ir.Imm32(31u), ir.FindSMsb(a))};
    // In 0 and in 0xFFFFFFFF all bits equal the sign, so there is no position to report. Both have
    // to be excluded here, while the unsigned form excludes zero alone.
    const IR::U1 found = ir.LogicalAnd(ir.INotEqual(a, ir.Imm32(0u)),
                                       ir.INotEqual(a, ir.Imm32(0xFFFFFFFFu)));
    SetDst(inst.dst[0], IR::U32{ir.Select(found, position, ir.Imm32(0xFFFFFFFFu))});
}

// The low word of (a:b) >> s; a moves left in two steps so that no shift
// by 32 arises when s is 0.
void Translator::V_ALIGNBIT_B32(const GcnInst& inst, bool bytes) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    // The byte form turns a count of 0 to 3 into 0, 8, 16 or 24 bits; the bit form uses the low
    // five bits directly. Either way the shift is at most 31, which the subtraction below relies
    // on.
    const IR::U32 shift =
        bytes ? IR::U32{ir.ShiftLeftLogical(ir.BitwiseAnd(c, ir.Imm32(3u)), ir.Imm32(3u))}
              : IR::U32{ir.BitwiseAnd(c, ir.Imm32(31u))};
    const IR::U32 low{ir.ShiftRightLogical(b, shift)};
    // The steps of 1 and 31 - s add up to 32 - s. For s = 8, a = 0x11223344 and b = 0xAABBCCDD,
    // the low part is 0x00AABBCC, the high part 0x44000000, and the result 0x44AABBCC. For s = 0
    // the high part is 0 and b comes back unchanged.
    const IR::U32 high{ir.ShiftLeftLogical(ir.ShiftLeftLogical(a, ir.Imm32(1u)),
                                           IR::U32{ir.ISub(ir.Imm32(31u), shift)})};
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(low, high)});
}

// ---- Compares and selection -----------------------------------------------------

bool Translator::EmitVectorCompare(const GcnInst& inst) {
    using enum ConditionOp;
    // One compare opcode with everything its handler needs. The flags are read only by the kinds
    // that take them: is_signed by the integer kinds, set_exec by all but F64. A flag set on
    // another kind has no effect.
    struct Row {
        Opcode opcode;
        CompareKind kind;
        ConditionOp op;
        bool is_signed;
        bool set_exec;
    };
    // The search stops at the first match, so an opcode should appear in one row. The order of the
    // rows carries no other meaning. An opcode without a row falls through to the switch in
    // EmitVectorAlu, where no compare has a case.
    static constexpr Row kRows[] = {
        {Opcode::V_CMP_F_F32, CompareKind::F32, F, false, false},
        {Opcode::V_CMP_LT_F32, CompareKind::F32, LT, false, false},
        {Opcode::V_CMP_EQ_F32, CompareKind::F32, EQ, false, false},
        {Opcode::V_CMP_LE_F32, CompareKind::F32, LE, false, false},
        {Opcode::V_CMP_GT_F32, CompareKind::F32, GT, false, false},
        {Opcode::V_CMP_LG_F32, CompareKind::F32, LG, false, false},
        {Opcode::V_CMP_GE_F32, CompareKind::F32, GE, false, false},
        {Opcode::V_CMP_U_F32, CompareKind::F32, U, false, false},
        {Opcode::V_CMP_NGE_F32, CompareKind::F32, NGE, false, false},
        {Opcode::V_CMP_NGT_F32, CompareKind::F32, NGT, false, false},
        {Opcode::V_CMP_NLE_F32, CompareKind::F32, NLE, false, false},
        {Opcode::V_CMP_NEQ_F32, CompareKind::F32, NEQ, false, false},
        {Opcode::V_CMP_NLT_F32, CompareKind::F32, NLT, false, false},
        {Opcode::V_CMPX_F_F32, CompareKind::F32, F, false, true},
        {Opcode::V_CMPX_LT_F32, CompareKind::F32, LT, false, true},
        {Opcode::V_CMPX_EQ_F32, CompareKind::F32, EQ, false, true},
        {Opcode::V_CMPX_LE_F32, CompareKind::F32, LE, false, true},
        {Opcode::V_CMPX_GT_F32, CompareKind::F32, GT, false, true},
        {Opcode::V_CMPX_LG_F32, CompareKind::F32, LG, false, true},
        {Opcode::V_CMPX_GE_F32, CompareKind::F32, GE, false, true},
        {Opcode::V_CMPX_TRU_F32, CompareKind::F32, TRU, false, true},
        {Opcode::V_CMPX_NGE_F32, CompareKind::F32, NGE, false, true},
        {Opcode::V_CMPX_NLG_F32, CompareKind::F32, NLG, false, true},
        {Opcode::V_CMPX_NGT_F32, CompareKind::F32, NGT, false, true},
        {Opcode::V_CMPX_NLE_F32, CompareKind::F32, NLE, false, true},
        {Opcode::V_CMPX_NEQ_F32, CompareKind::F32, NEQ, false, true},
        {Opcode::V_CMPX_NLT_F32, CompareKind::F32, NLT, false, true},
        {Opcode::V_CMP_F_F64, CompareKind::F64, F, false, false},
        {Opcode::V_CMP_LT_F64, CompareKind::F64, LT, false, false},
        {Opcode::V_CMP_EQ_F64, CompareKind::F64, EQ, false, false},
        {Opcode::V_CMP_LE_F64, CompareKind::F64, LE, false, false},
        {Opcode::V_CMP_GT_F64, CompareKind::F64, GT, false, false},
        {Opcode::V_CMP_LG_F64, CompareKind::F64, LG, false, false},
        {Opcode::V_CMP_GE_F64, CompareKind::F64, GE, false, false},
        {Opcode::V_CMP_U_F64, CompareKind::F64, U, false, false},
        {Opcode::V_CMP_NGE_F64, CompareKind::F64, NGE, false, false},
        {Opcode::V_CMP_NGT_F64, CompareKind::F64, NGT, false, false},
        {Opcode::V_CMP_NLE_F64, CompareKind::F64, NLE, false, false},
        {Opcode::V_CMP_NEQ_F64, CompareKind::F64, NEQ, false, false},
        {Opcode::V_CMP_NLT_F64, CompareKind::F64, NLT, false, false},
        {Opcode::V_CMP_LT_I32, CompareKind::U32, LT, true, false},
        {Opcode::V_CMP_EQ_I32, CompareKind::U32, EQ, true, false},
        {Opcode::V_CMP_LE_I32, CompareKind::U32, LE, true, false},
        {Opcode::V_CMP_GT_I32, CompareKind::U32, GT, true, false},
        {Opcode::V_CMP_NE_I32, CompareKind::U32, LG, true, false},
        {Opcode::V_CMP_GE_I32, CompareKind::U32, GE, true, false},
        {Opcode::V_CMPX_LT_I32, CompareKind::U32, LT, true, true},
        {Opcode::V_CMPX_EQ_I32, CompareKind::U32, EQ, true, true},
        {Opcode::V_CMPX_LE_I32, CompareKind::U32, LE, true, true},
        {Opcode::V_CMPX_GT_I32, CompareKind::U32, GT, true, true},
        {Opcode::V_CMPX_NE_I32, CompareKind::U32, LG, true, true},
        {Opcode::V_CMPX_GE_I32, CompareKind::U32, GE, true, true},
        {Opcode::V_CMP_F_U32, CompareKind::U32, F, false, false},
        {Opcode::V_CMP_LT_U32, CompareKind::U32, LT, false, false},
        {Opcode::V_CMP_EQ_U32, CompareKind::U32, EQ, false, false},
        {Opcode::V_CMP_LE_U32, CompareKind::U32, LE, false, false},
        {Opcode::V_CMP_GT_U32, CompareKind::U32, GT, false, false},
        {Opcode::V_CMP_NE_U32, CompareKind::U32, LG, false, false},
        {Opcode::V_CMP_GE_U32, CompareKind::U32, GE, false, false},
        {Opcode::V_CMP_TRU_U32, CompareKind::U32, TRU, false, false},
        {Opcode::V_CMPX_F_U32, CompareKind::U32, F, false, true},
        {Opcode::V_CMPX_LT_U32, CompareKind::U32, LT, false, true},
        {Opcode::V_CMPX_EQ_U32, CompareKind::U32, EQ, false, true},
        {Opcode::V_CMPX_LE_U32, CompareKind::U32, LE, false, true},
        {Opcode::V_CMPX_GT_U32, CompareKind::U32, GT, false, true},
        {Opcode::V_CMPX_NE_U32, CompareKind::U32, LG, false, true},
        {Opcode::V_CMPX_GE_U32, CompareKind::U32, GE, false, true},
        {Opcode::V_CMPX_TRU_U32, CompareKind::U32, TRU, false, true},
        {Opcode::V_CMP_F_I64, CompareKind::U64, F, true, false},
        {Opcode::V_CMP_LT_I64, CompareKind::U64, LT, true, false},
        {Opcode::V_CMP_EQ_I64, CompareKind::U64, EQ, true, false},
        {Opcode::V_CMP_LE_I64, CompareKind::U64, LE, true, false},
        {Opcode::V_CMP_GT_I64, CompareKind::U64, GT, true, false},
        {Opcode::V_CMP_NE_I64, CompareKind::U64, LG, true, false},
        {Opcode::V_CMP_GE_I64, CompareKind::U64, GE, true, false},
        {Opcode::V_CMP_TRU_I64, CompareKind::U64, TRU, true, false},
        {Opcode::V_CMPX_EQ_I64, CompareKind::U64, EQ, true, true},
        {Opcode::V_CMP_LT_U64, CompareKind::U64, LT, false, false},
        {Opcode::V_CMP_EQ_U64, CompareKind::U64, EQ, false, false},
        {Opcode::V_CMP_GT_U64, CompareKind::U64, GT, false, false},
        {Opcode::V_CMP_NE_U64, CompareKind::U64, LG, false, false},
        {Opcode::V_CMPX_EQ_U64, CompareKind::U64, EQ, false, true},
        {Opcode::V_CMPX_NE_U64, CompareKind::U64, LG, false, true},
    };
    // The class test stays outside the table because its second operand is a mask of float classes
    // and not a value to compare with.
    if (inst.opcode == Opcode::V_CMP_CLASS_F32) {
        V_CMP_CLASS_F32(inst);
        return true;
    }
    // A linear search that runs for each vector ALU instruction translated, including those that
    // are not compares. It costs translation time and adds nothing to the emitted program.
    for (const Row& row : kRows) {
        if (row.opcode != inst.opcode) {
            continue;
        }
        switch (row.kind) {
        case CompareKind::F32:
            V_CMP_F32(row.op, row.set_exec, inst);
            break;
        case CompareKind::F64:
            // Neither flag is forwarded; all F64 rows have both set to false.
            V_CMP_F64(row.op, inst);
            break;
        case CompareKind::U32:
            V_CMP_U32(row.op, row.is_signed, row.set_exec, inst);
            break;
        case CompareKind::U64:
            V_CMP_U64(row.op, row.is_signed, row.set_exec, inst);
            break;
        }
        return true;
    }
    return false;
}

IR::U1 Translator::FloatCompare(ConditionOp op, const IR::F32F64& a, const IR::F32F64& b) {
    switch (op) {
    case ConditionOp::F:
        // A constant answer, though the callers have already read the sources. The result still
        // goes through WriteCompare, so the destination mask is written as for any other compare.
        return ir.Imm1(false);
    case ConditionOp::EQ:
        return ir.FPEqual(a, b);
    case ConditionOp::LG:
        return ir.FPNotEqual(a, b);
    case ConditionOp::GT:
        return ir.FPGreaterThan(a, b);
    case ConditionOp::GE:
        return ir.FPGreaterThanEqual(a, b);
    case ConditionOp::LT:
        return ir.FPLessThan(a, b);
    case ConditionOp::LE:
        return ir.FPLessThanEqual(a, b);
    case ConditionOp::U:
        // Unordered: true when at least one operand is NaN. The compared values do not matter
        // otherwise.
        return ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b));
    case ConditionOp::TRU:
        return ir.Imm1(true);
    case ConditionOp::NGE:
        // A negated condition is emitted as its opposite with false as the last argument, which
        // asks for the form that also holds for NaN. Not (a >= b) becomes a < b or unordered: for
        // 1 and 2 it is true, for 2 and 2 false, and for 1 and NaN true. Dropping the argument
        // would turn NGE into plain LT.
        return ir.FPLessThan(a, b, false);
    case ConditionOp::NLG:
        return ir.FPEqual(a, b, false);
    case ConditionOp::NGT:
        return ir.FPLessThanEqual(a, b, false);
    case ConditionOp::NLE:
        return ir.FPGreaterThan(a, b, false);
    case ConditionOp::NEQ:
        return ir.FPNotEqual(a, b, false);
    case ConditionOp::NLT:
        return ir.FPGreaterThanEqual(a, b, false);
    }
    // All ConditionOp values return above, so a value added to the enum has to be handled here
    // before a row may use it.
    UNREACHABLE();
}

IR::U1 Translator::IntCompare(ConditionOp op, bool is_signed, const IR::U32U64& a,
                              const IR::U32U64& b) {
    switch (op) {
    case ConditionOp::EQ:
        // Equality and inequality compare bits and ignore is_signed; the four orderings depend on
        // it. 0xFFFFFFFF is below 0 when signed and above it when unsigned.
        return ir.IEqual(a, b);
    case ConditionOp::LG:
        return ir.INotEqual(a, b);
    case ConditionOp::GT:
        return ir.IGreaterThan(a, b, is_signed);
    case ConditionOp::GE:
        return ir.IGreaterThanEqual(a, b, is_signed);
    case ConditionOp::LT:
        return ir.ILessThan(a, b, is_signed);
    case ConditionOp::LE:
        return ir.ILessThanEqual(a, b, is_signed);
    case ConditionOp::TRU:
        return ir.Imm1(true);
    default:
        // Serves the F condition. The NaN conditions end here too and give false, as they have no
        // meaning for integers.
        return ir.Imm1(false);
    }
}

void Translator::WriteCompare(const GcnInst& inst, IR::U1 value, bool set_exec) {
    if (set_exec) {
        // A lane that was already off must stay off, so the result is combined with the old EXEC
        // before EXEC is replaced. The same combined value then goes into the destination mask.
        value = ir.LogicalAnd(ir.GetExec(), value);
        ir.SetExec(value);
    }
    // Compares deliver their lane mask through the second destination operand, dst[1], not dst[0].
    // The ballot turns the per-lane condition into one 64-bit mask.
    SetDst64(inst.dst[1], ir.Ballot(value));
}

void Translator::V_CMP_F32(ConditionOp op, bool set_exec, const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    WriteCompare(inst, FloatCompare(op, a, b), set_exec);
}

void Translator::V_CMP_F64(ConditionOp op, const GcnInst& inst) {
    const IR::F64 a = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 b = GetSrc64<IR::F64>(inst.src[1]);
    // The fixed false leaves EXEC untouched for double compares.
    WriteCompare(inst, FloatCompare(op, a, b), false);
}

void Translator::V_CMP_U32(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    WriteCompare(inst, IntCompare(op, is_signed, a, b), set_exec);
}

void Translator::V_CMP_U64(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.src[0]);
    const IR::U64 b = GetSrc64(inst.src[1]);
    WriteCompare(inst, IntCompare(op, is_signed, a, b), set_exec);
}

void Translator::V_CMP_CLASS_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 mask = GetSrc(inst.src[1]);
    // The two common masks, both NaNs and both infinities, have their own
    // tests; any other mask picks among the ten classes.
    IR::U1 value;
    // The shortcuts apply only to a mask known while translating; a mask from a register goes to
    // the general class test. The AND keeps the ten class bits, of which 3 is bits 0 and 1, the
    // two NaN classes.
    if (mask.IsImmediate() && (mask.U32() & 0x3FF) == 3) {
        value = ir.FPIsNan(a);
    } else if (mask.IsImmediate() && (mask.U32() & 0x3FF) == 0x204) {
        value = ir.FPIsInf(a);
    } else {
        value = ir.FPCmpClass32(a, mask);
    }
    // Writes the mask directly and not through WriteCompare, because this opcode has no variant
    // here that changes EXEC.
    SetDst64(inst.dst[1], ir.Ballot(value));
}

void Translator::V_CNDMASK_B32(const GcnInst& inst) {
    IR::U64 mask;
    // The short encoding has no third operand and selects by VCC; the long one names its mask. The
    // test looks at the operand field, whereas GetCarryIn decides by the source count.
    if (inst.src[2].field == OperandField::Undefined) {
        mask = ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
    } else {
        mask = GetSrc64(inst.src[2]);
    }
    const IR::U1 select = ir.InverseBallot(mask);
    // The order is easy to reverse: a set bit picks the second source and a clear bit the first.
    const IR::F32 if_set = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 if_clear = GetSrc<IR::F32>(inst.src[0]);
    SetDst(inst.dst[0], IR::F32{ir.Select(select, if_set, if_clear)});
}

// ---- Conversions and packing -----------------------------------------------------

void Translator::V_CVT_F16_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    IR::U32 result;
    // Hosts with 16-bit floats convert directly. Otherwise the value is packed as the low half of
    // a float pair and the low 16 bits are taken. Both ways leave zeros in the upper half of the
    // destination, so 1.0 becomes 0x00003C00.
    if (profile.support_float16) {
        const IR::F16 half{ir.FPConvert(16, a)};
        result = IR::U32{ir.UConvert(32, ir.BitCast<IR::U16>(half))};
    } else {
        const IR::U32 packed = ir.Pack2x16(NumberFormat::Float,
                                           ir.CompositeConstruct(a, ir.Imm32(0.0f)));
        result = ir.BitFieldExtract(packed, ir.Imm32(0u), ir.Imm32(16u));
    }
    SetDst(inst.dst[0], result);
}

void Translator::V_CVT_F32_F16(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    IR::F32 result;
    if (profile.support_float16) {
        // Narrowing drops the upper half of the register, so just the low 16 bits are taken as the
        // half float. The fallback below unpacks both halves and keeps the first, which is the
        // same low half: 0x3C00 gives 1.0 in either case.
        const IR::U16 bits{ir.UConvert(16, a)};
        result = IR::F32{ir.FPConvert(32, ir.BitCast<IR::F16>(bits))};
    } else {
        result = IR::F32{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Float, a), 0)};
    }
    SetDst(inst.dst[0], result);
}

void Translator::V_CVT_OFF_F32_I4(const GcnInst& inst) {
    // Entry i is i read as a signed 4-bit number and divided by 16. So 5 gives 0.3125, 8 stands
    // for -8 and gives -0.5, and 15 stands for -1 and gives -0.0625.
    static constexpr std::array<f32, 16> kIntToFloat{
        0.0f,  0.0625f,  0.125f,  0.1875f,  0.25f,  0.3125f,  0.375f,  0.4375f,
        -0.5f, -0.4375f, -0.375f, -0.3125f, -0.25f, -0.1875f, -0.125f, -0.0625f};
    const IR::U32 a = GetSrc(inst.src[0]);
    // The table is looked up while translating and the result emitted as a constant, so the source
    // has to be an immediate. A value read from a register cannot index it.
    ASSERT(a.IsImmediate());
    SetDst(inst.dst[0], ir.Imm32(kIntToFloat[a.U32() & 0xF]));
}

void Translator::V_CVT_F32_UBYTE(const GcnInst& inst, u32 index) {
    // The index is a byte number from 0 to 3, counted from the low end. Index 2 extracts bits 16
    // to 23, so 0x00FF0000 gives 255.0. The result is not normalized to the range 0 to 1.
    const IR::U32 byte =
        ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(index * 8), ir.Imm32(8u));
    SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, byte)});
}

void Translator::V_CVT_PK_U8_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    const IR::F32 zero = ir.Imm32(0.0f);
    // Rounds halves to even and then limits the value to what a byte can hold: 2.5 gives 2, 300
    // gives 255 and -4 gives 0. The limit comes before the unsigned conversion, which has no
    // defined result for values out of range.
    IR::F32 value{ir.FPClamp(ir.FPRoundEven(a), zero, ir.Imm32(255.0f))};
    // NaN is replaced separately, since a clamp does not promise a particular result for it.
    value = IR::F32{ir.Select(ir.FPIsNan(a), zero, value)};
    const IR::U32 byte{ir.ConvertFToU(32, value)};
    // The low two bits of the second source choose the byte to replace, so b = 2 shifts by 16. The
    // other three bytes come from the third source, which lets four of these in a row assemble a
    // full word.
    const IR::U32 shift{ir.ShiftLeftLogical(ir.BitwiseAnd(b, ir.Imm32(3u)), ir.Imm32(3u))};
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(c, byte, shift, ir.Imm32(8u))});
}

// Two values into one word, the first in the low half.
void Translator::V_CVT_PK_16(const GcnInst& inst, NumberFormat format) {
    IR::Value pair;
    if (format == NumberFormat::Uint || format == NumberFormat::Sint) {
        const IR::U32 a = GetSrc(inst.src[0]);
        const IR::U32 b = GetSrc(inst.src[1]);
        // The pack operation takes its pair as floats, so integers travel as reinterpreted bits. A
        // bit cast is essential: a numeric conversion would change the values before they are
        // packed.
        pair = ir.CompositeConstruct(ir.BitCast<IR::F32>(a), ir.BitCast<IR::F32>(b));
    } else {
        const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
        const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
        pair = ir.CompositeConstruct(a, b);
    }
    SetDst(inst.dst[0], ir.Pack2x16(format, pair));
}

// ---- Packed 16-bit and mixed precision ------------------------------------------

template <bool is_signed, typename Op>
void Translator::EmitPackedInt(const GcnInst& inst, int num_sources, Op&& op) {
    // Splits each source into two 32-bit values, applies the operation to the low halves and then
    // to the high halves, and packs the two results. No carry passes between the halves. As in the
    // scalar helpers, unused sources stay default-constructed.
    std::array<std::pair<IR::U32, IR::U32>, 3> s{};
    for (int i = 0; i < num_sources; ++i) {
        s[i] = GetSrcPk<IR::U32, is_signed>(inst.src[i]);
    }
    // The operation is called twice and emits its IR each time, so it must not depend on state
    // changed by the first call.
    const IR::U32 low = op(s[0].first, s[1].first, s[2].first);
    const IR::U32 high = op(s[0].second, s[1].second, s[2].second);
    SetDstPk<IR::U32, is_signed>(inst.dst[0], {low, high});
}

// The float counterpart of EmitPackedInt. Halves are read as F32 values and computed on as such,
// and the packed writer turns the two results back into 16-bit floats. The signedness flag is
// fixed to false, as floats have no use for it.
template <typename Op>
void Translator::EmitPackedFloat(const GcnInst& inst, int num_sources, Op&& op) {
    std::array<std::pair<IR::F32, IR::F32>, 3> s{};
    for (int i = 0; i < num_sources; ++i) {
        s[i] = GetSrcPk<IR::F32, false>(inst.src[i]);
    }
    const IR::F32 low = op(s[0].first, s[1].first, s[2].first);
    const IR::F32 high = op(s[0].second, s[1].second, s[2].second);
    SetDstPk<IR::F32, false>(inst.dst[0], {low, high});
}

void Translator::V_MAD_MIX_F32(const GcnInst& inst) {
    // Each source may be a full float or one half of a register, as its operand describes.
    // GetSrcMix gives an F32 for all of them, so the arithmetic below is the same for any mixture.
    const IR::F32 a = GetSrcMix(inst.src[0]);
    const IR::F32 b = GetSrcMix(inst.src[1]);
    const IR::F32 c = GetSrcMix(inst.src[2]);
    // Multiply and add are separate operations, so the product is rounded before the addition, as
    // in V_MAD_F32.
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(ir.FPMul(a, b), c)});
}

void Translator::V_MAD_MIX_F16(const GcnInst& inst, bool high) {
    const IR::F32 a = GetSrcMix(inst.src[0]);
    const IR::F32 b = GetSrcMix(inst.src[1]);
    const IR::F32 c = GetSrcMix(inst.src[2]);
    const IR::F32 r{ir.FPAdd(ir.FPMul(a, b), c)};
    // The sum is computed in 32 bits and narrowed just at the end.
    const IR::U16 bits = ir.BitCast<IR::U16>(IR::F16{ir.FPConvert(16, r)});
    // The destination is read first because half of it survives. With an old value of 0x11112222
    // and a result of 0x3C00, the high form stores 0x3C002222 and the low form 0x11113C00.
    const IR::U32 old = GetSrc(inst.dst[0]);
    const IR::U32 half{ir.UConvert(32, bits)};
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, half, ir.Imm32(high ? 16u : 0u),
                                                  ir.Imm32(16u))});
}

// ---- Cube maps, lane counts, relative moves -------------------------------------

// z wins ties, then y; a NaN comparison is false, so x is chosen.
IR::F32 Translator::SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                                     const IR::F32& x_res, const IR::F32& y_res,
                                     const IR::F32& z_res) {
    // Chooses among three ready-made results by the axis of largest magnitude. The four cube
    // handlers share it, which keeps their choice of face consistent for one direction: the face
    // number, both coordinates and the major axis have to refer to the same face.
    const IR::F32 ax{ir.FPAbs(x)};
    const IR::F32 ay{ir.FPAbs(y)};
    const IR::F32 az{ir.FPAbs(z)};
    const IR::U1 z_major =
        ir.LogicalAnd(ir.FPGreaterThanEqual(az, ax), ir.FPGreaterThanEqual(az, ay));
    // Comparing with x alone is enough. The test matters only when z is not the major axis, and
    // then |y| >= |x| implies that |y| is also above |z|. For (3, -3, 1) it picks y.
    const IR::U1 y_major = ir.FPGreaterThanEqual(ay, ax);
    return IR::F32{ir.Select(z_major, z_res, ir.Select(y_major, y_res, x_res))};
}

void Translator::V_CUBEID_F32(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    IR::F32 result;
    // A host with a cube face operation gets a single instruction. The fallback computes the face
    // from comparisons and has to number the faces in the same way.
    if (profile.supports_native_cube_calc) {
        result = ir.CubeFaceIndex(ir.CompositeConstruct(x, y, z));
    } else {
        const IR::F32 zero = ir.Imm32(0.0f);
        const IR::U1 x_neg = ir.FPLessThan(x, zero);
        const IR::U1 y_neg = ir.FPLessThan(y, zero);
        const IR::U1 z_neg = ir.FPLessThan(z, zero);
        // Faces are numbered in pairs for x, y and z, with the negative direction taking the odd
        // number: 0 and 1, 2 and 3, 4 and 5. For (1, -2, 0.5) the y axis is the largest and
        // negative, giving 3.0. The number is stored as a float.
        const IR::F32 x_face{ir.Select(x_neg, ir.Imm32(1.0f), ir.Imm32(0.0f))};
        const IR::F32 y_face{ir.Select(y_neg, ir.Imm32(3.0f), ir.Imm32(2.0f))};
        const IR::F32 z_face{ir.Select(z_neg, ir.Imm32(5.0f), ir.Imm32(4.0f))};
        result = SelectCubeResult(x, y, z, x_face, y_face, z_face);
    }
    SetDst(inst.dst[0], result);
}

void Translator::V_CUBESC_F32(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 zero = ir.Imm32(0.0f);
    // The horizontal face coordinate, not yet divided by the major axis. On the x faces it is -z,
    // or z on the negative side; on the z faces it is x, or -x on the negative side. Both y faces
    // use x as it is.
    const IR::F32 x_res{ir.Select(ir.FPLessThan(x, zero), z, ir.FPNeg(z))};
    const IR::F32 z_res{ir.Select(ir.FPLessThan(z, zero), ir.FPNeg(x), x)};
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_res, x, z_res));
}

void Translator::V_CUBETC_F32(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 neg_y{ir.FPNeg(y)};
    // The vertical face coordinate. The x and z faces all use -y; only the y faces depend on the
    // sign, with z on the positive side and -z on the negative one.
    const IR::F32 y_res{ir.Select(ir.FPLessThan(y, ir.Imm32(0.0f)), ir.FPNeg(z), z)};
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, neg_y, y_res, neg_y));
}

void Translator::V_CUBEMA_F32(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 two = ir.Imm32(2.0f);
    // The result is twice the major axis component with its sign kept, so for (1, -2, 0.5) it is
    // -4. A program that divides by it needs the absolute value.
    const IR::F32 x_res{ir.FPMul(x, two)};
    const IR::F32 y_res{ir.FPMul(y, two)};
    const IR::F32 z_res{ir.FPMul(z, two)};
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_res, y_res, z_res));
}

void Translator::V_MBCNT_U32_B32(const GcnInst& inst, bool is_high) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    // Counts the mask bits in the first source that belong to lanes below the current one and adds
    // the second source. The flag tells whether the mask covers the low or the high 32 lanes;
    // running the low form and feeding it into the high one gives the count over all 64.
    SetDst(inst.dst[0], ir.MaskedBitCount(a, b, is_high));
}

IR::U32 Translator::VMovRelSHelper(u32 src_vgprno, const IR::U32& m0) {
    // Register numbers are fixed in the IR, so an index held in M0 becomes a chain of selects over
    // every register it could reach. The starting value v0 is what remains when M0 points past the
    // allocated registers.
    IR::U32 result = ir.GetVectorReg(IR::VectorReg::V0);
    const u32 allocated = runtime_info.props.num_allocated_vgprs;
    // With a base of 4 and 8 allocated registers, i runs from 0 to 3 and covers v4 to v7; M0 = 2
    // selects v6. The emitted code grows with the number of registers above the base.
    for (u32 i = 0; src_vgprno + i < allocated; ++i) {
        const IR::U1 selected = ir.IEqual(m0, ir.Imm32(i));
        const IR::U32 value =
            ir.GetVectorReg(IR::VectorReg::V0 + static_cast<int>(src_vgprno + i));
        result = IR::U32{ir.Select(selected, value, result)};
    }
    return result;
}

void Translator::VMovRelDHelper(u32 dst_vgprno, const IR::U32& value, const IR::U32& m0) {
    const u32 allocated = runtime_info.props.num_allocated_vgprs;
    // The store version of the same walk. Each register from the base up is rewritten, with the
    // new value where i equals M0 and with its own old value elsewhere. When M0 is out of range,
    // all of them keep their contents.
    for (u32 i = 0; dst_vgprno + i < allocated; ++i) {
        const auto reg = IR::VectorReg::V0 + static_cast<int>(dst_vgprno + i);
        const IR::U1 selected = ir.IEqual(m0, ir.Imm32(i));
        const IR::U32 old = ir.GetVectorReg(reg);
        ir.SetVectorReg(reg, IR::U32{ir.Select(selected, value, old)});
    }
}

void Translator::V_MOVRELD_B32(const GcnInst& inst) {
    // The value and M0 are read before the helper starts writing, so the source register may lie
    // inside the range that is rewritten.
    const IR::U32 value = GetSrc(inst.src[0]);
    const IR::U32 m0 = ir.GetM0();
    VMovRelDHelper(inst.dst[0].code, value, m0);
}

void Translator::V_MOVRELS_B32(const GcnInst& inst) {
    const IR::U32 m0 = ir.GetM0();
    // The source operand is used just for its register number, as the base of the search. The
    // register is read directly by the helper and not through GetSrc.
    SetDst(inst.dst[0], VMovRelSHelper(inst.src[0].code, m0));
}

void Translator::V_MOVRELSD_B32(const GcnInst& inst) {
    const IR::U32 m0 = ir.GetM0();
    // The same M0 offsets both the source and the destination. The load is finished before the
    // first store, so overlapping ranges still copy the old value.
    const IR::U32 value = VMovRelSHelper(inst.src[0].code, m0);
    VMovRelDHelper(inst.dst[0].code, value, m0);
}

} // namespace Shader::Gcn
