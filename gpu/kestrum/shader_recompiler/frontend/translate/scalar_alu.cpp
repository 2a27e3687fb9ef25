// Scalar ALU: SOP2, SOPK, SOP1 and SOPC. SCC and EXEC are one-bit values per
// invocation; 64-bit bitwise results are lane masks, so SCC gets this
// invocation's bit of them (InverseBallot), not a test of the whole mask.

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The low word of a 64-bit value (the IR has no 64-to-32 conversion).
IR::U32 Low32(IR::IREmitter& ir, const IR::U64& value) {
    // UnpackUint2x32 yields a two-component vector with the low word in component 0, so index 0
    // drops the high word. The 64-bit shifts and S_BITCMP pass values whose high word is already
    // masked to zero, so they lose nothing here.
    return IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(value), 0)};
}

} // namespace

// SOPK and SOPC are told apart by encoding before the opcode switch, so the cases below cover the
// two remaining formats. Opcodes that differ in signedness, inversion or OR versus XOR share one
// method and pass the difference as arguments. An opcode without a case reaches LogMissingOpcode,
// which marks the translation as failed but lets it go on.
void Translator::EmitScalarAlu(const GcnInst& inst) {
    if (inst.encoding == InstEncoding::SOPK) {
        EmitSopk(inst);
        return;
    }
    if (inst.encoding == InstEncoding::SOPC) {
        EmitSopc(inst);
        return;
    }
    switch (inst.opcode) {
    case Opcode::S_ADD_U32:
        return S_ADD_U32(inst);
    case Opcode::S_SUB_U32:
        return S_SUB_U32(inst);
    case Opcode::S_ADD_I32:
        return S_ADD_I32(inst);
    case Opcode::S_SUB_I32:
        return S_SUB_I32(inst);
    case Opcode::S_ADDC_U32:
        return S_ADDC_U32(inst);
    case Opcode::S_SUBB_U32:
        return S_SUBB_U32(inst);
    // The U32 method also serves the signed opcode; the flag must reach both the min or max and
    // the compare behind SCC, or the two would disagree on negative values.
    case Opcode::S_MIN_I32:
        return S_MIN_U32(true, inst);
    case Opcode::S_MIN_U32:
        return S_MIN_U32(false, inst);
    case Opcode::S_MAX_I32:
        return S_MAX_U32(true, inst);
    case Opcode::S_MAX_U32:
        return S_MAX_U32(false, inst);
    case Opcode::S_CSELECT_B32:
        return S_CSELECT_B32(inst);
    case Opcode::S_CSELECT_B64:
        return S_CSELECT_B64(inst);
    case Opcode::S_AND_B32:
        return S_AND_B32(NegateMode::None, inst);
    case Opcode::S_ANDN2_B32:
        return S_AND_B32(NegateMode::Src1, inst);
    case Opcode::S_NAND_B32:
        return S_AND_B32(NegateMode::Result, inst);
    case Opcode::S_AND_B64:
        return S_AND_B64(NegateMode::None, inst);
    case Opcode::S_ANDN2_B64:
        return S_AND_B64(NegateMode::Src1, inst);
    case Opcode::S_NAND_B64:
        return S_AND_B64(NegateMode::Result, inst);
    case Opcode::S_OR_B32:
        return S_OR_B32(inst);
    case Opcode::S_XOR_B32:
        return S_XOR_B32(inst);
    case Opcode::S_OR_B64:
        return S_OR_B64(NegateMode::None, false, inst);
    case Opcode::S_XOR_B64:
        return S_OR_B64(NegateMode::None, true, inst);
    case Opcode::S_ORN2_B64:
        return S_OR_B64(NegateMode::Src1, false, inst);
    case Opcode::S_NOR_B64:
        return S_OR_B64(NegateMode::Result, false, inst);
    // XNOR is built as XOR with the result inverted, just as NOR is OR with the result inverted.
    case Opcode::S_XNOR_B64:
        return S_OR_B64(NegateMode::Result, true, inst);
    case Opcode::S_NOT_B32:
        return S_NOT_B32(inst);
    case Opcode::S_NOT_B64:
        return S_NOT_B64(inst);
    case Opcode::S_LSHL_B32:
        return S_LSHL_B32(inst);
    case Opcode::S_LSHL_B64:
        return S_LSHL_B64(inst);
    case Opcode::S_LSHR_B32:
        return S_LSHR_B32(inst);
    case Opcode::S_ASHR_I32:
        return S_ASHR_I32(inst);
    case Opcode::S_ASHR_I64:
        return S_ASHR_I64(inst);
    case Opcode::S_BFM_B32:
        return S_BFM_B32(inst);
    case Opcode::S_MUL_I32:
        return S_MUL_I32(inst);
    // S_BFE takes its signedness flag after the instruction, unlike S_MIN_U32 and S_MAX_U32, which
    // take it first.
    case Opcode::S_BFE_U32:
        return S_BFE(inst, false);
    case Opcode::S_BFE_I32:
        return S_BFE(inst, true);
    case Opcode::S_ABSDIFF_I32:
        return S_ABSDIFF_I32(inst);
    case Opcode::S_ABS_I32:
        return S_ABS_I32(inst);
    case Opcode::S_MOV_B32:
        return S_MOV(inst);
    case Opcode::S_MOV_B64:
        return S_MOV_B64(inst);
    case Opcode::S_WQM_B64:
        return S_WQM_B64(inst);
    case Opcode::S_BREV_B32:
        return S_BREV_B32(inst);
    case Opcode::S_BCNT1_I32_B32:
        return S_BCNT1_I32_B32(inst);
    case Opcode::S_BCNT1_I32_B64:
        return S_BCNT1_I32_B64(inst);
    case Opcode::S_FF1_I32_B32:
        return S_FF1_I32_B32(inst);
    case Opcode::S_FF1_I32_B64:
        return S_FF1_I32_B64(inst);
    case Opcode::S_FLBIT_I32_B32:
        return S_FLBIT_I32_B32(inst);
    case Opcode::S_FLBIT_I32_B64:
        return S_FLBIT_I32_B64(inst);
    case Opcode::S_BITSET0_B32:
        return S_BITSET_B32(inst, 0);
    case Opcode::S_BITSET1_B32:
        return S_BITSET_B32(inst, 1);
    case Opcode::S_BITSET0_B64:
        return S_BITSET_B64(inst, 0);
    case Opcode::S_BITSET1_B64:
        return S_BITSET_B64(inst, 1);
    case Opcode::S_AND_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::None, false, inst);
    // Src1 makes S_SAVEEXEC_B64 invert the old EXEC mask, not the instruction's source operand.
    case Opcode::S_ORN2_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::Src1, true, inst);
    default:
        LogMissingOpcode(inst);
    }
}

