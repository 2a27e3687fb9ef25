// Phi simplification and inverse-ballot elimination on hand-built webs.

#include <vector>

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;

// Inserts the phi after the phis already at the head of the block, so phis stay together ahead of
// other instructions and keep the order of their creation. The type goes into the flags, since a
// phi without operands has nothing to take it from. Callers add the operands afterwards, which
// lets phis of a loop refer to each other.
IR::Inst* NewPhi(IR::Block* block, IR::Type type) {
    auto it = block->begin();
    while (it != block->end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    IR::Inst* const phi = &*block->PrependNewInst(it, Opcode::Phi);
    phi->SetFlags(type);
    return phi;
}

// entry -> header -> (left | right) -> join -> header | exit
struct Loop : HandProgram {
    IR::Block* entry = NewBlock();
    IR::Block* header = NewBlock();
    IR::Block* left = NewBlock();
    IR::Block* right = NewBlock();
    IR::Block* join = NewBlock();
    IR::Block* exit = NewBlock();

    // The header is entered from entry and from join, and join from left and from right. Tests
    // that place phis in header and join give one operand for each of these edges, named by the
    // block it comes from.
    Loop() {
        entry->AddBranch(header);
        header->AddBranch(left);
        header->AddBranch(right);
        left->AddBranch(join);
        right->AddBranch(join);
        join->AddBranch(header);
        join->AddBranch(exit);
    }
};

// The web is p = phi(entry: cast a, join: q) and q = phi(left: p, right: cast b). Each value that
// enters it from outside is the same bit cast, so the phis can carry the uncast a and b as U32,
// and a single cast behind each phi serves its users.
TEST(PhiSimplificationTest, MovesACommonCastPastTheComponent) {
    Loop l;
    const IR::U32 a = HandProgram::At(l.entry).LaneId();
    const Value cast_a = HandProgram::At(l.entry).BitCast<IR::F32, IR::U32>(a);
    const IR::U32 b = HandProgram::At(l.right).LaneId();
    const Value cast_b = HandProgram::At(l.right).BitCast<IR::F32, IR::U32>(b);
    IR::Inst* const p = NewPhi(l.header, IR::Type::F32);
    IR::Inst* const q = NewPhi(l.join, IR::Type::F32);
    p->AddPhiOperand(l.entry, cast_a);
    // The operand along the back edge closes the cycle of p and q. Neither phi can be judged
    // alone: p has a common cast only if q has it too, so the pass must decide for both together.
    p->AddPhiOperand(l.join, Value{q});
    q->AddPhiOperand(l.left, Value{p});
    q->AddPhiOperand(l.right, cast_b);
    // The users stand in the exit block, outside the web. Their Arg(1) holds the value under test
    // and shows afterwards what the pass put in place of the phi.
    IR::Inst* const p_user = Use(l.exit, Value{p});
    IR::Inst* const q_user = Use(l.exit, Value{q});
    l.Finish();
    Optimization::PhiSimplificationPass(l.program);

    EXPECT_EQ(p->Arg(0), a);
    EXPECT_EQ(p->Arg(1), Value{q});
    EXPECT_EQ(q->Arg(0), Value{p});
    EXPECT_EQ(q->Arg(1), b);
    // The type has to change along with the operands, because the phis now carry the integers from
    // before the cast.
    EXPECT_EQ(p->Type(), IR::Type::U32);
    EXPECT_EQ(q->Type(), IR::Type::U32);
    EXPECT_FALSE(p->GetRegTag());
    for (const auto& [user, phi] : {std::pair{p_user, p}, std::pair{q_user, q}}) {
        const IR::Inst* const moved = user->Arg(1).Inst();
        // Users read a new cast of the phi. It has to sit in the phi's own block, where it
        // dominates whatever the phi dominated; placed at the user instead, it would not serve
        // users in other blocks.
        EXPECT_EQ(moved->GetOpcode(), Opcode::BitCastF32U32);
        EXPECT_EQ(moved->Arg(0), Value{phi});
        EXPECT_EQ(moved->GetParent(), phi->GetParent());
    }
}

// Each row joins two operands in one phi and checks whether their operation moves behind it. Only
// a matching extract with the same index does; the other rows guard against folding too much.
TEST(PhiSimplificationTest, FoldsOnlyOneCommonOperation) {
    const struct {
        const char* name;
        Opcode op;
        // The component indices matter to the extract rows only; the other builders ignore them.
        u32 first_comp;
        u32 second_comp;
        bool folds;
    } cases[] = {
        {"same component", Opcode::CompositeExtractU32x4, 2, 2, true},
        {"other components", Opcode::CompositeExtractU32x4, 2, 3, false},
        {"inverse ballots", Opcode::InverseBallot, 0, 0, false},
        {"two-argument operation", Opcode::IAdd32, 0, 0, false},
        {"immediate", Opcode::Void, 0, 0, false},
    };
    for (const auto& c : cases) {
        HandProgram p;
        IR::Block* const a = p.NewBlock();
        IR::Block* const b = p.NewBlock();
        IR::Block* const join = p.NewBlock();
        // Block a reaches join both directly and through b, which gives join the two incoming
        // edges that the phi needs.
        a->AddBranch(b);
        a->AddBranch(join);
        b->AddBranch(join);
        const auto operand = [&](IR::Block* block, u32 comp) -> Value {
            auto ir = HandProgram::At(block);
            switch (c.op) {
            case Opcode::CompositeExtractU32x4:
                // Each call extracts from a fresh undefined vector, so the two operands differ in
                // their source and share just the opcode and the index. The fold then has to build
                // a phi of the two vectors.
                return ir.CompositeExtract(Value{&*block->AppendNewInst(Opcode::UndefU32x4)},
                                           comp);
            case Opcode::InverseBallot:
                return ir.InverseBallot(ir.Memtime());
            case Opcode::IAdd32:
                // Both additions have the same second argument, 1, and still must not be folded.
                return ir.IAdd(ir.LaneId(), ir.Imm32(1u));
            default:
                // The immediate row gives the phi the value 7 on both edges. There is no
                // instruction to move here, and the phi is expected to stay.
                return Value{7u};
            }
        };
        const Value first = operand(a, c.first_comp);
        const Value second = operand(b, c.second_comp);
        IR::Inst* const phi = NewPhi(join, first.Type());
        phi->AddPhiOperand(a, first);
        phi->AddPhiOperand(b, second);
        IR::Inst* const user = Use(join, Value{phi});
        p.Finish();
        Optimization::PhiSimplificationPass(p.program);
        // A fold shows at the user: its argument is no longer the phi but the operation that was
        // moved behind it.
        EXPECT_EQ(user->Arg(1) != Value{phi}, c.folds) << c.name;
        if (c.folds) {
            // The folded phi joins whole vectors, so its type grows from U32 to U32x4, and the
            // extract behind it keeps the common index 2.
            EXPECT_EQ(phi->Type(), IR::Type::U32x4);
            EXPECT_EQ(user->Arg(1).Inst()->Arg(1), Value{2u});
        }
    }
}

TEST(PhiSimplificationTest, MergesComponentsThatComputeTheSame) {
    HandProgram p;
    IR::Block* const a = p.NewBlock();
    IR::Block* const b = p.NewBlock();
    IR::Block* const join = p.NewBlock();
    a->AddBranch(b);
    a->AddBranch(join);
    b->AddBranch(join);
    const IR::U32 x = HandProgram::At(a).LaneId();
    const IR::U32 y = HandProgram::At(b).LaneId();
    IR::Inst* const first = NewPhi(join, IR::Type::U32);
    IR::Inst* const second = NewPhi(join, IR::Type::U32);
    // Both phis get the same operands from the same edges, so they compute the same value although
    // they are separate instructions.
    for (IR::Inst* phi : {first, second}) {
        phi->AddPhiOperand(a, x);
        phi->AddPhiOperand(b, y);
    }
    auto ir = HandProgram::At(join);
    const Value cast_first = ir.BitCast<IR::F32, IR::U32>(IR::U32{first});
    const Value cast_second = ir.BitCast<IR::F32, IR::U32>(IR::U32{second});
    IR::Inst* const user_first = Use(join, cast_first);
    IR::Inst* const user_second = Use(join, cast_second);
    p.Finish();
    Optimization::PhiSimplificationPass(p.program);

    // Merging works in two steps that this test needs together: the second phi gives way to the
    // first, and only then do the two casts have the same argument and become one.
    EXPECT_FALSE(second->HasUses());
    // The two casts of the surviving phi became one.
    EXPECT_EQ(user_first->Arg(1), user_second->Arg(1));
    EXPECT_EQ(user_first->Arg(1).Inst()->Arg(0), Value{first});
}

TEST(PhiSimplificationTest, MergesLoopComponentsOnlyWhenTheyMatch) {
    // Two components {p, q} around the loop; the second matches the first
    // unless its entry value or its phis' type differs.
    struct Case {
        const char* name;
        // When false, the second component enters the loop with other_x, a separate instruction
        // from x.
        bool same_entry;
        IR::Type second_type;
        bool merged;
    };
    for (const Case& c : {Case{"identical", true, IR::Type::U32, true},
                          Case{"other entry value", false, IR::Type::U32, false},
                          Case{"other type", true, IR::Type::F32, false}}) {
        SCOPED_TRACE(c.name);
        Loop l;
        const IR::U32 x = HandProgram::At(l.entry).LaneId();
        // A second LaneId yields the same number as x at run time, but it is another instruction.
        // The pass is expected to compare operands by identity here, so the components do not
        // match.
        const IR::U32 other_x = HandProgram::At(l.entry).LaneId();
        const IR::U32 y = HandProgram::At(l.right).LaneId();
        IR::Inst* phis[2][2];
        // Component 0 is the reference and component 1 takes the variation of the case. Within a
        // component p and q refer to each other, so equality can only be shown by assuming that
        // the pairs match and checking the remaining operands.
        for (int k = 0; k < 2; ++k) {
            const IR::Type type = k == 0 ? IR::Type::U32 : c.second_type;
            IR::Inst* const p = NewPhi(l.header, type);
            IR::Inst* const q = NewPhi(l.join, type);
            p->AddPhiOperand(l.entry, k == 0 || c.same_entry ? x : other_x);
            p->AddPhiOperand(l.join, Value{q});
            q->AddPhiOperand(l.left, Value{p});
            q->AddPhiOperand(l.right, y);
            phis[k][0] = p;
            phis[k][1] = q;
        }
        // One user for each of the four phis, so that each replacement can be read separately.
        IR::Inst* users[2][2];
        for (int k = 0; k < 2; ++k) {
            for (int m = 0; m < 2; ++m) {
                users[k][m] = Use(l.exit, Value{phis[k][m]});
            }
        }
        l.Finish();
        Optimization::PhiSimplificationPass(l.program);

        // The first component survives in all cases. On a merge the second one's users move phi by
        // phi, p to p and q to q; a crossed pair would hand a user the value of the wrong block.
        for (int m = 0; m < 2; ++m) {
            EXPECT_EQ(users[0][m]->Arg(1), Value{phis[0][m]});
            EXPECT_EQ(users[1][m]->Arg(1), Value{phis[c.merged ? 0 : 1][m]});
        }
    }
}

// An inverse ballot of a ballot taken in the same block is the lane's own bit, so the detour
// through the 64-bit mask can go. The test also has masks that must stay because their bit depends
// on the lane in a way no existing value gives.
TEST(InverseBallotEliminationTest, LocalMasksBecomeLaneBits) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    const IR::U1 x = ir.IEqual(ir.LaneId(), ir.Imm32(1u));
    const IR::U1 y = ir.IEqual(ir.LaneId(), ir.Imm32(2u));
    IR::Inst* const direct = Use(block, ir.InverseBallot(ir.Ballot(x)));
    IR::Inst* const twice = Use(block, ir.InverseBallot(ir.Ballot(x)));
    // With all bits set or all clear, the answer is the same for each lane and becomes an
    // immediate. The mask 1 below differs between lane 0 and the rest, so its inverse ballot
    // remains.
    IR::Inst* const ones = Use(block, ir.InverseBallot(ir.Imm64(~u64{0})));
    IR::Inst* const zero = Use(block, ir.InverseBallot(ir.Imm64(u64{0})));
    const IR::U1 one_lane = ir.InverseBallot(ir.Imm64(u64{1}));
    IR::Inst* const lane0 = Use(block, one_lane);
    const Value u = ir.UnpackUint2x32(ir.Ballot(y));
    // Splits the ballot of y into dwords and packs two of them again. The order (0, 1) restores
    // the mask and yields y; (1, 0) swaps the halves, so lane 0 would read the bit of lane 32 and
    // no simplification is allowed.
    const auto vcc_path = [&](size_t lo, size_t hi) {
        return ir.InverseBallot(ir.PackUint2x32(
            ir.CompositeConstruct(ir.CompositeExtract(u, lo), ir.CompositeExtract(u, hi))));
    };
    IR::Inst* const vcc = Use(block, vcc_path(0, 1));
    const IR::U1 swapped = vcc_path(1, 0);
    IR::Inst* const vcc_swapped = Use(block, swapped);
    // Both inverse ballots read one undefined mask. Each must get an undefined bit of its own, and
    // the two must not be merged into one.
    const Value undef{&*block->AppendNewInst(Opcode::UndefU64)};
    IR::Inst* const undef_a = Use(block, ir.InverseBallot(IR::U64{undef}));
    IR::Inst* const undef_b = Use(block, ir.InverseBallot(IR::U64{undef}));
    p.Finish();
    Optimization::InverseBallotEliminationPass(p.program);

    EXPECT_EQ(direct->Arg(1), x);
    EXPECT_EQ(twice->Arg(1), x);
    EXPECT_EQ(ones->Arg(1), Value{true});
    EXPECT_EQ(zero->Arg(1), Value{false});
    EXPECT_EQ(lane0->Arg(1), one_lane);
    EXPECT_EQ(vcc->Arg(1), y);
    EXPECT_EQ(vcc_swapped->Arg(1), swapped);
    EXPECT_EQ(undef_a->Arg(1).Inst()->GetOpcode(), Opcode::UndefU1);
    EXPECT_NE(undef_a->Arg(1), undef_b->Arg(1));
}

