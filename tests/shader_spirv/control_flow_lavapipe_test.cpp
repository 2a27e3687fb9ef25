// Structured control flow with phis, emitted from a hand-built syntax list
// and run on lavapipe.

#include <gtest/gtest.h>

#include "compute_harness.h"
#include "test_program.h"

namespace SpirvTest {
namespace {

using O = IR::Opcode;
using NodeType = IR::AbstractSyntaxNode::Type;

// Builds one small program by hand whose loop counter, running sum and selected value are carried
// by phis, then compares what a dispatch stores with totals worked out in advance. The fixture
// makes the blocks first, then the instructions, then the syntax nodes; the test emits and
// validates the module once and runs that same code on several inputs. Phis start without
// operands, because a value arriving over a back edge is computed from the phi itself and does not
// exist yet.
IR::Inst& Phi(IR::Block& block, IR::Type type) {
    IR::Inst& phi = *block.AppendNewInst(O::Phi);
    phi.SetFlags(type);
    return phi;
}

// sum = 0; for (i = 0; i < n; ++i) sum += i;  out[0] = sum
// out[1] = flag ? 2 : 1, the choice made by an If and a phi.
class LoopAndIf : public testing::Test {
protected:
    LoopAndIf() {
        const u32 in = program.AddBuffer(IR::Type::U32, false);
        const u32 out = program.AddBuffer(IR::Type::U32, true);
        IR::Block& entry = program.NewBlock();
        IR::Block& header = program.NewBlock();
        IR::Block& body = program.NewBlock();
        IR::Block& step = program.NewBlock();
        IR::Block& latch = program.NewBlock();
        IR::Block& after = program.NewBlock();
        IR::Block& then_block = program.NewBlock();
        IR::Block& merge = program.NewBlock();

        const IR::Value n = program.Op(entry, O::LoadBufferU32, {IR::Value{in}, IR::Value{0U}});
        IR::Inst& i = Phi(header, IR::Type::U32);
        IR::Inst& sum = Phi(header, IR::Type::U32);
        // The exit test sits in the body ahead of step, so n = 0 leaves before anything is added.
        const IR::Value done =
            program.Op(body, O::UGreaterThanEqual32, {IR::Value{&i}, n});
        // Adds the counter before its increment: n = 5 sums 0 + 1 + 2 + 3 + 4 = 10.
        const IR::Value next_sum = program.Op(step, O::IAdd32, {IR::Value{&sum}, IR::Value{&i}});
        const IR::Value next_i = program.Op(step, O::IAdd32, {IR::Value{&i}, IR::Value{1U}});
        // Each operand is tied to the block the edge comes from, so the back-edge values belong to
        // latch, not to step where they are computed.
        i.AddPhiOperand(&entry, IR::Value{0U});
        i.AddPhiOperand(&latch, next_i);
        sum.AddPhiOperand(&entry, IR::Value{0U});
        sum.AddPhiOperand(&latch, next_sum);
        after.AppendNewInst(O::StoreBufferU32, {IR::Value{out}, IR::Value{0U}, IR::Value{&sum}});
        const IR::Value flag_word =
            program.Op(after, O::LoadBufferU32, {IR::Value{in}, IR::Value{1U}});
        const IR::Value flag = program.Op(after, O::INotEqual32, {flag_word, IR::Value{0U}});
        const IR::Value cond = program.Op(after, O::ConditionRef, {flag});
        IR::Inst& choice = Phi(merge, IR::Type::U32);
        // When the condition is false, control reaches merge straight from after, so that edge
        // carries the 1.
        choice.AddPhiOperand(&after, IR::Value{1U});
        choice.AddPhiOperand(&then_block, IR::Value{2U});
        merge.AppendNewInst(O::StoreBufferU32,
                            {IR::Value{out}, IR::Value{1U}, IR::Value{&choice}});

        program.AddBlockNode(entry);
        program.AddBlockNode(header);
        IR::AbstractSyntaxNode loop = SyntaxNode(NodeType::Loop);
        loop.data.loop = {&body, &latch, &after};
        program.AddNode(loop);
        program.AddBlockNode(body);
        IR::AbstractSyntaxNode brk = SyntaxNode(NodeType::Break);
        brk.data.break_node = {IR::U1{done}, &after, &step};
        program.AddNode(brk);
        program.AddBlockNode(step);
        program.AddBlockNode(latch);
        IR::AbstractSyntaxNode repeat = SyntaxNode(NodeType::Repeat);
        // The repeat condition is constantly true, which leaves the Break as the only way out.
        repeat.data.repeat = {IR::U1{IR::Value{true}}, &header, &after};
        program.AddNode(repeat);
        program.AddBlockNode(after);
        program.AddIf(IR::U1{cond}, then_block, merge);
        program.AddReturn();
        // Program block order must follow the syntax list.
        program.program.blocks = {&entry, &header, &body, &step, &latch, &after, &then_block,
                                  &merge};
    }

    TestProgram program;
};

TEST_F(LoopAndIf, RunsWithThePhisOfEveryEdge) {
    const std::vector<u32> code = program.Emit();
    ASSERT_EQ(ValidationErrors(code), "");
    // The flag of 7 checks that any nonzero word takes the branch, not just 1.
    const struct {
        u32 n, flag, sum, choice;
    } rows[] = {{5, 1, 10, 2}, {0, 0, 0, 1}, {1, 7, 0, 2}};
    for (const auto& row : rows) {
        // The output starts as all ones, a value no row expects, so a store that never happens
        // shows up.
        const ComputeRun run = RunCompute(code, {{row.n, row.flag}, {~0U, ~0U}});
        EXPECT_EQ(run.validation, "");
        EXPECT_EQ(run.buffers[1], (std::vector<u32>{row.sum, row.choice})) << "n " << row.n;
    }
}

} // namespace
} // namespace SpirvTest
