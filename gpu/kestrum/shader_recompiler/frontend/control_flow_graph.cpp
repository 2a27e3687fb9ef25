/*
 * Turns a flat GCN instruction list into linked basic blocks. Labels are gathered from branches
 * and program ends, neighbouring labels are paired into blocks, and blocks are joined by edges.
 * Blocks that narrow EXEC are then split so their vector work can be skipped, and blocks without
 * predecessors are dropped. The steps share index_to_pc, which maps instruction indices to
 * addresses, and the ordered set of blocks, which is searched by start address. Edges are counted
 * in num_predecessors, so linking and splitting must keep that count right for the final removal.
 */
#include "shader_recompiler/frontend/control_flow_graph.h"

#include <algorithm>

#include "common/assert.h"

namespace Shader::Gcn {

// Recognizes a jump computed by S_GETPC_B64, then S_ADD_U32 or S_SUB_U32 with a literal, with
// S_SETPC_B64 three places after the first. Returns nullopt if the opcodes, registers or operand
// kind do not fit. pc_map needs to be filled only up to the S_GETPC_B64, which lets EmitLabels
// call this while still building the map.
std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> list, u32 setpc_index,
                                      std::span<const u32> pc_map) {
    if (setpc_index < 3) {
        return std::nullopt;
    }
    const GcnInst& getpc = list[setpc_index - 3];
    const GcnInst& arith = list[setpc_index - 2];
    const GcnInst& setpc = list[setpc_index];
    if (getpc.opcode != Opcode::S_GETPC_B64 ||
        (arith.opcode != Opcode::S_ADD_U32 && arith.opcode != Opcode::S_SUB_U32) ||
        setpc.opcode != Opcode::S_SETPC_B64) {
        return std::nullopt;
    }
    // All three must name the same register, otherwise the jump does not use the address computed
    // here.
    if (getpc.dst[0].code != setpc.src[0].code || getpc.dst[0].code != arith.dst[0].code) {
        return std::nullopt;
    }
    if (arith.src_count < 2 || arith.src[1].field != OperandField::LiteralConst) {
        return std::nullopt;
    }
    const u32 literal = arith.src[1].code;
    // Unsigned negation wraps, so a subtraction becomes an addition modulo 2^32: a literal of 0x10
    // under S_SUB_U32 gives 0xFFFFFFF0, and a base of 0x104 then yields 0xF4.
    const u32 offset = arith.opcode == Opcode::S_ADD_U32 ? literal : 0u - literal;
    // S_GETPC_B64 yields the address of the instruction after it, so one at 0x100 with length 4
    // gives a base of 0x104.
    const u32 base = pc_map[setpc_index - 3] + getpc.length;
    const u32 target = base + offset;
    LOG_DEBUG("Render.Recompiler", "SetPC target: {} + {} = {}", base, static_cast<s32>(offset),
              target);
    return target & ~3u;
}

// The compare test comes first because these opcodes are not in the switch and would otherwise
// fall to True. Instructions that are no conditional branch also get True, meaning the block
// simply continues.
IR::Condition MakeCondition(const GcnInst& inst) {
    if (inst.IsCmpx()) {
        return IR::Condition::Execnz;
    }
    switch (inst.opcode) {
    case Opcode::S_CBRANCH_SCC0:
        return IR::Condition::Scc0;
    case Opcode::S_CBRANCH_SCC1:
        return IR::Condition::Scc1;
    case Opcode::S_CBRANCH_VCCZ:
        return IR::Condition::Vccz;
    case Opcode::S_CBRANCH_VCCNZ:
        return IR::Condition::Vccnz;
    case Opcode::S_CBRANCH_EXECZ:
        return IR::Condition::Execz;
    case Opcode::S_CBRANCH_EXECNZ:
        return IR::Condition::Execnz;
    default:
        return IR::Condition::True;
    }
}