// The unsigned compares zero-extend the 16-bit immediate; every other SOPK
// instruction sign-extends it.
void Translator::EmitSopk(const GcnInst& inst) {
    // This range test relies on the unsigned S_CMPK opcodes being contiguous in the enum, from EQ
    // to LE. Reordering them, or putting another opcode in between, would change how immediates
    // are extended.
    const bool zero_extends = inst.opcode >= Opcode::S_CMPK_EQ_U32 &&
                              inst.opcode <= Opcode::S_CMPK_LE_U32;
    // An immediate of 0xFFFF becomes 65535 for the unsigned compares and 0xFFFFFFFF, that is -1,
    // for the rest. The cast through u16 drops the sign before widening; a direct cast of a
    // negative value to u32 would keep the extended sign bits.
    const IR::U32 imm = zero_extends
                            ? ir.Imm32(static_cast<u32>(static_cast<u16>(inst.control.sopk.simm)))
                            : ir.Imm32(static_cast<s32>(inst.control.sopk.simm));
    // SOPK has a single register operand, held in the destination slot. The compares read it as
    // their left side, and the arithmetic forms both read and overwrite it.
    const InstOperand& reg = inst.dst[0];
    const auto compare = [&](auto&& make) { ir.SetScc(make(GetSrc(reg), imm)); };
    switch (inst.opcode) {
    case Opcode::S_MOVK_I32:
        return SetDst(reg, imm);
    case Opcode::S_CMOVK_I32:
        // With SCC clear the register is written back with its own value, so the move is expressed
        // as a select and needs no branch in the IR.
        return SetDst(reg, IR::U32{ir.Select(ir.GetScc(), imm, GetSrc(reg))});
    // Equality itself ignores signedness, but the two opcodes still differ through the immediate:
    // a register holding 0x0000FFFF equals an immediate of 0xFFFF in the U32 form and not in the
    // I32 form.
    case Opcode::S_CMPK_EQ_I32:
    case Opcode::S_CMPK_EQ_U32:
        return compare([&](auto a, auto b) { return ir.IEqual(a, b); });
    case Opcode::S_CMPK_LG_I32:
    case Opcode::S_CMPK_LG_U32:
        return compare([&](auto a, auto b) { return ir.INotEqual(a, b); });
    case Opcode::S_CMPK_GT_I32:
    case Opcode::S_CMPK_GT_U32: {
        const bool is_signed = inst.opcode == Opcode::S_CMPK_GT_I32;
        return compare([&](auto a, auto b) { return ir.IGreaterThan(a, b, is_signed); });
    }
    case Opcode::S_CMPK_GE_I32:
    case Opcode::S_CMPK_GE_U32: {
        const bool is_signed = inst.opcode == Opcode::S_CMPK_GE_I32;
        return compare([&](auto a, auto b) { return ir.IGreaterThanEqual(a, b, is_signed); });
    }
    case Opcode::S_CMPK_LT_I32:
    case Opcode::S_CMPK_LT_U32: {
        const bool is_signed = inst.opcode == Opcode::S_CMPK_LT_I32;
        return compare([&](auto a, auto b) { return ir.ILessThan(a, b, is_signed); });
    }
    case Opcode::S_CMPK_LE_I32:
    case Opcode::S_CMPK_LE_U32: {
        const bool is_signed = inst.opcode == Opcode::S_CMPK_LE_I32;
        return compare([&](auto a, auto b) { return ir.ILessThanEqual(a, b, is_signed); });
    }
    case Opcode::S_ADDK_I32: {
        // The old value is kept because the overflow test needs the operand as it was before the
        // register is overwritten.
        const IR::U32 old = GetSrc(reg);
        const IR::U32 result{ir.IAdd(old, imm)};
        SetDst(reg, result);
        // The sign-extended immediate serves as the second operand, so its bit 31 is a valid sign
        // for the overflow test.
        return SetSignedOverflow(old, imm, result, false);
    }
    case Opcode::S_MULK_I32:
        return SetDst(reg, IR::U32{ir.IMul(GetSrc(reg), imm)});
    default:
        LogMissingOpcode(inst);
    }
}

