// SSA construction without sealing: every join that a read reaches gets an
// operand-less phi during the walk; the phis are completed once every
// block's own definitions are known, and trivial ones are removed after.

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <memory_resource>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/list_storage.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/ssa_undef.h"
#include "shader_recompiler/ir/passes/trivial_phis.h"
#include "shader_recompiler/ir/prefetch_ahead.h"
#include "shader_recompiler/ir/remake_inst.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using IR::RegTag;
using IR::RegType;

// The definitions of the walk: a column per register slot, virtual
// register and goto variable, made when the tag is first written, with a
// row per block (its `ssa_row`). A read walks the blocks of one tag, whose
// rows lie close together in post order, so its lookups stay within a few
// lines of one column. A column is a run of chunks of 64 rows, each taken
// when a row of it is first written: a large shader's columns are mostly
// empty. Chunks come from the thread's kept list storage, whose memory a
// pass finds already in place; fresh pages for each pass cost more than
// the walks.
class DefTable {
public:
    explicit DefTable(u32 rows) : chunks_per_column{(rows + RowsPerChunk - 1) / RowsPerChunk} {}
    ~DefTable() {
        for (IR::Value* const rows : taken) {
            IR::DeallocateListStorage(rows, ChunkBytes);
        }
    }

    DefTable(const DefTable&) = delete;
    DefTable& operator=(const DefTable&) = delete;

    IR::Value Def(const IR::Block* block, const RegTag& tag) const {
        const Chunk* const column = Find(tag);
        if (column == nullptr) {
            return {};
        }
        const u32 row = block->ssa_row;
        const Chunk& chunk = column[row / RowsPerChunk];
        if ((chunk.present & (u64{1} << (row % RowsPerChunk))) == 0) {
            return {};
        }
        return chunk.rows[row % RowsPerChunk];
    }

    // Inline, with the seldom taken paths out of line: every register write
    // and every block a read walks through records a definition.
    void SetDef(const IR::Block* block, const RegTag& tag, const IR::Value& value) {
        Chunk*& column = tag.IsIntrusive() ? slots[tag.Index()] : OtherColumn(tag);
        if (column == nullptr) [[unlikely]] {
            column = NewColumn();
        }
        const u32 row = block->ssa_row;
        Chunk& chunk = column[row / RowsPerChunk];
        if (chunk.rows == nullptr) [[unlikely]] {
            TakeRows(chunk);
        }
        chunk.present |= u64{1} << (row % RowsPerChunk);
        chunk.rows[row % RowsPerChunk] = value;
    }

private:
    static constexpr u32 RowsPerChunk = 64;
    static constexpr size_t ChunkBytes = RowsPerChunk * sizeof(IR::Value);
    // A row is only read once its bit is set, so chunks are never cleared.
    static_assert(std::is_trivially_copyable_v<IR::Value>);

    struct Chunk {
        u64 present = 0;
        IR::Value* rows = nullptr;
    };

    [[gnu::noinline]] Chunk* NewColumn() {
        Chunk* const column = static_cast<Chunk*>(
            arena.allocate(chunks_per_column * sizeof(Chunk), alignof(Chunk)));
        std::uninitialized_value_construct_n(column, chunks_per_column);
        return column;
    }

    [[gnu::noinline]] void TakeRows(Chunk& chunk) {
        chunk.rows = static_cast<IR::Value*>(IR::AllocateListStorage(ChunkBytes));
        taken.push_back(chunk.rows);
    }

    // The column of a goto variable or virtual register.
    [[gnu::noinline]] Chunk*& OtherColumn(const RegTag& tag) {
        switch (tag.type) {
        case RegType::GotoVariable:
            return goto_vars[tag.index];
        case RegType::VirtualReg:
            return reg_vars[tag.reg.GetKey()];
        default:
            UNREACHABLE();
        }
    }

