#pragma once

// Instructions mostly lie in their pool in the order of their block's list.
// A walk that only follows the list's links waits for each instruction in
// turn; fetching the one a few slots ahead in the pool while working on
// this one overlaps those waits.

#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::IR {

inline void PrefetchAhead(const Inst& inst) {
    // Walks that only look at the opcode spend too little per instruction
    // for four slots ahead to cover the wait.
    constexpr size_t Distance = 8;
    __builtin_prefetch(reinterpret_cast<const char*>(&inst) + Distance * sizeof(Inst));
}

} // namespace Shader::IR