TEST(InverseBallotEliminationTest, MergesRepeatedCastsOfALongBlock) {
    // More distinct casts than the merging's table holds at first, each
    // repeated after all of them, of instruction and immediate arguments.
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    constexpr u32 Count = 100;
    std::vector<Value> sources;
    std::vector<Value> firsts;
    for (u32 i = 0; i < Count; ++i) {
        // Even entries are additions and odd ones plain immediates, so both kinds of argument pass
        // through the table's lookup.
        sources.push_back(i % 2 == 0 ? Value{ir.IAdd(ir.LaneId(), ir.Imm32(i))} : Value{i});
        // Keeps the cast itself, read back from its user before the pass runs, as the instruction
        // that the later repeat has to be redirected to.
        firsts.push_back(Use(block, ir.BitCast<IR::F32, IR::U32>(IR::U32{sources.back()}))->Arg(1));
    }
    std::vector<IR::Inst*> repeats;
    for (u32 i = 0; i < Count; ++i) {
        repeats.push_back(Use(block, ir.BitCast<IR::F32, IR::U32>(IR::U32{sources[i]})));
    }
    p.Finish();
    Optimization::InverseBallotEliminationPass(p.program);

    for (u32 i = 0; i < Count; ++i) {
        EXPECT_EQ(repeats[i]->Arg(1), firsts[i]) << "cast " << i;
        EXPECT_NE(firsts[i], firsts[(i + 1) % Count]) << "cast " << i;
    }
}

