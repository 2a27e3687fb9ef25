// Readlane elimination, hardware intrinsics and float64 lowering.

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "ir_eval.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;

// Each test builds small programs, runs one pass on them and checks what became of the values. Use
// hangs a value on an extra instruction, so that argument 1 of that instruction shows the
// replacement. The readlane tests compare that argument with the value they expect, for a straight
// chain of writes, for phis and for webs the pass has to leave. The tests of intrinsics and
// float64 lowering run the lowered block in an Evaluator, whose Lane supplies the attributes, and
// compare the numbers; one more checks that input the pass cannot lower ends the process.
TEST(ReadLaneEliminationTest, FollowsWriteChains) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    const IR::U32 x = ir.LaneId();
    const IR::U32 a = ir.LaneId();
    const IR::U32 b = ir.LaneId();
    // Lane 3 takes a, then lane 5 takes b. A read of lane 3 has to step over the outer write,
    // whose lane differs, to reach a; a read of lane 5 stops at the outer write and gives b.
    const IR::U32 chain = ir.WriteLane(ir.WriteLane(x, a, ir.Imm32(3u)), b, ir.Imm32(5u));
    IR::Inst* const lane3 = Use(block, ir.ReadLane(chain, ir.Imm32(3u)));
    IR::Inst* const lane5 = Use(block, ir.ReadLane(chain, ir.Imm32(5u)));
    const IR::U32 computed = ir.ReadLane(chain, x);
    IR::Inst* const any_lane = Use(block, computed);
    // A write to a computed lane may have hit lane 3.
    const IR::U32 unknown = ir.ReadLane(ir.WriteLane(chain, b, x), ir.Imm32(3u));
    IR::Inst* const after_unknown = Use(block, unknown);
    p.Finish();
    Optimization::ReadLaneEliminationPass(p.program);
    EXPECT_EQ(lane3->Arg(1), a);
    EXPECT_EQ(lane5->Arg(1), b);
    EXPECT_EQ(any_lane->Arg(1), computed);
    EXPECT_EQ(after_unknown->Arg(1), unknown);
}

// entry -> (left | right) -> join -> loop -> loop | exit
struct LaneWeb : HandProgram {
    // The members create the blocks in their order of declaration, after the HandProgram base is
    // ready. The entry must stay first: Finish starts the post order at the front block.
    IR::Block* entry = NewBlock();
    IR::Block* left = NewBlock();
    IR::Block* right = NewBlock();
    IR::Block* join = NewBlock();

    LaneWeb() {
        entry->AddBranch(left);
        entry->AddBranch(right);
        left->AddBranch(join);
        right->AddBranch(join);
    }
    IR::Inst* Phi(IR::Block* block, std::initializer_list<std::pair<IR::Block*, Value>> ops) {
        // Put in front of what the block already holds, since phis belong at its start. The
        // operands are pairs of predecessor and value, one for each edge into the block.
        IR::Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi);
        phi->SetFlags(IR::Type::U32);
        for (const auto& [pred, value] : ops) {
            phi->AddPhiOperand(pred, value);
        }
        return phi;
    }
};

TEST(ReadLaneEliminationTest, RebuildsThroughPhis) {
    const struct {
        const char* name;
        bool same_on_both_paths;
    } cases[] = {{"different", false}, {"same", true}};
    for (const auto& c : cases) {
        LaneWeb w;
        const Value undef{&*w.left->AppendNewInst(Opcode::UndefU32)};
        const IR::U32 a = HandProgram::At(w.right).LaneId();
        const IR::U32 y = HandProgram::At(w.right).LaneId();
        const Value written = HandProgram::At(w.right).WriteLane(y, a, IR::U32{Value{3u}});
        // Equal paths make the phi for lane 3 (a, a), which is just a; otherwise it is (undef, a)
        // and a new phi is needed.
        const Value left_value =
            c.same_on_both_paths ? HandProgram::At(w.left).WriteLane(y, a, IR::U32{Value{3u}})
                                 : undef;
        IR::Inst* const phi = w.Phi(w.join, {{w.left, left_value}, {w.right, written}});
        IR::Inst* const user =
            Use(w.join, HandProgram::At(w.join).ReadLane(IR::U32{phi}, IR::U32{Value{3u}}));
        w.Finish();
        Optimization::ReadLaneEliminationPass(w.program);
        if (c.same_on_both_paths) {
            // The new phi of (a, a) was trivial and is gone.
            EXPECT_EQ(user->Arg(1), a) << c.name;
            EXPECT_EQ(&w.join->front(), phi) << c.name;
        } else {
            const IR::Inst* const rebuilt = user->Arg(1).Inst();
            ASSERT_EQ(rebuilt->GetOpcode(), Opcode::Phi) << c.name;
            EXPECT_EQ(rebuilt, &w.join->front()); // placed right before the old phi
            EXPECT_EQ(rebuilt->Arg(0), undef);
            EXPECT_EQ(rebuilt->Arg(1), a);
        }
    }
}

