// Guest compute shaders assume waves of 64 invocations. Where a workgroup
// spans several host subgroups, ballots and lane reads see only their own
// host subgroup, so their 64-lane results are rebuilt through a scratch
// area of workgroup shared memory between barriers. Every invocation must
// reach those barriers, so only blocks that all of them execute are
// rewritten. The mask of lower lanes needs no shared memory.

#include <algorithm>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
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

constexpr u32 WaveSize = 64;
// Host subgroups of this size publish one dword each; narrower ones build
// each wave's mask with atomics.
constexpr u32 HalfWave = 32;

bool IsDivergentCondition(const IR::U1& condition) {
    return IR::ReadsInvocationId(condition, true);
}

// Walks the structured syntax list and keeps the blocks that lie outside every divergent
// conditional and every loop. The depth counts only divergent conditionals, so a uniform one
// nested in a divergent one is still excluded. If the nesting does not match up, the result is
// empty, and the caller then rewrites no ballot or lane read.
std::vector<IR::Block*> FindUniformBlocks(const IR::Program& program) {
    std::vector<IR::Block*> blocks;
    std::vector<std::pair<IR::Block*, bool>> conditionals;
    std::vector<IR::Block*> loops;
    u32 divergence_depth = 0;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case Node::Block:
            // Loops exclude their blocks whatever their condition is, since invocations may run
            // different numbers of iterations and so meet a barrier unequally often.
            if (divergence_depth == 0 && loops.empty()) {
                blocks.push_back(node.data.block);
            }
            break;
        case Node::If: {
            const bool divergent = IsDivergentCondition(node.data.if_node.cond);
            // The flag is kept with the merge block so that the matching end lowers the depth only
            // if this conditional raised it.
            conditionals.emplace_back(node.data.if_node.merge, divergent);
            divergence_depth += divergent ? 1 : 0;
            break;
        }
        case Node::EndIf:
            ASSERT(!conditionals.empty() &&
                   conditionals.back().first == node.data.end_if.merge);
            divergence_depth -= conditionals.back().second ? 1 : 0;
            conditionals.pop_back();
            break;
        case Node::Loop:
            loops.push_back(node.data.loop.merge);
            break;
        case Node::Repeat:
            if (loops.empty() || loops.back() != node.data.repeat.merge) {
                return {};
            }
            loops.pop_back();
            break;
        default:
            break;
        }
    }
    if (!conditionals.empty() || !loops.empty()) {
        return {};
    }
    return blocks;
}

struct Scratch {
    u32 base; // byte offset in workgroup shared memory
};

IR::U32 Imm(IR::IREmitter& ir, u32 value) {
    return ir.Imm32(value);
}

// Host subgroups of 32: each publishes its half of the wave mask.
IR::Value BallotByHalves(IR::IREmitter& ir, const Scratch& scratch, const IR::U32& subgroup_id,
                         const IR::U1& bit) {
    // The host ballot covers at most 32 lanes here, so its low dword holds all of it. Every lane
    // of the subgroup writes the same value to the same dword, at base + 4 * subgroup_id.
    const IR::U32 mask_low{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(bit)), 0)};
    const IR::U32 offset{
        ir.IAdd(Imm(ir, scratch.base), IR::U32{ir.ShiftLeftLogical(subgroup_id, Imm(ir, 2))})};
    ir.WriteShared(32, mask_low, offset, false);
    ir.Barrier();
    const IR::Value mask = ir.LoadShared(64, false, offset, false);
    // The second barrier holds everyone until all have read, because the next lowered instruction
    // reuses the same scratch bytes.
    ir.Barrier();
    return mask;
}

IR::Value ReadLaneByHalves(IR::IREmitter& ir, const Scratch& scratch, const IR::U32& subgroup_id,
                           const IR::U32& value, u32 lane) {
    // Each host subgroup publishes its own lane with this number modulo 32, and the reader then
    // picks the half that holds the wanted one. For lane 37, both halves publish their lane 5 and
    // the dword of half 1 is read.
    const IR::U32 lane32{ir.BitwiseAnd(Imm(ir, lane), Imm(ir, 31))};
    const IR::U32 half{ir.ShiftRightLogical(Imm(ir, lane), Imm(ir, 5))};
    const IR::U32 offset{
        ir.IAdd(Imm(ir, scratch.base), IR::U32{ir.ShiftLeftLogical(subgroup_id, Imm(ir, 2))})};
    ir.WriteShared(32, ir.ReadLane(value, lane32), offset, false);
    ir.Barrier();
    // Rounding down to 8 bytes finds the pair shared by the wave's two halves, which works only
    // because the scratch base is itself a multiple of 8. With base 64, subgroup 3 writes at 76,
    // its pair starts at 72, and half 1 is read at 76.
    const IR::U32 pair{ir.BitwiseAnd(offset, Imm(ir, 0xFFFFFFF8u))};
    const IR::Value result = ir.LoadShared(
        32, false, IR::U32{ir.IAdd(pair, IR::U32{ir.ShiftLeftLogical(half, Imm(ir, 2))})}, false);
    ir.Barrier();
    return result;
}

