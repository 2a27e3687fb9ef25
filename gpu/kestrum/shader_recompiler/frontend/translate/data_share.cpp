/*
 * Turns data share instructions, and a few vector lane reads and writes, into IR. EmitDataShare
 * picks a handler by opcode and passes width and form as arguments, so one handler serves several
 * opcodes. The memory handlers take the address from the first source, add the instruction's byte
 * offset, emit the shared access and store what it returns where a result is wanted. In fragment
 * shaders plain reads and writes become register moves instead, which ScratchDataShare decides
 * before any access is emitted. The swizzle and the append and consume counters read the same
 * 16-bit offset field, the swizzle as a lane pattern.
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include "common/assert.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {

namespace {

// The single-address byte offset of a DS instruction.
u32 Offset16(const GcnInst& inst) {
    // The two offset bytes form one 16-bit number with offset1 on top: offset1 0x01 and offset0
    // 0x04 give 0x0104, or 260. The shift binds tighter than the OR, so no further brackets are
    // needed.
    return static_cast<u32>(inst.control.ds.offset1) << 8 | inst.control.ds.offset0;
}

} // namespace

// Address `which` of a pair: its offset counts elements, of 64 elements
// for the ST64 forms.
IR::U32 Translator::PairAddress(const IR::U32& addr, int which, int bit_size, bool stride64,
                                const GcnInst& inst) {
    // Turns an element count into a byte shift: 2 for 32-bit elements, 3 for 64-bit ones, and 6
    // more for the stride of 64 elements. A 64-bit ST64 access with offset 2 lands 2 << 9 = 1024
    // bytes past addr; a plain 32-bit one with offset 3 lands 12 bytes past it. Pairs come only in
    // 32 and 64 bits, so no other width needs a case.
    const u32 shift = (bit_size == 64 ? 3 : 2) + (stride64 ? 6 : 0);
    const u32 offset =
        static_cast<u32>(which == 0 ? inst.control.ds.offset0 : inst.control.ds.offset1);
    // The offset is known at translation time, so it is folded into one immediate and only the
    // addition is left to the shader.
    return IR::U32{ir.IAdd(addr, ir.Imm32(offset << shift))};
}

// The arguments of DS_WRITE and DS_READ are the width in bits, then is_signed, is_pair and
// stride64. stride64 has an effect only together with is_pair, because the single form takes its
// offset from Offset16 and never calls PairAddress.
void Translator::EmitDataShare(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::DS_WRITE_B16:
        return DS_WRITE(16, false, false, false, inst);
    case Opcode::DS_WRITE_B32:
        return DS_WRITE(32, false, false, false, inst);
    case Opcode::DS_WRITE_B64:
        return DS_WRITE(64, false, false, false, inst);
    case Opcode::DS_WRITE2_B32:
        return DS_WRITE(32, false, true, false, inst);
    case Opcode::DS_WRITE2_B64:
        return DS_WRITE(64, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B32:
        return DS_WRITE(32, false, true, true, inst);
    case Opcode::DS_WRITE2ST64_B64:
        return DS_WRITE(64, false, true, true, inst);
    case Opcode::DS_READ_U16:
        return DS_READ(16, false, false, false, inst);
    case Opcode::DS_READ_B32:
        return DS_READ(32, false, false, false, inst);
    case Opcode::DS_READ_B64:
        return DS_READ(64, false, false, false, inst);
    case Opcode::DS_READ2_B32:
        return DS_READ(32, false, true, false, inst);
    case Opcode::DS_READ2_B64:
        return DS_READ(64, false, true, false, inst);
    case Opcode::DS_READ2ST64_B32:
        return DS_READ(32, false, true, true, inst);
    case Opcode::DS_READ2ST64_B64:
        return DS_READ(64, false, true, true, inst);
    // The last argument of DS_OP tells whether the value from before the operation goes to the
    // destination register, so the RTN opcodes pass true. The signedness of a minimum or maximum
    // is carried by the AtomicOp, not by the type argument.
    case Opcode::DS_ADD_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Add, false);
    case Opcode::DS_SUB_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Sub, false);
    case Opcode::DS_INC_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Inc, false);
    case Opcode::DS_DEC_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Dec, false);
    case Opcode::DS_MIN_I32:
        return DS_OP<IR::U32>(inst, AtomicOp::Smin, false);
    case Opcode::DS_MAX_I32:
        return DS_OP<IR::U32>(inst, AtomicOp::Smax, false);
    case Opcode::DS_MIN_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Umin, false);
    case Opcode::DS_MAX_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Umax, false);
    case Opcode::DS_AND_B32:
        return DS_OP<IR::U32>(inst, AtomicOp::And, false);
    case Opcode::DS_OR_B32:
        return DS_OP<IR::U32>(inst, AtomicOp::Or, false);
    case Opcode::DS_XOR_B32:
        return DS_OP<IR::U32>(inst, AtomicOp::Xor, false);
    case Opcode::DS_ADD_RTN_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Add, true);
    case Opcode::DS_SUB_RTN_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Sub, true);
    case Opcode::DS_MIN_RTN_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Umin, true);
    case Opcode::DS_MAX_RTN_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Umax, true);
    case Opcode::DS_AND_RTN_B32:
        return DS_OP<IR::U32>(inst, AtomicOp::And, true);
    case Opcode::DS_OR_RTN_B32:
        return DS_OP<IR::U32>(inst, AtomicOp::Or, true);
    case Opcode::DS_XOR_RTN_B32:
        return DS_OP<IR::U32>(inst, AtomicOp::Xor, true);
    case Opcode::DS_ADD_U64:
        return DS_OP<IR::U64>(inst, AtomicOp::Add, false);
    // Compare and swap has its own handler because it takes two data operands, where DS_OP reads
    // just one.
    case Opcode::DS_CMPST_B32:
        return DS_CMPST(32, false, inst);
    case Opcode::DS_CMPST_RTN_B32:
        return DS_CMPST(32, true, inst);
    case Opcode::DS_CMPST_B64:
        return DS_CMPST(64, false, inst);
    case Opcode::DS_CMPST_RTN_B64:
        return DS_CMPST(64, true, inst);
    case Opcode::DS_SWIZZLE_B32:
        return DS_SWIZZLE_B32(inst);
    case Opcode::DS_APPEND:
        return DS_APPEND(inst);
    case Opcode::DS_CONSUME:
        return DS_CONSUME(inst);
    // An opcode without a case is logged here and no handler runs for it.
    default:
        LogMissingOpcode(inst);
    }
}

// Fragment shaders have no LDS: their single 32-bit accesses at offset0 0
// are moves through one scratch register per offset.
bool Translator::ScratchDataShare(int bit_size, bool is_pair, const GcnInst& inst) {
    // Outside the fragment stage the caller goes on to emit a real shared memory access. DS_WRITE
    // and DS_READ ask this first and must return after handling the register move when the answer
    // is true.
    if (info.hw_stage != HwStage::Fragment) {
        return false;
    }
    // A scratch register holds one 32-bit value, so other widths and pairs cannot be mapped to it.
    // With offset0 at 0 the offsets that remain are multiples of 256, such as 0, 256 and 512.
    ASSERT_MSG(bit_size == 32 && !is_pair && inst.control.ds.offset0 == 0,
               "Unexpected shared memory offset alignment: {}", Offset16(inst));
    return true;
}

// Emits one store, or two for the pair form. The data comes straight from the vector registers
// named by the operand codes, since a 64-bit value also needs the register after the named one.
void Translator::DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64,
                          const GcnInst& inst) {
    (void)is_signed;
    const IR::U32 addr{GetSrc(inst.src[0])};
    const auto data0 = static_cast<IR::VectorReg>(inst.src[1].code);
    const auto data1 = static_cast<IR::VectorReg>(inst.src[2].code);
    const bool is_gds = inst.control.ds.gds != 0;
    if (ScratchDataShare(bit_size, is_pair, inst)) {
        // The write and the read both pass Offset16 to GetScratchVgpr, so a value stored at an
        // offset is found again by a read at that offset. The address register plays no part in
        // this path.
        ir.SetVectorReg(GetScratchVgpr(Offset16(inst)), ir.GetVectorReg(data0));
        return;
    }
    // Builds the value to store from the register at reg. A 16-bit store keeps the low half of the
    // register, and a 64-bit store joins reg as the low word with reg + 1 as the high word.
    const auto data = [&](IR::VectorReg reg) -> IR::Value {
        switch (bit_size) {
        case 16:
            return ir.UConvert(16, ir.GetVectorReg(reg));
        case 32:
            return ir.GetVectorReg(reg);
        default:
            return ir.PackUint2x32(ir.CompositeConstruct(ir.GetVectorReg(reg),
                                                         ir.GetVectorReg(reg + 1)));
        }
    };
    if (is_pair) {
        // The two halves of a pair are separate stores with their own data operand and their own
        // offset byte. If both addresses are equal, the second store is emitted last.
        ir.WriteShared(bit_size, data(data0), PairAddress(addr, 0, bit_size, stride64, inst),
                       is_gds);
        ir.WriteShared(bit_size, data(data1), PairAddress(addr, 1, bit_size, stride64, inst),
                       is_gds);
        return;
    }
    // The single form treats both offset bytes as one byte offset and does not scale it by the
    // element size, unlike the pair form.
    const IR::U32 address{ir.IAdd(addr, ir.Imm32(Offset16(inst)))};
    ir.WriteShared(bit_size, data(data0), address, is_gds);
}

void Translator::DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64,
                         const GcnInst& inst) {
    // The address is taken once, before any destination is written. A pair whose first result
    // overwrites the address register therefore still computes its second address from the old
    // value.
    const IR::U32 addr{GetSrc(inst.src[0])};
    const auto dst = static_cast<IR::VectorReg>(inst.dst[0].code);
    const bool is_gds = inst.control.ds.gds != 0;
    if (ScratchDataShare(bit_size, is_pair, inst)) {
        ir.SetVectorReg(dst, ir.GetVectorReg(GetScratchVgpr(Offset16(inst))));
        return;
    }
    // Loads one element and spreads it over as many registers as it needs, starting at reg.
    const auto read = [&](const IR::U32& address, IR::VectorReg reg) {
        const IR::Value value = ir.LoadShared(bit_size, is_signed, address, is_gds);
        switch (bit_size) {
        case 16:
            // Registers are 32 bits wide, so the loaded half is widened with zeros above it, as
            // DS_READ_U16 needs.
            ir.SetVectorReg(reg, IR::U32{ir.UConvert(32, IR::U16{value})});
            break;
        case 32:
            ir.SetVectorReg(reg, IR::U32{value});
            break;
        default: {
            // The low word goes to reg and the high word to reg + 1, the mirror image of the
            // packing in DS_WRITE.
            const IR::Value pair = ir.UnpackUint2x32(IR::U64{value});
            ir.SetVectorReg(reg, IR::U32{ir.CompositeExtract(pair, 0)});
            ir.SetVectorReg(reg + 1, IR::U32{ir.CompositeExtract(pair, 1)});
            break;
        }
        }
    };
    if (is_pair) {
        read(PairAddress(addr, 0, bit_size, stride64, inst), dst);
        // The second element follows the first without a gap. With 64-bit elements the first fills
        // dst and dst + 1, so the second starts at dst + 2; with 32-bit elements it starts at dst
        // + 1.
        read(PairAddress(addr, 1, bit_size, stride64, inst), dst + (bit_size == 64 ? 2 : 1));
        return;
    }
    read(IR::U32{ir.IAdd(addr, ir.Imm32(Offset16(inst)))}, dst);
}

// Emits one atomic with a single data operand. T sets the width of that operand and of the
// returned value, while op selects the IR operation at translation time, so the shader itself
// contains no switch.
template <typename T>
void Translator::DS_OP(const GcnInst& inst, AtomicOp op, bool rtn) {
    const bool is_gds = inst.control.ds.gds != 0;
    const IR::U32 addr{GetSrc(inst.src[0])};
    const IR::U32 address{ir.IAdd(addr, ir.Imm32(Offset16(inst)))};
    // Every operation reads its data, increment and decrement as the value
    // they wrap at.
    IR::U32U64 data;
    // A 64-bit operand has to be fetched with GetSrc64. The choice is made at compile time because
    // T fixes it for the whole instantiation.
    if constexpr (std::is_same_v<T, IR::U64>) {
        data = IR::U32U64{GetSrc64(inst.src[1])};
    } else {
        data = IR::U32U64{GetSrc(inst.src[1])};
    }
    // The lambda is called on the spot, which lets each branch return a differently typed IR value
    // into one constant.
    const IR::Value original = [&]() -> IR::Value {
        switch (op) {
        case AtomicOp::Add:
            return ir.SharedAtomicIAdd(address, data, is_gds);
        case AtomicOp::Sub:
            return ir.SharedAtomicISub(address, data, is_gds);
        case AtomicOp::Smin:
            // Signed and unsigned minimum share one IR call and differ only in the flag after the
            // data. The maximum works the same way.
            return ir.SharedAtomicIMin(address, data, true, is_gds);
        case AtomicOp::Umin:
            return ir.SharedAtomicIMin(address, data, false, is_gds);
        case AtomicOp::Smax:
            return ir.SharedAtomicIMax(address, data, true, is_gds);
        case AtomicOp::Umax:
            return ir.SharedAtomicIMax(address, data, false, is_gds);
        case AtomicOp::And:
            return ir.SharedAtomicAnd(address, data, is_gds);
        case AtomicOp::Or:
            return ir.SharedAtomicOr(address, data, is_gds);
        case AtomicOp::Xor:
            return ir.SharedAtomicXor(address, data, is_gds);
        case AtomicOp::Inc:
            // Increment and decrement are templates on the operand type, so the data is narrowed
            // from the either-width type back to T.
            return ir.SharedAtomicInc<T>(address, T{data}, is_gds);
        case AtomicOp::Dec:
            return ir.SharedAtomicDec<T>(address, T{data}, is_gds);
        // AtomicOp also has values such as Swap, CmpSwap, Fmin and Fmax, which the image
        // instructions use. They have no branch here, so the dispatcher must not pass them.
        default:
            UNREACHABLE();
        }
    }();
    // The atomic has been emitted by now whatever rtn says. Without rtn the old value is dropped
    // and the destination register keeps its content.
    if (rtn) {
        if constexpr (std::is_same_v<T, IR::U64>) {
            SetDst64(inst.dst[0], IR::U64{original});
        } else {
            SetDst(inst.dst[0], IR::U32{original});
        }
    }
}

// The body of the template lives in this source file, so these lines provide the two versions that
// other source files can link against. A further operand type would need its own line.
template void Translator::DS_OP<IR::U32>(const GcnInst&, AtomicOp, bool);
template void Translator::DS_OP<IR::U64>(const GcnInst&, AtomicOp, bool);

void Translator::DS_CMPST(int bit_size, bool rtn, const GcnInst& inst) {
    const bool is_gds = inst.control.ds.gds != 0;
    const IR::U32 address{ir.IAdd(GetSrc(inst.src[0]), ir.Imm32(Offset16(inst)))};
    if (bit_size == 64) {
        // The first data operand is the value to compare with and the second is the replacement.
        // The IR call takes them the other way round, replacement first, so keep the order in mind
        // when editing either branch.
        const IR::U64 cmp = GetSrc64(inst.src[1]);
        const IR::U64 value = GetSrc64(inst.src[2]);
        const IR::U64 original{ir.SharedAtomicCmpSwap(address, value, cmp, is_gds)};
        if (rtn) {
            SetDst64(inst.dst[0], original);
        }
        return;
    }
    // The same steps as for 64 bits, with single-register operands and destination.
    const IR::U32 cmp = GetSrc(inst.src[1]);
    const IR::U32 value = GetSrc(inst.src[2]);
    const IR::U32 original{ir.SharedAtomicCmpSwap(address, value, cmp, is_gds)};
    if (rtn) {
        SetDst(inst.dst[0], original);
    }
}

// Moves values between lanes by a pattern held in the offset field, without touching memory. Bit
// 15 selects quad mode; otherwise the low 15 bits are three 5-bit masks applied to the lane
// number.
void Translator::DS_SWIZZLE_B32(const GcnInst& inst) {
    const u32 pattern = Offset16(inst);
    const IR::U32 src = GetSrc(inst.src[0]);
    IR::U32 result;
    if ((pattern & 0x8000) != 0) {
        // Quad mode: two bits of p per lane of the quad.
        const u32 p = pattern & 0xFF;
        // In these four patterns all the 2-bit fields are equal, so the whole quad reads one lane
        // and a broadcast is enough. The low field names that lane: 0x55 & 3 is 1 and 0xAA & 3 is
        // 2.
        if (p == 0x00 || p == 0x55 || p == 0xAA || p == 0xFF) {
            result = ir.QuadBroadcast(src, ir.Imm32(p & 3));
        } else {
            // Each lane picks its own 2-bit field from p and replaces the low two bits of its
            // number with it. With p = 0x1B, lane 5 has position 1 in its quad, reads bits 2 and
            // 3, gets 2, and so takes its value from lane 4 | 2 = 6.
            const IR::U32 lane = ir.LaneId();
            const IR::U32 field_offset{
                ir.ShiftLeftLogical(ir.BitwiseAnd(lane, ir.Imm32(3u)), ir.Imm32(1u))};
            const IR::U32 selector = ir.BitFieldExtract(ir.Imm32(p), field_offset, ir.Imm32(2u));
            const IR::U32 index{
                ir.BitwiseOr(ir.BitwiseAnd(lane, ir.Imm32(~3u)), selector)};
            result = ir.Shuffle(src, index);
        }
    } else {
        // Bit-mask mode within each group of 32 lanes.
        const u32 and_mask = pattern & 0x1F;
        const u32 or_mask = (pattern >> 5) & 0x1F;
        const u32 xor_mask = (pattern >> 10) & 0x1F;
        // When the AND keeps all five bits and the OR sets none, only the XOR is left, so the
        // source lane is the own lane number XOR a constant. That has a dedicated IR operation.
        if (and_mask == 0x1F && or_mask == 0) {
            result = ir.ShuffleXor(src, ir.Imm32(xor_mask));
        } else {
            // Applies AND, OR and XOR in that order to the low five bits, then puts the upper bits
            // of the lane number back so that a lane reads only from its own group of 32. With
            // pattern 0x0450, lane 55 goes 0x17, 0x10, 0x12, 0x13, and with 0x20 restored reads
            // lane 51.
            const IR::U32 lane = ir.LaneId();
            IR::U32 index{ir.BitwiseAnd(ir.BitwiseAnd(lane, ir.Imm32(0x1Fu)),
                                        ir.Imm32(and_mask | 0xE0u))};
            index = IR::U32{ir.BitwiseOr(index, ir.Imm32(or_mask))};
            index = IR::U32{ir.BitwiseXor(index, ir.Imm32(xor_mask))};
            index = IR::U32{ir.BitwiseOr(index, ir.BitwiseAnd(lane, ir.Imm32(~0x1Fu)))};
            result = ir.Shuffle(src, index);
        }
    }
    SetDst(inst.dst[0], result);
}

// The dword index in the global data share: the upper half of M0 is the
// counter's byte base.
IR::U32 Translator::DataShareCounterIndex(const GcnInst& inst) {
    // M0 bits 16 to 31 are extracted and the instruction offset is added while both still count
    // bytes; the shift by 2 then gives dwords. An M0 of 0x00100000 with offset 4 gives (16 + 4) >>
    // 2 = 5.
    const IR::U32 base = ir.BitFieldExtract(ir.GetM0(), ir.Imm32(16u), ir.Imm32(16u));
    return IR::U32{ir.ShiftRightLogical(ir.IAdd(base, ir.Imm32(Offset16(inst))), ir.Imm32(2u))};
}

// Append and consume differ only in the IR operation. Both find their counter through
// DataShareCounterIndex, take no address operand, and write the returned value to the destination.
void Translator::DS_APPEND(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataAppend(DataShareCounterIndex(inst)));
}

void Translator::DS_CONSUME(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataConsume(DataShareCounterIndex(inst)));
}

// The result is one value shared by the lanes, so it goes through SetDst, which takes the
// destination operand as the instruction names it.
void Translator::V_READFIRSTLANE_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.ReadFirstLane(GetSrc(inst.src[0])));
}

void Translator::V_READLANE_B32(const GcnInst& inst) {
    // Picking out a lane makes sense only for a register that holds a value per lane, so the
    // source must be a vector register.
    ASSERT(inst.src[0].field == OperandField::VectorGPR);
    const IR::U32 value = GetSrc(inst.src[0]);
    const IR::U32 lane = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.ReadLane(value, lane));
}

void Translator::V_WRITELANE_B32(const GcnInst& inst) {
    // The destination is read first because only one lane changes. WriteLane needs the old value
    // to carry the other lanes over into the new one.
    const IR::U32 old_value = GetSrc(inst.dst[0]);
    const IR::U32 value = GetSrc(inst.src[0]);
    const IR::U32 lane = GetSrc(inst.src[1]);
    ir.SetVectorReg(static_cast<IR::VectorReg>(inst.dst[0].code),
                    ir.WriteLane(old_value, value, lane));
}

} // namespace Shader::Gcn