TEST(InverseBallotEliminationTest, MaskTreesBecomeLogic) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    const IR::U1 a = ir.IEqual(ir.LaneId(), ir.Imm32(1u));
    const IR::U1 b = ir.IEqual(ir.LaneId(), ir.Imm32(2u));
    // One mask tree with two readers. The pass should turn a & b into a LogicalAnd of the lane
    // bits once and give both readers that same instruction.
    const IR::U64 both{ir.BitwiseAnd(ir.Ballot(a), ir.Ballot(b))};
    IR::Inst* const first = Use(block, ir.InverseBallot(both));
    IR::Inst* const second = Use(block, ir.InverseBallot(both));
    const IR::U64 loaded = ir.Memtime();
    // Only one side of this tree is a ballot. That side becomes the bit a, while the loaded mask
    // has no known lane bit and keeps an inverse ballot of its own below the LogicalAnd.
    IR::Inst* const partial =
        Use(block, ir.InverseBallot(IR::U64{ir.BitwiseAnd(ir.Ballot(a), loaded)}));
    p.Finish();
    Optimization::InverseBallotEliminationPass(p.program);

    const IR::Inst* const logic = first->Arg(1).Inst();
    ASSERT_EQ(logic->GetOpcode(), Opcode::LogicalAnd);
    EXPECT_EQ(logic->Arg(0), a);
    EXPECT_EQ(logic->Arg(1), b);
    EXPECT_EQ(second->Arg(1), first->Arg(1));
    const IR::Inst* const mixed = partial->Arg(1).Inst();
    ASSERT_EQ(mixed->GetOpcode(), Opcode::LogicalAnd);
    EXPECT_EQ(mixed->Arg(0), a);
    EXPECT_EQ(mixed->Arg(1).Inst()->GetOpcode(), Opcode::InverseBallot);
    EXPECT_EQ(mixed->Arg(1).Inst()->Arg(0), loaded);
}

