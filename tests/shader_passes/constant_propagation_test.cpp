// Folding: the opcode table on immediates (checked against the evaluator,
// which gives each opcode its run-time meaning), the algebraic rewrites, and
// the stops.

#include <bit>
#include <random>

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "ir_eval.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;
using Optimization::ConstantPropagation;

// An instruction with a user, so that folding shows in the user's argument.
struct Folded {
    // Declared first because the initializer of block calls into it; the instructions below live
    // in this program.
    HandProgram p;
    IR::Block* block = p.NewBlock();
    IR::Inst* inst = nullptr;
    IR::Inst* user = nullptr;

    Folded(Opcode op, std::span<const Value> args) {
        // Inserting before end() puts the instruction last, as appending would, but this call
        // takes the arguments as a span of run-time length.
        inst = &*block->PrependNewInst(block->end(), op, args);
        // The register is typed U32 whatever op returns, since only the second argument of this
        // instruction is read.
        user = &*block->AppendNewInst(Opcode::SetVirtualRegister,
                                      {Value{IR::VirtualReg{0, IR::Type::U32}}, Value{inst}});
    }
    Value Fold() {
        // Runs the fold on this one instruction rather than the whole pass, so nothing else in the
        // block is visited.
        ConstantPropagation(*block, *inst);
        // Argument 0 is the register and argument 1 the value under test: the folded immediate, or
        // still inst when nothing was folded.
        return user->Arg(1);
    }
};

TEST(ConstantPropagationTest, FoldsTheTableOnImmediates) {
    // Rows sit on edges. A shift by 33 uses 33 mod 32 = 1, so 1 becomes 2. Extracting 4 bits at
    // offset 4 from 0xF0 gives 0xF, which is all ones and so sign-extends to 0xFFFFFFFF. The
    // 64-bit insert at offset 60 with count 8 would end at bit 68; only bits 60 to 63 are cleared.
    // 0xFFFFFFFF has no exact f32 and rounds up to 4294967296.
    const struct {
        Opcode op;
        std::vector<Value> args;
        Value expected;
    } cases[] = {
        {Opcode::ISub32, {Value{1u}, Value{2u}}, Value{0xFFFFFFFFu}},
        {Opcode::ShiftLeftLogical32, {Value{1u}, Value{33u}}, Value{2u}},
        {Opcode::ShiftRightArithmetic32, {Value{0x80000000u}, Value{4u}}, Value{0xF8000000u}},
        {Opcode::BitFieldUExtract, {Value{0xF0u}, Value{4u}, Value{4u}}, Value{0xFu}},
        {Opcode::BitFieldUExtract, {Value{0x12345678u}, Value{0u}, Value{32u}},
         Value{0x12345678u}},
        {Opcode::BitFieldSExtract, {Value{0xF0u}, Value{4u}, Value{4u}}, Value{0xFFFFFFFFu}},
        // The inserted value is cut to its field.
        {Opcode::BitFieldInsert32, {Value{0u}, Value{0xFFu}, Value{4u}, Value{4u}}, Value{0xF0u}},
        {Opcode::BitFieldInsert64,
         {Value{~u64{0}}, Value{u64{0}}, Value{60u}, Value{8u}},
         Value{u64{0x0FFFFFFFFFFFFFFF}}},
        {Opcode::BitCount64, {Value{~u64{0}}}, Value{64u}},
        {Opcode::BitReverse32, {Value{1u}}, Value{0x80000000u}},
        {Opcode::ConvertF32U32, {Value{0xFFFFFFFFu}}, Value{4294967296.0f}},
        {Opcode::FPNeg32, {Value{1.0f}}, Value{-1.0f}},
        {Opcode::SLessThan32, {Value{0xFFFFFFFFu}, Value{0u}}, Value{true}},
        {Opcode::ULessThan32, {Value{0xFFFFFFFFu}, Value{0u}}, Value{false}},
        {Opcode::SGreaterThanEqual64, {Value{u64{1} << 63}, Value{u64{0}}}, Value{false}},
        {Opcode::BitCastF32U32, {Value{0x3F800000u}}, Value{1.0f}},
        {Opcode::BitCastU32F32, {Value{2.0f}}, Value{0x40000000u}},
        {Opcode::InverseBallot, {Value{~u64{0}}}, Value{true}},
        {Opcode::InverseBallot, {Value{u64{0}}}, Value{false}},
        {Opcode::LogicalNot, {Value{false}}, Value{true}},
        {Opcode::SelectU32, {Value{true}, Value{5u}, Value{6u}}, Value{5u}},
    };
    for (const auto& c : cases) {
        Folded f{c.op, c.args};
        // Value equality includes the type, so a comparison that folded to the integer 1 instead
        // of true would fail here.
        EXPECT_EQ(f.Fold(), c.expected) << NameOf(c.op);
    }
}

