/*
 * Decides whether a byte sequence may be accepted as a walker, by decoding it once from front to
 * back and refusing it at the first instruction outside a fixed list. The main loop handles RET
 * itself and hands each other instruction to one check, which looks at prefixes and mnemonic, then
 * at registers and memory operands. A small state travels along: the number of values now on the
 * stack, and the size of the flat buffer. As no jump or call is accepted, decoding order is
 * execution order, which makes the stack count exact at each point.
 */
#include "shader_recompiler/ir/passes/srt_walker_validator.h"

#include <Zydis/Zydis.h>

#include "common/decoder.h"
#include "common/singleton.h"

namespace Shader::Optimization {

namespace {

// Deeper than any table chain and offset expression a shader builds, and
// far from the host stack's end.
constexpr u32 MaxStackSlots = 512;

// stack_slots counts the 8-byte values the walker itself has pushed and not yet dropped. It must
// never fall below zero, since the next value up is the caller's return address.
struct WalkerState {
    u32 stack_slots = 0;
    u32 flattened_bufsize_dw;
};

// RSI and RSP are left out on purpose: RSI must keep pointing at the flat buffer for the bounds
// test on its displacement to mean anything, and RSP may change only through the counted pushes,
// pops and ADD RSP, 8.
bool IsScratchRegister(ZydisRegister reg) {
    switch (reg) {
    case ZYDIS_REGISTER_RDI:
    case ZYDIS_REGISTER_R10:
    case ZYDIS_REGISTER_R10D:
    case ZYDIS_REGISTER_RCX:
    case ZYDIS_REGISTER_ECX:
    case ZYDIS_REGISTER_CL:
    case ZYDIS_REGISTER_RDX:
    case ZYDIS_REGISTER_EDX:
        return true;
    default:
        return false;
    }
}

bool IsAllowedMemory(const ZydisDecodedOperand& op, const WalkerState& state) {
    const ZydisDecodedOperandMem& mem = op.mem;
    // DS and SS are the default segments for these bases. Address-only operands, as in LEA, are
    // refused by the type test.
    if (mem.type != ZYDIS_MEMOP_TYPE_MEM ||
        (mem.segment != ZYDIS_REGISTER_DS && mem.segment != ZYDIS_REGISTER_SS)) {
        return false;
    }
    const bool writes = (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0;
    const s64 disp = mem.disp.value;
    switch (mem.base) {
    case ZYDIS_REGISTER_RDI:
        // Guest tables: any displacement, or the computed offset in R10.
        if (writes) {
            return false;
        }
        // The indexed form takes no scale or displacement.
        return mem.index == ZYDIS_REGISTER_NONE ||
               (mem.index == ZYDIS_REGISTER_R10 && mem.scale == 1 && disp == 0);
    case ZYDIS_REGISTER_RSI: {
        if (mem.index != ZYDIS_REGISTER_NONE || disp < 0 || disp % 4 != 0 || op.size != 32) {
            return false;
        }
        const s64 dword = disp / 4;
        // With a buffer of 20 dwords, stores may go to [RSI+0x40] (dword 16) up to [RSI+0x4C]
        // (dword 19). [RSI+0x3C] is dword 15, a user-data word, and can only be read; [RSI+0x50]
        // is dword 20 and refused.
        return dword < state.flattened_bufsize_dw && (!writes || dword >= 16);
    }
    case ZYDIS_REGISTER_RSP:
        // Only the top slot can be reached, and only while the walker has pushed one; with an
        // empty stack [RSP] would be the return address.
        return mem.index == ZYDIS_REGISTER_NONE && disp == 0 && state.stack_slots > 0;
    default:
        return false;
    }
}

// Guest memory is read only by the two loads the fault patcher can turn
// into zeroing XORs: a table pointer into RDI, a dword into R10D.
bool IsPatchableLoad(const ZydisDecodedInstruction& inst, const ZydisDecodedOperand* operands) {
    if (inst.mnemonic != ZYDIS_MNEMONIC_MOV || inst.operand_count_visible != 2 ||
        operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER ||
        operands[1].type != ZYDIS_OPERAND_TYPE_MEMORY) {
        return false;
    }
    // SrtWalkerSignalHandler has a zeroing patch for these two destinations only and stops with an
    // error on others, so a load into RCX, for example, must be refused here.
    const ZydisRegister reg = operands[0].reg.value;
    return reg == ZYDIS_REGISTER_RDI || reg == ZYDIS_REGISTER_R10D;
}

bool IsPushPop(ZydisMnemonic mnemonic) {
    return mnemonic == ZYDIS_MNEMONIC_PUSH || mnemonic == ZYDIS_MNEMONIC_POP;
}

// One instruction other than RET; updates the stack depth.
bool IsAllowedInstruction(const ZydisDecodedInstruction& inst,
                          const ZydisDecodedOperand* operands, WalkerState& state) {
    constexpr ZyanU64 ForbiddenPrefixes = ZYDIS_ATTRIB_HAS_LOCK | ZYDIS_ATTRIB_HAS_REP |
                                          ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE |
                                          ZYDIS_ATTRIB_HAS_SEGMENT_FS |
                                          ZYDIS_ATTRIB_HAS_SEGMENT_GS;
    if ((inst.attributes & ForbiddenPrefixes) != 0) {
        return false;
    }
    if (IsPushPop(inst.mnemonic)) {
        if (inst.operand_count_visible != 1 || operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER) {
            return false;
        }
        const ZydisRegister reg = operands[0].reg.value;
        if (inst.mnemonic == ZYDIS_MNEMONIC_PUSH) {
            // RCX may be popped but not pushed. The limit of 512 slots amounts to 4096 bytes of
            // host stack.
            if ((reg != ZYDIS_REGISTER_RDI && reg != ZYDIS_REGISTER_R10) ||
                state.stack_slots == MaxStackSlots) {
                return false;
            }
            ++state.stack_slots;
            return true;
        }
        if ((reg != ZYDIS_REGISTER_RDI && reg != ZYDIS_REGISTER_R10 &&
             reg != ZYDIS_REGISTER_RCX) ||
            state.stack_slots == 0) {
            return false;
        }
        --state.stack_slots;
        return true;
    }
    // Leaving out jumps, calls and system instructions is what keeps the code straight-line;
    // adding a branch here would break the stack count and the single pass.
    switch (inst.mnemonic) {
    case ZYDIS_MNEMONIC_MOV:
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_NEG:
    case ZYDIS_MNEMONIC_IMUL:
    case ZYDIS_MNEMONIC_SHL:
    case ZYDIS_MNEMONIC_SHR:
    case ZYDIS_MNEMONIC_AND:
    case ZYDIS_MNEMONIC_OR:
    case ZYDIS_MNEMONIC_XOR:
    case ZYDIS_MNEMONIC_NOT:
    case ZYDIS_MNEMONIC_CMP:
    case ZYDIS_MNEMONIC_CMOVNBE:
    case ZYDIS_MNEMONIC_CMOVB:
    case ZYDIS_MNEMONIC_DEC:
        break;
    case ZYDIS_MNEMONIC_NOP:
        // Accepts the one-byte NOP, which the fault patcher uses as filler; the longer forms carry
        // an operand.
        return inst.operand_count_visible == 0;
    default:
        return false;
    }
    // ADD RSP, 8 drops one saved value.
    if (inst.mnemonic == ZYDIS_MNEMONIC_ADD && inst.operand_count_visible == 2 &&
        operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
        operands[0].reg.value == ZYDIS_REGISTER_RSP) {
        // Must be handled before the operand loop, which refuses RSP as a register. Any amount
        // other than 8 would put RSP out of step with stack_slots.
        if (operands[1].type != ZYDIS_OPERAND_TYPE_IMMEDIATE || operands[1].imm.value.u != 8 ||
            state.stack_slots == 0) {
            return false;
        }
        --state.stack_slots;
        return true;
    }
    for (u32 i = 0; i < inst.operand_count_visible; ++i) {
        const ZydisDecodedOperand& op = operands[i];
        // Arithmetic straight from a table, such as ADD R10D, [RDI+8], stops here even though its
        // address form is allowed, because a fault on it could not be patched.
        if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.base == ZYDIS_REGISTER_RDI &&
            !IsPatchableLoad(inst, operands)) {
            return false;
        }
        switch (op.type) {
        case ZYDIS_OPERAND_TYPE_REGISTER:
            if (!IsScratchRegister(op.reg.value)) {
                return false;
            }
            break;
        case ZYDIS_OPERAND_TYPE_MEMORY:
            if (!IsAllowedMemory(op, state)) {
                return false;
            }
            break;
        case ZYDIS_OPERAND_TYPE_IMMEDIATE:
            break;
        default:
            return false;
        }
    }
    return true;
}

} // namespace

bool IsValidSrtWalker(std::span<const u8> code, u32 flattened_bufsize_dw) {
    auto* const decoder = Common::Singleton<Common::DecoderImpl>::Instance();
    WalkerState state{.flattened_bufsize_dw = flattened_bufsize_dw};
    size_t pos = 0;
    while (pos < code.size()) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        // The remaining length is passed along, so an instruction cut off by the end of the code
        // fails to decode and is refused.
        if (!ZYAN_SUCCESS(decoder->decodeInstruction(inst, operands,
                                                     const_cast<u8*>(code.data() + pos),
                                                     code.size() - pos))) {
            return false;
        }
        pos += inst.length;
        if (inst.mnemonic == ZYDIS_MNEMONIC_RET) {
            // One near RET (not a far one) with nothing to pop, as the last byte.
            return code[pos - 1] == 0xC3 && inst.length == 1 && state.stack_slots == 0 &&
                   pos == code.size();
        }
        if (!IsAllowedInstruction(inst, operands, state)) {
            return false;
        }
    }
    // Reached when the code runs out before a RET, which includes empty code.
    return false;
}

} // namespace Shader::Optimization