    // A lookup that misses adds nothing: a tag read before any write
    // walks to where it is undefined without a column.
    const Chunk* Find(const RegTag& tag) const {
        if (tag.IsIntrusive()) {
            return slots[tag.Index()];
        }
        switch (tag.type) {
        case RegType::GotoVariable: {
            const auto it = goto_vars.find(tag.index);
            return it != goto_vars.end() ? it->second : nullptr;
        }
        case RegType::VirtualReg: {
            const auto it = reg_vars.find(tag.reg.GetKey());
            return it != reg_vars.end() ? it->second : nullptr;
        }
        default:
            UNREACHABLE();
        }
    }

    u32 chunks_per_column;
    // Every column, map node and the chunk list come from one arena freed
    // with the table.
    std::pmr::monotonic_buffer_resource arena;
    std::array<Chunk*, static_cast<size_t>(RegType::IntrusiveEnd)> slots{};
    std::pmr::unordered_map<u32, Chunk*> goto_vars{&arena};
    std::pmr::unordered_map<IR::VirtualReg::Key, Chunk*> reg_vars{&arena};
    std::pmr::vector<IR::Value*> taken{&arena};
};

// Gives a row to every block a read can walk to: those of the post order,
// then, through predecessors, any unreachable block leading into them.
// Returns the number of rows.
u32 NumberRows(const IR::BlockList& post_order) {
    std::vector<IR::Block*> numbered(post_order.begin(), post_order.end());
    for (u32 row = 0; row < numbered.size(); ++row) {
        numbered[row]->ssa_row = row;
    }
    // A row of an earlier numbering names another block or none.
    const auto listed = [&](const IR::Block* block) {
        return block->ssa_row < numbered.size() && numbered[block->ssa_row] == block;
    };
    for (size_t index = 0; index < numbered.size(); ++index) {
        const IR::Block* const block = numbered[index];
        for (IR::Block* const predecessor : block->ImmPredecessors()) {
            if (!listed(predecessor)) {
                predecessor->ssa_row = static_cast<u32>(numbered.size());
                numbered.push_back(predecessor);
            }
        }
    }
    return static_cast<u32>(numbered.size());
}

// The first instruction of the block that is not a phi.
IR::Block::iterator FirstNonPhi(IR::Block& block) {
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    return it;
}

// Whether every block's predecessors are listed in the post order (whose
// po_index fields must be current) and every edge that leads back in it
// goes to a block dominating its source: a reducible graph of reachable
// blocks. The blocks' own dominator fields are left alone: the dominance
// repair after structurizing computes them on a graph of its own.
bool IsReducibleAndReachable(const IR::BlockList& post_order) {
    const u32 count = static_cast<u32>(post_order.size());
    const auto listed = [&](const IR::Block* block) {
        return block->po_index < count && post_order[block->po_index] == block;
    };
    for (const IR::Block* const block : post_order) {
        if (!listed(block) || !std::ranges::all_of(block->ImmPredecessors(), listed)) {
            return false;
        }
    }
    const std::vector<u32> dominator = IR::ImmediateDominators(post_order);
    // An edge to a block that comes later in post order leads forward.
    for (u32 index = 0; index < count; ++index) {
        for (const IR::Block* const predecessor : post_order[index]->ImmPredecessors()) {
            u32 runner = predecessor->po_index;
            if (runner > index) {
                continue;
            }
            while (runner < index) {
                runner = dominator[runner];
            }
            if (runner != index) {
                return false;
            }
        }
    }
    return true;
}

class Pass {
public:
    // `final_construction`: nothing reads a register afterwards, and the
    // program reads only `read_slots_`.
    Pass(IR::Block* entry_, u32 rows, bool final_construction, const RegSlots& read_slots_)
        : entry{entry_}, drop_writes{final_construction}, read_slots{read_slots_},
          current_def{rows} {}

    void WriteVariable(const RegTag& tag, IR::Block* block, const IR::Value& value) {
        current_def.SetDef(block, tag, value);
    }

