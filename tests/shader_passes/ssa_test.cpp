// SSA construction, phi lowering and repair: the fixtures of each shape, and
// the whole round trip around the structurizer on random GCN programs.

#include <random>

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "ir_eval.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "translation.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::ScalarReg;
using IR::VectorReg;
using Optimization::FinalSsaRewritePass;
using Optimization::LowerPhisToRegsPass;
using Optimization::SsaRepairPass;
using Optimization::SsaRewritePass;

// The value the last SetVectorRegister of the block writes.
IR::Value Written(const IR::Block& block) {
    IR::Value value;
    for (const IR::Inst& inst : block) {
        if (inst.GetOpcode() == Opcode::SetVectorRegister) {
            value = inst.Arg(1);
        }
    }
    return value;
}

struct Diamond {
    IR::Block* a;
    IR::Block* b;
    IR::Block* c;
    IR::Block* d;
};

// a branches to b and c, which both go on to d.
Diamond AddDiamond(HandProgram& p) {
    const Diamond blocks{p.NewBlock(), p.NewBlock(), p.NewBlock(), p.NewBlock()};
    blocks.a->AddBranch(blocks.b);
    blocks.a->AddBranch(blocks.c);
    blocks.b->AddBranch(blocks.d);
    blocks.c->AddBranch(blocks.d);
    return blocks;
}

TEST(SsaRewriteTest, ReadWithoutWriteIsUndefinedVccPassesThroughAndReadsLeave) {
    HandProgram p;
    IR::Block* const a = p.NewBlock();
    IR::Block* const b = p.NewBlock();
    IR::Block* const c = p.NewBlock();
    a->AddBranch(b);
    b->AddBranch(c);
    auto ir = HandProgram::At(c);
    ir.SetVectorReg(VectorReg::V0, ir.GetScalarReg(ScalarReg::S3));
    IR::Inst* const set_vcc = &*c->AppendNewInst(Opcode::SetVcc, {IR::Value{true}});
    IR::Inst* const get_vcc = &*c->AppendNewInst(Opcode::GetVcc);
    (void)ir.ConditionRef(ir.GetScc());
    p.Finish();
    SsaRewritePass(p.program);
    // The whole-VCC flag is not a tracked register.
    EXPECT_EQ(set_vcc->GetOpcode(), Opcode::SetVcc);
    EXPECT_EQ(get_vcc->GetOpcode(), Opcode::GetVcc);

    // A register nothing wrote reads as zero.
    const IR::Value undef = Written(*c);
    EXPECT_EQ(undef, IR::Value{0u});
    const IR::Inst& cond = c->back();
    EXPECT_EQ(cond.Arg(0), IR::Value{false});

    // The reads it answered are gone from the block, not left as Voids for
    // every later walk to pass over.
    for (const IR::Inst& inst : *c) {
        EXPECT_NE(inst.GetOpcode(), Opcode::Void);
        EXPECT_NE(inst.GetOpcode(), Opcode::GetScalarRegister);
    }
}

TEST(SsaRewriteTest, RegisterUnchangedInLoopsNeedsNoPhi) {
    // entry -> outer header <-> inner header <-> inner latch; the outer
    // latch returns to the outer header. The inner phi's only other operand
    // is the outer phi, which falls once the inner one is gone.
    HandProgram p;
    IR::Block* const entry = p.NewBlock();
    IR::Block* const outer = p.NewBlock();
    IR::Block* const inner = p.NewBlock();
    IR::Block* const inner_latch = p.NewBlock();
    IR::Block* const outer_latch = p.NewBlock();
    IR::Block* const exit = p.NewBlock();
    entry->AddBranch(outer);
    outer->AddBranch(inner);
    outer->AddBranch(exit);
    inner->AddBranch(inner_latch);
    inner->AddBranch(outer_latch);
    inner_latch->AddBranch(inner);
    outer_latch->AddBranch(outer);
    HandProgram::At(entry).SetScalarReg(ScalarReg::S0, IR::U32{IR::Value{7u}});
    auto ir = HandProgram::At(inner_latch);
    const IR::U32 first = ir.GetScalarReg(ScalarReg::S0);
    const IR::U32 second = ir.GetScalarReg(ScalarReg::S0);
    ir.SetVectorReg(VectorReg::V0, IR::U32{ir.IAdd(first, second)});
    p.Finish();
    SsaRewritePass(p.program);

    const IR::Inst* const add = Written(*inner_latch).Inst();
    EXPECT_EQ(add->Arg(0), IR::Value{7u});
    EXPECT_EQ(add->Arg(1), IR::Value{7u});
    for (IR::Block* block : p.program.blocks) {
        EXPECT_EQ(Count(*block, Opcode::Phi), 0u);
    }
}

