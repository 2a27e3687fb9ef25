#include "shader_recompiler/ir/dominance.h"

namespace Shader::IR {

// Iterative algorithm of Cooper, Harvey and Kennedy ("A Simple, Fast
// Dominance Algorithm"), sweeping in reverse post order until stable.
std::vector<u32> ImmediateDominators(const BlockList& post_order) {
    const u32 count = static_cast<u32>(post_order.size());
    std::vector<u32> dominator(count, NoDominator);
    if (count == 0) {
        return dominator;
    }
    dominator[count - 1] = count - 1;
    // Walks two fingers up the dominator tree until they meet.
    const auto intersect = [&](u32 finger1, u32 finger2) {
        while (finger1 != finger2) {
            while (finger1 < finger2) {
                finger1 = dominator[finger1];
            }
            while (finger2 < finger1) {
                finger2 = dominator[finger2];
            }
        }
        return finger1;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (u32 index = count - 1; index-- > 0;) {
            u32 candidate = NoDominator;
            for (const Block* const predecessor : post_order[index]->ImmPredecessors()) {
                const u32 from = predecessor->po_index;
                // A predecessor outside the post order is unreachable.
                if (from >= count || post_order[from] != predecessor ||
                    dominator[from] == NoDominator) {
                    continue;
                }
                candidate = candidate == NoDominator ? from : intersect(from, candidate);
            }
            if (candidate != dominator[index]) {
                dominator[index] = candidate;
                changed = true;
            }
        }
    }
    return dominator;
}

void ComputeDominators(const BlockList& post_order) {
    const std::vector<u32> dominator = ImmediateDominators(post_order);
    for (size_t index = 0; index < post_order.size(); ++index) {
        post_order[index]->immediate_dominator =
            dominator[index] == NoDominator ? nullptr : post_order[dominator[index]];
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
                // A frontier mostly holds one or two joins: room for two at
                // once spares the growth from one.
                if (runner->dominance_frontiers.capacity() == 0) {
                    runner->dominance_frontiers.reserve(2);
                }
                runner->dominance_frontiers.push_back(block);
                runner = runner->immediate_dominator;
            }
        }
    }
}

} // namespace Shader::IR