// Tells SplitDivergenceScopes which instructions act even when EXEC is zero. The lane reads and
// writes are vector opcodes, but they address a single lane without regard to the mask.
bool IgnoresExecMask(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
    case InstCategory::ScalarMemory:
    case InstCategory::FlowControl:
        return true;
    default:
        return inst.opcode == Opcode::V_READLANE_B32 || inst.opcode == Opcode::V_WRITELANE_B32 ||
               inst.opcode == Opcode::V_READFIRSTLANE_B32;
    }
}

CFG::CFG(Common::ObjectPool<Block>& block_pool_, std::span<const GcnInst> inst_list_)
    : block_pool{block_pool_}, inst_list{inst_list_} {
    // The extra entry holds the address just past the last instruction, so a block's end can be
    // looked up like its start.
    index_to_pc.resize(inst_list.size() + 1);
    labels.reserve(32);
    EmitLabels();
    EmitBlocks();
    LinkBlocks();
    SplitDivergenceScopes();
    RemoveUnreachableBlocks();
}

// Labels must be unique: a duplicate would make EmitBlocks pair an address with itself and create
// a block of no instructions.
void CFG::AddLabel(Label address) {
    if (std::find(labels.begin(), labels.end(), address) == labels.end()) {
        labels.push_back(address);
    }
}

// Relies on index_to_pc being ascending, so it is only usable once EmitLabels has finished. The
// address past the last instruction maps to inst_list.size().
size_t CFG::GetIndex(Label label) const {
    if (label == 0) {
        return 0;
    }
    const auto it = std::lower_bound(index_to_pc.begin(), index_to_pc.end(), label);
    return static_cast<size_t>(it - index_to_pc.begin());
}

void CFG::CheckTarget(u32 branch_pc, u32 address) const {
    // Leaves out the final entry, so a branch to the very end of the program is rejected: no block
    // starts there for BlockAt to find.
    const auto starts = std::span{index_to_pc}.first(inst_list.size());
    ASSERT_MSG(std::binary_search(starts.begin(), starts.end(), address),
               "Branch at PC {:#x} targets {:#x}, which starts no instruction of the program",
               branch_pc, address);
}

// Runs once while labels are gathered and again while blocks are linked. Both calls agree because
// only the entry of an earlier instruction is read.
u32 CFG::SetPcTarget(u32 index) const {
    const auto target = ResolveSetPcTarget(inst_list, index, index_to_pc);
    ASSERT_MSG(target.has_value(),
               "S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): Involved "
               "instructions not recognized or invalid pattern",
               index_to_pc[index], index);
    return *target;
}

void CFG::EmitLabels() {
    AddLabel(0);
    // Targets are checked once every instruction start is known.
    std::vector<std::pair<u32, u32>> branches;
    u32 pc = 0;
    for (u32 i = 0; i < inst_list.size(); ++i) {
        const GcnInst& inst = inst_list[i];
        index_to_pc[i] = pc;
        if (inst.opcode == Opcode::S_BRANCH || inst.opcode == Opcode::S_SETPC_B64) {
            const u32 target =
                inst.opcode == Opcode::S_BRANCH ? inst.BranchTarget(pc) : SetPcTarget(i);
            branches.emplace_back(pc, target);
            AddLabel(target);
            pc += inst.length;
            // The address after a jump becomes a label even if nothing targets it, so that the
            // jump is the last instruction of its block.
            AddLabel(pc);
        } else if (inst.IsConditionalBranch()) {
            const u32 target = inst.BranchTarget(pc);
            pc += inst.length;
            // A conditional branch to the next instruction goes there either way, so it needs no
            // labels and may stay in the middle of a block.
            if (target != pc) {
                branches.emplace_back(pc - inst.length, target);
                AddLabel(target);
                AddLabel(pc);
            }
        } else if (inst.opcode == Opcode::S_ENDPGM) {
            pc += inst.length;
            AddLabel(pc);
        } else {
            pc += inst.length;
        }
    }
    index_to_pc.back() = pc;
    for (const auto& [branch_pc, target] : branches) {
        CheckTarget(branch_pc, target);
    }
    // Forward targets are added before lower addresses are reached, and EmitBlocks needs
    // neighbours in address order.
    std::sort(labels.begin(), labels.end());
}

