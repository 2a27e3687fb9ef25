// Removes the phis before the structurizer rebuilds the control flow: a
// register's phi becomes a read of that register (its incoming values are
// the writes the first SSA construction left in place); any other phi
// travels through a fresh virtual register.

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"
#include "shader_recompiler/ir/remake_inst.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using IR::RegType;

// A read of the register a phi stands for, made in front of the phi: in
// `slot`, a lowered phi, when there is one.
IR::Value LoadForRegType(IR::Block& block, IR::Inst& phi, const IR::RegTag& tag, IR::Inst* slot) {
    Opcode op;
    IR::Value arg;
    switch (tag.type) {
    case RegType::ScalarReg:
        op = Opcode::GetScalarRegister;
        arg = IR::Value{tag.sreg};
        break;
    case RegType::VectorReg:
        op = Opcode::GetVectorRegister;
        arg = IR::Value{tag.vreg};
        break;
    case RegType::Scc:
        op = Opcode::GetScc;
        break;
    case RegType::Exec:
        op = Opcode::GetExec;
        break;
    case RegType::VccLo:
        op = Opcode::GetVccLo;
        break;
    case RegType::VccHi:
        op = Opcode::GetVccHi;
        break;
    case RegType::M0:
        op = Opcode::GetM0;
        break;
    case RegType::VirtualReg:
        op = Opcode::GetVirtualRegister;
        arg = IR::Value{tag.reg};
        break;
    default:
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.type));
    }
    const std::span<const IR::Value> args{&arg, arg.IsEmpty() ? 0u : 1u};
    const auto position = block.Instructions().iterator_to(phi);
    if (slot == nullptr) {
        return IR::Value{&*block.PrependNewInst(position, op, args)};
    }
    return IR::Value{&IR::RemakeInst(*slot, block, position, op, args)};
}

} // namespace

RegSlots LowerPhisToRegsPass(IR::Program& program) {
    RegSlots read_slots;
    // A lowered phi, out of the program and unreferenced: the next read is
    // made in its slot, which is in the cache.
    IR::Inst* spare = nullptr;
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
            IR::RegTag tag = phi.GetRegTag();
            if (!tag) {
                const IR::VirtualReg reg{program.next_reg_index++, phi.Type()};
                for (size_t i = 0; i < phi.NumArgs(); ++i) {
                    IR::Block* const predecessor = phi.PhiBlock(i);
                    IR::IREmitter{*predecessor, predecessor->end()}.SetVirtualReg(reg,
                                                                                phi.Arg(i));
                }
                tag = IR::RegTag{reg};
            } else if (tag.IsIntrusive()) {
                read_slots.set(tag.Index());
            }
            phi.ReplaceUsesWith(LoadForRegType(block, phi, tag, spare));
            block.Instructions().erase(block.Instructions().iterator_to(phi));
            spare = &phi;
        }
    }
    return read_slots;
}

} // namespace Shader::Optimization
