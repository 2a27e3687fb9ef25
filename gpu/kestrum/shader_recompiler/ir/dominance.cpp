#include "shader_recompiler/ir/dominance.h"

namespace Shader::IR {

namespace {

// Walks two fingers up the dominator tree until they meet, by post-order index.
Block* Intersect(Block* finger1, Block* finger2) {
    while (finger1 != finger2) {
        while (finger1->po_index < finger2->po_index) {
            finger1 = finger1->immediate_dominator;
        }
        while (finger2->po_index < finger1->po_index) {
            finger2 = finger2->immediate_dominator;
        }
    }
    return finger1;
}

} // namespace

// Iterative algorithm of Cooper, Harvey and Kennedy ("A Simple, Fast
// Dominance Algorithm"), sweeping in reverse post order until stable.
void ComputeDominators(const BlockList& post_order) {
    if (post_order.empty()) {
        return;
    }
    Block* const entry = post_order.back();
    entry->immediate_dominator = entry;
    bool changed = true;
    while (changed) {
        changed = false;
        for (size_t i = post_order.size() - 1; i-- > 0;) {
            Block* const block = post_order[i];
            Block* candidate = nullptr;
            for (Block* const predecessor : block->ImmPredecessors()) {
                if (predecessor->immediate_dominator == nullptr) {
                    continue;
                }
                candidate = candidate == nullptr ? predecessor : Intersect(predecessor, candidate);
            }
            if (candidate != block->immediate_dominator) {
                block->immediate_dominator = candidate;
                changed = true;
            }
        }
    }
}

void ComputeDominanceFrontiers(const BlockList& post_order) {
    for (Block* const block : post_order) {
        if (block->ImmPredecessors().size() < 2) {
            continue;
        }
        for (Block* const predecessor : block->ImmPredecessors()) {
            // An unreachable predecessor has no dominator chain to walk.
            if (predecessor->immediate_dominator == nullptr) {
                continue;
            }
            Block* runner = predecessor;
            while (runner != block->immediate_dominator) {
                runner->dominance_frontiers.push_back(block);
                runner = runner->immediate_dominator;
            }
        }
    }
}

} // namespace Shader::IR
