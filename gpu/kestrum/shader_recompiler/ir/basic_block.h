#pragma once

// One basic block of the IR: its instructions in order, its edges, and the
// per-block numbers of the SSA and dominance computations. Blocks and their
// instructions come from the translation's pools.

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/opcode_census.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {
struct Block;
}

namespace Shader::IR {

class Block;
using BlockList = std::vector<Block*>;

class Block {
public:
    using InstructionList = boost::intrusive::list<Inst>;
    using size_type = InstructionList::size_type;
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;
    using reverse_iterator = InstructionList::reverse_iterator;
    using const_reverse_iterator = InstructionList::const_reverse_iterator;

    explicit Block(Common::ObjectPool<Inst>& inst_pool_);
    ~Block();

    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Appends a new instruction; a phi takes no arguments (see AddPhiOperand),
    // anything else exactly the opcode table's count.
    iterator AppendNewInst(Opcode op, std::initializer_list<Value> args = {}, u32 flags = 0);
    // Inserts a new instruction before `position`.
    iterator PrependNewInst(iterator position, Opcode op, std::initializer_list<Value> args = {},
                            u32 flags = 0);
    iterator PrependNewInst(iterator position, Opcode op, std::span<const Value> args,
                            u32 flags = 0);

    // Links this block to `successor`; an edge may be added once only.
    void AddBranch(Block* successor);
    // Forgets this block's edges, both ways of each being cleared by the
    // caller for every block alike.
    void ClearEdges() noexcept {
        imm_predecessors.clear();
        imm_successors.clear();
    }

    [[nodiscard]] const InstructionList& Instructions() const noexcept {
        return instructions;
    }
    [[nodiscard]] InstructionList& Instructions() noexcept {
        return instructions;
    }
    [[nodiscard]] std::span<Block* const> ImmPredecessors() const noexcept {
        return {imm_predecessors.data(), imm_predecessors.size()};
    }
    [[nodiscard]] std::span<Block* const> ImmSuccessors() const noexcept {
        return {imm_successors.data(), imm_successors.size()};
    }

    [[nodiscard]] bool empty() const {
        return instructions.empty();
    }
    [[nodiscard]] size_type size() const {
        return instructions.size();
    }
    [[nodiscard]] Inst& front() {
        return instructions.front();
    }
    [[nodiscard]] const Inst& front() const {
        return instructions.front();
    }
    [[nodiscard]] Inst& back() {
        return instructions.back();
    }
    [[nodiscard]] const Inst& back() const {
        return instructions.back();
    }
    [[nodiscard]] iterator begin() {
        return instructions.begin();
    }
    [[nodiscard]] const_iterator begin() const {
        return instructions.begin();
    }
    [[nodiscard]] iterator end() {
        return instructions.end();
    }
    [[nodiscard]] const_iterator end() const {
        return instructions.end();
    }
    [[nodiscard]] reverse_iterator rbegin() {
        return instructions.rbegin();
    }
    [[nodiscard]] const_reverse_iterator rbegin() const {
        return instructions.rbegin();
    }
    [[nodiscard]] reverse_iterator rend() {
        return instructions.rend();
    }
    [[nodiscard]] const_reverse_iterator rend() const {
        return instructions.rend();
    }

    // The front-end block this one was translated from.
    Gcn::Block* cfg_block = nullptr;
    // Empty when the block ends without a condition.
    U1 branch_cond;
    // Every opcode an instruction of this block was created with or changed
    // to, for the passes that act on a few opcodes only.
    OpcodeCensus census;

private:
    Common::ObjectPool<Inst>* inst_pool;
    InstructionList instructions;

public:
    Block* immediate_dominator = nullptr;
    BlockList dominance_frontiers;
    // The block's index in the last post order.
    u32 po_index = 0;

    // Scratch number of the SPIR-V back end (the block's label id).
    u32 definition = 0;
    // Scratch number of the SSA construction (the block's row in its
    // definition table).
    u32 ssa_row = 0;

private:
    // Inline room for the common one or two edges: the SSA walks read the
    // predecessors of block after block, each a miss of its own otherwise.
    boost::container::small_vector<Block*, 2> imm_predecessors;
    boost::container::small_vector<Block*, 2> imm_successors;
};

// The block's text: a header naming its number and predecessors, then one
// line per instruction. Instructions not yet numbered get the next numbers.
std::string DumpBlock(const Block& block, const std::map<const Block*, size_t>& block_to_index,
                      std::map<const Inst*, size_t>& inst_to_index, size_t& inst_index);

} // namespace Shader::IR