// A register that only the entry defines reads as the entry's value in a
// loop (above); in these graphs the construction keeps phis or makes an
// undefined value instead, and so must the pass.
TEST(SsaRewriteTest, EntryValueIsNotTakenWhereTheConstructionKeepsPhis) {
    struct Case {
        const char* name;
        // Builds the blocks after the entry and the writes of S0; returns
        // the block whose read of S0 is checked.
        IR::Block* (*build)(HandProgram& p, IR::Block* entry);
        size_t phis;
        bool reads_zero; // else a phi
    };
    const Case cases[] = {
        {"two-entry loop",
         [](HandProgram& p, IR::Block* entry) {
             HandProgram::At(entry).SetScalarReg(ScalarReg::S0, IR::U32{IR::Value{7u}});
             IR::Block* const x = p.NewBlock();
             IR::Block* const y = p.NewBlock();
             entry->AddBranch(x);
             entry->AddBranch(y);
             x->AddBranch(y);
             y->AddBranch(x);
             return x;
         },
         2, false},
        {"join with an unreachable predecessor",
         [](HandProgram& p, IR::Block* entry) {
             HandProgram::At(entry).SetScalarReg(ScalarReg::S0, IR::U32{IR::Value{7u}});
             IR::Block* const join = p.NewBlock();
             IR::Block* const unreachable = p.NewBlock();
             entry->AddBranch(join);
             unreachable->AddBranch(join);
             return join;
         },
         1, false},
        {"also written in a loop",
         [](HandProgram& p, IR::Block* entry) {
             HandProgram::At(entry).SetScalarReg(ScalarReg::S0, IR::U32{IR::Value{7u}});
             IR::Block* const header = p.NewBlock();
             IR::Block* const body = p.NewBlock();
             IR::Block* const exit = p.NewBlock();
             entry->AddBranch(header);
             header->AddBranch(body);
             header->AddBranch(exit);
             body->AddBranch(header);
             HandProgram::At(body).SetScalarReg(ScalarReg::S0, IR::U32{IR::Value{8u}});
             return exit;
         },
         1, false},
        {"never written, read in an entry with a back edge",
         [](HandProgram& p, IR::Block* entry) {
             IR::Block* const latch = p.NewBlock();
             entry->AddBranch(latch);
             latch->AddBranch(entry);
             return entry;
         },
         0, true},
    };
    for (const Case& test : cases) {
        HandProgram p;
        IR::Block* const entry = p.NewBlock();
        IR::Block* const reader = test.build(p, entry);
        auto ir = HandProgram::At(reader);
        ir.SetVectorReg(VectorReg::V0, ir.GetScalarReg(ScalarReg::S0));
        p.Finish();
        SsaRewritePass(p.program);

        size_t phis = 0;
        for (IR::Block* block : p.program.blocks) {
            phis += Count(*block, Opcode::Phi);
        }
        EXPECT_EQ(phis, test.phis) << test.name;
        const IR::Value read = Written(*reader);
        if (test.reads_zero) {
            EXPECT_EQ(read, IR::Value{0u}) << test.name;
        } else {
            ASSERT_FALSE(read.IsImmediate()) << test.name;
            EXPECT_EQ(read.Inst()->GetOpcode(), Opcode::Phi) << test.name;
        }
    }
}

TEST(SsaRewriteTest, DiamondKeepsAPhi) {
    HandProgram p;
    const auto [a, b, c, d] = AddDiamond(p);
    auto in_a = HandProgram::At(a);
    a->branch_cond = in_a.ConditionRef(
        in_a.IEqual(in_a.GetUserData(ScalarReg::S0), in_a.Imm32(1u)));
    HandProgram::At(b).SetScalarReg(ScalarReg::S0, IR::U32{IR::Value{1u}});
    HandProgram::At(c).SetScalarReg(ScalarReg::S0, IR::U32{IR::Value{2u}});
    auto ir = HandProgram::At(d);
    ir.SetVectorReg(VectorReg::V0, ir.GetScalarReg(ScalarReg::S0));
    p.Finish();

    // The meaning before and after, along both paths.
    const auto expect_meaning = [entry = a](const char* when) {
        for (const bool left : {true, false}) {
            Lane lane;
            lane.user_data = {left ? 1u : 0u};
            ASSERT_TRUE(Evaluator{lane}.RunBlocks(*entry)) << when;
            EXPECT_EQ(lane.vgpr[0], left ? 1u : 2u) << when;
        }
    };
    expect_meaning("before");
    SsaRewritePass(p.program);
    const IR::Inst& phi = d->front();
    ASSERT_EQ(phi.GetOpcode(), Opcode::Phi);
    ASSERT_EQ(phi.NumArgs(), 2u);
    EXPECT_EQ(phi.PhiBlock(0), b);
    EXPECT_EQ(phi.Arg(0), IR::Value{1u});
    EXPECT_EQ(phi.Arg(1), IR::Value{2u});
    EXPECT_EQ(phi.GetRegTag(), IR::RegTag{ScalarReg::S0});
    expect_meaning("after");
}

