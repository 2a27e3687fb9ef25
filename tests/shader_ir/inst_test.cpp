/*
 * Tests the bookkeeping that ties IR instructions together: an instruction's arguments and, on the
 * other side, the use list of each value they refer to. Setting, redirecting, clearing or
 * invalidating arguments has to keep the two in step, with one entry per operand slot, newest
 * first. The tests append to the fixture's block and then inspect use lists, phi storage, types or
 * position. The death tests check the messages that misuse prints before exiting with code 23.
 */
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/recompiler.h"

namespace Shader::IR {
namespace {

// pools must be declared before block, because members initialise in declaration order and block
// is created from it. gtest builds a new fixture object for each test, so each starts with an
// empty block.
class IrInst : public testing::Test {
protected:
    Pools pools;
    Block& block = *pools.block_pool.Create(pools.inst_pool);

    Inst& Append(Opcode op, std::initializer_list<Value> args = {}) {
        return *block.AppendNewInst(op, args);
    }
    static std::vector<Use> UsesOf(const Inst& inst) {
        return {inst.Uses().begin(), inst.Uses().end()};
    }
};

TEST_F(IrInst, UseListsFollowSetArg) {
    Inst& x = Append(Opcode::GetVccLo);
    Inst& user = Append(Opcode::BitFieldSExtract, {Value{&x}, Value{&x}, Value{&x}});
    EXPECT_EQ(UsesOf(x), (std::vector<Use>{{&user, 2}, {&user, 1}, {&user, 0}}));

    // Putting an immediate in a slot removes that slot's entry and keeps the order of the others:
    // 2, 1, 0 becomes 2, 0.
    user.SetArg(1, Value{3u});
    EXPECT_EQ(UsesOf(x), (std::vector<Use>{{&user, 2}, {&user, 0}}));
    EXPECT_EQ(x.UseCount(), 2);

    Inst& y = Append(Opcode::GetVccHi);
    user.SetArg(0, Value{&y});
    EXPECT_EQ(UsesOf(x), (std::vector<Use>{{&user, 2}}));
    EXPECT_EQ(UsesOf(y), (std::vector<Use>{{&user, 0}}));
    EXPECT_FALSE(user.AreAllArgsImmediates());
}

TEST_F(IrInst, ReplaceUsesWithRedirectsAndInvalidates) {
    Inst& old_value = Append(Opcode::GetM0);
    Inst& add = Append(Opcode::IAdd32, {Value{&old_value}, Value{&old_value}});
    Inst& store = Append(Opcode::SetVccLo, {Value{&add}});
    Inst& replacement = Append(Opcode::GetVccHi);

    // Uses count slots, not users: add refers to old_value twice, so replacement ends up with 2.
    old_value.ReplaceUsesWith(Value{&replacement});
    EXPECT_EQ(add.Arg(0), Value{&replacement});
    EXPECT_EQ(add.Arg(1), Value{&replacement});
    EXPECT_EQ(replacement.UseCount(), 2);
    EXPECT_FALSE(old_value.HasUses());
    EXPECT_EQ(old_value.GetOpcode(), Opcode::Void);
    EXPECT_EQ(block.size(), 4u); // stays in the list until dead-code elimination

    // An instruction with no uses is only invalidated; its own arguments release their uses.
    store.ReplaceUsesWith(Value{1u});
    EXPECT_EQ(store.GetOpcode(), Opcode::Void);
    EXPECT_FALSE(add.HasUses());

    add.Invalidate();
    EXPECT_FALSE(replacement.HasUses());
    EXPECT_EQ(add.NumArgs(), 0u);
}

TEST_F(IrInst, ReplaceUsesWithOrdersUsesAsOneSetArgPerUse) {
    // The replacement's list, newest first, is what redirecting each use in
    // turn (newest first) gives; the passes that walk use lists rely on it.
    const auto build = [&](Inst*& value, Inst*& replacement) {
        value = &Append(Opcode::GetM0);
        replacement = &Append(Opcode::GetVccHi);
        Append(Opcode::BitwiseNot32, {Value{replacement}});
        Append(Opcode::IAdd32, {Value{value}, Value{replacement}});
        Append(Opcode::BitFieldUExtract, {Value{value}, Value{value}, Value{value}});
    };
    Inst *value = nullptr, *replacement = nullptr;
    build(value, replacement);
    // The walk needs the copy from UsesOf because SetArg edits value's own list. It visits slots
    // 2, 1, 0 of the BitFieldUExtract, then slot 0 of the IAdd32, and each new use goes to the
    // front. The replacement's list therefore reads IAdd32 0, BitFieldUExtract 0, 1, 2, then its
    // older uses IAdd32 1 and BitwiseNot32 0: six in all.
    for (const Use& use : UsesOf(*value)) {
        use.user->SetArg(use.operand, Value{replacement});
    }
    const std::vector<Use> expected = UsesOf(*replacement);
    ASSERT_EQ(expected.size(), 6u);

    build(value, replacement);
    value->ReplaceUsesWith(Value{replacement});
    const std::vector<Use> actual = UsesOf(*replacement);
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        // The second program's users stand five instructions after the first's.
        EXPECT_EQ(actual[i].operand, expected[i].operand) << i;
        // The two programs have different user objects, so pointers can't be compared; slot and
        // opcode together identify each of the six uses.
        EXPECT_EQ(actual[i].user->GetOpcode(), expected[i].user->GetOpcode()) << i;
    }
}

TEST_F(IrInst, PhiOperandsAndStorage) {
    Block& pred_a = *pools.block_pool.Create(pools.inst_pool);
    Block& pred_b = *pools.block_pool.Create(pools.inst_pool);
    Inst& value = Append(Opcode::GetScc);
    Inst& phi = Append(Opcode::Phi);
    // A phi's opcode doesn't fix its result type; the flags hold it.
    phi.SetFlags(Type::U1);
    EXPECT_EQ(phi.Type(), Type::U1);
    EXPECT_TRUE(Value{&phi}.IsPhi());
    // A predecessor may appear more than once: even slots get pred_a and odd ones pred_b, so two
    // blocks supply four operands.
    for (int i = 0; i < 4; ++i) {
        phi.AddPhiOperand(i % 2 ? &pred_b : &pred_a, Value{&value});
    }
    EXPECT_EQ(phi.NumArgs(), 4u);
    EXPECT_EQ(value.UseCount(), 4);
    EXPECT_EQ(phi.PhiBlock(3), &pred_b);

    phi.SetArg(2, Value{true}); // keeps the predecessor
    EXPECT_EQ(phi.PhiBlock(2), &pred_a);
    EXPECT_EQ(value.UseCount(), 3);

    phi.ClearArgs();
    EXPECT_EQ(phi.NumArgs(), 0u);
    EXPECT_FALSE(value.HasUses());
    EXPECT_GE(phi.PhiCapacity(), 4u); // storage kept
    phi.Invalidate();
    EXPECT_LE(phi.PhiCapacity(), 2u); // grown storage freed
    EXPECT_EQ(phi.GetOpcode(), Opcode::Void);
}

TEST_F(IrInst, ReplaceOpcodeOfPhiDropsOperandsWithoutTouchingUses) {
    Inst& value = Append(Opcode::GetExec);
    Inst& phi = Append(Opcode::Phi);
    phi.AddPhiOperand(&block, Value{&value});
    phi.ReplaceOpcode(Opcode::LogicalNot);
    EXPECT_EQ(phi.GetOpcode(), Opcode::LogicalNot);
    EXPECT_TRUE(phi.Arg(0).IsEmpty());
    // The dropped operand's entry stays in value's list, so the count remains 1 with no argument
    // behind it. From there not_inst makes it 2 and compare 3, and invalidating compare brings it
    // back to 2.
    EXPECT_EQ(value.UseCount(), 1);

    Inst& not_inst = Append(Opcode::LogicalNot, {Value{&value}});
    not_inst.ReplaceOpcode(Opcode::GroupAny); // arguments and flags kept
    EXPECT_EQ(not_inst.Arg(0), Value{&value});

    // A dropped immediate is fine; the reference kept still goes on Invalidate.
    Inst& compare = Append(Opcode::FPCmpClass32, {Value{&value}, Value{3u}});
    compare.ReplaceOpcode(Opcode::FPIsNan32);
    EXPECT_EQ(value.UseCount(), 3);
    compare.Invalidate();
    EXPECT_EQ(value.UseCount(), 2);
}

TEST_F(IrInst, TypesAndSideEffects) {
    // The result type comes from the VirtualReg argument, here U64, as the opcode alone doesn't
    // settle it.
    Inst& vreg = Append(Opcode::GetVirtualRegister, {Value{VirtualReg{4, Type::U64}}});
    EXPECT_EQ(vreg.Type(), Type::U64);
    EXPECT_EQ(Value{&vreg}.Type(), Type::U64);
    struct Row {
        Opcode op;
        bool side_effects;
    };
    const Row rows[] = {
        {Opcode::ConditionRef, true},        {Opcode::DebugPrint, true},
        {Opcode::EmitPrimitive, true},       {Opcode::WriteSharedU16, true},
        {Opcode::SharedAtomicCmpSwap64, true}, {Opcode::SetPatch, true},
        {Opcode::StoreBufferU8, true},       {Opcode::BufferAtomicFCmpSwap32, true},
        {Opcode::ImageWrite, true},          {Opcode::ImageAtomicCmpSwap32, true},
        {Opcode::LoadSharedU64, false},      {Opcode::SetScalarRegister, false},
        {Opcode::SetExec, false},            {Opcode::SetVirtualRegister, false},
        {Opcode::DataAppend, false},         {Opcode::DataConsume, false},
        {Opcode::LoadBufferFormatF32, false}, {Opcode::CubeFaceIndex, false},
        {Opcode::ImageRead, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(NameOf(row.op));
        // A bare instruction without a block or arguments is enough to ask. Register writes such
        // as SetExec count as free of side effects, while the writes to shared memory, buffers and
        // images in the table don't.
        EXPECT_EQ(Inst(row.op, 0).MayHaveSideEffects(), row.side_effects);
    }
}

TEST_F(IrInst, PrependPlacesBeforePosition) {
    Inst& last = Append(Opcode::Epilogue);
    block.PrependNewInst(block.Instructions().iterator_to(last), Opcode::Prologue, {}, 0x1234);
    EXPECT_EQ(block.front().GetOpcode(), Opcode::Prologue);
    EXPECT_EQ(block.front().Flags<u32>(), 0x1234u);
    EXPECT_EQ(block.front().GetParent(), &block);
    EXPECT_EQ(&block.back(), &last);
}

using IrInstDeathTest = IrInst;

// Each EXPECT_EXIT statement runs in a child process, so a failing call leaves the parent's block
// as it was. The setup between the checks runs in the parent and lasts: the first AddBranch
// succeeds there, so that the repeat in the child meets a duplicate.
TEST_F(IrInstDeathTest, ProgrammingErrors) {
    const auto code = testing::ExitedWithCode(23);
    EXPECT_EXIT(Append(Opcode::IAdd32, {Value{1u}}), code,
                "Invalid number of arguments 1 in IAdd32");
    EXPECT_EXIT(Append(Opcode::Phi, {Value{1u}}), code, "Invalid number of arguments 1 in Phi");
    Inst& add = Append(Opcode::IAdd32, {Value{1u}, Value{2u}});
    EXPECT_EXIT(add.SetArg(2, Value{1u}), code, "Out of bounds argument index 2 in opcode IAdd32");
    EXPECT_EXIT((void)add.Arg(2), code, "Out of bounds argument index 2 in opcode IAdd32");
    EXPECT_EXIT((void)add.PhiBlock(0), code, "IAdd32 is not a Phi instruction");
    EXPECT_EXIT(add.ReplaceOpcode(Opcode::Phi), code, "Cannot transition into Phi");
    // Invalidate clears only the opcode's slots, so a dropped one holds no use.
    Inst& sum = Append(Opcode::IAdd32, {Value{1u}, Value{&add}});
    EXPECT_EXIT(sum.ReplaceOpcode(Opcode::LogicalNot), code,
                "LogicalNot cannot drop argument 1 of IAdd32");
    Inst& phi = Append(Opcode::Phi);
    EXPECT_EXIT((void)phi.PhiBlock(0), code, "Out of bounds argument index 0 in phi instruction");
    EXPECT_EXIT((void)phi.Arg(0), code, "Out of bounds argument index 0 in opcode Phi");
    EXPECT_EXIT((void)phi.AreAllArgsImmediates(), code,
                "Testing for all arguments are immediates on phi instruction");
    // Built on the stack and not put in any block, so GetParent has nothing to return and stops.
    Inst orphan{Opcode::Void, 0};
    EXPECT_EXIT((void)orphan.GetParent(), code, "Assertion Failed!");
    Block& other = *pools.block_pool.Create(pools.inst_pool);
    block.AddBranch(&other);
    EXPECT_EXIT(block.AddBranch(&other), code, "Successor already inserted");
}

// A use list entry holds slot numbers up to UseList::MaxOperand, far more
// than a phi can have operands; beyond it the list stops with a message
// instead of recording a wrong slot.
TEST_F(IrInstDeathTest, UseBeyondEntryRangeStops) {
    Inst& user = Append(Opcode::GetScc);
    UseList list;
    // MaxOperand is 8388607, or 2^23 - 1, and is still accepted; one more is the 8388608 of the
    // message. Appending to a bare UseList reaches the limit without building a phi of that size.
    list.Append(Use{&user, UseList::MaxOperand});
    EXPECT_EQ(*list.NewestFirst().begin(), (Use{&user, UseList::MaxOperand}));
    EXPECT_EXIT(list.Append(Use{&user, UseList::MaxOperand + 1}), testing::ExitedWithCode(23),
                "Use of argument 8388608 does not fit a use list entry");
}

} // namespace
} // namespace Shader::IR