    IR::Value ReadVariable(const RegTag& tag, IR::Block* block) {
        boost::container::small_vector<IR::Block*, 16> chain;
        IR::Value result;
        while (block != nullptr) {
            if (const IR::Value def = current_def.Def(block, tag); !def.IsEmpty()) {
                result = Current(def);
                break;
            }
            const auto predecessors = block->ImmPredecessors();
            // The entry is reached from outside too: with predecessors it
            // is a join, which also ends a cycle of single predecessors.
            if (predecessors.size() == 1 && block != entry) {
                chain.push_back(block);
                block = predecessors.front();
                continue;
            }
            if (predecessors.empty()) {
                result = MakeUndef(*block, block->begin(), tag);
            } else if (const IR::Value only = completing ? OnlyIncomingValue(tag, block)
                                                         : IR::Value{};
                       !only.IsEmpty()) {
                result = only;
            } else {
                IR::Inst* const phi = NewPhi(*block);
                phi->SetFlags(TypeOfTag(tag));
                phi->SetRegTag(tag);
                pending_phis.push_back(phi);
                result = IR::Value{phi};
            }
            WriteVariable(tag, block, result);
            break;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            WriteVariable(tag, *it, result);
        }
        return result;
    }

    void VisitInst(IR::Block* block, IR::Inst& inst) {
        // A read is done with once its uses have the value: unlinked, it
        // costs no later walk over the program a visit (the reads are about
        // a third of the instructions, and dead-code elimination would only
        // remove them near the end).
        const auto read = [&](const RegTag& tag) {
            inst.ReplaceUsesWith(ReadVariable(tag, block));
            block->Instructions().erase(block->Instructions().iterator_to(inst));
            unlinked.push_back(&inst);
        };
        // Once recorded, a write of the final construction is dead: taken
        // out now, it costs dead-code elimination no visit.
        const auto write = [&](const RegTag& tag, const IR::Value& value) {
            const bool recorded = !tag.IsIntrusive() || read_slots.test(tag.Index());
            if (recorded) {
                if (block != entry && tag.IsIntrusive()) {
                    written_after_entry.set(tag.Index());
                }
                WriteVariable(tag, block, value);
            }
            if (drop_writes) {
                inst.Invalidate();
                block->Instructions().erase(block->Instructions().iterator_to(inst));
                unlinked.push_back(&inst);
            }
        };
        switch (inst.GetOpcode()) {
        case Opcode::GetScalarRegister:
            return read(RegTag{inst.Arg(0).ScalarReg()});
        case Opcode::GetVectorRegister:
            return read(RegTag{inst.Arg(0).VectorReg()});
        case Opcode::GetVirtualRegister:
            return read(RegTag{inst.Arg(0).VirtualReg()});
        case Opcode::GetGotoVariable:
            return read(RegTag{RegType::GotoVariable, inst.Arg(0).U32()});
        case Opcode::GetScc:
            return read(RegTag{RegType::Scc});
        case Opcode::GetExec:
            return read(RegTag{RegType::Exec});
        case Opcode::GetVccLo:
            return read(RegTag{RegType::VccLo});
        case Opcode::GetVccHi:
            return read(RegTag{RegType::VccHi});
        case Opcode::GetM0:
            return read(RegTag{RegType::M0});
        case Opcode::SetScalarRegister:
            return write(RegTag{inst.Arg(0).ScalarReg()}, inst.Arg(1));
        case Opcode::SetVectorRegister:
            return write(RegTag{inst.Arg(0).VectorReg()}, inst.Arg(1));
        case Opcode::SetVirtualRegister:
            return write(RegTag{inst.Arg(0).VirtualReg()}, inst.Arg(1));
        case Opcode::SetGotoVariable:
            return write(RegTag{RegType::GotoVariable, inst.Arg(0).U32()}, inst.Arg(1));
        case Opcode::SetScc:
            return write(RegTag{RegType::Scc}, inst.Arg(0));
        case Opcode::SetExec:
            return write(RegTag{RegType::Exec}, inst.Arg(0));
        case Opcode::SetVccLo:
            return write(RegTag{RegType::VccLo}, inst.Arg(0));
        case Opcode::SetVccHi:
            return write(RegTag{RegType::VccHi}, inst.Arg(0));
        case Opcode::SetM0:
            return write(RegTag{RegType::M0}, inst.Arg(0));
        default:
            return;
        }
    }