// Narrow host subgroups: wave k owns the 8 bytes at base + 8k. Every
// invocation ORs its bit into its half of the pair after the half's first
// lane cleared it.
IR::Value BallotByAtomics(IR::IREmitter& ir, const Scratch& scratch,
                          const IR::U32& invocation_index, const IR::U1& bit) {
    // Invocation 101 is lane 37 of wave 1: its pair is at base + 8, its half at base + 12, and its
    // bit there is 1 << 5.
    const IR::U32 wave{ir.ShiftRightLogical(invocation_index, Imm(ir, 6))};
    const IR::U32 lane{ir.BitwiseAnd(invocation_index, Imm(ir, WaveSize - 1))};
    const IR::U32 pair{
        ir.IAdd(Imm(ir, scratch.base), IR::U32{ir.ShiftLeftLogical(wave, Imm(ir, 3))})};
    const IR::U32 half_offset{ir.IAdd(
        pair, IR::U32{ir.ShiftLeftLogical(IR::U32{ir.ShiftRightLogical(lane, Imm(ir, 5))},
                                          Imm(ir, 2))})};
    const IR::U32 lane_in_half{ir.BitwiseAnd(lane, Imm(ir, HalfWave - 1))};
    // All lanes perform the same atomic, which avoids a branch: the half's first lane ANDs with 0
    // and clears the dword, the others AND with all ones and change nothing. The barrier after it
    // is needed because a late clear would erase bits already set.
    const IR::U1 clears = ir.IEqual(lane_in_half, Imm(ir, 0));
    (void)ir.SharedAtomicAnd(half_offset, IR::U32{ir.Select(clears, Imm(ir, 0), Imm(ir, ~0u))},
                             false);
    ir.Barrier();
    const IR::U32 own_bit{ir.ShiftLeftLogical(Imm(ir, 1), lane_in_half)};
    (void)ir.SharedAtomicOr(half_offset, IR::U32{ir.Select(bit, own_bit, Imm(ir, 0))}, false);
    ir.Barrier();
    const IR::Value mask = ir.LoadShared(64, false, pair, false);
    ir.Barrier();
    return mask;
}

// Narrow host subgroups: the named lane stores its value in its wave's
// pair; the others store into a slot nobody reads.
IR::Value ReadLaneByStore(IR::IREmitter& ir, const Scratch& scratch, u32 waves,
                          const IR::U32& invocation_index, const IR::U32& value, u32 lane) {
    const IR::U32 wave{ir.ShiftRightLogical(invocation_index, Imm(ir, 6))};
    const IR::U32 own_lane{ir.BitwiseAnd(invocation_index, Imm(ir, WaveSize - 1))};
    const IR::U32 pair{
        ir.IAdd(Imm(ir, scratch.base), IR::U32{ir.ShiftLeftLogical(wave, Imm(ir, 3))})};
    const IR::U32 discard_slot = Imm(ir, scratch.base + 8 * waves);
    // The store is made by every lane and only its address differs, so no control flow is added.
    // With two waves and lane 5 named, invocation 69 stores at base + 8, while the unnamed lanes
    // store at base + 16.
    const IR::U1 named = ir.IEqual(own_lane, Imm(ir, lane & (WaveSize - 1)));
    ir.WriteShared(32, value, IR::U32{ir.Select(named, pair, discard_slot)}, false);
    ir.Barrier();
    const IR::Value result = ir.LoadShared(32, false, pair, false);
    ir.Barrier();
    return result;
}

// The bits below the lane are (1 << lane) - 1, computed in 64 bits as the lane goes up to 63. Lane
// 0 gives 0; lane 33 gives 0xFFFFFFFF in component 0 and 1 in component 1. It depends only on the
// invocation's own index, so it is valid in divergent code too.
IR::Value LowerSubgroupLtMask(IR::IREmitter& ir, const IR::U32& invocation_index, u32 comp) {
    const IR::U32 lane{ir.BitwiseAnd(invocation_index, Imm(ir, WaveSize - 1))};
    const IR::U64 mask{ir.ISub(IR::U64{ir.ShiftLeftLogical(ir.Imm64(u64{1}), lane)},
                               ir.Imm64(u64{1}))};
    return ir.CompositeExtract(ir.UnpackUint2x32(mask), comp);
}

// Tells whether a ballot is read as a mask of two dwords, the form the lowering rebuilds. Ballots
// without such a user are passed over without a warning.
bool HasUnpackUser(const IR::Inst& inst) {
    return std::ranges::any_of(inst.Uses(), [](const IR::Use& use) {
        return use.user->GetOpcode() == Opcode::UnpackUint2x32;
    });
}

} // namespace