TEST(ReadLaneEliminationTest, LoopPhiGivesTheValueWrittenBeforeTheLoop) {
    HandProgram p;
    IR::Block* const entry = p.NewBlock();
    IR::Block* const loop = p.NewBlock();
    entry->AddBranch(loop);
    loop->AddBranch(loop);
    auto ir = HandProgram::At(entry);
    const IR::U32 x = ir.LaneId();
    const IR::U32 a = ir.LaneId();
    const IR::U32 b = ir.LaneId();
    const IR::U32 before = ir.WriteLane(x, a, ir.Imm32(3u));
    IR::Inst* const phi = &*loop->AppendNewInst(Opcode::Phi);
    phi->SetFlags(IR::Type::U32);
    auto in_loop = HandProgram::At(loop);
    // Writes lane 5 only, so lane 3 of this value is lane 3 of the phi again. Followed round the
    // loop, the read gives a phi of a and itself, which is a; the search has to stop when it meets
    // the phi a second time.
    const IR::U32 next = in_loop.WriteLane(IR::U32{phi}, b, in_loop.Imm32(5u));
    phi->AddPhiOperand(entry, before);
    phi->AddPhiOperand(loop, next);
    IR::Inst* const user = Use(loop, in_loop.ReadLane(IR::U32{phi}, in_loop.Imm32(3u)));
    p.Finish();
    Optimization::ReadLaneEliminationPass(p.program);
    EXPECT_EQ(user->Arg(1), a);
    EXPECT_EQ(Count(*loop, Opcode::Phi), 1u); // only the original
}

TEST(ReadLaneEliminationTest, LeavesWebsItCannotRebuild) {
    // Phi webs reaching a register read or another lane read stay.
    for (const Opcode other : {Opcode::GetVectorRegister, Opcode::ReadLane}) {
        LaneWeb w;
        const IR::U32 a = HandProgram::At(w.right).LaneId();
        Value left_value;
        if (other == Opcode::GetVectorRegister) {
            left_value = HandProgram::At(w.left).GetVectorReg(IR::VectorReg::V2);
        } else {
            left_value = HandProgram::At(w.left).ReadLane(a, IR::U32{Value{7u}});
        }
        // This side alone would give a, but a phi needs a value from both sides, so the other
        // operand decides.
        const Value written = HandProgram::At(w.right).WriteLane(a, a, IR::U32{Value{3u}});
        IR::Inst* const phi = w.Phi(w.join, {{w.left, left_value}, {w.right, written}});
        const IR::U32 read = HandProgram::At(w.join).ReadLane(IR::U32{phi}, IR::U32{Value{3u}});
        IR::Inst* const user = Use(w.join, read);
        w.Finish();
        Optimization::ReadLaneEliminationPass(w.program);
        EXPECT_EQ(user->Arg(1), read) << NameOf(other);
    }
}

TEST(HardwareIntrinsicsTest, MaskedBitCountCountsTheLowerLanes) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    // Counts the mask bits of the lanes below the current one and adds the second operand; the
    // last argument picks lanes 32 to 63 over 0 to 31.
    IR::Inst* const low = Use(block, ir.MaskedBitCount(ir.Imm32(0xFFFFFFFFu), ir.Imm32(5u), false));
    IR::Inst* const high = Use(block, ir.MaskedBitCount(ir.Imm32(0xF0F0F0F0u), ir.Imm32(1u), true));
    p.Finish();
    Optimization::LowerHardwareIntrinsics(p.program);
    EXPECT_EQ(Count(*block, Opcode::MaskedBitCount32), 0u);
    // Lane 10 of the wave: the lower lanes are 0 to 9. Lane 40: 0 to 39,
    // of which the high half holds 32 to 39.
    const struct {
        // Lane 10 gives 10 + 5 and 0 + 1. Lane 40 gives 32 + 5, and in the high half 0xFF &
        // 0xF0F0F0F0 = 0xF0, four bits, so 4 + 1.
        u32 lane;
        u32 low;
        u32 high;
    } lanes[] = {{10, 15, 1}, {40, 37, 1 + 4}};
    for (const auto& l : lanes) {
        // The one has to be 64 bits wide: lane 40 needs a shift by 40, which gives 0xFF in the
        // high word and 0xFFFFFFFF in the low one.
        const u64 mask = (u64{1} << l.lane) - 1;
        Lane lane;
        lane.attributes[{static_cast<u32>(IR::Attribute::SubgroupLtMask), 0}] =
            static_cast<u32>(mask);
        lane.attributes[{static_cast<u32>(IR::Attribute::SubgroupLtMask), 1}] =
            static_cast<u32>(mask >> 32);
        Evaluator eval{lane};
        eval.RunBlock(*block);
        EXPECT_EQ(eval.Get(low->Arg(1)), l.low) << l.lane;
        EXPECT_EQ(eval.Get(high->Arg(1)), l.high) << l.lane;
    }
}