TEST(ConstantPropagationTest, LeavesWhatItCannotDecide) {
    // The first field ends at 20 + 13 = 33, past bit 32. The others have a zero count, a full
    // 32-bit insert, and an offset of 64 in a 64-bit word. A ballot mask of 1 is neither empty nor
    // full, so its answer depends on the lane.
    const struct {
        Opcode op;
        std::vector<Value> args;
    } cases[] = {
        {Opcode::BitFieldUExtract, {Value{1u}, Value{20u}, Value{13u}}},
        {Opcode::BitFieldSExtract, {Value{1u}, Value{0u}, Value{0u}}},
        {Opcode::BitFieldInsert32, {Value{1u}, Value{1u}, Value{0u}, Value{32u}}},
        {Opcode::BitFieldInsert64, {Value{u64{1}}, Value{u64{1}}, Value{64u}, Value{1u}}},
        {Opcode::InverseBallot, {Value{u64{1}}}},
    };
    for (const auto& c : cases) {
        Folded f{c.op, c.args};
        // Instruction values compare by identity, so this proves that the user still reads the
        // original instruction.
        EXPECT_EQ(f.Fold(), Value{f.inst}) << NameOf(c.op);
    }
}

// Random immediates: each fold gives what the operation gives at run time.
TEST(ConstantPropagationTest, FoldsAgreeWithRunTime) {
    // Says how the 64 random bits are cut down to an operand of the type the opcode takes.
    enum Kind { U32, U64, F32, U1 };
    const struct {
        Opcode op;
        std::vector<Kind> args;
    } ops[] = {
        {Opcode::IAdd32, {U32, U32}}, {Opcode::ISub32, {U32, U32}},
        {Opcode::IMul32, {U32, U32}}, {Opcode::UDiv32, {U32, U32}},
        {Opcode::UMod32, {U32, U32}}, {Opcode::ShiftLeftLogical32, {U32, U32}},
        {Opcode::ShiftRightLogical32, {U32, U32}}, {Opcode::ShiftRightArithmetic32, {U32, U32}},
        {Opcode::BitwiseAnd32, {U32, U32}}, {Opcode::BitwiseOr32, {U32, U32}},
        {Opcode::BitwiseXor32, {U32, U32}}, {Opcode::BitwiseAnd64, {U64, U64}},
        {Opcode::BitwiseOr64, {U64, U64}}, {Opcode::BitwiseNot32, {U32}},
        {Opcode::BitReverse32, {U32}}, {Opcode::BitCount32, {U32}},
        {Opcode::BitCount64, {U64}}, {Opcode::BitFieldUExtract, {U32, U32, U32}},
        {Opcode::BitFieldSExtract, {U32, U32, U32}},
        {Opcode::BitFieldInsert32, {U32, U32, U32, U32}},
        {Opcode::BitFieldInsert64, {U64, U64, U32, U32}}, {Opcode::UMin32, {U32, U32}},
        {Opcode::UMax32, {U32, U32}}, {Opcode::SLessThan32, {U32, U32}},
        {Opcode::SLessThan64, {U64, U64}}, {Opcode::ULessThan32, {U32, U32}},
        {Opcode::ULessThan64, {U64, U64}}, {Opcode::SLessThanEqual32, {U32, U32}},
        {Opcode::SLessThanEqual64, {U64, U64}}, {Opcode::ULessThanEqual32, {U32, U32}},
        {Opcode::ULessThanEqual64, {U64, U64}}, {Opcode::SGreaterThan32, {U32, U32}},
        {Opcode::SGreaterThan64, {U64, U64}}, {Opcode::UGreaterThan32, {U32, U32}},
        {Opcode::UGreaterThan64, {U64, U64}}, {Opcode::SGreaterThanEqual32, {U32, U32}},
        {Opcode::SGreaterThanEqual64, {U64, U64}}, {Opcode::UGreaterThanEqual32, {U32, U32}},
        {Opcode::UGreaterThanEqual64, {U64, U64}}, {Opcode::IEqual32, {U32, U32}},
        {Opcode::IEqual64, {U64, U64}}, {Opcode::INotEqual32, {U32, U32}},
        {Opcode::INotEqual64, {U64, U64}}, {Opcode::LogicalAnd, {U1, U1}},
        {Opcode::LogicalOr, {U1, U1}}, {Opcode::LogicalNot, {U1}},
        {Opcode::FPNeg32, {F32}}, {Opcode::ConvertF32U32, {U32}},
        {Opcode::BitCastU32F32, {F32}}, {Opcode::BitCastF32U32, {U32}},
        {Opcode::SelectU32, {U1, U32, U32}},
    };
    // The fixed seed makes a failing operand set come up again on the next run.
    std::mt19937_64 rng(116);
    // Gives 0 to bound - 1, so callers pass one more than the largest value they want.
    const auto small = [&](u64 bound) { return static_cast<u32>(rng() % bound); };
    for (const auto& [op, kinds] : ops) {
        for (int run = 0; run < 200; ++run) {
            std::vector<Value> args;
            for (const Kind kind : kinds) {
                // Small operands often, so that equal values and field
                // bounds are met.
                const u64 bits = rng() % 3 == 0 ? rng() % 40 : rng();
                switch (kind) {
                case U32:
                    args.emplace_back(static_cast<u32>(bits));
                    break;
                case U64:
                    args.emplace_back(bits);
                    break;
                case F32:
                    // Reinterpreting raw bits also yields NaNs, infinities and denormals, which a
                    // numeric conversion from an integer would not.
                    args.emplace_back(std::bit_cast<f32>(static_cast<u32>(bits)));
                    break;
                case U1:
                    args.emplace_back((bits & 1) != 0);
                    break;
                }
            }
            // Folding a division by zero ends the process, as the death test at the end expects,
            // and would take this whole test with it.
            if ((op == Opcode::UDiv32 || op == Opcode::UMod32) && args[1].U32() == 0) {
                args[1] = Value{1u};
            }
            // Keeps counts within 0 to 31; a count beyond the word is covered by the shift by 33
            // in the table test.
            if (op == Opcode::ShiftLeftLogical32 || op == Opcode::ShiftRightLogical32 ||
                op == Opcode::ShiftRightArithmetic32) {
                args[1] = Value{small(32)};
            }
            // Offset and count are the last two operands of both the extracts and the inserts, so
            // indexing from the back serves either argument list.
            if (op == Opcode::BitFieldInsert32 || op == Opcode::BitFieldInsert64 ||
                op == Opcode::BitFieldUExtract || op == Opcode::BitFieldSExtract) {
                const u32 width = op == Opcode::BitFieldInsert64 ? 64 : 32;
                // The + 1 lets offset and count reach the full width, so zero counts, full-width
                // fields and fields that overrun the word all turn up. With width 32, offset 20
                // and count 13 end at 33.
                args[args.size() - 2] = Value{small(width + 1)};
                args[args.size() - 1] = Value{small(width + 1)};
            }
            // Each run needs a new program, because folding redirects the user and can rewrite the
            // instruction.
            HandProgram p;
            IR::Block* const block = p.NewBlock();
            IR::Inst* const folded =
                &*block->PrependNewInst(block->end(), op, std::span<const Value>{args});
            IR::Inst* const user = &*block->AppendNewInst(
                Opcode::SetVirtualRegister,
                {Value{IR::VirtualReg{0, IR::Type::U32}}, Value{folded}});
            Lane lane;
            Evaluator run_time{lane};
            // The block has to run before the fold, while the instruction still has its original
            // opcode and arguments.
            run_time.RunBlock(*block);
            const u64 expected = run_time.Get(Value{folded});
            ConstantPropagation(*block, *folded);
            const Value result = user->Arg(1);
            // An unfolded result is accepted for the field opcodes alone; for another opcode it
            // means that a fold went missing.
            if (!result.IsImmediate()) {
                // Only out-of-range fields stay.
                EXPECT_TRUE(op == Opcode::BitFieldInsert32 || op == Opcode::BitFieldInsert64 ||
                            op == Opcode::BitFieldUExtract || op == Opcode::BitFieldSExtract)
                    << NameOf(op);
                continue;
            }
            // The result is an immediate here, so a new evaluator can read it without running the
            // block. The expected value is an integer, so floats are compared by their bits and a
            // NaN can match itself.
            EXPECT_EQ(Evaluator{lane}.Get(result), expected)
                << NameOf(op) << " of " << args[0].U64() << ", " << args[1].U64();
        }
    }
}

