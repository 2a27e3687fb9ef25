// What survives are the instructions with side effects and everything they
// depend on. One backward sweep in post order both drops the obvious dead
// ends and marks what is live: a user mostly comes before what it uses in
// that order, so most marks arrive before the sweep reaches the instruction
// and are passed on right there. What the sweep had already passed (across
// back edges) goes through a queue afterwards. Unreachable blocks are not
// touched.

#include <atomic>
#include <vector>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"

namespace Shader::Optimization {

namespace {

// Unlinks the instruction; returns the position after it.
IR::Block::iterator Remove(IR::Block& block, IR::Inst& inst) {
    inst.Invalidate();
    return block.Instructions().erase(block.Instructions().iterator_to(inst));
}

} // namespace

void DeadCodeEliminationPass(IR::Program& program) {
    // Three marks per run, unique across threads, so no mark of an earlier
    // run counts: kept by the sweep but not (yet) known live; known live with
    // its arguments still to mark; live with its arguments marked.
    static std::atomic<u64> last_run{0};
    const u64 run = ++last_run;
    const u64 kept_mark = 3 * run;
    const u64 pending_mark = 3 * run + 1;
    const u64 live_mark = 3 * run + 2;
    // What the sweep keeps without knowing it live: those that stay unmarked
    // are dead. When none are, the list is not walked.
    std::vector<IR::Inst*> kept;
    size_t kept_dead = 0;
    // Marked before the sweep got to them, and reached by it: a mark that
    // the sweep never reaches lies in an unreachable block.
    size_t marked_ahead = 0;
    size_t reached_ahead = 0;
    bool swept = false;
    std::vector<IR::Inst*> queue;
    const auto mark_pending = [&](IR::Inst& inst) {
        const u64 before = inst.live_in_run;
        if (before == pending_mark || before == live_mark) {
            return;
        }
        inst.live_in_run = pending_mark;
        if (before == kept_mark) {
            --kept_dead;
            queue.push_back(&inst);
        } else if (swept) {
            queue.push_back(&inst);
        } else {
            ++marked_ahead;
        }
    };
    const auto mark_args = [&](IR::Inst& inst) {
        inst.live_in_run = live_mark;
        for (size_t i = 0; i < inst.NumArgs(); ++i) {
            if (IR::Inst* const arg = inst.Arg(i).TryInst()) {
                mark_pending(*arg);
            }
        }
    };
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->end(); it != block->begin();) {
            IR::Inst& inst = *--it;
            IR::PrefetchWholeBehind(inst);
            if (inst.live_in_run == pending_mark) {
                ++reached_ahead;
                mark_args(inst);
            } else if (inst.MayHaveSideEffects()) {
                mark_args(inst);
            } else if (!inst.HasUses()) {
                it = Remove(*block, inst);
            } else {
                ++kept_dead;
                inst.live_in_run = kept_mark;
                kept.push_back(&inst);
            }
        }
    }
    swept = true;
    if (reached_ahead != marked_ahead) {
        // Seldom: what live instructions use in unreachable blocks passes
        // the mark on from there.
        for (IR::Block* const block : program.post_order_blocks) {
            for (IR::Inst& inst : *block) {
                if (inst.live_in_run != live_mark) {
                    continue;
                }
                for (size_t i = 0; i < inst.NumArgs(); ++i) {
                    IR::Inst* const arg = inst.Arg(i).TryInst();
                    if (arg != nullptr && arg->live_in_run == pending_mark) {
                        queue.push_back(arg);
                    }
                }
            }
        }
    }
    while (!queue.empty()) {
        IR::Inst* const inst = queue.back();
        queue.pop_back();
        if (inst->live_in_run == pending_mark) {
            mark_args(*inst);
        }
    }
    if (kept_dead == 0) {
        return;
    }
    for (IR::Inst* const inst : kept) {
        if (inst->live_in_run == kept_mark) {
            Remove(*inst->GetParent(), *inst);
        }
    }
}

} // namespace Shader::Optimization