TEST(HardwareIntrinsicsTest, AncillaryFieldsAndClassTests) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    const IR::U32 ancillary = ir.GetAttributeU32(IR::Attribute::PackedAncillary);
    const auto extract = [&](u32 offset, u32 bits) {
        return Use(block, ir.BitFieldExtract(ancillary, ir.Imm32(offset), ir.Imm32(bits)));
    };
    // Bits 8 to 11 hold the sample index and bits 16 to 26 the render target index. The two parts
    // start inside a field, so they need a shift and a mask.
    IR::Inst* const sample = extract(8, 4);
    IR::Inst* const sample_part = extract(9, 2);
    IR::Inst* const target = extract(16, 11);
    IR::Inst* const target_part = extract(18, 3);
    const IR::F32 value{ir.GetAttribute(IR::Attribute::Position0)};
    // One bit for each float class: 504 is bits 3 to 8, the finite classes; 3 is bits 0 and 1, the
    // NaNs; 516 is bits 2 and 9, the two infinities.
    IR::Inst* const finite = Use(block, ir.FPCmpClass32(value, ir.Imm32(504u)));
    IR::Inst* const nan = Use(block, ir.FPCmpClass32(value, ir.Imm32(3u)));
    IR::Inst* const inf = Use(block, ir.FPCmpClass32(value, ir.Imm32(516u)));
    p.Finish();
    Optimization::LowerHardwareIntrinsics(p.program);

    const u32 sample_index = 0xB; // 1011
    const u32 render_target = 0x5A5;
    for (const f32 input : {1.5f, std::bit_cast<f32>(0x7FC00000u), -INFINITY}) {
        Lane lane;
        lane.attributes[{static_cast<u32>(IR::Attribute::SampleIndex), 0}] = sample_index;
        lane.attributes[{static_cast<u32>(IR::Attribute::RenderTargetIndex), 0}] = render_target;
        lane.attributes[{static_cast<u32>(IR::Attribute::Position0), 0}] =
            std::bit_cast<u32>(input);
        // Zero here, while each expected field is nonzero, so an extract that still read the
        // packed value would fail. The part of 0xB, for one, is (1011 >> 1) & 3 = 1.
        lane.attributes[{static_cast<u32>(IR::Attribute::PackedAncillary), 0}] = 0;
        Evaluator eval{lane};
        eval.RunBlock(*block);
        EXPECT_EQ(eval.Get(sample->Arg(1)), sample_index);
        EXPECT_EQ(eval.Get(sample_part->Arg(1)), (sample_index >> 1) & 3);
        EXPECT_EQ(eval.Get(target->Arg(1)), render_target);
        EXPECT_EQ(eval.Get(target_part->Arg(1)), (render_target >> 2) & 7);
        EXPECT_EQ(eval.GetU1(finite->Arg(1)), std::isfinite(input)) << input;
        EXPECT_EQ(eval.GetU1(nan->Arg(1)), std::isnan(input)) << input;
        EXPECT_EQ(eval.GetU1(inf->Arg(1)), std::isinf(input)) << input;
    }
    // The whole sample field is the sample index itself.
    EXPECT_EQ(sample->Arg(1).Inst()->GetOpcode(), Opcode::GetAttributeU32);
}

