// Devices that cannot view one shared-memory block at several element
// widths get 32-bit accesses only: 16-bit ones become read-modify-write of
// their dword, 64-bit ones two dwords (unless 64-bit atomics need the
// 64-bit view anyway).

#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"
#include "shader_recompiler/profile.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// One of these anywhere in the program makes SharedMemorySimplifyPass leave the 64-bit loads and
// stores whole, since an atomic cannot be cut into two dword operations and stay atomic.
bool Is64BitSharedAtomic(Opcode op) {
    switch (op) {
    case Opcode::SharedAtomicIAdd64:
    case Opcode::SharedAtomicISub64:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin64:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax64:
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec64:
    case Opcode::SharedAtomicAnd64:
    case Opcode::SharedAtomicOr64:
    case Opcode::SharedAtomicXor64:
    case Opcode::SharedAtomicCmpSwap64:
        return true;
    default:
        return false;
    }
}

constexpr bool IsSplitCandidate(Opcode op) {
    switch (op) {
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        return true;
    default:
        return false;
    }
}

// Computed at compile time, which is why IsSplitCandidate is constexpr. The early exit tests this
// set against the program's census before the pass visits an instruction.
constexpr IR::OpcodeCensus SplitCandidates = IR::OpcodeCensus::Where(IsSplitCandidate);

} // namespace

void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile) {
    // Shared memory belongs to compute workgroups, and a device with explicit workgroup layouts
    // can view the block at several widths, so neither case needs a rewrite.
    if (program.info.hw_stage != HwStage::Compute ||
        profile.supports_workgroup_explicit_memory_layout) {
        return;
    }
    // Only the candidates are rewritten; the atomics merely decide how.
    if (!IR::CensusOf(program).HoldsAnyOf(SplitCandidates)) {
        return;
    }
    // One walk finds both the 64-bit atomics, which decide the 64-bit
    // rewrites, and the accesses to rewrite, in program order.
    bool split_64bit = true;
    // Collected first and rewritten afterwards, because a 64-bit atomic may come later than a
    // 64-bit load whose treatment depends on it. Rewriting during the walk would already have
    // split that load.
    std::vector<IR::Inst*> candidates;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            IR::PrefetchAhead(inst);
            const Opcode op = inst.GetOpcode();
            if (Is64BitSharedAtomic(op)) {
                split_64bit = false;
            } else if (IsSplitCandidate(op)) {
                candidates.push_back(&inst);
            }
        }
    }
    for (IR::Inst* const candidate : candidates) {
        IR::Inst& inst = *candidate;
        IR::Block& block = *inst.GetParent();
        // The emitter inserts in front of the old instruction, so the replacement takes effect at
        // the same point in program order and its result is defined before the old uses.
        IR::IREmitter ir{block, block.Instructions().iterator_to(inst)};
        const auto dword_of = [&](const IR::U32& offset) {
            return IR::U32{ir.BitwiseAnd(offset, ir.Imm32(0xFFFFFFFCu))};
        };
        // Offset 6 lies in the dword at 4. Its bit offset is (6 & 2) << 3 = 16, the upper half;
        // offset 4 gives 0, the lower half. Bit 0 of the offset is ignored.
        const auto bit_offset_of = [&](const IR::U32& offset) {
            return IR::U32{ir.ShiftLeftLogical(ir.BitwiseAnd(offset, ir.Imm32(2u)),
                                               ir.Imm32(3u))};
        };
        switch (inst.GetOpcode()) {
        case Opcode::LoadSharedU16: {
            const IR::U32 offset{inst.Arg(0)};
            const IR::U32 dword_value{ir.LoadShared(32, false, dword_of(offset), false)};
            const IR::U32 field =
                ir.BitFieldExtract(dword_value, bit_offset_of(offset), ir.Imm32(16u));
            // The uses expect a 16-bit value, so the extracted field is narrowed before it takes
            // them over.
            inst.ReplaceUsesWithAndRemove(ir.UConvert(16, field));
            break;
        }
        case Opcode::WriteSharedU16: {
            const IR::U32 offset{inst.Arg(0)};
            const IR::U32 value{ir.UConvert(32, IR::U16{inst.Arg(1)})};
            const IR::U32 bit_offset = bit_offset_of(offset);
            const IR::U32 dword_offset = dword_of(offset);
            // The whole dword is read so that the half not being written goes back unchanged.
            // Writing 0xBEEF at offset 6 when the dword at 4 holds 0x11112222 stores 0xBEEF2222.
            const IR::U32 dword_value{ir.LoadShared(32, false, dword_offset, false)};
            const IR::U32 new_dword_value{
                ir.BitFieldInsert(dword_value, value, bit_offset, ir.Imm32(16u))};
            ir.WriteShared(32, new_dword_value, dword_offset, false);
            inst.Invalidate();
            break;
        }
        case Opcode::LoadSharedU64: {
            // The 16-bit cases have no such test: they are rewritten whether or not the program
            // holds 64-bit atomics.
            if (!split_64bit) {
                break;
            }
            const IR::U32 offset{inst.Arg(0)};
            const IR::Value lo = ir.LoadShared(32, false, offset, false);
            const IR::Value hi =
                ir.LoadShared(32, false, IR::U32{ir.IAdd(offset, ir.Imm32(4u))}, false);
            inst.ReplaceUsesWithAndRemove(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
            break;
        }
        case Opcode::WriteSharedU64: {
            if (!split_64bit) {
                break;
            }
            const IR::U32 offset{inst.Arg(0)};
            // Mirrors the load above, low half at the lower address: storing 0x1111111122222222 at
            // offset 8 writes 0x22222222 at 8 and 0x11111111 at 12.
            const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
            ir.WriteShared(32, ir.CompositeExtract(halves, 0), offset, false);
            ir.WriteShared(32, ir.CompositeExtract(halves, 1),
                           IR::U32{ir.IAdd(offset, ir.Imm32(4u))}, false);
            // A store has no result to pass on, so it is simply dropped, after the last read of
            // its arguments.
            inst.Invalidate();
            break;
        }
        default:
            break;
        }
    }
}

} // namespace Shader::Optimization