// Both operands are read as 32-bit values and the outcome goes to SCC alone, with no register
// written. The bit tests at the end go through S_BITCMP instead, because the 64-bit ones need a
// wider first operand.
void Translator::EmitSopc(const GcnInst& inst) {
    const auto compare = [&](auto&& make) {
        ir.SetScc(make(GetSrc(inst.src[0]), GetSrc(inst.src[1])));
    };
    switch (inst.opcode) {
    // Both operands are full 32-bit values here, so the signed and unsigned opcodes give identical
    // results and can share a case.
    case Opcode::S_CMP_EQ_I32:
    case Opcode::S_CMP_EQ_U32:
        return compare([&](auto a, auto b) { return ir.IEqual(a, b); });
    case Opcode::S_CMP_LG_I32:
    case Opcode::S_CMP_LG_U32:
        return compare([&](auto a, auto b) { return ir.INotEqual(a, b); });
    case Opcode::S_CMP_GT_I32:
    case Opcode::S_CMP_GT_U32: {
        // Order does depend on signedness: 0xFFFFFFFF is greater than 1 when unsigned, but is -1
        // and therefore less when signed.
        const bool is_signed = inst.opcode == Opcode::S_CMP_GT_I32;
        return compare([&](auto a, auto b) { return ir.IGreaterThan(a, b, is_signed); });
    }
    case Opcode::S_CMP_GE_I32:
    case Opcode::S_CMP_GE_U32: {
        const bool is_signed = inst.opcode == Opcode::S_CMP_GE_I32;
        return compare([&](auto a, auto b) { return ir.IGreaterThanEqual(a, b, is_signed); });
    }
    case Opcode::S_CMP_LT_I32:
    case Opcode::S_CMP_LT_U32: {
        const bool is_signed = inst.opcode == Opcode::S_CMP_LT_I32;
        return compare([&](auto a, auto b) { return ir.ILessThan(a, b, is_signed); });
    }
    case Opcode::S_CMP_LE_I32:
    case Opcode::S_CMP_LE_U32: {
        const bool is_signed = inst.opcode == Opcode::S_CMP_LE_I32;
        return compare([&](auto a, auto b) { return ir.ILessThanEqual(a, b, is_signed); });
    }
    case Opcode::S_BITCMP0_B32:
        return S_BITCMP(false, 32, inst);
    case Opcode::S_BITCMP1_B32:
        return S_BITCMP(true, 32, inst);
    case Opcode::S_BITCMP0_B64:
        return S_BITCMP(false, 64, inst);
    case Opcode::S_BITCMP1_B64:
        return S_BITCMP(true, 64, inst);
    default:
        LogMissingOpcode(inst);
    }
}

