#pragma once

// Instructions mostly lie in their pool in the order of their block's list.
// A walk that only follows the list's links waits for each instruction in
// turn; fetching the one a few slots ahead in the pool while working on
// this one overlaps those waits.

#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::IR {

// Walks that only look at the opcode spend too little per instruction for
// four slots ahead to cover the wait.
constexpr size_t PrefetchDistance = 8;

inline void PrefetchAhead(const Inst& inst) {
    __builtin_prefetch(reinterpret_cast<const char*>(&inst) + PrefetchDistance * sizeof(Inst));
}

// For a walk from the end of a list to its front that may read or clear the
// arguments of every instruction: the whole instruction, a few slots back.
inline void PrefetchWholeBehind(const Inst& inst) {
    constexpr size_t CacheLine = 64;
    const char* const behind =
        reinterpret_cast<const char*>(&inst) - PrefetchDistance * sizeof(Inst);
    for (size_t line = 0; line < sizeof(Inst); line += CacheLine) {
        __builtin_prefetch(behind + line);
    }
}

// The first instructions of a list a walk is about to start on, from its head
// onwards in the pool.
inline void PrefetchFrom(const Inst& head) {
    const char* const first = reinterpret_cast<const char*>(&head);
    for (size_t slot = 0; slot < PrefetchDistance; ++slot) {
        __builtin_prefetch(first + slot * sizeof(Inst));
    }
}

// The instructions an instruction's arguments name, before they are read one
// by one: the waits overlap.
inline void PrefetchArguments(const Inst& inst) {
    for (size_t i = 0; i < inst.NumArgs(); ++i) {
        __builtin_prefetch(inst.Arg(i).TryInst());
    }
}

} // namespace Shader::IR
