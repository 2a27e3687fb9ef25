// After structurization a definition may no longer dominate its uses; each
// such use is routed through a fresh virtual register, which the following
// SSA construction turns back into values with phis at the new joins.

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

// Whether `dominator` lies on the immediate-dominator chain of `block`.
bool Dominates(const IR::Block* dominator, const IR::Block* block) {
    while (block != nullptr) {
        if (block == dominator) {
            return true;
        }
        if (block->immediate_dominator == block) {
            return false;
        }
        block = block->immediate_dominator;
    }
    return false;
}

} // namespace

void SsaRepairPass(IR::Program& program) {
    IR::ComputeDominators(program.post_order_blocks);
    IR::ComputeDominanceFrontiers(program.post_order_blocks);
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            IR::Inst& inst = *it;
            if (!inst.HasUses()) {
                continue;
            }
            boost::container::small_vector<IR::Use, 2> invalid;
            for (const IR::Use& use : inst.Uses()) {
                if (!Dominates(block, use.user->GetParent())) {
                    invalid.push_back(use);
                }
            }
            if (invalid.empty()) {
                continue;
            }
            const IR::VirtualReg reg{program.next_reg_index++, inst.Type()};
            IR::IREmitter{*block, std::next(it)}.SetVirtualReg(reg, IR::Value{&inst});
            for (const IR::Use& use : invalid) {
                IR::Block* const user_block = use.user->GetParent();
                IR::IREmitter ir{*user_block, user_block->Instructions().iterator_to(*use.user)};
                use.user->SetArg(use.operand, ir.GetVirtualReg(reg));
            }
        }
    }
}

} // namespace Shader::Optimization