    // A phi whose operands all are one value besides itself is trivial for
    // good: removal only ever makes operands equal, never different. It
    // takes that value at once instead of being completed and removed after;
    // the other phis and instructions keep the places they were made at.
    void EvaluatePendingPhis(const IR::BlockList& post_order) {
        completing = true;
        RemovePhisOfEntryOnlySlots(post_order);
        replaced_phis.reserve(pending_phis.size());
        boost::container::small_vector<IR::Value, 8> operands;
        for (size_t i = 0; i < pending_phis.size(); ++i) {
            IR::Inst* const phi = pending_phis[i];
            IR::Block* const block = phi->GetParent();
            SoleOperand sole{IR::Value{phi}};
            bool trivial = true;
            operands.clear();
            for (IR::Block* const predecessor : block->ImmPredecessors()) {
                operands.push_back(ReadVariable(phi->GetRegTag(), predecessor));
                trivial = sole.Add(operands.back()) && trivial;
            }
            if (trivial && !sole.Value().IsEmpty()) {
                phi->ReplaceUsesWith(sole.Value());
                block->Instructions().erase(block->Instructions().iterator_to(*phi));
                // Unlinked and unused, the phi's flags word is read by
                // nothing else: it keeps the index of its entry.
                phi->SetFlags(static_cast<u64>(replaced_phis.size()));
                replaced_phis.emplace_back(phi, sole.Value());
                pending_phis[i] = nullptr;
                continue;
            }
            const auto predecessors = block->ImmPredecessors();
            for (size_t operand = 0; operand < operands.size(); ++operand) {
                phi->AddPhiOperand(predecessors[operand], operands[operand]);
            }
        }
        // Removal would only skip the replaced ones, each a miss to find out.
        std::erase(pending_phis, nullptr);
    }

    void ResolveTrivialPhis() {
        std::vector<IR::Inst*> worklist = std::move(pending_phis);
        RemoveTrivialPhis(worklist, [](IR::Inst& phi) {
            IR::Block* const block = phi.GetParent();
            return MakeUndef(*block, FirstNonPhi(*block), phi.GetRegTag());
        });
    }

private:
    // A phi at the front of the block, in the slot of an unlinked read or
    // write when there is one (nothing refers to those).
    IR::Inst* NewPhi(IR::Block& block) {
        if (unlinked.empty()) {
            return &*block.PrependNewInst(block.begin(), Opcode::Phi);
        }
        IR::Inst* const slot = unlinked.back();
        unlinked.pop_back();
        return &IR::RemakeInst(*slot, block, block.begin(), Opcode::Phi);
    }

    // The one value besides itself that a phi of `tag` at `join`, made
    // while completing, would be completed with, if every operand is there
    // to read already without making anything: that phi would be removed as
    // trivial, so the join takes the value instead and the program is the
    // same without ever making it. Empty when that is not certain. Once the
    // walk is over, what a read finds stays: a block only gains a phi or an
    // undefined value where a read finds nothing, or that result copied
    // along single predecessors.
    IR::Value OnlyIncomingValue(const RegTag& tag, IR::Block* join) {
        // The phi itself is read as the empty value.
        SoleOperand sole{IR::Value{}};
        for (IR::Block* block : join->ImmPredecessors()) {
            IR::Value operand;
            // Back around a loop at the join, which has no definition of
            // the tag: the phi itself, left empty.
            while (block != join) {
                if (const IR::Value def = current_def.Def(block, tag); !def.IsEmpty()) {
                    operand = Current(def);
                    break;
                }
                const auto predecessors = block->ImmPredecessors();
                if (predecessors.size() != 1 || block == entry) {
                    return {};
                }
                block = predecessors.front();
            }
            if (!sole.Add(operand)) {
                return {};
            }
        }
        return sole.Value();
    }