// A block nothing reaches that leads into a join has no definition of its
// own: the join's phi takes an undefined value from it, not the join's own.
TEST(SsaRewriteTest, UnreachablePredecessorGivesTheJoinAnUndefinedValue) {
    HandProgram p;
    IR::Block* const entry = p.NewBlock();
    IR::Block* const join = p.NewBlock();
    IR::Block* const unreachable = p.NewBlock();
    entry->AddBranch(join);
    unreachable->AddBranch(join);
    HandProgram::At(entry).SetScalarReg(ScalarReg::S0, IR::U32{IR::Value{7u}});
    auto ir = HandProgram::At(join);
    ir.SetVectorReg(VectorReg::V0, ir.GetScalarReg(ScalarReg::S0));
    p.Finish();
    SsaRewritePass(p.program);

    const IR::Inst& phi = join->front();
    ASSERT_EQ(phi.GetOpcode(), Opcode::Phi);
    ASSERT_EQ(phi.NumArgs(), 2u);
    EXPECT_EQ(phi.PhiBlock(1), unreachable);
    EXPECT_EQ(phi.Arg(0), IR::Value{7u});
    EXPECT_EQ(phi.Arg(1), IR::Value{0u});
    EXPECT_EQ(Written(*join).TryInst(), &phi);
}

// Joins whose incoming values are all known when they are read: one value
// along every edge makes no phi; a loop block that writes the register after
// reading it feeds its own phi a second value.
TEST(SsaRewriteTest, JoinTakesTheOneIncomingValueOrKeepsItsPhi) {
    {
        HandProgram p;
        const auto [a, b, c, d] = AddDiamond(p);
        HandProgram::At(b).SetScalarReg(ScalarReg::S0, IR::U32{IR::Value{5u}});
        HandProgram::At(c).SetScalarReg(ScalarReg::S0, IR::U32{IR::Value{5u}});
        HandProgram::At(a).SetScalarReg(ScalarReg::S1, IR::U32{IR::Value{6u}});
        auto ir = HandProgram::At(d);
        ir.SetVectorReg(VectorReg::V0, IR::U32{ir.IAdd(ir.GetScalarReg(ScalarReg::S0),
                                                        ir.GetScalarReg(ScalarReg::S1))});
        p.Finish();
        SsaRewritePass(p.program);
        const IR::Inst* const add = Written(*d).Inst();
        EXPECT_EQ(add->Arg(0), IR::Value{5u});
        EXPECT_EQ(add->Arg(1), IR::Value{6u});
        EXPECT_EQ(Count(*d, Opcode::Phi), 0u);
    }
    {
        HandProgram p;
        IR::Block* const entry = p.NewBlock();
        IR::Block* const loop = p.NewBlock();
        IR::Block* const exit = p.NewBlock();
        entry->AddBranch(loop);
        loop->AddBranch(loop);
        loop->AddBranch(exit);
        HandProgram::At(entry).SetScalarReg(ScalarReg::S0, IR::U32{IR::Value{7u}});
        auto ir = HandProgram::At(loop);
        const IR::U32 read = ir.GetScalarReg(ScalarReg::S0);
        const IR::U32 next{ir.IAdd(read, ir.Imm32(1u))};
        ir.SetScalarReg(ScalarReg::S0, next);
        ir.SetVectorReg(VectorReg::V0, read);
        p.Finish();
        SsaRewritePass(p.program);
        const IR::Inst& phi = loop->front();
        ASSERT_EQ(phi.GetOpcode(), Opcode::Phi);
        ASSERT_EQ(phi.NumArgs(), 2u);
        EXPECT_EQ(phi.Arg(0), IR::Value{7u});
        EXPECT_EQ(phi.Arg(1), IR::Value{next});
        EXPECT_EQ(Written(*loop).Inst(), &phi);
    }
}

