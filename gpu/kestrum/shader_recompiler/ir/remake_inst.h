#pragma once

// A pass that takes instructions out of the program and makes new ones can
// make them in the slots of those it took out: that memory is in the cache
// from the pass's own work, while the pool's next fresh slot mostly is not.

#include <memory>
#include <span>

#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// Makes `slot` a new instruction of `op` and `args` in front of `position`,
// as Block::PrependNewInst would. The slot must be out of every block and
// use list, and nothing may refer to it.
inline Inst& RemakeInst(Inst& slot, Block& block, Block::iterator position, Opcode op,
                        std::span<const Value> args = {}) {
    const size_t expected = op == Opcode::Phi ? 0 : NumArgsOf(op);
    if (args.size() != expected) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    std::destroy_at(&slot);
    std::construct_at(&slot, op, 0u);
    slot.SetParent(&block);
    block.census.Add(op);
    block.Instructions().insert(position, slot);
    for (size_t i = 0; i < args.size(); ++i) {
        slot.SetArg(i, args[i]);
    }
    return slot;
}

} // namespace Shader::IR
