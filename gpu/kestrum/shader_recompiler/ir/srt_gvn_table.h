#pragma once

// Value numbering of the address and offset trees of constant reads: reads
// with the same opcode, flag bits and equally numbered operands get one
// number, so the flat user-data buffer holds each distinct word once.

#include <unordered_map>
#include <vector>

#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

// The 32-bit operations an offset tree of a constant read is made of.
bool IsSrtOffsetOperation(IR::Opcode op);

class SrtGvnTable {
public:
    u32 GetValueNumber(const IR::Value& value);

private:
    using InstVector = std::vector<u32>;
    struct HashInstVector {
        size_t operator()(const InstVector& vector) const;
    };

    u32 ComputeInstValueNumber(IR::Inst* inst);

    std::unordered_map<IR::Value, u32> value_numbers;
    u32 next_num = 0;
    std::unordered_map<InstVector, u32, HashInstVector> iv_to_vn;
};

} // namespace Shader::Optimization
