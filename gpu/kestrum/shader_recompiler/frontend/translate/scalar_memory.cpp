// Scalar memory: constant loads through a guest address or a V#, one IR
// load per dword, and the shader clock. The loads stay symbolic until the
// passes resolve them.

#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

// The number in each opcode's name is the count of consecutive scalar registers filled, and it is
// passed on as num_dwords.
void Translator::EmitScalarMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_LOAD_DWORD:
        return S_LOAD_DWORD(1, inst);
    case Opcode::S_LOAD_DWORDX2:
        return S_LOAD_DWORD(2, inst);
    case Opcode::S_LOAD_DWORDX4:
        return S_LOAD_DWORD(4, inst);
    case Opcode::S_LOAD_DWORDX8:
        return S_LOAD_DWORD(8, inst);
    case Opcode::S_LOAD_DWORDX16:
        return S_LOAD_DWORD(16, inst);
    case Opcode::S_BUFFER_LOAD_DWORD:
        return S_BUFFER_LOAD_DWORD(1, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX2:
        return S_BUFFER_LOAD_DWORD(2, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX4:
        return S_BUFFER_LOAD_DWORD(4, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX8:
        return S_BUFFER_LOAD_DWORD(8, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX16:
        return S_BUFFER_LOAD_DWORD(16, inst);
    case Opcode::S_MEMTIME:
        return S_MEMTIME(inst);
    default:
        LogMissingOpcode(inst);
    }
}

// Immediates and literals count dwords; a register holds bytes.
IR::U32 Translator::ScalarMemoryDwordOffset(const GcnInst& inst) {
    const auto& smrd = inst.control.smrd;
    // The imm flag has to be tested first: with it set, an offset of 255 is a plain dword count,
    // and without it 255 means that a literal follows, found in the second source.
    if (smrd.imm) {
        return ir.Imm32(static_cast<u32>(smrd.offset));
    }
    if (smrd.offset == 255) {
        return ir.Imm32(inst.src[1].code);
    }
    const IR::U32 bytes = ir.GetScalarReg(static_cast<IR::ScalarReg>(smrd.offset));
    // The shift turns bytes into dwords and drops the low two bits, so a register holding 18
    // addresses dword 4.
    return IR::U32{ir.ShiftRightLogical(bytes, ir.Imm32(2u))};
}

// Loads num_dwords consecutive dwords into consecutive registers. The address pair and the offset
// are read before the loop, so a destination range that overlaps them can't disturb later loads.
void Translator::S_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    const IR::U32 offset = ScalarMemoryDwordOffset(inst);
    // The base field counts register pairs, so a code of 3 names registers 6 and 7.
    const auto base = static_cast<IR::ScalarReg>(inst.src[0].code * 2);
    const IR::Value address = ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(base + 1));
    const auto dst = static_cast<IR::ScalarReg>(inst.dst[0].code);
    for (int i = 0; i < num_dwords; ++i) {
        const IR::U32 index{ir.IAdd(offset, ir.Imm32(static_cast<u32>(i)))};
        ir.SetScalarReg(dst + i, ir.ReadConst(address, index));
    }
}

void Translator::S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    const IR::U32 offset = ScalarMemoryDwordOffset(inst);
    // A V# takes four registers, but its base is still encoded in pairs, so the code is doubled
    // and not multiplied by four.
    const auto base = static_cast<IR::ScalarReg>(inst.src[0].code * 2);
    const IR::Value vsharp =
        ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(base + 1),
                              ir.GetScalarReg(base + 2), ir.GetScalarReg(base + 3));
    const auto dst = static_cast<IR::ScalarReg>(inst.dst[0].code);
    for (int i = 0; i < num_dwords; ++i) {
        const IR::U32 index{ir.IAdd(offset, ir.Imm32(static_cast<u32>(i)))};
        // All loads share the one descriptor built above the loop, and just the dword index
        // advances: offset 4 with two dwords reads 4 and 5.
        ir.SetScalarReg(dst + i, ir.ReadConstBuffer(vsharp, index, {}));
    }
}

void Translator::S_MEMTIME(const GcnInst& inst) {
    // The clock is a 64-bit value and fills a pair of registers.
    SetDst64(inst.dst[0], ir.Memtime());
}

} // namespace Shader::Gcn
