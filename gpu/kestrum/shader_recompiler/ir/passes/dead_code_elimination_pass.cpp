// One mark and sweep: what survives are the instructions with side effects
// and everything they depend on. A backward sweep first drops the obvious
// dead ends so the mark has less to walk. Unreachable blocks are not touched.

#include <memory_resource>
#include <unordered_set>
#include <vector>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

// Unlinks the instruction; returns the position after it.
IR::Block::iterator Remove(IR::Block& block, IR::Inst& inst) {
    inst.Invalidate();
    return block.Instructions().erase(block.Instructions().iterator_to(inst));
}

} // namespace

void DeadCodeEliminationPass(IR::Program& program) {
    // The set's nodes come from one arena freed at the end, not from one
    // allocation each.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::unordered_set<IR::Inst*> live{&arena};
    std::vector<IR::Inst*> queue;
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->end(); it != block->begin();) {
            IR::Inst& inst = *--it;
            if (inst.MayHaveSideEffects()) {
                live.insert(&inst);
                queue.push_back(&inst);
            } else if (!inst.HasUses()) {
                it = Remove(*block, inst);
            }
        }
    }
    for (size_t next = 0; next < queue.size(); ++next) {
        IR::Inst* const inst = queue[next];
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            IR::Inst* const arg = inst->Arg(i).TryInst();
            if (arg != nullptr && live.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end();) {
            it = live.contains(&*it) ? std::next(it) : Remove(*block, *it);
        }
    }
}

} // namespace Shader::Optimization