// The final construction: nothing reads a register after it, and the
// program reads only the slots it is given.
TEST(SsaRewriteTest, FinalConstructionTakesOutTheWritesAndRecordsOnlyTheReadSlots) {
    HandProgram p;
    const auto [a, b, c, d] = AddDiamond(p);
    for (const auto& [block, value] : {std::pair{b, 1u}, std::pair{c, 2u}}) {
        auto ir = HandProgram::At(block);
        ir.SetScalarReg(ScalarReg::S0, IR::U32{IR::Value{value}});
        ir.SetScalarReg(ScalarReg::S1, IR::U32{IR::Value{value * 10}});
        ir.SetVirtualReg(IR::VirtualReg{0, IR::Type::U32}, IR::Value{value * 100});
    }
    auto ir = HandProgram::At(d);
    const IR::Value sum =
        ir.IAdd(IR::U32{ir.IAdd(ir.GetScalarReg(ScalarReg::S0), ir.GetScalarReg(ScalarReg::S1))},
                IR::U32{ir.GetVirtualReg(IR::VirtualReg{0, IR::Type::U32})});
    p.Finish();
    Optimization::RegSlots read_slots;
    read_slots.set(IR::RegTag{ScalarReg::S0}.Index());
    FinalSsaRewritePass(p.program, read_slots);

    // S0 and the virtual register join in phis; S1's writes were not
    // recorded, so its read finds none.
    const IR::Inst* const outer = sum.Inst();
    const IR::Inst* const inner = outer->Arg(0).Inst();
    for (const auto& [value, expected] :
         {std::pair{inner->Arg(0), 1u}, std::pair{outer->Arg(1), 100u}}) {
        const IR::Inst* const phi = value.Inst();
        ASSERT_EQ(phi->GetOpcode(), Opcode::Phi);
        EXPECT_EQ(phi->Arg(0), IR::Value{expected});
        EXPECT_EQ(phi->Arg(1), IR::Value{2 * expected});
    }
    EXPECT_EQ(inner->Arg(1), IR::Value{0u});
    for (IR::Block* const block : p.program.blocks) {
        EXPECT_EQ(Count(*block, Opcode::SetScalarRegister), 0u);
        EXPECT_EQ(Count(*block, Opcode::SetVirtualRegister), 0u);
    }
}

TEST(SsaRewriteTest, UndefinedVirtualRegistersHaveTheirType) {
    for (const IR::Type type : {IR::Type::U1, IR::Type::U16, IR::Type::U32, IR::Type::U64,
                                IR::Type::F16, IR::Type::F32, IR::Type::F64, IR::Type::U32x3,
                                IR::Type::F32x2, IR::Type::F32x4}) {
        HandProgram p;
        IR::Block* const block = p.NewBlock();
        auto ir = HandProgram::At(block);
        const IR::Value read = ir.GetVirtualReg(IR::VirtualReg{0, type});
        const IR::Value use = IR::Value{&*block->AppendNewInst(Opcode::ConditionRef, {read})};
        p.Finish();
        SsaRewritePass(p.program);
        EXPECT_EQ(use.Inst()->Arg(0).Type(), type) << NameOf(type);
    }
}

