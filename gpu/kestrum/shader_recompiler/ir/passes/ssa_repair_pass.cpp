// After structurization a definition may no longer dominate its uses; each
// such use is routed through a fresh virtual register, which the following
// SSA construction turns back into values with phis at the new joins.

#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"

namespace Shader::Optimization {

namespace {

// Whether `dominator` lies on the immediate-dominator chain of `block`.
bool DominatesByWalk(const IR::Block* dominator, const IR::Block* block) {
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

// DominatesByWalk's answer without the walk, for blocks of the post order:
// each block's span in a preorder of the tree that the immediate dominators
// form, a dominator's span enclosing its subtree's. The tree's roots are
// where a chain ends (a block that is its own immediate dominator or has
// none), so the spans answer exactly. A dominator comes after the blocks it
// dominates in a post order, which lets two sweeps over the indices number
// the tree; when a chain leaves the post order or breaks that rule, every
// test walks instead.
class DominatorSpans {
public:
    explicit DominatorSpans(const IR::BlockList& post_order)
        : blocks{post_order}, enter(post_order.size()), size(post_order.size(), 1) {
        const u32 count = static_cast<u32>(post_order.size());
        constexpr u32 Root = ~u32{0};
        std::vector<u32> parent(count);
        // Upwards: every child precedes its parent, so a subtree's size is
        // complete when its root adds it to the parent's.
        for (u32 index = 0; index < count; ++index) {
            const IR::Block* const dominator = post_order[index]->immediate_dominator;
            if (dominator == nullptr || dominator == post_order[index]) {
                parent[index] = Root;
            } else if (Listed(dominator) && dominator->po_index > index) {
                parent[index] = dominator->po_index;
                size[dominator->po_index] += size[index];
            } else {
                usable = false;
                return;
            }
        }
        // Downwards: a parent is numbered before its children, each child
        // taking the next free stretch of its parent's span.
        std::vector<u32> next_free(count);
        u32 clock = 0;
        for (u32 index = count; index-- > 0;) {
            if (parent[index] == Root) {
                enter[index] = clock;
                clock += size[index];
            } else {
                enter[index] = next_free[parent[index]];
                next_free[parent[index]] += size[index];
            }
            next_free[index] = enter[index] + 1;
        }
    }

    // `dominator` is a block of the post order.
    bool Dominates(const IR::Block* dominator, const IR::Block* block) const {
        if (dominator == block) {
            return true;
        }
        if (!usable || !Listed(block)) {
            return DominatesByWalk(dominator, block);
        }
        const u32 outer = dominator->po_index;
        return enter[block->po_index] - enter[outer] < size[outer];
    }

private:
    bool Listed(const IR::Block* block) const {
        return block != nullptr && block->po_index < blocks.size() &&
               blocks[block->po_index] == block;
    }

    const IR::BlockList& blocks;
    bool usable = true;
    std::vector<u32> enter;
    std::vector<u32> size;
};

} // namespace

void SsaRepairPass(IR::Program& program) {
    IR::ComputeDominators(program.post_order_blocks);
    IR::ComputeDominanceFrontiers(program.post_order_blocks);
    const DominatorSpans spans{program.post_order_blocks};
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            IR::Inst& inst = *it;
            IR::PrefetchAhead(inst);
            if (!inst.HasUses()) {
                continue;
            }
            boost::container::small_vector<IR::Use, 2> invalid;
            for (const IR::Use& use : inst.Uses()) {
                if (!spans.Dominates(block, use.user->GetParent())) {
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