TEST(ConstantPropagationTest, ReassociatesAndAppliesIdentities) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    // The lane index is not an immediate, so the expressions below can only be simplified by
    // rewriting, not computed outright.
    const IR::U32 x = ir.LaneId();
    const Value inner = ir.IAdd(x, ir.Imm32(3u));
    // The constant is on the left here and on the right in inner, so merging 5 + (x + 3) into x +
    // 8 also needs the operands reordered.
    const Value outer = ir.IAdd(ir.Imm32(5u), IR::U32U64{inner});
    const Value zero_add = ir.IAdd(ir.Imm32(0u), x);
    const Value doubled = ir.IMul(ir.Imm32(2u), x);
    const Value by_zero = ir.IMul(x, ir.Imm32(0u));
    const IR::U1 cond = ir.IEqual(x, ir.Imm32(1u));
    const IR::U1 and_false = ir.LogicalAnd(cond, ir.Imm1(false));
    const IR::U1 or_false = ir.LogicalOr(cond, ir.Imm1(false));
    const IR::U1 select_same = IR::U1{ir.Select(cond, ir.Imm1(true), ir.Imm1(false))};
    const IR::U1 select_swapped = IR::U1{ir.Select(cond, ir.Imm1(false), ir.Imm1(true))};
    const IR::U1 not_not = ir.LogicalNot(ir.LogicalNot(cond));
    const IR::U1 inverse = ir.InverseBallot(ir.Ballot(cond));
    std::vector<IR::Inst*> users;
    // The element type is spelled out because the list mixes Value and U1, from which the compiler
    // could not deduce one. The order fixes the indices used below: outer is 0 and inverse is 9.
    for (const Value& value : std::initializer_list<Value>{
             outer, zero_add, doubled, by_zero, and_false, or_false, select_same,
             select_swapped, not_not, inverse}) {
        users.push_back(&*block->AppendNewInst(
            Opcode::SetVirtualRegister, {Value{IR::VirtualReg{0, value.Type()}}, value}));
    }
    IR::BlockList blocks{block};
    Optimization::ConstantPropagationPass(blocks);

    // The sum is rewritten in place: outer remains an instruction, but now reads x directly and
    // bypasses inner.
    EXPECT_EQ(outer.Inst()->Arg(0), x);
    EXPECT_EQ(outer.Inst()->Arg(1), Value{8u});
    EXPECT_EQ(users[1]->Arg(1), x);
    // No identity removes a multiplication by 2; the immediate just moves to the second operand.
    EXPECT_EQ(doubled.Inst()->Arg(0), x);
    EXPECT_EQ(doubled.Inst()->Arg(1), Value{2u});
    EXPECT_EQ(users[3]->Arg(1), Value{0u});
    EXPECT_EQ(users[4]->Arg(1), Value{false});
    EXPECT_EQ(users[5]->Arg(1), cond);
    EXPECT_EQ(users[6]->Arg(1), cond);
    // Selecting false for true is the negation of cond, so the user must not be handed cond
    // itself. Whether the instruction was rewritten in place is not checked.
    EXPECT_EQ(users[7]->Arg(1), select_swapped);
    EXPECT_EQ(users[8]->Arg(1), cond);
    EXPECT_EQ(users[9]->Arg(1), cond);
}

