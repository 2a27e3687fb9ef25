/*
 * Numbers values so that equal computations share a number. GetValueNumber answers from its map
 * or, on a miss, gives an immediate a fresh number and sends an instruction to
 * ComputeInstValueNumber, which calls back for each operand. Numbers are kept for the table's
 * lifetime, so an instruction changed after it was numbered keeps its old one.
 */
#include "shader_recompiler/ir/srt_gvn_table.h"

#include "common/assert.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// The offset operations, the constant sources and the address pairs: their
// value follows from their operands.
bool IsArgHashInst(Opcode op) {
    // An opcode belongs here only if its opcode, flags and operands settle its result; two such
    // instructions may be treated as one.
    switch (op) {
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer:
    case Opcode::GetUserData:
    case Opcode::CompositeConstructU32x2:
        return true;
    default:
        return IsSrtOffsetOperation(op);
    }
}

} // namespace

bool IsSrtOffsetOperation(Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
    case Opcode::ISub32:
    case Opcode::IMul32:
    case Opcode::ShiftLeftLogical32:
    case Opcode::ShiftRightLogical32:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::BitFieldUExtract:
    case Opcode::BitwiseNot32:
    case Opcode::UMin32:
    case Opcode::UMax32:
        return true;
    default:
        return false;
    }
}

size_t SrtGvnTable::HashInstVector::operator()(const InstVector& vector) const {
    // Collisions cost time, not correctness, since the map still compares whole vectors.
    u32 hash = 0;
    for (const u32 v : vector) {
        hash = v ^ (hash + 0x9E3779B9u + (v << 6) + (v >> 2));
    }
    return hash;
}

u32 SrtGvnTable::GetValueNumber(const IR::Value& value) {
    if (const auto it = value_numbers.find(value); it != value_numbers.end()) {
        return it->second;
    }
    const u32 number =
        value.IsImmediate() ? next_num++ : ComputeInstValueNumber(value.TryInst());
    // Stored after the computation, which may itself add the operands to this map.
    value_numbers.emplace(value, number);
    return number;
}

u32 SrtGvnTable::ComputeInstValueNumber(IR::Inst* inst) {
    ASSERT(!value_numbers.contains(IR::Value{inst}));
    // Other opcodes are leaves with a number of their own. Phi is among them, which ends the
    // recursion at loops.
    if (!IsArgHashInst(inst->GetOpcode())) {
        return next_num++;
    }
    ASSERT(!inst->MayHaveSideEffects());
    InstVector vector;
    // Operands keep their order in the key: IAdd32 over numbers 3 and 4 does not match IAdd32 over
    // 4 and 3.
    vector.push_back(static_cast<u32>(inst->GetOpcode()));
    vector.push_back(static_cast<u32>(inst->Flags<u64>()));
    for (size_t i = 0; i < inst->NumArgs(); ++i) {
        vector.push_back(GetValueNumber(inst->Arg(i)));
    }
    if (const auto it = iv_to_vn.find(vector); it != iv_to_vn.end()) {
        return it->second;
    }
    const u32 number = next_num++;
    iv_to_vn.emplace(std::move(vector), number);
    return number;
}

} // namespace Shader::Optimization
