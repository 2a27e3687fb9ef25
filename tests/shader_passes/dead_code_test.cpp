// Dead-code elimination: what a side effect needs stays, the rest goes;
// blocks the entry cannot reach keep everything.

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;

std::vector<Opcode> Opcodes(const IR::Block& block) {
    std::vector<Opcode> opcodes;
    for (const IR::Inst& inst : block) {
        opcodes.push_back(inst.GetOpcode());
    }
    return opcodes;
}

TEST(DeadCodeEliminationTest, KeepsWhatSideEffectsNeed) {
    HandProgram p;
    IR::Block* const entry = p.NewBlock();
    IR::Block* const loop = p.NewBlock();
    IR::Block* const exit = p.NewBlock();
    IR::Block* const unreachable = p.NewBlock();
    entry->AddBranch(loop);
    loop->AddBranch(loop);
    loop->AddBranch(exit);
    unreachable->AddBranch(exit);

    auto ir = HandProgram::At(entry);
    const IR::U32 lane = ir.LaneId();
    const IR::U32 stored{ir.IAdd(lane, ir.Imm32(1u))};
    (void)ir.LoadBufferU32(1, Value{0u}, lane, {});
    (void)ir.DataAppend(ir.Imm32(4u));
    ir.SetScalarReg(IR::ScalarReg::S1, stored);
    entry->AppendNewInst(Opcode::Void);
    // A phi pair that only feeds itself.
    IR::Inst* const p1 = &*loop->AppendNewInst(Opcode::Phi);
    IR::Inst* const p2 = &*loop->AppendNewInst(Opcode::Phi);
    p1->SetFlags(IR::Type::U32);
    p2->SetFlags(IR::Type::U32);
    p1->AddPhiOperand(entry, lane);
    p1->AddPhiOperand(loop, Value{p2});
    p2->AddPhiOperand(entry, lane);
    p2->AddPhiOperand(loop, Value{p1});
    loop->branch_cond = HandProgram::At(loop).ConditionRef(HandProgram::At(loop).Imm1(false));
    HandProgram::At(exit).StoreBufferU32(1, Value{0u}, Value{0u}, stored, {});
    (void)HandProgram::At(unreachable).LaneId();
    p.Finish();
    Optimization::DeadCodeEliminationPass(p.program);

    EXPECT_EQ(Opcodes(*entry), (std::vector{Opcode::LaneId, Opcode::IAdd32}));
    EXPECT_EQ(Opcodes(*loop), std::vector{Opcode::ConditionRef});
    EXPECT_EQ(Opcodes(*exit), std::vector{Opcode::StoreBufferU32});
    EXPECT_EQ(Opcodes(*unreachable), std::vector{Opcode::LaneId});
}

TEST(DeadCodeEliminationTest, KeepsWhatIsNeededOnlyThroughABackEdge) {
    // The counter's increment sits in the latch, which the backward sweep
    // passes before it reaches the header's phi that makes it live; the
    // latch's other value feeds nothing, and a phi that only feeds itself
    // is left for the last sweep.
    HandProgram p;
    IR::Block* const entry = p.NewBlock();
    IR::Block* const header = p.NewBlock();
    IR::Block* const latch = p.NewBlock();
    IR::Block* const exit = p.NewBlock();
    entry->AddBranch(header);
    header->AddBranch(latch);
    header->AddBranch(exit);
    latch->AddBranch(header);

    IR::Inst* const counter = &*header->AppendNewInst(Opcode::Phi);
    counter->SetFlags(IR::Type::U32);
    auto latch_ir = HandProgram::At(latch);
    const IR::U32 next{latch_ir.IAdd(IR::U32{Value{counter}}, latch_ir.Imm32(1u))};
    (void)latch_ir.IMul(next, latch_ir.Imm32(3u));
    counter->AddPhiOperand(entry, Value{0u});
    counter->AddPhiOperand(latch, next);
    IR::Inst* const idle = &*header->AppendNewInst(Opcode::Phi);
    idle->SetFlags(IR::Type::U32);
    idle->AddPhiOperand(entry, Value{0u});
    idle->AddPhiOperand(latch, Value{idle});
    HandProgram::At(exit).StoreBufferU32(1, Value{0u}, Value{0u}, IR::U32{Value{counter}}, {});
    p.Finish();
    Optimization::DeadCodeEliminationPass(p.program);

    EXPECT_EQ(Opcodes(*header), std::vector{Opcode::Phi});
    EXPECT_EQ(Opcodes(*latch), std::vector{Opcode::IAdd32});
    EXPECT_EQ(next.Inst()->UseCount(), 1);
}

TEST(DeadCodeEliminationTest, KeepsWhatIsNeededThroughAnUnreachableBlock) {
    // The sweep never reaches the middle of the chain; a dead value in the
    // entry makes the last sweep run.
    HandProgram p;
    IR::Block* const entry = p.NewBlock();
    IR::Block* const exit = p.NewBlock();
    IR::Block* const unreachable = p.NewBlock();
    entry->AddBranch(exit);
    unreachable->AddBranch(exit);

    auto ir = HandProgram::At(entry);
    const IR::U32 lane = ir.LaneId();
    const IR::U32 unused{ir.IAdd(lane, ir.Imm32(2u))};
    IR::Inst* const idle = &*exit->AppendNewInst(Opcode::Phi);
    idle->SetFlags(IR::Type::U32);
    idle->AddPhiOperand(entry, unused);
    idle->AddPhiOperand(exit, Value{idle});
    auto far_ir = HandProgram::At(unreachable);
    const IR::U32 far{far_ir.IAdd(lane, far_ir.Imm32(1u))};
    HandProgram::At(exit).StoreBufferU32(1, Value{0u}, Value{0u}, far, {});
    p.Finish();
    Optimization::DeadCodeEliminationPass(p.program);

    EXPECT_EQ(Opcodes(*entry), std::vector{Opcode::LaneId});
    EXPECT_EQ(Opcodes(*exit), std::vector{Opcode::StoreBufferU32});
}

TEST(DeadCodeEliminationTest, ASecondRunJudgesAfresh) {
    // What the first run found live goes in the second once its reader has.
    HandProgram p;
    IR::Block* const entry = p.NewBlock();
    auto ir = HandProgram::At(entry);
    const IR::U32 lane = ir.LaneId();
    const IR::U32 stored{ir.IAdd(lane, ir.Imm32(1u))};
    ir.StoreBufferU32(1, Value{0u}, Value{0u}, stored, {});
    p.Finish();
    Optimization::DeadCodeEliminationPass(p.program);
    ASSERT_EQ(Opcodes(*entry),
              (std::vector{Opcode::LaneId, Opcode::IAdd32, Opcode::StoreBufferU32}));

    entry->back().Invalidate();
    Optimization::DeadCodeEliminationPass(p.program);
    EXPECT_TRUE(Opcodes(*entry).empty());
}

} // namespace
} // namespace Shader::Test