TEST(ConstantPropagationTest, FoldsCompositesAndUnpacks) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    // Memtime is known only at run time, so v stays an instruction and the composite folds must
    // work on structure alone.
    const Value v = ir.UnpackUint2x32(ir.Memtime());
    const Value same = ir.CompositeConstruct(ir.CompositeExtract(v, 0), ir.CompositeExtract(v, 1));
    // Same elements in the wrong order: a fold that only checked that both come from v would
    // wrongly return v.
    const Value swapped =
        ir.CompositeConstruct(ir.CompositeExtract(v, 1), ir.CompositeExtract(v, 0));
    const Value v3 = ir.CompositeConstruct(ir.LaneId(), ir.LaneId(), ir.LaneId());
    const IR::U32 o = ir.LaneId();
    // Replaces element 1 of v3 with o, so an extract of 1 should find o while an extract of 2 must
    // look past the insert.
    const Value inserted =
        Value{&*block->AppendNewInst(Opcode::CompositeInsertU32x3, {v3, o, Value{1u}})};
    const Value at_one = ir.CompositeExtract(inserted, 1);
    const Value at_two = ir.CompositeExtract(inserted, 2);
    // The low word comes first: 0x0000000100000002 splits into 2 and then 1.
    const Value unpacked = ir.UnpackUint2x32(ir.Imm64(u64{0x0000000100000002}));
    const Value repacked = ir.UnpackUint2x32(ir.PackUint2x32(v));
    std::vector<IR::Inst*> users;
    for (const Value& value : {same, swapped, at_one, at_two, unpacked, repacked}) {
        users.push_back(&*block->AppendNewInst(
            Opcode::SetVirtualRegister, {Value{IR::VirtualReg{0, value.Type()}}, value}));
    }
    IR::BlockList blocks{block};
    Optimization::ConstantPropagationPass(blocks);

    EXPECT_EQ(users[0]->Arg(1), v);
    EXPECT_EQ(users[1]->Arg(1), swapped);
    EXPECT_EQ(users[2]->Arg(1), o);
    // Read from the construct itself, because C++ leaves open the order in which the three LaneId
    // arguments were evaluated.
    EXPECT_EQ(users[3]->Arg(1), v3.Inst()->Arg(2));
    const IR::Inst* const construct = users[4]->Arg(1).Inst();
    // A composite has no immediate form, so the folded unpack is a construct of two immediates.
    // The assertion stops the test before operands of some other opcode are read.
    ASSERT_EQ(construct->GetOpcode(), Opcode::CompositeConstructU32x2);
    EXPECT_EQ(construct->Arg(0), Value{2u});
    EXPECT_EQ(construct->Arg(1), Value{1u});
    // The pack meets its unpack first: the outer unpack then reads the
    // 64-bit value itself.
    EXPECT_EQ(users[5]->Arg(1).Inst()->Arg(0), v.Inst()->Arg(0));
}

