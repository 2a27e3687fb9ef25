// A read of a constant lane is answered at translation time: it is the value
// the last write to that lane stored, followed through write chains and,
// with new phis, through the merges of control flow.

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"
#include "shader_recompiler/ir/passes/trivial_phis.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using IR::Value;
using PhiMap = std::unordered_map<IR::Inst*, Value>;

struct ChainEnd {
    bool found;   // value is what the lane was given
    bool unknown; // a write to a computed lane may have hit the lane
    Value value;  // otherwise: where the chain ends
};

// Follows the writes of other lanes back from a vector value.
ChainEnd WalkChain(Value vector, u32 lane) {
    while (true) {
        IR::Inst* const inst = vector.TryInst();
        if (inst == nullptr || inst->GetOpcode() != Opcode::WriteLane) {
            return {false, false, vector};
        }
        const Value written_lane = inst->Arg(2);
        if (!written_lane.IsImmediate()) {
            return {false, true, {}};
        }
        if (written_lane.U32() == lane) {
            return {true, false, inst->Arg(1)};
        }
        vector = inst->Arg(0);
    }
}

// Whether the lane's value can be rebuilt through the phi web from `phi`:
// every path must end in a write of the lane, an undefined value or a
// constant. A read of another lane inside the web cannot be rebuilt.
bool CanRebuild(IR::Inst* phi, u32 lane) {
    std::deque<IR::Inst*> queue{phi};
    std::vector<IR::Inst*> queued{phi};
    while (!queue.empty()) {
        IR::Inst* const inst = queue.front();
        queue.pop_front();
        const ChainEnd end = WalkChain(Value{inst}, lane);
        if (end.unknown) {
            return false;
        }
        if (end.found || end.value.IsImmediate()) {
            continue;
        }
        IR::Inst* const last = end.value.Inst();
        if (last->GetOpcode() == Opcode::UndefU32) {
            continue;
        }
        if (last->GetOpcode() != Opcode::Phi) {
            return false;
        }
        for (size_t i = last->NumArgs(); i-- > 0;) {
            IR::Inst* const operand = last->Arg(i).TryInst();
            if (operand != nullptr && std::ranges::find(queued, operand) == queued.end()) {
                queued.push_back(operand);
                queue.push_back(operand);
            }
        }
    }
    return true;
}

Value GetRealValue(PhiMap& phi_map, IR::Inst* inst, u32 lane) {
    const ChainEnd end = WalkChain(Value{inst}, lane);
    if (end.found || end.value.IsImmediate()) {
        return end.value;
    }
    inst = end.value.Inst();
    if (inst->GetOpcode() == Opcode::UndefU32) {
        return Value{inst};
    }
    if (inst->GetOpcode() != Opcode::Phi) {
        UNREACHABLE();
    }
    if (const auto it = phi_map.find(inst); it != phi_map.end()) {
        return it->second;
    }
    IR::Block* const block = inst->GetParent();
    IR::Inst* const new_phi =
        &*block->PrependNewInst(block->Instructions().iterator_to(*inst), Opcode::Phi);
    new_phi->SetFlags(IR::Type::U32);
    phi_map.emplace(inst, Value{new_phi});
    std::vector<Value> values;
    for (size_t i = 0; i < inst->NumArgs(); ++i) {
        const Value operand = inst->Arg(i);
        IR::Inst* const operand_inst = operand.TryInst();
        values.push_back(operand_inst != nullptr ? GetRealValue(phi_map, operand_inst, lane)
                                                 : operand);
    }
    for (size_t i = 0; i < values.size(); ++i) {
        new_phi->AddPhiOperand(inst->PhiBlock(i), values[i]);
    }
    return Value{new_phi};
}

} // namespace

void ReadLaneEliminationPass(IR::Program& program) {
    // Only reads of a lane are answered; without one nothing changes.
    if (!IR::CensusOf(program).Holds(Opcode::ReadLane)) {
        return;
    }
    PhiMap phi_map;
    std::vector<IR::Inst*> phi_worklist;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            IR::PrefetchAhead(inst);
            if (inst.GetOpcode() != Opcode::ReadLane || !inst.Arg(1).IsImmediate()) {
                continue;
            }
            const u32 lane = inst.Arg(1).U32();
            const ChainEnd end = WalkChain(inst.Arg(0), lane);
            Value answer;
            if (end.found) {
                answer = end.value;
            } else if (!end.unknown && end.value.IsPhi() &&
                       CanRebuild(end.value.Inst(), lane)) {
                answer = GetRealValue(phi_map, end.value.Inst(), lane);
                for (const auto& [old_phi, new_phi] : phi_map) {
                    phi_worklist.push_back(new_phi.Inst());
                }
                phi_map.clear();
            }
            if (answer.IsEmpty()) {
                continue;
            }
            for (const IR::Use& use : inst.Uses()) {
                if (use.user->GetOpcode() == Opcode::Phi) {
                    phi_worklist.push_back(use.user);
                }
            }
            inst.ReplaceUsesWith(answer);
        }
    }
    // A rebuilt phi always has an operand from outside its cycle.
    RemoveTrivialPhis(phi_worklist, [](IR::Inst&) -> Value {
        ASSERT(false);
        return {};
    });
}

} // namespace Shader::Optimization