// A mask accumulated around a loop: phi = (entry mask, phi | ballot of b). Following the mask
// upward comes back to the phi, so the walk has to stop there and tie the new one-bit web to
// itself.
TEST(InverseBallotEliminationTest, LoopCarriedMaskEndsAtItsPhi) {
    HandProgram p;
    IR::Block* const entry = p.NewBlock();
    IR::Block* const loop = p.NewBlock();
    entry->AddBranch(loop);
    loop->AddBranch(loop);
    const IR::U1 a = HandProgram::At(entry).IEqual(HandProgram::At(entry).LaneId(),
                                                   HandProgram::At(entry).Imm32(1u));
    const IR::U64 entry_mask = HandProgram::At(entry).Ballot(a);
    // The phi is created before its operands because the latch value reads it; both operands are
    // added once the latch exists.
    IR::Inst* const phi = NewPhi(loop, IR::Type::U64);
    auto ir = HandProgram::At(loop);
    const IR::U1 b = ir.IEqual(ir.LaneId(), ir.Imm32(2u));
    const IR::U64 latch{ir.BitwiseOr(IR::U64{phi}, ir.Ballot(b))};
    phi->AddPhiOperand(entry, entry_mask);
    phi->AddPhiOperand(loop, latch);
    IR::Inst* const user = Use(loop, ir.InverseBallot(IR::U64{phi}));
    p.Finish();
    Optimization::InverseBallotEliminationPass(p.program);

    // The reader now takes a one-bit phi of a and (phi || b), the same recurrence for a single
    // lane.
    IR::Inst* const bit_phi = user->Arg(1).Inst();
    ASSERT_EQ(bit_phi->GetOpcode(), Opcode::Phi);
    EXPECT_EQ(bit_phi->Type(), IR::Type::U1);
    EXPECT_EQ(bit_phi->Arg(0), a);
    const IR::Inst* const latch_bit = bit_phi->Arg(1).Inst();
    ASSERT_EQ(latch_bit->GetOpcode(), Opcode::LogicalOr);
    // The back edge refers to the new one-bit phi itself, not to an inverse ballot of the old mask
    // phi.
    EXPECT_EQ(latch_bit->Arg(0), Value{bit_phi});
    EXPECT_EQ(latch_bit->Arg(1), b);
}

} // namespace
} // namespace Shader::Test