TEST(LowerPhisToRegsTest, PhisBecomeRegisterTraffic) {
    HandProgram p;
    const auto [a, b, c, d] = AddDiamond(p);
    const IR::U32 x = HandProgram::At(b).LaneId();
    const IR::U32 y = HandProgram::At(c).LaneId();
    IR::Inst* const free_phi = &*d->AppendNewInst(Opcode::Phi);
    free_phi->SetFlags(IR::Type::U32);
    free_phi->AddPhiOperand(b, x);
    free_phi->AddPhiOperand(c, y);
    IR::Inst* const sgpr_phi = &*d->AppendNewInst(Opcode::Phi);
    sgpr_phi->SetFlags(IR::Type::U32);
    sgpr_phi->SetRegTag(IR::RegTag{ScalarReg::S5});
    sgpr_phi->AddPhiOperand(b, x);
    sgpr_phi->AddPhiOperand(c, y);
    auto ir = HandProgram::At(d);
    ir.SetVectorReg(VectorReg::V0, IR::U32{free_phi});
    ir.SetVectorReg(VectorReg::V1, IR::U32{sgpr_phi});
    p.Finish();
    p.program.next_reg_index = 4;
    const Optimization::RegSlots read_slots = LowerPhisToRegsPass(p.program);
    // The register the tagged phi named is the only slot read.
    Optimization::RegSlots expected_slots;
    expected_slots.set(IR::RegTag{ScalarReg::S5}.Index());
    EXPECT_EQ(read_slots, expected_slots);

    EXPECT_EQ(Count(*d, Opcode::Phi), 0u);
    EXPECT_EQ(p.program.next_reg_index, 5u);
    const IR::VirtualReg reg{4, IR::Type::U32};
    for (const auto& [block, value] : {std::pair{b, x}, std::pair{c, y}}) {
        ASSERT_EQ(block->back().GetOpcode(), Opcode::SetVirtualRegister);
        EXPECT_EQ(block->back().Arg(0).VirtualReg(), reg);
        EXPECT_EQ(block->back().Arg(1), value);
    }
    const IR::Inst* const reg_read = Written(*d).Inst(); // V1 is written last
    EXPECT_EQ(reg_read->GetOpcode(), Opcode::GetScalarRegister);
    EXPECT_EQ(d->front().GetOpcode(), Opcode::GetVirtualRegister);
    EXPECT_EQ(d->front().Arg(0).VirtualReg(), reg);
    // The lowered phis have left the block.
    for (const IR::Inst& inst : *d) {
        EXPECT_NE(inst.GetOpcode(), Opcode::Void);
    }
}

TEST(SsaRepairTest, UndominatedUseGoesThroughAVirtualRegister) {
    HandProgram p;
    const auto [a, b, c, d] = AddDiamond(p);
    const IR::U32 in_a = HandProgram::At(a).LaneId();
    const IR::U32 in_b = HandProgram::At(b).LaneId();
    auto ir = HandProgram::At(d);
    ir.SetVectorReg(VectorReg::V0, in_a);
    ir.SetVectorReg(VectorReg::V1, in_b);
    p.Finish();
    SsaRepairPass(p.program);

    EXPECT_EQ(d->immediate_dominator, a);
    EXPECT_EQ(b->dominance_frontiers, IR::BlockList{d});
    // The dominated use is untouched.
    EXPECT_EQ(d->size(), 3u);
    EXPECT_EQ(a->size(), 1u);
    const IR::Inst& set = b->back();
    ASSERT_EQ(set.GetOpcode(), Opcode::SetVirtualRegister);
    EXPECT_EQ(set.Arg(1), in_b);
    const IR::Inst* const read = Written(*d).Inst();
    ASSERT_EQ(read->GetOpcode(), Opcode::GetVirtualRegister);
    EXPECT_EQ(read->Arg(0).VirtualReg(), set.Arg(0).VirtualReg());
    EXPECT_EQ(read->GetParent(), d);
}

// A nest below the entry: a → b, e; b → c, d; c, d → f; f, e → g; and an
// unreachable u → f. Whether each use is routed through a register follows
// from the dominator tree alone, for uses deep in the defining block's
// subtree, in siblings, above it and in a block outside the post order.
TEST(SsaRepairTest, RoutesExactlyTheUndominatedUsesOfANest) {
    HandProgram p;
    IR::Block* const a = p.NewBlock();
    IR::Block* const b = p.NewBlock();
    IR::Block* const c = p.NewBlock();
    IR::Block* const d = p.NewBlock();
    IR::Block* const e = p.NewBlock();
    IR::Block* const f = p.NewBlock();
    IR::Block* const g = p.NewBlock();
    IR::Block* const u = p.NewBlock();
    for (const auto& [from, to] : {std::pair{a, b}, {a, e}, {b, c}, {b, d}, {c, f}, {d, f},
                                   {f, g}, {e, g}, {u, f}}) {
        from->AddBranch(to);
    }
    const struct {
        const char* name;
        IR::Block* def;
        IR::Block* use;
        bool routed;
    } cases[] = {
        {"b to its grandchild f", b, f, false}, {"b to its child c", b, c, false},
        {"a to the exit g", a, g, false},       {"b to the join g", b, g, true},
        {"b to its sibling e", b, e, true},     {"c to its sibling d", c, d, true},
        {"c to the join f", c, f, true},        {"f to the entry a", f, a, true},
        {"b to the unreachable u", b, u, true},
    };
    std::vector<std::pair<IR::Inst*, IR::Value>> uses;
    for (const auto& test : cases) {
        const IR::U32 value = HandProgram::At(test.def).LaneId();
        IR::Inst* const use = &*test.use->PrependNewInst(test.use->begin(), Opcode::ConditionRef,
                                                          {value});
        uses.emplace_back(use, value);
    }
    p.Finish();
    SsaRepairPass(p.program);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& [use, value] = uses[i];
        const bool routed = use->Arg(0) != value;
        EXPECT_EQ(routed, cases[i].routed) << cases[i].name;
        if (routed) {
            EXPECT_EQ(use->Arg(0).Inst()->GetOpcode(), Opcode::GetVirtualRegister)
                << cases[i].name;
        }
    }
}