void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile) {
    const auto& cs = runtime_info.hw.cs;
    // The product is taken in 64 bits so that the three sizes cannot overflow it.
    const u64 num_threads = u64{cs.workgroup_size[0]} * cs.workgroup_size[1] * cs.workgroup_size[2];
    const u32 subgroup_size = profile.subgroup_size;
    // A workgroup inside one host subgroup sees every lane already; hosts
    // narrower than 32 are lowered whenever a workgroup spans several.
    if (program.info.hw_stage != HwStage::Compute || subgroup_size == 0 ||
        subgroup_size >= WaveSize || num_threads <= std::min(subgroup_size, HalfWave)) {
        return;
    }
    const std::vector<IR::Block*> uniform_blocks = FindUniformBlocks(program);
    // Candidates are gathered before anything is rewritten, because the helpers for 32-wide hosts
    // emit a ballot or a lane read of their own, which a combined walk could pick up and lower
    // again.
    std::vector<IR::Inst*> worklist;
    for (IR::Block* const block : program.blocks) {
        const bool is_uniform = std::ranges::find(uniform_blocks, block) != uniform_blocks.end();
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            bool offered = false;
            if (op == Opcode::GetAttributeU32 &&
                inst.Arg(0).Attribute() == IR::Attribute::SubgroupLtMask) {
                worklist.push_back(&inst);
            } else if (op == Opcode::Ballot && HasUnpackUser(inst)) {
                offered = true;
            } else if (op == Opcode::ReadLane && inst.Arg(1).IsImmediate()) {
                offered = true;
            }
            if (!offered) {
                continue;
            }
            // A barrier in a block that some invocations skip could hang the workgroup, so such an
            // instruction keeps its host-subgroup result and is only logged.
            if (is_uniform) {
                worklist.push_back(&inst);
            } else {
                LOG_WARNING("Render.Recompiler", "{} instruction in non uniform control flow",
                            op);
            }
        }
    }
    if (worklist.empty()) {
        return;
    }
    // Rounds up to whole waves, so a partly filled last wave still gets its full scratch: 100
    // invocations count as 128, which is 2 waves.
    const u32 threads = static_cast<u32>((num_threads + WaveSize - 1) / WaveSize * WaveSize);
    const u32 waves = threads / WaveSize;
    // The scratch starts behind the guest's own shared memory, rounded up to 8 bytes for the
    // 64-bit loads and the pair arithmetic: a size of 20 gives base 24.
    const Scratch scratch{(cs.shared_memory_size + 7) & ~7u};
    const bool by_halves = subgroup_size == HalfWave;
    // Narrow hosts: one pair per wave and the slot of the unnamed lanes.
    const u32 scratch_size = by_halves ? 4 * (threads / subgroup_size) : 8 * waves + 4;
    // The recorded size includes the alignment padding. With 20 guest bytes and 128 threads on a
    // 32-wide host, it is 24 + 16 - 20 = 20. It is set even if the worklist holds only lower-lane
    // masks.
    program.info.shared_memory_scratch_size =
        scratch.base + scratch_size - cs.shared_memory_size;

    // All rewritten instructions share one scratch area; the barrier that ends each helper keeps
    // their uses apart.
    for (IR::Inst* const inst : worklist) {
        const Opcode op = inst->GetOpcode();
        LOG_INFO("Render.Recompiler", "Lowering {} instruction for wave64", op);
        IR::Block* const block = inst->GetParent();
        IR::IREmitter ir{*block, block->Instructions().iterator_to(*inst)};
        const IR::U32 invocation_index =
            ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex, 0);
        // Takes invocations 0 to 31 as subgroup 0, 32 to 63 as subgroup 1 and so on, so the
        // helpers working by halves rely on the host filling its subgroups in index order.
        const IR::U32 subgroup_id{ir.ShiftRightLogical(invocation_index, Imm(ir, 5))};
        IR::Value result;
        if (op == Opcode::Ballot) {
            const IR::U1 bit{inst->Arg(0)};
            result = by_halves ? BallotByHalves(ir, scratch, subgroup_id, bit)
                               : BallotByAtomics(ir, scratch, invocation_index, bit);
        } else if (op == Opcode::ReadLane) {
            const IR::U32 value{inst->Arg(0)};
            const u32 lane = inst->Arg(1).U32();
            result = by_halves ? ReadLaneByHalves(ir, scratch, subgroup_id, value, lane)
                               : ReadLaneByStore(ir, scratch, waves, invocation_index, value,
                                                 lane);
        } else {
            result = LowerSubgroupLtMask(ir, invocation_index, inst->Arg(1).U32());
        }
        inst->ReplaceUsesWithAndRemove(result);
    }
}

} // namespace Shader::Optimization