TEST(ConstantPropagationTest, DiscardConditions) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    IR::Inst* const always = &*block->AppendNewInst(Opcode::DiscardCond, {Value{true}});
    IR::Inst* const never = &*block->AppendNewInst(Opcode::DiscardCond, {Value{false}});
    IR::BlockList blocks{block};
    Optimization::ConstantPropagationPass(blocks);
    // The opcode changes in place, so the pointer taken before the pass still names the
    // instruction.
    EXPECT_EQ(always->GetOpcode(), Opcode::Discard);
    // This reads the instruction after it has left the block, so removal must leave its storage
    // intact.
    EXPECT_EQ(never->GetOpcode(), Opcode::Void);
    // What a fold voids leaves the block at once.
    ASSERT_EQ(block->size(), 1u);
    // An assertion guards the size above because front() needs a block that is not empty.
    EXPECT_EQ(&block->front(), always);
}

TEST(ConstantPropagationDeathTest, DivisionByZeroStops) {
    // Built outside the macro, since the preprocessor would split a braced list at its commas.
    const std::vector<Value> args{Value{1u}, Value{0u}};
    // The fold must stop with a message naming the opcode, not perform the host division, which is
    // undefined in C++ for a zero divisor.
    EXPECT_EXIT(Folded(Opcode::UDiv32, args).Fold(), testing::ExitedWithCode(23),
                "Folding UDiv32 with divisor 0");
    EXPECT_EXIT(Folded(Opcode::UMod32, args).Fold(), testing::ExitedWithCode(23),
                "Folding UMod32 with modulo 0");
}

} // namespace
} // namespace Shader::Test