void CFG::EmitBlocks() {
    for (size_t i = 0; i + 1 < labels.size(); ++i) {
        const Label start = labels[i];
        const Label end = labels[i + 1];
        const u32 begin_index = static_cast<u32>(GetIndex(start));
        // The end address is exclusive but end_index is inclusive. With four-byte instructions, a
        // block from 0 to 8 covers indices 0 and 1: address 8 has index 2, less one.
        const u32 end_index = static_cast<u32>(GetIndex(end) - 1);
        Block* block = block_pool.Create();
        block->begin = start;
        block->end = end;
        block->begin_index = begin_index;
        block->end_index = end_index;
        block->end_inst = inst_list[end_index];
        block->cond = MakeCondition(block->end_inst);
        blocks.insert(*block);
    }
}

Block& CFG::BlockAt(u32 address) {
    const auto it = blocks.find(address, Compare{});
    ASSERT(it != blocks.end());
    return *it;
}

// Needs all blocks to exist, since an edge may lead to a later one. branch_true is the taken or
// only successor, and branch_false is set only for a conditional branch with two distinct ways
// out.
void CFG::LinkBlocks() {
    for (Block& block : blocks) {
        const GcnInst& end_inst = block.end_inst;
        const u32 branch_pc = block.end - end_inst.length;
        if (!end_inst.IsTerminateInstruction()) {
            // A compare writing EXEC may end a block only because a label
            // follows: it still just falls through.
            block.cond = IR::Condition::True;
            block.branch_true = &BlockAt(block.end);
            block.end_class = EndClass::Branch;
            ++block.branch_true->num_predecessors;
            continue;
        }
        switch (end_inst.opcode) {
        case Opcode::S_BRANCH:
            block.branch_true = &BlockAt(end_inst.BranchTarget(branch_pc));
            block.end_class = EndClass::Branch;
            ++block.branch_true->num_predecessors;
            break;
        case Opcode::S_SETPC_B64:
            block.branch_true = &BlockAt(SetPcTarget(block.end_index));
            block.end_class = EndClass::Branch;
            ++block.branch_true->num_predecessors;
            break;
        case Opcode::S_ENDPGM:
            block.end_class = EndClass::Exit;
            break;
        default:
            if (!end_inst.IsConditionalBranch()) {
                UNREACHABLE();
            }
            {
                const u32 target = end_inst.BranchTarget(branch_pc);
                Block& fall_through = BlockAt(block.end);
                block.end_class = EndClass::Branch;
                // Happens when another label follows such a branch. Both outcomes reach the same
                // block, so it gets one unconditional edge and is counted once.
                if (target == block.end) {
                    block.cond = IR::Condition::True;
                    block.branch_true = &fall_through;
                    ++fall_through.num_predecessors;
                } else {
                    block.branch_true = &BlockAt(target);
                    block.branch_false = &fall_through;
                    ++block.branch_true->num_predecessors;
                    ++fall_through.num_predecessors;
                }
            }
            break;
        }
    }
}

