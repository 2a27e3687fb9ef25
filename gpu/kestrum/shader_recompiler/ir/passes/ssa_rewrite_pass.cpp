// SSA construction without sealing: every join that a read reaches gets an
// operand-less phi during the walk; the phis are completed once every
// block's own definitions are known, and trivial ones are removed after.

#include <memory_resource>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/ssa_undef.h"
#include "shader_recompiler/ir/passes/trivial_phis.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using IR::RegTag;
using IR::RegType;

// Inner maps take the outer map's arena when they are made.
using BlockDefs = std::pmr::unordered_map<const IR::Block*, IR::Value>;

class DefTable {
public:
    IR::Value Def(IR::Block* block, const RegTag& tag) {
        if (tag.IsIntrusive()) {
            return block->ssa_state.Find(tag);
        }
        return Map(tag)[block];
    }

    void SetDef(IR::Block* block, const RegTag& tag, const IR::Value& value) {
        if (tag.IsIntrusive()) {
            block->ssa_state[tag] = value;
            return;
        }
        Map(tag)[block] = value;
    }

private:
    BlockDefs& Map(const RegTag& tag) {
        switch (tag.type) {
        case RegType::GotoVariable:
            return goto_vars[tag.index];
        case RegType::VirtualReg:
            return reg_vars[tag.reg.GetKey()];
        default:
            UNREACHABLE();
        }
    }

    // Every definition's node comes from one arena freed with the table.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::unordered_map<u32, BlockDefs> goto_vars{&arena};
    std::pmr::unordered_map<IR::VirtualReg::Key, BlockDefs> reg_vars{&arena};
};

// The first instruction of the block that is not a phi.
IR::Block::iterator FirstNonPhi(IR::Block& block) {
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    return it;
}

class Pass {
public:
    explicit Pass(IR::Block* entry_) : entry{entry_} {}

    void WriteVariable(const RegTag& tag, IR::Block* block, const IR::Value& value) {
        current_def.SetDef(block, tag, value);
    }

    IR::Value ReadVariable(const RegTag& tag, IR::Block* block) {
        boost::container::small_vector<IR::Block*, 16> chain;
        IR::Value result;
        while (block != nullptr) {
            if (const IR::Value def = current_def.Def(block, tag); !def.IsEmpty()) {
                result = def;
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
            } else {
                IR::Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi);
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
        const auto read = [&](const RegTag& tag) {
            inst.ReplaceUsesWith(ReadVariable(tag, block));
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
            return WriteVariable(RegTag{inst.Arg(0).ScalarReg()}, block, inst.Arg(1));
        case Opcode::SetVectorRegister:
            return WriteVariable(RegTag{inst.Arg(0).VectorReg()}, block, inst.Arg(1));
        case Opcode::SetVirtualRegister:
            return WriteVariable(RegTag{inst.Arg(0).VirtualReg()}, block, inst.Arg(1));
        case Opcode::SetGotoVariable:
            return WriteVariable(RegTag{RegType::GotoVariable, inst.Arg(0).U32()}, block,
                                 inst.Arg(1));
        case Opcode::SetScc:
            return WriteVariable(RegTag{RegType::Scc}, block, inst.Arg(0));
        case Opcode::SetExec:
            return WriteVariable(RegTag{RegType::Exec}, block, inst.Arg(0));
        case Opcode::SetVccLo:
            return WriteVariable(RegTag{RegType::VccLo}, block, inst.Arg(0));
        case Opcode::SetVccHi:
            return WriteVariable(RegTag{RegType::VccHi}, block, inst.Arg(0));
        case Opcode::SetM0:
            return WriteVariable(RegTag{RegType::M0}, block, inst.Arg(0));
        default:
            return;
        }
    }

    void EvaluatePendingPhis() {
        for (size_t i = 0; i < pending_phis.size(); ++i) {
            IR::Inst* const phi = pending_phis[i];
            IR::Block* const block = phi->GetParent();
            for (IR::Block* const predecessor : block->ImmPredecessors()) {
                phi->AddPhiOperand(predecessor, ReadVariable(phi->GetRegTag(), predecessor));
            }
        }
    }

    void ResolveTrivialPhis() {
        std::vector<IR::Inst*> worklist = std::move(pending_phis);
        RemoveTrivialPhis(worklist, [](IR::Inst& phi) {
            IR::Block* const block = phi.GetParent();
            return MakeUndef(*block, FirstNonPhi(*block), phi.GetRegTag());
        });
    }

private:
    IR::Block* entry;
    DefTable current_def;
    std::vector<IR::Inst*> pending_phis;
};

} // namespace

void SsaRewritePass(IR::Program& program) {
    if (program.post_order_blocks.empty()) {
        return;
    }
    Pass pass{program.post_order_blocks.back()};
    for (auto block = program.post_order_blocks.rbegin();
         block != program.post_order_blocks.rend(); ++block) {
        for (IR::Inst& inst : **block) {
            pass.VisitInst(*block, inst);
        }
    }
    pass.EvaluatePendingPhis();
    pass.ResolveTrivialPhis();
}

} // namespace Shader::Optimization
