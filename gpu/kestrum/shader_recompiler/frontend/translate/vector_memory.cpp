/*
 * Translates the guest's buffer loads, stores and atomics into IR buffer operations. The
 * dispatcher turns an opcode into a component count, a format mode and a bit width, or into an
 * atomic operation and a value type, and three shared emitters do the rest. Each emitter first
 * builds the same operands: an address triple, a four-word descriptor from scalar registers and a
 * record of the instruction's flags. Data then moves between the buffer and consecutive vector
 * registers, starting at the one named by src[1].
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include "common/assert.h"

namespace Shader::Gcn {

// The two flags passed to BUFFER_LOAD and BUFFER_STORE tell where the data format comes from. The
// first is set for TBUFFER opcodes, which carry the format in the instruction; the second is set
// for BUFFER format opcodes, which leave it to the descriptor. With both false the data is raw,
// and the byte and short opcodes add a width of 8 or 16.
void Translator::EmitVectorMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::BUFFER_LOAD_FORMAT_X:
        return BUFFER_LOAD(1, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, false, true, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_X:
        return BUFFER_LOAD(1, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, true, false, inst);
    case Opcode::BUFFER_LOAD_UBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, false);
    case Opcode::BUFFER_LOAD_SBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, true);
    case Opcode::BUFFER_LOAD_USHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, false);
    case Opcode::BUFFER_LOAD_SSHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, true);
    case Opcode::BUFFER_LOAD_DWORD:
        return BUFFER_LOAD(1, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX2:
        return BUFFER_LOAD(2, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX3:
        return BUFFER_LOAD(3, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX4:
        return BUFFER_LOAD(4, false, false, inst);
    case Opcode::BUFFER_STORE_BYTE:
        return BUFFER_STORE(1, false, false, inst, 8);
    case Opcode::BUFFER_STORE_SHORT:
        return BUFFER_STORE(1, false, false, inst, 16);
    case Opcode::BUFFER_STORE_DWORD:
        return BUFFER_STORE(1, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX2:
        return BUFFER_STORE(2, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX3:
        return BUFFER_STORE(3, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX4:
        return BUFFER_STORE(4, false, false, inst);
    case Opcode::BUFFER_ATOMIC_SWAP:
        // The template argument decides how the data registers are read: as one integer, as one
        // float, or as a pair joined to 64 bits. It has to agree with the operation, because
        // BUFFER_ATOMIC accepts the float operations under IR::F32 alone and no others there.
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Swap, inst);
    case Opcode::BUFFER_ATOMIC_CMPSWAP:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::CmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_ADD:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Add, inst);
    case Opcode::BUFFER_ATOMIC_SMIN:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Umax, inst);
    case Opcode::BUFFER_ATOMIC_AND:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::And, inst);
    case Opcode::BUFFER_ATOMIC_OR:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Or, inst);
    case Opcode::BUFFER_ATOMIC_XOR:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Xor, inst);
    case Opcode::BUFFER_ATOMIC_INC:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Inc, inst);
    case Opcode::BUFFER_ATOMIC_DEC:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Dec, inst);
    case Opcode::BUFFER_ATOMIC_FCMPSWAP:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::FCmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_FMIN:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmin, inst);
    case Opcode::BUFFER_ATOMIC_FMAX:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmax, inst);
    case Opcode::BUFFER_ATOMIC_SMIN_X2:
        // The 64-bit forms reuse the AtomicOp values of the 32-bit ones, so IR::U64 is all that
        // tells them apart.
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umax, inst);
    default:
        // Image instructions come through this dispatcher too, so an opcode is reported as missing
        // after EmitImageInstruction has declined it as well.
        if (!EmitImageInstruction(inst)) {
            LogMissingOpcode(inst);
        }
    }
}

// Gathers what the IR operation needs besides address and descriptor. typed means that the access
// converts through a format, whichever side supplies it; inst_typed means that the instruction
// supplies it. The addressing and coherency flags are read through the mubuf view for TBUFFER
// opcodes as well.
IR::BufferInstInfo Translator::BufferInfo(const GcnInst& inst, bool typed, bool inst_typed) const {
    IR::BufferInstInfo info{};
    info.index_enable = inst.control.mubuf.idxen;
    info.voffset_enable = inst.control.mubuf.offen;
    info.inst_offset = inst.control.mubuf.offset;
    info.system_coherent = inst.control.mubuf.slc;
    info.globally_coherent = inst.control.mubuf.glc;
    info.typed = typed;
    // Only TBUFFER opcodes carry format fields; for the others the record keeps its initial
    // values, and the format has to come from the descriptor.
    if (inst_typed) {
        info.inst_data_fmt = inst.control.mtbuf.dfmt;
        info.inst_num_fmt = inst.control.mtbuf.nfmt;
    }
    return info;
}

// (index, voffset, soffset); the instruction's own offset travels in the
// info record.
IR::Value Translator::BufferAddress(const GcnInst& inst) {
    const auto vaddr = static_cast<IR::VectorReg>(inst.src[0].code);
    const bool idxen = inst.control.mubuf.idxen != 0;
    const IR::U32 index = idxen ? ir.GetVectorReg(vaddr) : ir.Imm32(0u);
    // The offset register follows the index register when both are present, so its place depends
    // on idxen. With src[0] naming v4, both flags give index v4 and offset v5, offen alone gives
    // offset v4, and with neither flag no vector register is read.
    const IR::U32 voffset = inst.control.mubuf.offen != 0
                                ? ir.GetVectorReg(idxen ? vaddr + 1 : vaddr)
                                : ir.Imm32(0u);
    const IR::U32 soffset = GetSrc(inst.src[3]);
    return ir.CompositeConstruct(index, voffset, soffset);
}

IR::Value Translator::BufferSharp(const GcnInst& inst) {
    // The operand counts scalar registers in groups of four, so code 3 means the descriptor in s12
    // to s15.
    const auto sharp = static_cast<IR::ScalarReg>(inst.src[2].code * 4);
    return ir.CompositeConstruct(ir.GetScalarReg(sharp), ir.GetScalarReg(sharp + 1),
                                 ir.GetScalarReg(sharp + 2), ir.GetScalarReg(sharp + 3));
}

// Loads num_dwords components into the registers from vdata on. scalar_width and is_signed matter
// for raw loads alone. The address is read and the load emitted before the first register is
// written, so a destination that overlaps the address registers does not disturb the access.
void Translator::BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                             const GcnInst& inst, u32 scalar_width, bool is_signed) {
    const auto vdata = static_cast<IR::VectorReg>(inst.src[1].code);
    const IR::Value address = BufferAddress(inst);
    const IR::Value handle = BufferSharp(inst);
    const IR::BufferInstInfo info =
        BufferInfo(inst, is_inst_typed || is_buffer_typed, is_inst_typed);
    if (is_inst_typed || is_buffer_typed) {
        const IR::Value value = ir.LoadBufferFormat(handle, address, info);
        for (u32 i = 0; i < num_dwords; ++i) {
            // Components past num_dwords are dropped: an XY load writes vdata and vdata + 1 and
            // leaves the registers after them as they were.
            ir.SetVectorReg(vdata + static_cast<int>(i), IR::F32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    switch (scalar_width) {
    case 32: {
        const IR::Value value =
            ir.LoadBufferU32(static_cast<int>(num_dwords), handle, address, info);
        // A single dword is handled as a plain scalar, not as a composite, so it bypasses the
        // extraction below.
        if (num_dwords == 1) {
            ir.SetVectorReg(vdata, IR::U32{value});
            return;
        }
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(vdata + static_cast<int>(i), IR::U32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    case 16:
    case 8: {
        const IR::U8U16U32U64 raw =
            scalar_width == 16 ? IR::U8U16U32U64{ir.LoadBufferU16(handle, address, info)}
                               : IR::U8U16U32U64{ir.LoadBufferU8(handle, address, info)};
        // The narrow value is widened to fill the whole register. Byte 0xFF becomes 0xFFFFFFFF for
        // BUFFER_LOAD_SBYTE and 0x000000FF for BUFFER_LOAD_UBYTE.
        ir.SetVectorReg(vdata, IR::U32{is_signed ? ir.SConvert(32, raw) : ir.UConvert(32, raw)});
        return;
    }
    default:
        UNREACHABLE();
    }
}

// The counterpart of BUFFER_LOAD, with the same flags and operands. Format stores read the
// registers as floats and leave the conversion to the IR operation, while raw stores pass the
// register bits as integers.
void Translator::BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                              const GcnInst& inst, u32 scalar_width) {
    const auto vdata = static_cast<IR::VectorReg>(inst.src[1].code);
    const IR::Value address = BufferAddress(inst);
    const IR::Value handle = BufferSharp(inst);
    const IR::BufferInstInfo info =
        BufferInfo(inst, is_inst_typed || is_buffer_typed, is_inst_typed);
    std::array<IR::Value, 4> values;
    if (is_inst_typed || is_buffer_typed) {
        // A format store always passes four components.
        for (u32 i = 0; i < 4; ++i) {
            // Missing components become 0.0, so an XY store passes (x, y, 0, 0). The registers
            // after the last component may hold unrelated data and are not read.
            values[i] = i < num_dwords
                            ? IR::Value{ir.GetVectorReg<IR::F32>(vdata + static_cast<int>(i))}
                            : IR::Value{ir.Imm32(0.0f)};
        }
        ir.StoreBufferFormat(handle, address, ir.CompositeConstruct(values), info);
        return;
    }
    for (u32 i = 0; i < num_dwords; ++i) {
        values[i] = ir.GetVectorReg(vdata + static_cast<int>(i));
    }
    // The span stops at num_dwords because the array slots after it were not filled. One component
    // is passed bare, matching the scalar that a one-dword load returns.
    const IR::Value value =
        num_dwords == 1 ? values[0] : ir.CompositeConstruct(std::span{values.data(), num_dwords});
    switch (scalar_width) {
    case 32:
        ir.StoreBufferU32(static_cast<int>(num_dwords), handle, address, value, info);
        return;
    case 16:
        // Narrowing keeps the low bits of the register: 0x12345678 is stored as 0x5678 here and as
        // 0x78 in the byte case.
        ir.StoreBufferU16(handle, address, IR::U16{ir.UConvert(16, IR::U32{value})}, info);
        return;
    case 8:
        ir.StoreBufferU8(handle, address, IR::U8{ir.UConvert(8, IR::U32{value})}, info);
        return;
    default:
        UNREACHABLE();
    }
}

// Emits one atomic on the buffer and, when the instruction asks for it, writes the previous value
// over the data register. The operand is read first, as T requires, and the operation is then
// picked from the set that fits T. An operation outside that set is unreachable.
template <typename T>
void Translator::BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const auto vdata = static_cast<IR::VectorReg>(inst.src[1].code);
    const IR::Value address = BufferAddress(inst);
    const IR::Value handle = BufferSharp(inst);
    const IR::BufferInstInfo info = BufferInfo(inst, false, false);
    const IR::Value value = [&]() -> IR::Value {
        if constexpr (std::is_same_v<T, IR::U64>) {
            // The first register is the low half: v4 = 1 and v5 = 2 give 0x0000000200000001.
            return ir.PackUint2x32(
                ir.CompositeConstruct(ir.GetVectorReg(vdata), ir.GetVectorReg(vdata + 1)));
        } else if constexpr (std::is_same_v<T, IR::F32>) {
            return ir.GetVectorReg<IR::F32>(vdata);
        } else {
            return ir.GetVectorReg(vdata);
        }
    }();
    const IR::Value original = [&]() -> IR::Value {
        if constexpr (std::is_same_v<T, IR::F32>) {
            switch (op) {
            case AtomicOp::FCmpSwap:
                // Compare-and-swap uses two consecutive registers, the new value in vdata and the
                // value to compare with in vdata + 1. The integer form below does the same.
                return ir.BufferAtomicFCmpSwap(handle, address, value,
                                               ir.GetVectorReg<IR::F32>(vdata + 1), info);
            case AtomicOp::Fmin:
                return ir.BufferAtomicFMin(handle, address, value, info);
            case AtomicOp::Fmax:
                return ir.BufferAtomicFMax(handle, address, value, info);
            default:
                UNREACHABLE();
            }
        } else {
            switch (op) {
            case AtomicOp::Swap:
                return ir.BufferAtomicSwap(handle, address, value, info);
            case AtomicOp::CmpSwap:
                return ir.BufferAtomicCmpSwap(handle, address, value, ir.GetVectorReg(vdata + 1),
                                              info);
            case AtomicOp::Add:
                return ir.BufferAtomicIAdd(handle, address, value, info);
            case AtomicOp::Smin:
            case AtomicOp::Umin:
                // Signed and unsigned variants share one IR operation and differ in the flag. It
                // matters for operands such as 0xFFFFFFFF, which is -1 for Smin but the largest
                // value for Umin.
                return ir.BufferAtomicIMin(handle, address, value, op == AtomicOp::Smin, info);
            case AtomicOp::Smax:
            case AtomicOp::Umax:
                return ir.BufferAtomicIMax(handle, address, value, op == AtomicOp::Smax, info);
            case AtomicOp::And:
                return ir.BufferAtomicAnd(handle, address, value, info);
            case AtomicOp::Or:
                return ir.BufferAtomicOr(handle, address, value, info);
            case AtomicOp::Xor:
                return ir.BufferAtomicXor(handle, address, value, info);
            case AtomicOp::Inc:
                return ir.BufferAtomicInc(handle, address, value, info);
            case AtomicOp::Dec:
                return ir.BufferAtomicDec(handle, address, value, info);
            default:
                UNREACHABLE();
            }
        }
    }();
    // The atomic has already been emitted here; glc just decides whether its previous value is
    // returned. Without it the data register must keep its contents.
    if (inst.control.mubuf.glc == 0) {
        return;
    }
    // Returning the previous 64-bit value is not supported.
    if constexpr (std::is_same_v<T, IR::U64>) {
        UNREACHABLE();
    } else {
        ir.SetVectorReg(vdata, T{original});
    }
}

// The template is defined in this source file, so the three value types that the dispatcher uses
// are instantiated explicitly.
template void Translator::BUFFER_ATOMIC<IR::U32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::F32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::U64>(AtomicOp, const GcnInst&);

} // namespace Shader::Gcn
