#include "shader_recompiler/ir/passes/trivial_phis.h"

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Optimization {

void RemoveTrivialPhis(std::vector<IR::Inst*>& worklist,
                       const std::function<IR::Value(IR::Inst& phi)>& undefined) {
    while (!worklist.empty()) {
        IR::Inst* const phi = worklist.back();
        worklist.pop_back();
        if (phi->GetOpcode() == IR::Opcode::Void) {
            continue;
        }
        const IR::Value self{phi};
        IR::Value same;
        bool trivial = true;
        for (size_t i = 0; i < phi->NumArgs(); ++i) {
            const IR::Value operand = phi->Arg(i);
            if (operand == same || operand == self) {
                continue;
            }
            if (!same.IsEmpty()) {
                trivial = false;
                break;
            }
            same = operand;
        }
        if (!trivial) {
            continue;
        }
        if (same.IsEmpty()) {
            same = undefined(*phi);
        }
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