TEST(HardwareIntrinsicsDeathTest, UnresolvableFieldsAndClassesStop) {
    // Builds one extract and one class test, so that a case can keep one valid and let the other
    // stop the pass. EXPECT_EXIT runs it in a child process, so the test goes on after each exit.
    const auto run = [](u32 offset, u32 bits, u32 classes, bool computed_class) {
        HandProgram p;
        IR::Block* const block = p.NewBlock();
        auto ir = HandProgram::At(block);
        const IR::U32 ancillary = ir.GetAttributeU32(IR::Attribute::PackedAncillary);
        (void)ir.BitFieldExtract(ancillary, ir.Imm32(offset), ir.Imm32(bits));
        const IR::F32 value{ir.GetAttribute(IR::Attribute::Position0)};
        (void)ir.FPCmpClass32(value, computed_class ? ancillary : ir.Imm32(classes));
        p.Finish();
        Optimization::LowerHardwareIntrinsics(p.program);
    };
    // Starts inside the render target field but would end at bit 27, one past it.
    EXPECT_EXIT(run(20, 8, 3, false), testing::ExitedWithCode(23),
                "Unhandled bitfield extract from ancillary VGPR offset=20, bits=8");
    // Bits 12 to 14 lie between the two fields.
    EXPECT_EXIT(run(12, 3, 3, false), testing::ExitedWithCode(23),
                "Unhandled bitfield extract from ancillary VGPR offset=12, bits=3");
    // The extract is valid; class mask 4 is bit 2 alone, one infinity without the other.
    EXPECT_EXIT(run(8, 4, 4, false), testing::ExitedWithCode(23), "Unreachable code!");
    // The class mask is not an immediate here, so the 3 passed in goes unused.
    EXPECT_EXIT(run(8, 4, 3, true), testing::ExitedWithCode(23),
                "Unable to resolve compare operation");
}

// Doubles and the floats that stand for them (bits from Python's struct
// 'd' and 'f'); beyond the float range: signed zero below, infinity above.
TEST(LowerFp64Test, ConvertsBetweenEncodings) {
    // One table for both directions: each double must give the float, and where round_trips is set
    // the float must give back the same double. Exponents are rebiased from 1023 to 127, so that
    // of -2.5 goes from 0x400 to 0x80. 1e300, with exponent 996, is past the float limit of 127.
    const struct {
        u64 double_bits;
        u32 float_bits;
        bool round_trips;
    } cases[] = {
        {0x3FF0000000000000, 0x3F800000, true},  // 1.0
        {0xC004000000000000, 0xC0200000, true},  // -2.5
        {0x0000000000000000, 0x00000000, true},  // 0.0
        {0x8000000000000000, 0x80000000, true},  // -0.0
        {0x7FF0000000000000, 0x7F800000, true},  // inf
        {0xFFF0000000000000, 0xFF800000, true},  // -inf
        {0x47EFFFFFE0000000, 0x7F7FFFFF, true},  // largest float
        {0x3810000000000000, 0x00800000, true},  // smallest normal float
        {0x01A56E1FC2F8F359, 0x00000000, false}, // 1e-300
        {0x81A56E1FC2F8F359, 0x80000000, false}, // -1e-300
        {0x7E37E43C8800759C, 0x7F800000, false}, // 1e300
        {0xFE37E43C8800759C, 0xFF800000, false}, // -1e300
    };
    HandProgram p;
    p.info.hw_stage = HwStage::Compute;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    const IR::U32 lo = ir.GetAttributeU32(IR::Attribute::Position0, 0);
    const IR::U32 hi = ir.GetAttributeU32(IR::Attribute::Position0, 1);
    const IR::F64 packed = ir.PackDouble2x32(ir.CompositeConstruct(lo, hi));
    IR::Inst* const as_float = Use(block, ir.FPConvert(32, packed));
    const IR::F32 source{ir.GetAttribute(IR::Attribute::Position0, 2)};
    const Value unpacked = ir.UnpackDouble2x32(IR::F64{ir.FPConvert(64, source)});
    IR::Inst* const as_double = Use(block, unpacked);
    // Not run by the evaluator.
    IR::Block* const other = p.NewBlock();
    // No edge leads to this block, so the post order lacks it; the pass still has to rewrite what
    // it holds.
    IR::Inst* const fma = &*other->AppendNewInst(Opcode::FPFma64, {packed, packed, packed});
    p.Finish();
    Optimization::LowerFp64ToFp32(p.program);
    EXPECT_EQ(fma->GetOpcode(), Opcode::FPFma32);
    EXPECT_EQ(fma->Arg(0), as_float->Arg(1)); // the float that stands for the double

    for (const auto& c : cases) {
        Lane lane;
        const u32 position = static_cast<u32>(IR::Attribute::Position0);
        lane.attributes[{position, 0}] = static_cast<u32>(c.double_bits);
        lane.attributes[{position, 1}] = static_cast<u32>(c.double_bits >> 32);
        lane.attributes[{position, 2}] = c.float_bits;
        Evaluator eval{lane};
        eval.RunBlock(*block);
        EXPECT_EQ(eval.Get(as_float->Arg(1)), c.float_bits) << std::hex << c.double_bits;
        if (c.round_trips) {
            const u64 halves = eval.Get(as_double->Arg(1), 0) | eval.Get(as_double->Arg(1), 1)
                                                                    << 32;
            EXPECT_EQ(halves, c.double_bits) << std::hex << c.double_bits;
        }
    }
}

} // namespace
} // namespace Shader::Test
