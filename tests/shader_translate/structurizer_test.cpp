// The structurizer: the shapes of small programs' syntax lists, and a
// differential test: running a program along its graph and along its
// syntax list gives the same registers.

#include <random>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "translation.h"

namespace Shader::Test {
namespace {

using Node = IR::AbstractSyntaxNode::Type;

std::vector<Node> Types(const IR::AbstractSyntaxList& list) {
    std::vector<Node> types;
    for (const auto& node : list) {
        types.push_back(node.type);
    }
    return types;
}

// Clears every edge, then structures, as the driver does.
IR::AbstractSyntaxList Structure(Translation& t) {
    for (const Gcn::Block& block : t.cfg->blocks) {
        block.ir_block->ClearEdges();
    }
    return Gcn::BuildASL(t.pools, *t.cfg, t.info);
}

IR::Block* IrBlockAt(Translation& t, u32 begin) {
    for (Gcn::Block& block : t.cfg->blocks) {
        if (block.begin == begin) {
            return block.ir_block;
        }
    }
    return nullptr;
}

TEST(StructurizerTest, OneBlockReturns) {
    Translation t;
    t.Translate(Program("one_block"));
    const auto list = Structure(t);
    ASSERT_EQ(Types(list), (std::vector{Node::Block, Node::Block, Node::Return}));
    IR::Block* const block = IrBlockAt(t, 0);
    EXPECT_EQ(list[0].data.block, block);
    ASSERT_EQ(block->ImmSuccessors().size(), 1u);
    EXPECT_EQ(block->ImmSuccessors()[0], list[1].data.block);
    EXPECT_EQ(Opcodes(*list[1].data.block), std::vector{IR::Opcode::Epilogue});
}

TEST(StructurizerTest, ForwardBranchBecomesNegatedIf) {
    Translation t;
    t.Translate(Program("if_scc1"));
    IR::Block* const a = IrBlockAt(t, 0);
    IR::Inst* const branch_ref = a->branch_cond.Inst();
    const auto list = Structure(t);
    ASSERT_GE(list.size(), 5u);
    const auto types = Types(list);
    EXPECT_EQ(std::vector(types.begin(), types.begin() + 5),
              (std::vector{Node::Block, Node::If, Node::Block, Node::EndIf, Node::Block}));
    EXPECT_EQ(list[0].data.block, a);
    EXPECT_EQ(list[2].data.block, IrBlockAt(t, 8));
    EXPECT_EQ(list[4].data.block, IrBlockAt(t, 12));
    // The translated condition is consumed; the If tests a new reference
    // to its negation.
    EXPECT_EQ(branch_ref->GetOpcode(), IR::Opcode::Void);
    const IR::Inst* const cond = list[1].data.if_node.cond.Inst();
    ASSERT_EQ(cond->GetOpcode(), IR::Opcode::ConditionRef);
    ASSERT_EQ(cond->Arg(0).Inst()->GetOpcode(), IR::Opcode::LogicalNot);
    EXPECT_EQ(cond->Arg(0).Inst()->Arg(0).Inst()->GetOpcode(), IR::Opcode::GetScc);
    EXPECT_EQ(list[1].data.if_node.merge, IrBlockAt(t, 12));
}

TEST(StructurizerTest, BackwardBranchBecomesLoop) {
    Translation t;
    t.Translate(Program("loop_back"));
    const auto list = Structure(t);
    const auto types = Types(list);
    const auto loop = std::find(types.begin(), types.end(), Node::Loop) - types.begin();
    const auto repeat = std::find(types.begin(), types.end(), Node::Repeat) - types.begin();
    ASSERT_LT(loop, repeat);
    ASSERT_LT(static_cast<size_t>(repeat), types.size());
    EXPECT_EQ(types[loop - 1], Node::Block); // the header
    EXPECT_EQ(types[repeat - 1], Node::Block); // the continue block
    const auto& node = list[loop].data.loop;
    EXPECT_EQ(node.continue_block, list[repeat - 1].data.block);
    EXPECT_EQ(list[repeat].data.repeat.loop_header, list[loop - 1].data.block);
    EXPECT_EQ(list[repeat].data.repeat.merge, node.merge);
    // The repeat condition reads the goto variable the body set.
    const IR::Inst* const cond = list[repeat].data.repeat.cond.Inst();
    EXPECT_EQ(cond->Arg(0).Inst()->GetOpcode(), IR::Opcode::GetGotoVariable);
}

TEST(StructurizerTest, GotoVariablesResetAtStartAndLabels) {
    Translation t;
    t.Translate(Program("if_scc1"));
    const auto list = Structure(t);
    // Three blocks: three resets at the start of the entry block, and each
    // block resets its own variable again.
    const IR::Block* const entry = list[0].data.block;
    u32 resets = 0;
    for (const IR::Inst& inst : *entry) {
        if (inst.GetOpcode() == IR::Opcode::SetGotoVariable && inst.Arg(1).IsImmediate() &&
            !inst.Arg(1).U1()) {
            ++resets;
        }
    }
    EXPECT_EQ(resets, 4u);
}

// Every program of the generated listing, run on random registers along the
// graph and along the syntax list.
TEST(StructurizerTest, GraphAndSyntaxListAgree) {
    const auto& programs = Listing("structured");
    ASSERT_EQ(programs.size(), 20u);
    std::mt19937 rng(103);
    for (const auto& [name, words] : programs) {
        for (int run = 0; run < 20; ++run) {
            Translation t;
            t.Translate(words);
            Lane seed;
            for (u32 i = 0; i < 8; ++i) {
                seed.sgpr[i] = rng() % 4 == 0 ? rng() % 4 : static_cast<u32>(rng());
            }
            seed.scc = rng() & 1;
            Lane along_graph = seed;
            ASSERT_TRUE(Evaluator{along_graph}.RunGraph(*t.cfg)) << name;
            const auto list = Structure(t);
            Lane along_list = seed;
            ASSERT_TRUE(Evaluator{along_list}.RunSyntaxList(list)) << name;
            EXPECT_EQ(along_graph.sgpr, along_list.sgpr) << name << " run " << run;
            EXPECT_EQ(along_graph.scc, along_list.scc) << name << " run " << run;
        }
    }
}

} // namespace
} // namespace Shader::Test