// Sets SCC to the signed overflow of an addition or subtraction by comparing sign bits. An
// addition overflows when both operands have one sign and the result has the other: 0x7FFFFFFF + 1
// = 0x80000000 has signs 0, 0 and 1, so SCC is 1. The result must be the wrapped 32-bit value of
// the same operands, in the same order.
void Translator::SetSignedOverflow(const IR::U32& a, const IR::U32& b, const IR::U32& result,
                                   bool is_sub) {
    const IR::U32 sign_shift = ir.Imm32(31u);
    const IR::U32 sa{ir.ShiftRightLogical(a, sign_shift)};
    const IR::U32 sb{ir.ShiftRightLogical(b, sign_shift)};
    const IR::U32 sr{ir.ShiftRightLogical(result, sign_shift)};
    // A subtraction can overflow just when the operand signs differ, so for is_sub this holds the
    // opposite of what its name says. In 0x80000000 - 1 = 0x7FFFFFFF the signs are 1 and 0 and the
    // result's sign differs from the first operand's, which gives SCC 1.
    const IR::U1 operands_agree = is_sub ? ir.INotEqual(sa, sb) : ir.IEqual(sa, sb);
    ir.SetScc(ir.LogicalAnd(operands_agree, ir.INotEqual(sa, sr)));
}

void Translator::S_ADD_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    // SCC is the carry out. A wrapped sum is smaller than either operand: 0xFFFFFFFF + 2 gives 1,
    // which is below src0, so SCC is 1. The compare must be unsigned.
    ir.SetScc(ir.ILessThan(result, src0, false));
}

void Translator::S_SUB_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ISub(src0, src1)});
    // SCC is the borrow, which occurs exactly when src1 is the larger unsigned value; 3 - 5 sets
    // it and 5 - 5 does not.
    ir.SetScc(ir.IGreaterThan(src1, src0, false));
}

void Translator::S_ADD_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    // Unlike S_ADD_U32, SCC here reports signed overflow and not a carry, so this form can't
    // supply the low half of a wider addition that S_ADDC_U32 continues.
    SetSignedOverflow(src0, src1, result, false);
}

void Translator::S_SUB_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.ISub(src0, src1)};
    SetDst(inst.dst[0], result);
    SetSignedOverflow(src0, src1, result, true);
}

// Adds the carry left in SCC by an earlier addition, such as S_ADD_U32 on the low words, and
// leaves its own carry in SCC. SCC has to be read before it is overwritten at the end.
void Translator::S_ADDC_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 carry{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 sum{ir.IAdd(src0, src1)};
    const IR::U32 result{ir.IAdd(sum, carry)};
    SetDst(inst.dst[0], result);
    // Each of the two additions is tested for wrapping, and at most one of them can wrap.
    // Comparing the final result with src0 alone would miss a case: with src1 = 0xFFFFFFFF and
    // carry 1 the result equals src0, although the sum carried.
    ir.SetScc(ir.LogicalOr(ir.ILessThan(sum, src0, false), ir.ILessThan(result, sum, false)));
}

