#include "shader_recompiler/ir/basic_block.h"

#include <algorithm>

#include "common/assert.h"

namespace Shader::IR {

Block::Block(Common::ObjectPool<Inst>& inst_pool_) : inst_pool{&inst_pool_} {}

// The instructions belong to the pool; only the links are dropped here.
Block::~Block() = default;

Block::iterator Block::AppendNewInst(Opcode op, std::initializer_list<Value> args, u32 flags) {
    return PrependNewInst(end(), op, std::span<const Value>{args.begin(), args.size()}, flags);
}

Block::iterator Block::PrependNewInst(iterator position, Opcode op,
                                      std::initializer_list<Value> args, u32 flags) {
    return PrependNewInst(position, op, std::span<const Value>{args.begin(), args.size()}, flags);
}

Block::iterator Block::PrependNewInst(iterator position, Opcode op, std::span<const Value> args,
                                      u32 flags) {
    Inst* const inst = inst_pool->Create(op, flags);
    inst->SetParent(this);
    const auto result = instructions.insert(position, *inst);
    const size_t expected = op == Opcode::Phi ? 0 : NumArgsOf(op);
    if (args.size() != expected) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    for (size_t i = 0; i < args.size(); ++i) {
        inst->SetArg(i, args[i]);
    }
    return result;
}

void Block::AddBranch(Block* successor) {
    if (std::ranges::find(imm_successors, successor) != imm_successors.end()) {
        UNREACHABLE_MSG("Successor already inserted");
    }
    if (std::ranges::find(successor->imm_predecessors, this) !=
        successor->imm_predecessors.end()) {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    imm_successors.push_back(successor);
    successor->imm_predecessors.push_back(this);
}

} // namespace Shader::IR