TEST(SsaDeathTest, ForeignTagsStop) {
    EXPECT_EXIT(
        {
            HandProgram p;
            IR::Block* const a = p.NewBlock();
            IR::Inst* const phi = &*a->AppendNewInst(Opcode::Phi);
            phi->SetFlags(IR::Type::U1);
            phi->SetRegTag(IR::RegTag{IR::RegType::GotoVariable, 2});
            p.Finish();
            LowerPhisToRegsPass(p.program);
        },
        testing::ExitedWithCode(23), "Unreachable code!\nUnknown reg type 366");
    EXPECT_EXIT((void)IR::VirtualReg(0, IR::Type::Opaque), testing::ExitedWithCode(23),
                "Assertion Failed!");
}

// Random structured programs: running along the graph, then after SSA
// construction and folding, then after phi lowering, structurizing, repair
// and the second construction along the syntax list, gives the same
// registers every time.
TEST(SsaRoundTripTest, KeepsTheMeaningOfRandomPrograms) {
    const auto& programs = Listing("structured");
    ASSERT_FALSE(programs.empty());
    std::mt19937 rng(2815);
    size_t phis = 0;
    for (const auto& [name, words] : programs) {
        for (int run = 0; run < 8; ++run) {
            Translation t;
            Gcn::CFG& cfg = t.Translate(words);
            // The registers come from writes at the start, so that the
            // passes see where they are defined.
            IR::IREmitter ir{*cfg.blocks.begin()->ir_block,
                             cfg.blocks.begin()->ir_block->begin()};
            for (u32 i = 0; i < 8; ++i) {
                const u32 value = rng() % 4 == 0 ? rng() % 4 : static_cast<u32>(rng());
                ir.SetScalarReg(ScalarReg::S0 + static_cast<int>(i), ir.Imm32(value));
            }
            ir.SetScc(ir.Imm1((rng() & 1) != 0));
            IR::Program program{t.info};
            for (Gcn::Block& block : cfg.blocks) {
                program.blocks.push_back(block.ir_block);
                if (block.branch_true) {
                    block.ir_block->AddBranch(block.branch_true->ir_block);
                }
                if (block.branch_false) {
                    block.ir_block->AddBranch(block.branch_false->ir_block);
                }
            }
            program.post_order_blocks = IR::PostOrder(program.blocks.front());

            Lane original;
            ASSERT_TRUE(Evaluator{original}.RunGraph(cfg)) << name;
            SsaRewritePass(program);
            for (IR::Block* block : program.blocks) {
                phis += Count(*block, Opcode::Phi);
            }
            Optimization::ConstantPropagationPass(program.post_order_blocks);
            Lane in_ssa;
            ASSERT_TRUE(Evaluator{in_ssa}.RunGraph(cfg)) << name;
            EXPECT_EQ(original.sgpr, in_ssa.sgpr) << name << " run " << run;
            EXPECT_EQ(original.scc, in_ssa.scc) << name << " run " << run;

            for (IR::Block* block : program.blocks) {
                block->ClearEdges();
            }
            LowerPhisToRegsPass(program);
            program.syntax_list = Gcn::BuildASL(t.pools, cfg, t.info);
            program.blocks.clear();
            for (const auto& node : program.syntax_list) {
                if (node.type == IR::AbstractSyntaxNode::Type::Block) {
                    program.blocks.push_back(node.data.block);
                }
            }
            program.post_order_blocks = IR::PostOrder(program.blocks.front());
            SsaRepairPass(program);
            SsaRewritePass(program);
            Lane structured;
            ASSERT_TRUE(Evaluator{structured}.RunSyntaxList(program.syntax_list)) << name;
            EXPECT_EQ(original.sgpr, structured.sgpr) << name << " run " << run;
            EXPECT_EQ(original.scc, structured.scc) << name << " run " << run;
        }
    }
    EXPECT_GT(phis, 0u); // the programs do have joins
}

} // namespace
} // namespace Shader::Test
