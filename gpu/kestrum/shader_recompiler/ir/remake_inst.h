#pragma once

// Placing a newly made instruction into a block, the one step of both
// Block::PrependNewInst (a fresh pool slot) and RemakeInst (a slot a pass
// took out). A pass that takes instructions out of the program and makes new
// ones can make them in the slots of those it took out: that memory is in
// the cache from the pass's own work, while the pool's next fresh slot
// mostly is not.

#include <memory>
#include <span>

#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// Puts `inst`, just made and in no block, in front of `position` and gives it
// `args`: a phi takes none, anything else exactly the opcode table's count.
inline Block::iterator PlaceNewInst(Block& block, Block::iterator position, Inst& inst,
                                    std::span<const Value> args) {
    const Opcode op = inst.GetOpcode();
    const size_t expected = op == Opcode::Phi ? 0 : NumArgsOf(op);
    if (args.size() != expected) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    inst.SetParent(&block);
    block.census.Add(op);
    const auto placed = block.Instructions().insert(position, inst);
    for (size_t i = 0; i < args.size(); ++i) {
        inst.SetArg(i, args[i]);
    }
    return placed;
}

// Makes `slot` a new instruction of `op` and `args` in front of `position`.
// The slot must be out of every block and use list, and nothing may refer
// to it.
inline Inst& RemakeInst(Inst& slot, Block& block, Block::iterator position, Opcode op,
                        std::span<const Value> args = {}) {
    std::destroy_at(&slot);
    std::construct_at(&slot, op, 0u);
    return *PlaceNewInst(block, position, slot, args);
}

} // namespace Shader::IR
