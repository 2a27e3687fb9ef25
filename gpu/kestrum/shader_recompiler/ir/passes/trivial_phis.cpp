/*
 * Drains a worklist of phis, replacing each trivial one by its single value and queueing the phis
 * that used it, since they may have become trivial in turn.
 */
#include "shader_recompiler/ir/passes/trivial_phis.h"

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Optimization {

void RemoveTrivialPhis(std::vector<IR::Inst*>& worklist,
                       const std::function<IR::Value(IR::Inst& phi)>& undefined) {
    while (!worklist.empty()) {
        IR::Inst* const phi = worklist.back();
        worklist.pop_back();
        // A phi can be queued more than once, through several operands; once removed it is Void
        // and must not be handled again.
        if (phi->GetOpcode() == IR::Opcode::Void) {
            continue;
        }
        SoleOperand sole{IR::Value{phi}};
        bool trivial = true;
        for (size_t i = 0; i < phi->NumArgs() && trivial; ++i) {
            trivial = sole.Add(phi->Arg(i));
        }
        if (!trivial) {
            continue;
        }
        IR::Value same = sole.Value();
        if (same.IsEmpty()) {
            same = undefined(*phi);
        }
        // Users are collected before ReplaceUsesWith moves the uses away. For example, phi(x, p)
        // becomes trivial once p gives way to x.
        for (const IR::Use& use : phi->Uses()) {
            if (use.user != phi && use.user->GetOpcode() == IR::Opcode::Phi) {
                worklist.push_back(use.user);
            }
        }
        phi->ReplaceUsesWith(same);
        IR::Block* const block = phi->GetParent();
        block->Instructions().erase(block->Instructions().iterator_to(*phi));
    }
}

} // namespace Shader::Optimization
