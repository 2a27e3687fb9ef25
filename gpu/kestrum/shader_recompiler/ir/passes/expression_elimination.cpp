// Local value numbering over a few cheap opcodes whose duplicates stand in
// the way of the phi and ballot rewrites.

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

bool IsAllowedInst(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::BitCastU32F32:
    case Opcode::BitCastF32U32:
    case Opcode::UnpackUint2x32:
    case Opcode::Ballot:
        return true;
    default:
        return false;
    }
}

bool IsIdenticalInst(const IR::Inst& a, const IR::Inst& b) {
    if (a.GetOpcode() != b.GetOpcode()) {
        return false;
    }
    for (size_t i = 0; i < a.NumArgs(); ++i) {
        if (a.Arg(i) != b.Arg(i)) {
            return false;
        }
    }
    return true;
}

} // namespace

void RunLocalCSE(IR::Block& block) {
    boost::container::small_vector<IR::Inst*, 8> seen;
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    for (; it != block.end(); ++it) {
        IR::Inst& inst = *it;
        if (!IsAllowedInst(inst)) {
            continue;
        }
        IR::Inst* earlier = nullptr;
        for (IR::Inst* const candidate : seen) {
            if (IsIdenticalInst(*candidate, inst)) {
                earlier = candidate;
                break;
            }
        }
        if (earlier != nullptr) {
            inst.ReplaceUsesWith(IR::Value{earlier});
        } else {
            seen.push_back(&inst);
        }
    }
}

} // namespace Shader::Optimization
