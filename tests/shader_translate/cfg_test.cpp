// The control flow graph over llvm-mc-assembled programs.

#include <gtest/gtest.h>

#include "translation.h"

namespace Shader::Test {
namespace {

using Gcn::Block;
using Gcn::EndClass;
using IR::Condition;

// Builds control flow graphs from assembled programs and checks block ranges, end conditions,
// successors, computed jump targets and the errors that stop the build. Expected graphs are tables
// of BlockShape values, in which a successor is named by its begin address instead of a pointer,
// so a graph can be compared with literals. Shapes turns a built graph into that form, operator==
// compares two entries, and PrintTo makes a mismatch readable in the test log.
struct BlockShape {
    u32 begin;
    u32 end;
    Condition cond;
    EndClass end_class;
    s32 branch_true;  // begin of the successor, -1 none
    s32 branch_false; // begin of the successor, -1 none
};

// Keeps the order of cfg.blocks, so the expected tables have to list the blocks in that same
// order. A null successor becomes -1 because 0 is a valid begin address.
std::vector<BlockShape> Shapes(const Gcn::CFG& cfg) {
    std::vector<BlockShape> shapes;
    for (const Block& block : cfg.blocks) {
        shapes.push_back({block.begin, block.end, block.cond, block.end_class,
                          block.branch_true ? static_cast<s32>(block.branch_true->begin) : -1,
                          block.branch_false ? static_cast<s32>(block.branch_false->begin) : -1});
    }
    return shapes;
}

// The vector comparison inside EXPECT_EQ relies on this operator; a field added to BlockShape goes
// unchecked until it is compared here.
bool operator==(const BlockShape& a, const BlockShape& b) {
    return a.begin == b.begin && a.end == b.end && a.cond == b.cond &&
           a.end_class == b.end_class && a.branch_true == b.branch_true &&
           a.branch_false == b.branch_false;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BlockShape. The enums are printed as their numbers.
void PrintTo(const BlockShape& s, std::ostream* os) {
    *os << "[" << s.begin << "," << s.end << ") cond " << static_cast<u32>(s.cond) << " class "
        << static_cast<u32>(s.end_class) << " -> " << s.branch_true << "/" << s.branch_false;
}

constexpr auto Branch = EndClass::Branch;
constexpr auto Exit = EndClass::Exit;

TEST(ControlFlowGraphTest, BlocksOfTheEdgePrograms) {
    const struct {
        const char* program;
        // Addresses where code may be cut, with 0 and the end of the program included. split_scope
        // has the labels 0 and 20 but three blocks, so cutting out a scope adds no label.
        std::vector<u32> labels;
        std::vector<BlockShape> blocks;
    } cases[] = {
        {"three", {0, 12}, {{0, 12, Condition::True, Exit, -1, -1}}},
        // The branch to the next instruction adds no label; its block,
        // ended by the other branch's target, becomes unconditional.
        {"branch_next",
         {0, 8, 20, 24},
         {{0, 8, Condition::True, Branch, 8, -1},
          {8, 20, Condition::Scc0, Branch, 8, 20},
          {20, 24, Condition::True, Exit, -1, -1}}},
        // The scope's vector code gets its own block, entered on EXEC != 0.
        {"split_scope",
         {0, 20},
         {{0, 4, Condition::Execnz, Branch, 4, 12},
          {4, 12, Condition::True, Branch, 12, -1},
          {12, 20, Condition::True, Exit, -1, -1}}},
        {"empty_scope", {0, 16}, {{0, 16, Condition::True, Exit, -1, -1}}},
        {"lane_read_scope", {0, 20}, {{0, 20, Condition::True, Exit, -1, -1}}},
        // [4, 12) is reached by nothing and goes; [12, 16), reached only
        // from it, stays.
        {"unreachable",
         {0, 4, 12, 16, 20},
         {{0, 4, Condition::True, Branch, 16, -1},
          {12, 16, Condition::True, Branch, 16, -1},
          {16, 20, Condition::True, Exit, -1, -1}}},
        // Ended by a compare writing EXEC only because a label follows: a
        // plain fall-through.
        {"cmpx_before_label",
         {0, 8, 20, 24},
         {{0, 8, Condition::True, Branch, 8, -1},
          {8, 20, Condition::Scc1, Branch, 8, 20},
          {20, 24, Condition::True, Exit, -1, -1}}},
    };
    for (const auto& c : cases) {
        Translation t;
        const Gcn::CFG& cfg = t.Graph(Program(c.program));
        EXPECT_EQ(std::vector<u32>(cfg.labels.begin(), cfg.labels.end()), c.labels) << c.program;
        EXPECT_EQ(Shapes(cfg), c.blocks) << c.program;
    }
}

TEST(ControlFlowGraphTest, SetPcPatternResolvesItsLiteral) {
    for (const auto& [program, target] : {std::pair{"setpc_add", 0x244u}, {"setpc_sub", 0x4u}}) {
        Translation t;
        const Gcn::CFG& cfg = t.Graph(Program(program));
        // The jump sits at this index in both programs. An instruction added or removed before it
        // there changes this number and the 67 in the search below.
        const u32 setpc_index = 67;
        ASSERT_EQ(t.insts[setpc_index].opcode, Gcn::Opcode::S_SETPC_B64);
        EXPECT_EQ(Gcn::ResolveSetPcTarget(t.insts, setpc_index, cfg.index_to_pc), target);
        // end_index is inclusive: the block ended by the jump carries the jump's own index.
        const auto it = std::find_if(cfg.blocks.begin(), cfg.blocks.end(),
                                     [](const Block& b) { return b.end_index == 67; });
        ASSERT_NE(it, cfg.blocks.end());
        // The resolved address must also start a block, or the jump would have no successor to
        // point at.
        EXPECT_EQ(it->branch_true->begin, target) << program;
    }
    // The pattern is exact: shifted by one instruction it is not found.
    Translation t;
    const Gcn::CFG& cfg = t.Graph(Program("setpc_add"));
    EXPECT_FALSE(Gcn::ResolveSetPcTarget(t.insts, 66, cfg.index_to_pc));
    // Index 2 has just two instructions before it, so a lookup close to the start of the list must
    // come back empty as well.
    EXPECT_FALSE(Gcn::ResolveSetPcTarget(t.insts, 2, cfg.index_to_pc));
}

TEST(ControlFlowGraphTest, ConditionsAndExecMaskClasses) {
    const auto insts = Decode(Program("program_flow"));
    EXPECT_EQ(Gcn::MakeCondition(insts.back()), Condition::True);
    const auto branches = Decode(Program("branch_next"));
    // Taken alone, the branch keeps its condition. In the graph of the same program its block [0,
    // 8) is unconditional, since taken or not it continues at 8.
    EXPECT_EQ(Gcn::MakeCondition(branches[1]), Condition::Scc1);
    EXPECT_EQ(Gcn::MakeCondition(branches[4]), Condition::Scc0);
    const auto cmpx = Decode(Program("cmpx_before_label"));
    // The compare alone gives Execnz, while the graph turns its block [0, 8) into a plain
    // fall-through.
    EXPECT_EQ(Gcn::MakeCondition(cmpx[1]), Condition::Execnz);
    EXPECT_FALSE(Gcn::IgnoresExecMask(cmpx[1]));
    EXPECT_TRUE(Gcn::IgnoresExecMask(cmpx[0]));
    const auto lane = Decode(Program("lane_read_scope"));
    EXPECT_TRUE(Gcn::IgnoresExecMask(lane[1])); // v_readfirstlane_b32
    const auto smem = Decode(Program("scalar_memory"));
    EXPECT_TRUE(Gcn::IgnoresExecMask(smem[0]));
}

TEST(ControlFlowGraphDeathTest, BadTargetsStop) {
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT(Translation{}.Graph(Program("setpc_register")), testing::ExitedWithCode(23),
                "S_SETPC_B64 without a resolvable offset at PC 0x10c \\(Index 67\\): Involved "
                "instructions not recognized or invalid pattern");
    EXPECT_EXIT(Translation{}.Graph(Program("branch_past_end")), testing::ExitedWithCode(23),
                "Branch at PC 0x0 targets 0x18");
    EXPECT_EXIT(Translation{}.Graph(Program("branch_into_literal")), testing::ExitedWithCode(23),
                "Branch at PC 0x0 targets 0x8");
}

// At this level a missing end gives an empty graph and no stop; the translation driver is what
// rejects a program without blocks.
TEST(ControlFlowGraphTest, ProgramWithoutEndHasNoBlock) {
    Translation t;
    EXPECT_TRUE(t.Graph(Program("no_end")).blocks.empty());
}

} // namespace
} // namespace Shader::Test
