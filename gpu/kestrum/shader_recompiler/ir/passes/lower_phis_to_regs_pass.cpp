// Removes the phis before the structurizer rebuilds the control flow: a
// register's phi becomes a read of that register (its incoming values are
// the writes the first SSA construction left in place); any other phi
// travels through a fresh virtual register.

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using IR::RegType;

IR::Value LoadForRegType(IR::IREmitter& ir, const IR::RegTag& tag) {
    switch (tag.type) {
    case RegType::ScalarReg:
        return ir.GetScalarReg<IR::U32>(tag.sreg);
    case RegType::VectorReg:
        return ir.GetVectorReg<IR::U32>(tag.vreg);
    case RegType::Scc:
        return ir.GetScc();
    case RegType::Exec:
        return ir.GetExec();
    case RegType::VccLo:
        return ir.GetVccLo();
    case RegType::VccHi:
        return ir.GetVccHi();
    case RegType::M0:
        return ir.GetM0();
    case RegType::VirtualReg:
        return ir.GetVirtualReg(tag.reg);
    default:
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.type));
    }
}

} // namespace

RegSlots LowerPhisToRegsPass(IR::Program& program) {
    RegSlots read_slots;
    for (auto block_it = program.post_order_blocks.rbegin();
         block_it != program.post_order_blocks.rend(); ++block_it) {
        IR::Block& block = **block_it;
        // A block that never held a phi holds none now.
        if (!block.census.Holds(Opcode::Phi)) {
            continue;
        }
        // A lowered phi leaves the block, so that no later walk passes over
        // it until dead-code elimination.
        for (auto it = block.begin(); it != block.end();) {
            IR::Inst& phi = *it++;
            if (phi.GetOpcode() == Opcode::Void) {
                continue;
            }
            if (phi.GetOpcode() != Opcode::Phi) {
                break;
            }
            // Dropping the phi removes it from its operands' use lists;
            // asking for those now overlaps the waits with the emitting.
            IR::PrefetchArguments(phi);
            IR::IREmitter ir{block, block.Instructions().iterator_to(phi)};
            const IR::RegTag tag = phi.GetRegTag();
            if (!tag) {
                const IR::VirtualReg reg{program.next_reg_index++, phi.Type()};
                for (size_t i = 0; i < phi.NumArgs(); ++i) {
                    IR::Block* const predecessor = phi.PhiBlock(i);
                    IR::IREmitter{*predecessor, predecessor->end()}.SetVirtualReg(reg,
                                                                                phi.Arg(i));
                }
                phi.ReplaceUsesWith(ir.GetVirtualReg(reg));
            } else {
                if (tag.IsIntrusive()) {
                    read_slots.set(tag.Index());
                }
                phi.ReplaceUsesWith(LoadForRegType(ir, tag));
            }
            block.Instructions().erase(block.Instructions().iterator_to(phi));
        }
    }
    return read_slots;
}

} // namespace Shader::Optimization