// Looks in each block for an instruction that narrows EXEC and cuts out the vector work after it,
// so the work runs only if some lane is active. The block becomes a head ending in an Execnz test,
// a vector block and, if instructions remain, a tail. The head keeps its begin address, so
// existing edges into it stay valid.
void CFG::SplitDivergenceScopes() {
    // These end a scope without belonging to it: they replace EXEC, or end the block and must
    // remain its last instruction.
    const auto closes_before = [](const GcnInst& inst) {
        return ((inst.opcode == Opcode::S_MOV_B64 || inst.opcode == Opcode::S_ANDN2_B64) &&
                inst.dst[0].field == OperandField::ExecLo) ||
               inst.opcode == Opcode::S_ENDPGM || inst.opcode == Opcode::S_CBRANCH_EXECZ;
    };
    const auto opens = [](const GcnInst& inst) {
        return inst.opcode == Opcode::S_AND_SAVEEXEC_B64 ||
               (inst.opcode == Opcode::S_ANDN2_B64 && inst.dst[0].field == OperandField::ExecLo) ||
               inst.IsCmpx();
    };
    for (auto blk = blocks.begin(); blk != blocks.end(); ++blk) {
        Block& block = *blk;
        constexpr u32 NoScope = ~0u;
        u32 curr_begin = NoScope;
        for (u32 index = block.begin_index; index <= block.end_index; ++index) {
            const GcnInst& inst = inst_list[index];
            const bool before = closes_before(inst);
            // The block ends with the scope still open, so its last instruction counts as part of
            // the body.
            const bool at = !before && index == block.end_index;
            if (curr_begin != NoScope && (before || at)) {
                if (before && index == curr_begin + 1) {
                    curr_begin = NoScope;
                    continue;
                }
                const u32 body_end = before ? index - 1 : index;
                u32 first = NoScope;
                u32 last = 0;
                // Trims leading and trailing instructions that ignore EXEC, as they must run even
                // with no active lane. With an opener at 10 and a closer at 15, where only 12 and
                // 13 depend on EXEC, the body 11 to 14 shrinks to 12 to 13; 11 stays in the head
                // and 14 starts the tail.
                for (u32 i = curr_begin + 1; i <= body_end; ++i) {
                    if (!IgnoresExecMask(inst_list[i])) {
                        first = std::min(first, i);
                        last = i;
                    }
                }
                if (first == NoScope) {
                    curr_begin = NoScope;
                } else {
                    Block* vector_block = block_pool.Create();
                    vector_block->begin = index_to_pc[first];
                    vector_block->end = index_to_pc[last + 1];
                    vector_block->begin_index = first;
                    vector_block->end_index = last;
                    vector_block->end_inst = inst_list[last];
                    vector_block->num_predecessors = 1;
                    vector_block->cond = IR::Condition::True;
                    vector_block->end_class = EndClass::Branch;
                    blocks.insert(*vector_block);
                    if (last == block.end_index) {
                        ASSERT(block.cond == IR::Condition::True && block.branch_true);
                        vector_block->branch_true = block.branch_true;
                        block.branch_false = block.branch_true;
                        // The successor had one edge from this block and now has two, from the
                        // head when EXEC is zero and from the vector block.
                        ++block.branch_true->num_predecessors;
                    } else {
                        // The tail takes over the original ending and edges, so it must copy them
                        // before the head's fields are overwritten below. Its two predecessors are
                        // the head and the vector block; counts of the old successors do not
                        // change.
                        Block* tail = block_pool.Create();
                        tail->begin = index_to_pc[last + 1];
                        tail->end = block.end;
                        tail->begin_index = last + 1;
                        tail->end_index = block.end_index;
                        tail->end_inst = block.end_inst;
                        tail->cond = block.cond;
                        tail->end_class = block.end_class;
                        tail->branch_true = block.branch_true;
                        tail->branch_false = block.branch_false;
                        tail->num_predecessors = 2;
                        blocks.insert(*tail);
                        vector_block->branch_true = tail;
                        block.branch_false = tail;
                    }
                    block.end = index_to_pc[first];
                    block.end_index = first - 1;
                    block.end_inst = inst_list[first - 1];
                    block.cond = IR::Condition::Execnz;
                    block.end_class = EndClass::Branch;
                    block.branch_true = vector_block;
                    // The new blocks sort after this one, so the outer loop visits them next and
                    // finds any further scope in the tail.
                    break;
                }
            }
            // Tested after closing, so an S_ANDN2_B64 on EXEC can end one scope and open the next.
            // A later opener replaces an earlier one.
            if (opens(inst)) {
                curr_begin = index;
            }
        }
    }
}

void CFG::RemoveUnreachableBlocks() {
    if (blocks.empty()) {
        return;
    }
    // Starts at the second block because the entry block is kept even when nothing branches to it.
    // Code placed after an unconditional jump and never targeted is a typical case with no
    // predecessors.
    for (auto it = std::next(blocks.begin()); it != blocks.end();) {
        if (it->num_predecessors == 0) {
            LOG_WARNING("Render.Recompiler", "Removing unreachable block begin={:#x}", it->begin);
            it = blocks.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace Shader::Gcn
