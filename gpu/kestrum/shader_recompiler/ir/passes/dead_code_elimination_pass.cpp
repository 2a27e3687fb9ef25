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
    // Two marks per run, unique across threads, so no mark of an earlier run
    // counts: one on what the backward sweep keeps, one on what is live.
    static std::atomic<u64> last_run{0};
    const u64 run = ++last_run;
    const u64 kept_mark = 2 * run;
    const u64 live_mark = 2 * run + 1;
    // When everything the backward sweep keeps turns out live, which is the
    // common case, the last sweep would remove nothing and is left out.
    size_t kept = 0;
    size_t kept_live = 0;
    const auto mark_live = [&](IR::Inst& inst) {
        if (inst.live_in_run == live_mark) {
            return false;
        }
        if (inst.live_in_run == kept_mark) {
            ++kept_live;
        }
        inst.live_in_run = live_mark;
        return true;
    };
    std::vector<IR::Inst*> queue;
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->end(); it != block->begin();) {
            IR::Inst& inst = *--it;
            if (inst.MayHaveSideEffects()) {
                ++kept;
                inst.live_in_run = kept_mark;
                mark_live(inst);
                queue.push_back(&inst);
            } else if (!inst.HasUses()) {
                it = Remove(*block, inst);
            } else {
                ++kept;
                inst.live_in_run = kept_mark;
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
    if (kept_live == kept) {
        return;
    }
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end();) {
            it = it->live_in_run == live_mark ? std::next(it) : Remove(*block, *it);
        }
    }
}

} // namespace Shader::Optimization
