#pragma once

// Searches an instruction and, breadth first, the instructions its
// arguments refer to (phi operands included), each at most once.

#include <optional>
#include <queue>
#include <unordered_set>

#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::IR {

template <typename Pred>
std::optional<const Inst*> BreadthFirstSearch(const Inst* inst, Pred&& pred) {
    std::queue<const Inst*> visit;
    std::unordered_set<const Inst*> queued{inst};
    visit.push(inst);
    while (!visit.empty()) {
        const Inst* const current = visit.front();
        visit.pop();
        if (pred(current)) {
            return current;
        }
        for (size_t i = 0; i < current->NumArgs(); ++i) {
            const Inst* const arg = current->Arg(i).TryInst();
            if (arg != nullptr && queued.insert(arg).second) {
                visit.push(arg);
            }
        }
    }
    return std::nullopt;
}

// Whether a condition depends on which invocation evaluates it: it reads
// the lane number or, when `lane_id_too` is false, only the local
// invocation id.
inline bool ReadsInvocationId(const U1& condition, bool lane_id_too) {
    const Inst* const inst = condition.TryInst();
    if (inst == nullptr) {
        return false;
    }
    return BreadthFirstSearch(inst, [lane_id_too](const Inst* candidate) {
               if (lane_id_too && candidate->GetOpcode() == Opcode::LaneId) {
                   return true;
               }
               return candidate->GetOpcode() == Opcode::GetAttributeU32 &&
                      candidate->Arg(0).Attribute() == Attribute::LocalInvocationId;
           }).has_value();
}

} // namespace Shader::IR
