// Workgroups of exactly one wave on devices that ask for it get barriers
// between shared-memory reads and writes, outside divergent control flow;
// a divergent region gets one barrier where it ends.

#include <unordered_set>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/breadth_first_search.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using Node = IR::AbstractSyntaxNode::Type;

// Walks the structured syntax list while counting the divergent regions that are open, and places
// barriers according to that depth. At depth zero each block is handled alone, with the state
// naming the kind of access that would next need a barrier in front of it. Inside a divergent
// region nothing is inserted; the merge block of the outermost region gets the barrier instead.
// Divergent loops are collected in a first walk, because a loop's conditions appear in the list
// only after its Loop node.
enum class BarrierAction : u32 {
    None = 0,
    BarrierOnWrite = 1,
    BarrierOnRead = 2,
};

// A condition that depends on the invocation id can send invocations of one workgroup different
// ways.
bool IsDivergent(const IR::U1& condition) {
    return IR::ReadsInvocationId(condition, false);
}

bool IsSharedLoad(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op == Opcode::LoadSharedU16 || op == Opcode::LoadSharedU32 ||
           op == Opcode::LoadSharedU64;
}

// The range test needs the shared atomics to stay contiguous in the opcode enumeration, from
// SharedAtomicIAdd32 to SharedAtomicCmpSwap64. Atomics with nonzero flags are not counted.
bool IsSharedWrite(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::WriteSharedU16 || op == Opcode::WriteSharedU32 ||
        op == Opcode::WriteSharedU64) {
        return true;
    }
    return op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64 &&
           inst.Flags<u32>() == 0;
}

// A loop is identified by its merge block, which its Loop, Break and Repeat nodes share. One
// divergent exit is enough, and several enter the set once.
std::unordered_set<const IR::Block*> FindDivergentLoops(const IR::AbstractSyntaxList& list) {
    std::unordered_set<const IR::Block*> merges;
    for (const IR::AbstractSyntaxNode& node : list) {
        if (node.type == Node::Break && IsDivergent(node.data.break_node.cond)) {
            merges.insert(node.data.break_node.merge);
        } else if (node.type == Node::Repeat && IsDivergent(node.data.repeat.cond)) {
            merges.insert(node.data.repeat.merge);
        }
    }
    return merges;
}

// Phis have to stay at the head of a block, so the barrier goes behind them.
void EmitBarrierAtStart(IR::Block& block) {
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    IR::IREmitter{block, it}.Barrier();
}

// Only a change of direction needs a barrier. The sequence load, load, write, write, load gets one
// before the first write and one before the last load.
void EmitBarrierInBlock(IR::Block& block) {
    BarrierAction action = BarrierAction::None;
    for (auto it = block.begin(); it != block.end(); ++it) {
        if (IsSharedLoad(*it)) {
            if (action == BarrierAction::BarrierOnRead) {
                IR::IREmitter{block, it}.Barrier();
            }
            action = BarrierAction::BarrierOnWrite;
        } else if (IsSharedWrite(*it)) {
            if (action == BarrierAction::BarrierOnWrite) {
                IR::IREmitter{block, it}.Barrier();
            }
            action = BarrierAction::BarrierOnRead;
        }
    }
    // The state is not carried into the next block, so a block with any shared access gets a
    // further barrier near its end. Such a block is not empty, which makes std::prev valid.
    if (action != BarrierAction::None) {
        IR::IREmitter{block, std::prev(block.end())}.Barrier();
    }
}

} // namespace

void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile) {
    if (program.info.hw_stage != HwStage::Compute) {
        return;
    }
    const auto& cs = runtime_info.hw.cs;
    // The product is formed in 64 bits so that large sizes do not wrap to 64. A size of 8 x 8 x 1
    // qualifies; 8 x 8 x 2 gives 128 and leaves the program unchanged.
    const u64 threads = u64{cs.workgroup_size[0]} * cs.workgroup_size[1] * cs.workgroup_size[2];
    if (cs.shared_memory_size == 0 || threads != 64 || !profile.needs_lds_barriers) {
        return;
    }
    const auto divergent_loops = FindDivergentLoops(program.syntax_list);
    std::unordered_set<const IR::Block*> divergence_end;
    u32 divergence_depth = 0;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case Node::If:
            if (IsDivergent(node.data.if_node.cond)) {
                // Only the outermost divergent branch places a barrier, since the merge block of a
                // nested one still lies in divergent flow.
                if (divergence_depth == 0) {
                    EmitBarrierAtStart(*node.data.if_node.merge);
                }
                divergence_end.insert(node.data.if_node.merge);
                ++divergence_depth;
            }
            break;
        case Node::EndIf:
            // Uniform branches never entered the set, so their ends leave the depth alone.
            if (divergence_end.contains(node.data.end_if.merge)) {
                --divergence_depth;
            }
            break;
        case Node::Loop:
            if (divergent_loops.contains(node.data.loop.merge)) {
                ++divergence_depth;
            }
            break;
        case Node::Repeat:
            if (divergent_loops.contains(node.data.repeat.merge)) {
                // The matching Loop node must have been counted already; without it the unsigned
                // depth would wrap and suppress later barriers.
                ASSERT(divergence_depth > 0);
                if (--divergence_depth == 0) {
                    EmitBarrierAtStart(*node.data.repeat.merge);
                }
            }
            break;
        case Node::Block:
            // A control barrier must be reached by the whole workgroup, so blocks that some
            // invocations may skip get none.
            if (divergence_depth == 0) {
                EmitBarrierInBlock(*node.data.block);
            }
            break;
        default:
            break;
        }
    }
}

} // namespace Shader::Optimization