// The borrow counterpart of S_ADDC_U32: SCC comes in as the borrow of the lower words and goes out
// as the borrow of this one.
void Translator::S_SUBB_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 borrow{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 diff{ir.ISub(src0, src1)};
    const IR::U32 result{ir.ISub(diff, borrow)};
    SetDst(inst.dst[0], result);
    // The second test catches a borrow caused by the incoming one. For 5 - 5 with borrow 1, diff
    // is 0 and the first test fails, but 1 > 0 sets SCC and the result is 0xFFFFFFFF.
    ir.SetScc(
        ir.LogicalOr(ir.IGreaterThan(src1, src0, false), ir.IGreaterThan(borrow, diff, false)));
}

void Translator::S_MIN_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result = ir.IMin(src0, src1, is_signed);
    SetDst(inst.dst[0], result);
    // SCC tells whether the first source was chosen: equal values choose
    // the second.
    ir.SetScc(ir.ILessThan(src0, src1, is_signed));
}

// The strict compare gives SCC 0 for equal values, in line with S_MIN_U32. Signedness changes the
// choice: of 0xFFFFFFFF and 1 the unsigned form picks the first, the signed form the second.
void Translator::S_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result = ir.IMax(src0, src1, is_signed);
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.IGreaterThan(src0, src1, is_signed));
}

// SCC set picks the first source and SCC clear the second; SCC itself is left as it was, so
// several selects can follow one compare.
void Translator::S_CSELECT_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), src0, src1)});
}

// One SCC bit selects the whole 64-bit pair, so both words come from the same source.
void Translator::S_CSELECT_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    const IR::U64 src1{GetSrc64(inst.src[1])};
    SetDst64(inst.dst[0], IR::U64{ir.Select(ir.GetScc(), src0, src1)});
}

