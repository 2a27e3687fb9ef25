// One mark and sweep: what survives are the instructions with side effects
// and everything they depend on. A backward sweep first drops the obvious
// dead ends so the mark has less to walk. Unreachable blocks are not touched.

#include <atomic>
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
    // The live set is a mark on each instruction with this run's number,
    // unique across threads, so no mark of an earlier run counts.
    static std::atomic<u64> last_run{0};
    const u64 run = ++last_run;
    const auto mark_live = [run](IR::Inst& inst) {
        const bool fresh = inst.live_in_run != run;
        inst.live_in_run = run;
        return fresh;
    };
    std::vector<IR::Inst*> queue;
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->end(); it != block->begin();) {
            IR::Inst& inst = *--it;
            if (inst.MayHaveSideEffects()) {
                mark_live(inst);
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
            if (arg != nullptr && mark_live(*arg)) {
                queue.push_back(arg);
            }
        }
    }
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end();) {
            it = it->live_in_run == run ? std::next(it) : Remove(*block, *it);
        }
    }
}

} // namespace Shader::Optimization
