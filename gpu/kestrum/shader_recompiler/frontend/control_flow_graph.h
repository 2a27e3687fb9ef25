#pragma once

// The control flow graph of one decoded program: basic blocks cut at branch
// targets and after branches and program ends, linked by their successors.
// Divergence scopes (vector code under a narrowed EXEC) get blocks of their
// own, entered only when EXEC is not zero; unreachable blocks are dropped.

#include <optional>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/condition.h"

namespace Shader::IR {
class Block;
}

namespace Shader::Gcn {

using Label = u32;

enum class EndClass {
    Branch, // the block has successors
    Exit,   // it ends the program
};

// Normal links: blocks outlive their graph (they stay in the translation's
// pool), so neither side touches the other when destroyed.
struct Block : boost::intrusive::set_base_hook<
                   boost::intrusive::link_mode<boost::intrusive::normal_link>> {
    u32 begin = 0;       // byte offset of the first instruction
    u32 end = 0;         // byte offset past the last instruction
    u32 begin_index = 0; // first instruction's index
    u32 end_index = 0;   // last instruction's index (inclusive)
    u32 num_predecessors = 0;
    IR::Condition cond = IR::Condition::False; // taken to branch_true
    GcnInst end_inst{};
    EndClass end_class = EndClass::Branch;
    Block* branch_true = nullptr;
    Block* branch_false = nullptr;
    IR::Block* ir_block = nullptr;
    bool is_dummy = false; // made by the structurizer

    bool operator<(const Block& other) const {
        return begin < other.begin;
    }
};

// Orders blocks by start, also against a bare offset.
struct Compare {
    bool operator()(const Block& lhs, u32 rhs) const {
        return lhs.begin < rhs;
    }
    bool operator()(u32 lhs, const Block& rhs) const {
        return lhs < rhs.begin;
    }
    bool operator()(const Block& lhs, const Block& rhs) const {
        return lhs.begin < rhs.begin;
    }
};

using BlockList = boost::intrusive::set<Block, boost::intrusive::constant_time_size<true>>;

// The target of the S_SETPC_B64 at setpc_index when it ends the fixed
// S_GETPC_B64 / S_ADD_U32 or S_SUB_U32 literal / carry / S_SETPC_B64 pattern.
std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> list, u32 setpc_index,
                                      std::span<const u32> pc_map);

// The condition under which a block ending in inst takes its first successor.
IR::Condition MakeCondition(const GcnInst& inst);

// Scalar instructions and lane reads act the same whatever EXEC holds.
bool IgnoresExecMask(const GcnInst& inst);

class CFG {
public:
    explicit CFG(Common::ObjectPool<Block>& block_pool, std::span<const GcnInst> inst_list);

    CFG(const CFG&) = delete;
    CFG& operator=(const CFG&) = delete;

    [[nodiscard]] auto begin() {
        return blocks.begin();
    }
    [[nodiscard]] auto end() {
        return blocks.end();
    }
    [[nodiscard]] auto begin() const {
        return blocks.begin();
    }
    [[nodiscard]] auto end() const {
        return blocks.end();
    }

    Common::ObjectPool<Block>& block_pool;
    std::span<const GcnInst> inst_list;
    std::vector<u32> index_to_pc; // one entry per instruction, then the program size
    boost::container::small_vector<Label, 16> labels;
    BlockList blocks;

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    void SplitDivergenceScopes();
    void RemoveUnreachableBlocks();

    void AddLabel(Label address);
    size_t GetIndex(Label label) const;
    // Stops unless address starts an instruction of the program.
    void CheckTarget(u32 branch_pc, u32 address) const;
    u32 SetPcTarget(u32 index) const;
    Block& BlockAt(u32 address);
};

} // namespace Shader::Gcn