// Src1 inverts the second operand before the AND and Result inverts the outcome after it, which
// covers ANDN2 and NAND.
void Translator::S_AND_B32(NegateMode negate, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    IR::U32 src1{GetSrc(inst.src[1])};
    if (negate == NegateMode::Src1) {
        src1 = IR::U32{ir.BitwiseNot(src1)};
    }
    IR::U32 result{ir.BitwiseAnd(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U32{ir.BitwiseNot(result)};
    }
    SetDst(inst.dst[0], result);
    // SCC is derived after the inversion: NAND of 0xFFFFFFFF with itself is 0 and clears it. For
    // the 32-bit forms this is a test of the whole word, not of one lane's bit.
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_AND_B64(NegateMode negate, const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    IR::U64 src1{GetSrc64(inst.src[1])};
    if (negate == NegateMode::Src1) {
        src1 = IR::U64{ir.BitwiseNot(src1)};
    }
    IR::U64 result{ir.BitwiseAnd(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    // SCC has to come from the final, possibly inverted mask. With 0b1010 AND 0b1100 the mask is
    // 0b1000, so lane 3 gets SCC 1 and lane 1 gets 0, although the mask as a whole is not zero.
    ir.SetScc(ir.InverseBallot(result));
    SetDst64(inst.dst[0], result);
}

void Translator::S_OR_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitwiseOr(GetSrc(inst.src[0]), GetSrc(inst.src[1]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

// Serves OR, XOR, ORN2, NOR and XNOR through two independent choices: the operator, and which
// value is inverted. For XNOR, sources ending in 1100 and 1010 give 1001 in those four bits, one
// bit for each lane where they agree.
void Translator::S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    IR::U64 src1{GetSrc64(inst.src[1])};
    if (negate == NegateMode::Src1) {
        src1 = IR::U64{ir.BitwiseNot(src1)};
    }
    IR::U64 result{is_xor ? ir.BitwiseXor(src0, src1) : ir.BitwiseOr(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    ir.SetScc(ir.InverseBallot(result));
    SetDst64(inst.dst[0], result);
}

void Translator::S_XOR_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitwiseXor(GetSrc(inst.src[0]), GetSrc(inst.src[1]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_NOT_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitwiseNot(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_NOT_B64(const GcnInst& inst) {
    const IR::U64 result{ir.BitwiseNot(GetSrc64(inst.src[0]))};
    // A lane gets SCC 1 here when its bit in the source was clear.
    ir.SetScc(ir.InverseBallot(result));
    SetDst64(inst.dst[0], result);
}

// Each group of four bits (a quad's lanes) becomes all ones when any of
// its bits is set.
void Translator::S_WQM_B64(const GcnInst& inst) {
    const IR::U64 src{GetSrc64(inst.src[0])};
    // The two right shifts fold each group into its lowest bit. A shift also drags bits of the
    // next group into the upper bits of this one, and the 0x1111... mask drops them, keeping one
    // flag per group. For 0x24, pairs is 0x36 and quads is 0x11.
    const IR::U64 pairs{ir.BitwiseOr(src, ir.ShiftRightLogical(src, ir.Imm32(1u)))};
    const IR::U64 quads{ir.BitwiseAnd(ir.BitwiseOr(pairs, ir.ShiftRightLogical(pairs, ir.Imm32(2u))),
                                      ir.Imm64(u64{0x1111111111111111}))};
    // The left shifts spread each flag over its four bits: 0x11 becomes 0x33 and then 0xFF.
    // Starting from bit 0 of a group, they add up to three positions and so can't spill into the
    // next group.
    const IR::U64 low_two{ir.BitwiseOr(quads, ir.ShiftLeftLogical(quads, ir.Imm32(1u)))};
    const IR::U64 result{ir.BitwiseOr(low_two, ir.ShiftLeftLogical(low_two, ir.Imm32(2u)))};
    ir.SetScc(ir.INotEqual(result, ir.Imm64(u64{0})));
    SetDst64(inst.dst[0], result);
}

void Translator::S_LSHL_B32(const GcnInst& inst) {
    // The low five bits of the count are what matters, so a count of 33 shifts by 1 and a count of
    // 32 leaves the value unchanged.
    const IR::U32 shift{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    const IR::U32 result{ir.ShiftLeftLogical(GetSrc(inst.src[0]), shift)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

// The 64-bit shifts read their count as a 64-bit operand.
void Translator::S_LSHL_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    // Masking to six bits keeps the count within 0 to 63 and clears the high word, so Low32 passes
    // the whole count on.
    const IR::U64 count{ir.BitwiseAnd(GetSrc64(inst.src[1]), ir.Imm64(u64{63}))};
    const IR::U64 result{ir.ShiftLeftLogical(src0, Low32(ir, count))};
    SetDst64(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm64(u64{0})));
}

void Translator::S_LSHR_B32(const GcnInst& inst) {
    const IR::U32 shift{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    // Zeros enter from the top, so a shift of 31 leaves just the old sign bit: 0x80000000 becomes
    // 1.
    const IR::U32 result{ir.ShiftRightLogical(GetSrc(inst.src[0]), shift)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_ASHR_I32(const GcnInst& inst) {
    const IR::U32 shift{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    // Copies of the sign bit enter from the top: -8 shifted by 1 is -4, and 0x80000000 shifted by
    // 31 is 0xFFFFFFFF. A negative source therefore can't reach zero, and SCC stays 1 for it.
    const IR::U32 result{ir.ShiftRightArithmetic(GetSrc(inst.src[0]), shift)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_ASHR_I64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    const IR::U64 count{ir.BitwiseAnd(GetSrc64(inst.src[1]), ir.Imm64(u64{63}))};
    // The sign comes from bit 63, so the source must be shifted as one 64-bit value; shifting its
    // words separately would lose the bits that cross between them.
    const IR::U64 result{ir.ShiftRightArithmetic(src0, Low32(ir, count))};
    SetDst64(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm64(u64{0})));
}

// Builds a run of width ones starting at bit offset: width 4 and offset 8 give 0xF, then 0xF00.
// Both inputs wrap at 32, so a width of 32 counts as 0 and yields an empty mask. Bits pushed past
// bit 31 are lost, and SCC is not written.
void Translator::S_BFM_B32(const GcnInst& inst) {
    const IR::U32 width{ir.BitwiseAnd(GetSrc(inst.src[0]), ir.Imm32(31u))};
    const IR::U32 offset{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    const IR::U32 mask{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(mask, offset)});
}

void Translator::S_MUL_I32(const GcnInst& inst) {
    // The product keeps its low 32 bits, which are the same for signed and unsigned factors, and
    // SCC is left alone.
    SetDst(inst.dst[0], IR::U32{ir.IMul(GetSrc(inst.src[0]), GetSrc(inst.src[1]))});
}

// The second source packs the field's position: the offset in bits 0 to 4 and the width in bits 16
// to 22. With 0x00080004 the offset is 4 and the width 8, so 0xF80 yields 0xF8 unsigned and
// 0xFFFFFFF8 signed, as the field's top bit is set.
void Translator::S_BFE(const GcnInst& inst, bool is_signed) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 offset{ir.BitwiseAnd(src1, ir.Imm32(31u))};
    const IR::U32 count{ir.BitFieldExtract(src1, ir.Imm32(16u), ir.Imm32(7u))};
    const IR::U32 result{ir.BitFieldExtract(src0, offset, count, is_signed)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_ABSDIFF_I32(const GcnInst& inst) {
    // The difference wraps to 32 bits before its absolute value is taken: 3 and 5 give -2, then 2.
    // Equal sources give 0 and clear SCC.
    const IR::U32 diff{ir.ISub(GetSrc(inst.src[0]), GetSrc(inst.src[1]))};
    const IR::U32 result{ir.IAbs(diff)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_ABS_I32(const GcnInst& inst) {
    const IR::U32 result{ir.IAbs(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_MOV(const GcnInst& inst) {
    // Moves leave SCC unchanged, so one may sit between a compare and the instruction that uses
    // its outcome.
    SetDst(inst.dst[0], GetSrc(inst.src[0]));
}

void Translator::S_MOV_B64(const GcnInst& inst) {
    SetDst64(inst.dst[0], GetSrc64(inst.src[0]));
}

void Translator::S_BREV_B32(const GcnInst& inst) {
    // Bit 0 trades places with bit 31 and so on, so 1 becomes 0x80000000. SCC is not written.
    SetDst(inst.dst[0], ir.BitReverse(GetSrc(inst.src[0])));
}

void Translator::S_BCNT1_I32_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitCount(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

// The source is a register pair but the count, 0 to 64, fits one register, so the destination's
// neighbour is left alone. SCC is 1 when at least one bit is set.
void Translator::S_BCNT1_I32_B64(const GcnInst& inst) {
    const IR::U32 result{ir.BitCount(GetSrc64(inst.src[0]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_FF1_I32_B32(const GcnInst& inst) {
    // The result is the bit number counted from the low end, so 0x28 gives 3. Neither this nor the
    // 64-bit form touches SCC.
    SetDst(inst.dst[0], ir.FindILsb(GetSrc(inst.src[0])));
}

void Translator::S_FF1_I32_B64(const GcnInst& inst) {
    // The source is searched as a ballot mask, so the answer is the number of the lowest lane set
    // in it.
    SetDst(inst.dst[0], ir.BallotFindLsb(GetSrc64(inst.src[0])));
}

void Translator::S_FLBIT_I32_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    // FindUMsb numbers bits from the low end, while this instruction counts from the top. For
    // 0x00010000 the highest set bit is 16, so the result is 15, the number of zeros above it.
    const IR::U32 position{ir.ISub(ir.Imm32(31u), ir.FindUMsb(src0))};
    const IR::U1 nonzero = ir.INotEqual(src0, ir.Imm32(0u));
    // Zero has no highest set bit, so the select replaces the subtraction's value with 0xFFFFFFFF.
    SetDst(inst.dst[0], IR::U32{ir.Select(nonzero, position, ir.Imm32(0xFFFFFFFFu))});
}

void Translator::S_FLBIT_I32_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    // The count starts at bit 63 of the pair: with bit 32 as the highest one set, the result is
    // 31.
    const IR::U32 position{ir.ISub(ir.Imm32(63u), ir.FindUMsb(src0))};
    const IR::U1 nonzero = ir.INotEqual(src0, ir.Imm64(u64{0}));
    SetDst(inst.dst[0], IR::U32{ir.Select(nonzero, position, ir.Imm32(0xFFFFFFFFu))});
}

// The destination is also an input, since all its other bits must survive. The source holds a bit
// number and not a mask, and its low five bits are used: 35 addresses bit 3. SCC is not written.
void Translator::S_BITSET_B32(const GcnInst& inst, u32 bit_value) {
    const IR::U32 old{GetSrc(inst.dst[0])};
    const IR::U32 offset{ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(5u))};
    SetDst(inst.dst[0],
           IR::U32{ir.BitFieldInsert(old, ir.Imm32(bit_value), offset, ir.Imm32(1u))});
}

void Translator::S_BITSET_B64(const GcnInst& inst, u32 bit_value) {
    const IR::U64 old{GetSrc64(inst.dst[0])};
    // A single register is enough for the bit number; six bits are kept, so it can reach either
    // word of the destination pair.
    const IR::U32 offset{ir.BitwiseAnd(GetSrc(inst.src[0]), ir.Imm32(63u))};
    SetDst64(inst.dst[0], IR::U64{ir.BitFieldInsert(old, ir.Imm64(u64{bit_value}), offset,
                                                    ir.Imm32(1u))});
}

// Saves the current lane mask in the destination, then combines it with the source to form the new
// EXEC. For AND, lanes 0b1111 with source 0b0101 save 0b1111 and keep lanes 0 and 2 running. For
// ORN2, old lanes 0b0011 with source 0b0001 turn lanes 0, 2 and 3 on and lane 1 off.
void Translator::S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst) {
    IR::U64 exec{ir.Ballot(ir.GetExec())};
    // The source has to be read before the destination is written, since both may name the same
    // register pair.
    const IR::U64 src0{GetSrc64(inst.src[0])};
    SetDst64(inst.dst[0], exec);
    if (negate != NegateMode::None) {
        // The inversion comes after the save, so the destination holds the mask as it was. It
        // applies for any mode other than None.
        exec = IR::U64{ir.BitwiseNot(exec)};
    }
    const IR::U64 result{is_or ? ir.BitwiseOr(exec, src0) : ir.BitwiseAnd(exec, src0)};
    // The combined value is a mask over lanes, while EXEC and SCC each hold one lane's bit, so the
    // same extracted bit goes to both.
    const IR::U1 lane = ir.InverseBallot(result);
    ir.SetExec(lane);
    ir.SetScc(lane);
}

// Sets SCC when the addressed bit equals compare_mode, so the BITCMP0 forms succeed on a clear
// bit. The index wraps at the operand width: index 37 tests bit 5 of a 32-bit source but bit 37 of
// a 64-bit one. Widths other than 32 and 64 are not accepted.
void Translator::S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst) {
    const IR::U32 index{GetSrc(inst.src[1])};
    IR::U32 bit;
    if (bits == 32) {
        const IR::U32 shifted{
            ir.ShiftRightLogical(GetSrc(inst.src[0]), IR::U32{ir.BitwiseAnd(index, ir.Imm32(31u))})};
        bit = IR::U32{ir.BitwiseAnd(shifted, ir.Imm32(1u))};
    } else if (bits == 64) {
        const IR::U64 shifted{ir.ShiftRightLogical(GetSrc64(inst.src[0]),
                                                   IR::U32{ir.BitwiseAnd(index, ir.Imm32(63u))})};
        bit = Low32(ir, IR::U64{ir.BitwiseAnd(shifted, ir.Imm64(u64{1}))});
    } else {
        UNREACHABLE();
    }
    ir.SetScc(ir.IEqual(bit, ir.Imm32(compare_mode ? 1u : 0u)));
}

} // namespace Shader::Gcn