    // A definition that names a phi removed while completing stands for the
    // value that took the phi's place. (The entry-only slots' removed phis
    // are never read again: only completing their own slot's phis would.)
    IR::Value Current(IR::Value def) const {
        while (!replaced_phis.empty()) {
            const IR::Inst* const inst = def.TryInst();
            if (inst == nullptr || inst->GetOpcode() != Opcode::Void) {
                break;
            }
            const u64 index = inst->Flags<u64>();
            if (index >= replaced_phis.size() || replaced_phis[index].first != inst) {
                break;
            }
            def = replaced_phis[index].second;
        }
        return def;
    }

    // A register slot that the entry defines (by a write, or by a read that
    // reached it) and no other block writes, with the entry reached from
    // nowhere else, has that one definition. Completing a phi of such a
    // slot only reads it or makes more phis of the slot, and in a reducible
    // graph of reachable blocks trivial-phi removal then replaces every one
    // of them by it (an irreducible graph can keep a cycle of them, an
    // unreachable predecessor adds an undefined value). So the walk's phis
    // of these slots take the definition at once: the same program, without
    // the phis that completion would make and removal would take away. The
    // slots are chosen before any phi is completed, as completion may give
    // the entry a definition whose phis must then go the usual way.
    void RemovePhisOfEntryOnlySlots(const IR::BlockList& post_order) {
        const auto entry_only = [&](const IR::Inst* phi) {
            const RegTag tag = phi->GetRegTag();
            return tag.IsIntrusive() && !written_after_entry.test(tag.Index()) &&
                   !current_def.Def(entry, tag).IsEmpty();
        };
        if (!entry->ImmPredecessors().empty() || std::ranges::none_of(pending_phis, entry_only) ||
            !IsReducibleAndReachable(post_order)) {
            return;
        }
        std::erase_if(pending_phis, [&](IR::Inst* phi) {
            if (!entry_only(phi)) {
                return false;
            }
            phi->ReplaceUsesWith(current_def.Def(entry, phi->GetRegTag()));
            IR::Block* const block = phi->GetParent();
            block->Instructions().erase(block->Instructions().iterator_to(*phi));
            return true;
        });
    }

    IR::Block* entry;
    bool drop_writes;
    RegSlots read_slots;
    bool completing = false;
    // Register slots that an instruction outside the entry writes.
    RegSlots written_after_entry;
    DefTable current_def;
    std::vector<IR::Inst*> pending_phis;
    // Reads and writes taken out of the program, free for new phis.
    std::vector<IR::Inst*> unlinked;
    // Each phi removed while completing, with the value that took its place.
    std::vector<std::pair<const IR::Inst*, IR::Value>> replaced_phis;
};

void Rewrite(IR::Program& program, bool final_construction, const RegSlots& read_slots) {
    if (program.post_order_blocks.empty()) {
        return;
    }
    Pass pass{program.post_order_blocks.back(), NumberRows(program.post_order_blocks),
              final_construction, read_slots};
    for (auto block = program.post_order_blocks.rbegin();
         block != program.post_order_blocks.rend(); ++block) {
        // The visit may unlink the instruction, never the next one.
        for (auto it = (*block)->begin(); it != (*block)->end();) {
            IR::Inst& inst = *it++;
            IR::PrefetchAhead(inst);
            pass.VisitInst(*block, inst);
        }
    }
    pass.EvaluatePendingPhis(program.post_order_blocks);
    pass.ResolveTrivialPhis();
}

} // namespace

void SsaRewritePass(IR::Program& program) {
    Rewrite(program, false, RegSlots{}.set());
}

void FinalSsaRewritePass(IR::Program& program, const RegSlots& read_slots) {
    Rewrite(program, true, read_slots);
}

} // namespace Shader::Optimization
