// The translator core: operand readers and writers (run through the
// single-lane evaluator), dispatch, missing opcodes and scratch registers.

#include <bit>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "translation.h"

namespace Shader::Test {
namespace {

using Gcn::InstOperand;
using Gcn::OperandField;

// Tests the translator by emitting IR for hand-built operands and checking what that IR computes.
// A Bench joins a translator, one block and a seeded lane: reads and writes append instructions to
// the block, and Eval or Run then executes it. Nothing is computed until that point, so lane
// values may be seeded after the instructions are emitted. Faults that stop the process are
// checked as death tests, while those that are only logged are checked by capturing stderr. The
// last tests drive whole translations instead of single operands.
InstOperand Operand(OperandField field, u32 code = 0) {
    InstOperand operand;
    operand.field = field;
    operand.code = code;
    return operand;
}

// A translator aimed at a fresh block, and the lane that evaluates it.
struct Bench {
    Bench() {
        // The translator is built by hand and its emitter pointed at the new block, so operand
        // readers can be called without translating a program.
        t.translator = std::make_unique<Gcn::Translator>(t.info, t.runtime_info, t.profile);
        block = t.pools.block_pool.Create(t.pools.inst_pool);
        t.translator->ir = IR::IREmitter{*block};
    }
    Gcn::Translator& tr() {
        return *t.translator;
    }
    // Runs the whole block again with a new evaluator on each call. The lane is kept between
    // calls, so repeated calls agree only while the block does not write registers that it also
    // reads.
    u64 Eval(const IR::Value& value, size_t element = 0) {
        Evaluator eval{lane};
        eval.RunBlock(*block);
        return eval.Get(value, element);
    }
    // Returns a copy of the lane after one run, for tests of the writers.
    Lane Run() {
        Evaluator{lane}.RunBlock(*block);
        return lane;
    }

    Translation t;
    // Lives in the pool inside t, so it is valid only as long as the Bench.
    IR::Block* block;
    Lane lane;
};

TEST(OperandTest, InlineConstantsAreBitPatterns) {
    // Integer codes count up from 128 for positive values, so 130 is 2 and 192 is 64. Negative
    // ones are 192 minus the code: 193 is -1 and 208 is -16. A 64-bit read sign-extends the
    // integers and uses the double pattern for the floats.
    const struct {
        OperandField field;
        u32 code;
        u32 pattern32;
        u64 pattern64;
    } cases[] = {
        {OperandField::ConstZero, 128, 0, 0},
        {OperandField::SignedConstIntPos, 130, 2, 2},
        {OperandField::SignedConstIntPos, 192, 64, 64},
        {OperandField::SignedConstIntNeg, 193, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
        {OperandField::SignedConstIntNeg, 208, 0xFFFFFFF0, 0xFFFFFFFFFFFFFFF0},
        {OperandField::ConstFloatPos_0_5, 240, 0x3F000000, 0x3FE0000000000000},
        {OperandField::ConstFloatNeg_1_0, 243, 0xBF800000, 0xBFF0000000000000},
        {OperandField::ConstFloatPos_2_0, 244, 0x40000000, 0x4000000000000000},
        {OperandField::ConstFloatNeg_4_0, 247, 0xC0800000, 0xC010000000000000},
    };
    // Reads each constant as integer and float in both widths. Equal patterns show that the
    // integer readers return the float's bits and do not convert its value.
    for (const auto& c : cases) {
        Bench b;
        const InstOperand operand = Operand(c.field, c.code);
        const IR::U32 u = b.tr().GetSrc<IR::U32>(operand);
        const IR::F32 f = b.tr().GetSrc<IR::F32>(operand);
        const IR::U64 u64 = b.tr().GetSrc64<IR::U64>(operand);
        const IR::F64 f64 = b.tr().GetSrc64<IR::F64>(operand);
        EXPECT_EQ(b.Eval(u), c.pattern32) << c.code;
        EXPECT_EQ(b.Eval(f), c.pattern32) << c.code;
        EXPECT_EQ(b.Eval(u64), c.pattern64) << c.code;
        EXPECT_EQ(b.Eval(f64), c.pattern64) << c.code;
    }
    Bench b;
    EXPECT_EQ(b.Eval(b.tr().GetSrc<IR::F32>(Operand(OperandField::Inv2Pi, 248))), 0x3E22F983u);
    // A literal is the high half of a double, zero-extended as an integer.
    const InstOperand literal = Operand(OperandField::LiteralConst, 0x40490FDB);
    EXPECT_EQ(b.Eval(b.tr().GetSrc64<IR::F64>(literal)), 0x40490FDB00000000ull);
    EXPECT_EQ(b.Eval(b.tr().GetSrc64<IR::U64>(literal)), 0x40490FDBull);
    // 16-bit readers keep the whole 32-bit pattern of a constant.
    EXPECT_EQ(b.Eval(b.tr().GetSrc16<IR::U32>(Operand(OperandField::ConstFloatPos_1_0, 242))),
              0x3F800000u);
}

TEST(OperandTest, ModifiersAndSpecialRegisters) {
    Bench b;
    b.lane.sgpr[3] = 1;
    b.lane.vcc_lo = 0x11;
    b.lane.vcc_hi = 0x22;
    b.lane.m0 = 0x33;
    b.lane.scc = true;
    b.lane.exec = true;
    // Sets bits 60 to 63 of each ballot. The lane adds its own bit 0 through exec, so the mask
    // reads back as 0xF0000000 in the high word and 1 in the low.
    b.lane.other_lanes = 0xF000000000000000;
    InstOperand both = Operand(OperandField::ScalarGPR, 3);
    // With both modifiers set, abs is applied before neg, so the sign bit ends up set: 1 becomes
    // 0x80000001. The integer reader works on the sign bit too and does not negate arithmetically.
    both.input_modifier.abs = true;
    both.input_modifier.neg = true;
    const IR::U32 abs_neg = b.tr().GetSrc<IR::U32>(both);
    const IR::U64 neg64 = [&] {
        InstOperand pair = Operand(OperandField::VccLo, 106);
        // Negating a 64-bit operand flips bit 63 alone: the high word 0x22 becomes 0x80000022 and
        // the low word stays 0x11.
        pair.input_modifier.neg = true;
        return b.tr().GetSrc64<IR::U64>(pair);
    }();
    const IR::U32 exec_hi = b.tr().GetSrc<IR::U32>(Operand(OperandField::ExecHi, 127));
    const IR::U32 exec_lo = b.tr().GetSrc<IR::U32>(Operand(OperandField::ExecLo, 126));
    const IR::U32 scc = b.tr().GetSrc<IR::U32>(Operand(OperandField::Scc, 253));
    const IR::U32 m0 = b.tr().GetSrc<IR::U32>(Operand(OperandField::M0, 124));
    EXPECT_EQ(b.Eval(abs_neg), 0x80000001u);
    EXPECT_EQ(b.Eval(neg64), 0x8000002200000011ull);
    EXPECT_EQ(b.Eval(exec_hi), 0xF0000000u);
    EXPECT_EQ(b.Eval(exec_lo), 1u);
    EXPECT_EQ(b.Eval(scc), 1u);
    EXPECT_EQ(b.Eval(m0), 0x33u);
}

TEST(OperandTest, HalvesAndPairs) {
    Bench b;
    b.lane.sgpr[0] = 0xABCD8001;
    InstOperand high = Operand(OperandField::ScalarGPR, 0);
    // op_sel picks the high half, 0xABCD, which the signed reader extends to 0xFFFFABCD.
    high.op_sel.op_sel = true;
    const IR::U32 signed_high = b.tr().GetSrc16<IR::U32, true>(high);
    const IR::U32 low = b.tr().GetSrc16<IR::U32, false>(Operand(OperandField::ScalarGPR, 0));
    InstOperand one = Operand(OperandField::SignedConstIntPos, 129);
    // The halves come from the 32-bit pattern of the constant 1, so its high half is 0. op_sel_hi
    // affects only the second result; once op_sel is set as well, both are 0.
    one.op_sel.op_sel_hi = true;
    const auto hi_zero = b.tr().GetSrcPk<IR::U32, false>(one);
    one.op_sel.op_sel = true;
    const auto both_zero = b.tr().GetSrcPk<IR::U32, false>(one);
    InstOperand swapped = Operand(OperandField::ScalarGPR, 0);
    swapped.op_sel.op_sel = true;
    // neg_hi negates only the second result. That one comes from the low half: 0x8001 extends to
    // -32767 and its negation is 0x7FFF, while the first stays at the plain high half.
    swapped.input_modifier.neg_hi = true;
    const auto pair = b.tr().GetSrcPk<IR::U32, true>(swapped);
    EXPECT_EQ(b.Eval(signed_high), 0xFFFFABCDu);
    EXPECT_EQ(b.Eval(low), 0x8001u);
    EXPECT_EQ(b.Eval(hi_zero.first), 1u);
    EXPECT_EQ(b.Eval(hi_zero.second), 0u);
    EXPECT_EQ(b.Eval(both_zero.first), 0u);
    EXPECT_EQ(b.Eval(both_zero.second), 0u);
    EXPECT_EQ(b.Eval(pair.first), 0xFFFFABCDu);
    EXPECT_EQ(b.Eval(pair.second), 0x7FFFu); // -(sign-extended 0x8001)
}

TEST(OperandTest, WritersApplyOutputModifiersToFloatsOnly) {
    Bench b;
    InstOperand dst = Operand(OperandField::VectorGPR, 1);
    // For the float, 0.75 * 2 = 1.5 is clamped to 1.0. The same modifiers stay on dst for the
    // integer 7, which has to come through unchanged.
    dst.output_modifier.multiplier = 2.0f;
    dst.output_modifier.clamp = true;
    b.tr().SetDst(dst, b.tr().ir.Imm32(0.75f));
    dst.code = 2;
    b.tr().SetDst(dst, b.tr().ir.Imm32(7u));
    InstOperand half = Operand(OperandField::VectorGPR, 3);
    half.op_sel.op_sel = true;
    half.output_modifier.clamp = true;
    // 70000 exceeds the signed 16-bit range, so the clamp saturates it to 0x7FFF. op_sel sends it
    // to the high half, and the low half, 0x5678, has to survive.
    b.tr().SetDst16<true>(half, b.tr().ir.Imm32(70000u));
    b.tr().SetDst64(Operand(OperandField::ScalarGPR, 10), b.tr().ir.Imm64(u64{0x1111222233334444}));
    b.lane.vgpr[3] = 0x12345678;
    const Lane lane = b.Run();
    EXPECT_EQ(lane.vgpr[1], std::bit_cast<u32>(1.0f));
    EXPECT_EQ(lane.vgpr[2], 7u);
    EXPECT_EQ(lane.vgpr[3], 0x7FFF5678u);
    EXPECT_EQ(lane.sgpr[10], 0x33334444u);
    EXPECT_EQ(lane.sgpr[11], 0x11112222u);
    // The high register is written first.
    std::vector<u32> order;
    // The final lane cannot show the order of the two writes, so it is read from the emitted
    // instructions.
    for (const IR::Inst& inst : *b.block) {
        if (inst.GetOpcode() == IR::Opcode::SetScalarRegister) {
            order.push_back(static_cast<u32>(inst.Arg(0).ScalarReg()));
        }
    }
    EXPECT_EQ(order, (std::vector<u32>{11, 10}));
}

TEST(OperandTest, ScratchRegistersRunOutAt256) {
    Translation t;
    // Leaves six registers, 250 to 255, for scratch use.
    t.runtime_info.props.num_allocated_vgprs = 250;
    Gcn::Translator translator{t.info, t.runtime_info, t.profile};
    for (u32 offset = 0; offset < 6; ++offset) {
        // Offsets are in bytes, four to a register, and new ones take the next free register in
        // turn.
        EXPECT_EQ(static_cast<u32>(translator.GetScratchVgpr(offset * 4)), 250 + offset);
    }
    // An offset seen before returns its earlier register: 8 was the third, so 252. Only a new
    // offset, such as 100, needs a seventh register and stops the process.
    EXPECT_EQ(static_cast<u32>(translator.GetScratchVgpr(8)), 252u);
    EXPECT_EXIT((void)translator.GetScratchVgpr(100), testing::ExitedWithCode(23),
                "Assertion Failed!\nOut of VGPRs");
}

TEST(OperandDeathTest, MalformedOperandsStop) {
    // The statement runs in a child process, so the exit with code 23 does not end the test run.
    // Building the Bench inside it gives each case its own state.
    EXPECT_EXIT((void)Bench{}.tr().GetSrc<IR::U32>(Operand(OperandField::Sdwa, 249)),
                testing::ExitedWithCode(23), "unhandled SDWA");
    EXPECT_EXIT((void)Bench{}.tr().GetSrc64<IR::U64>(Operand(OperandField::M0, 124)),
                testing::ExitedWithCode(23), "Unexpected operand: 124");
    EXPECT_EXIT((void)Bench{}.tr().GetSrc64<IR::F64>(Operand(OperandField::Inv2Pi, 248)),
                testing::ExitedWithCode(23), "Unexpected operand: 248");
    // The Bench needs a name here because the destination write and the immediate must use the
    // same emitter.
    EXPECT_EXIT(
        {
            Bench b;
            b.tr().SetDst(Operand(OperandField::ExecLo, 126), b.tr().ir.Imm32(1u));
        },
        testing::ExitedWithCode(23), "Unknown field 126");
}

TEST(OperandTest, SixteenBitReadOfDppIsZeroAndAnError) {
    Bench b;
    // Capture has to start before the read, as the message is logged while the IR is being
    // emitted. Unlike SDWA, a DPP operand does not stop the process: the reader reports it and
    // yields 0.
    testing::internal::CaptureStderr();
    const IR::U32 value = b.tr().GetSrc16<IR::U32>(Operand(OperandField::Dpp, 250));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unhandled DPP"), std::string::npos);
    EXPECT_EQ(b.Eval(value), 0u);
}

TEST(TranslatorTest, EmptyBlockGetsNoConditionAndPcRunsAhead) {
    Translation t;
    Gcn::Translator translator{t.info, t.runtime_info, t.profile};
    IR::Block* block = t.pools.block_pool.Create(t.pools.inst_pool);
    // With no instructions the requested condition is dropped and nothing is emitted, so the same
    // block can serve the second call.
    translator.Translate(block, 0, IR::Condition::Scc0, {});
    EXPECT_TRUE(block->branch_cond.IsEmpty());
    EXPECT_TRUE(block->empty());
    const auto insts = Decode(Program("branch_into_literal"));
    translator.Translate(block, 0x10, IR::Condition::Scc0, std::span{insts}.subspan(1, 1));
    // One instruction starting at 0x10 leaves pc at 0x18, 8 bytes on. This time the block also
    // receives its branch condition.
    EXPECT_EQ(translator.pc, 0x18u);
    EXPECT_FALSE(block->branch_cond.IsEmpty());
}

TEST(TranslatorTest, MissingOpcodeIsLoggedAndMarksTheProgram) {
    Translation t;
    testing::internal::CaptureStderr();
    t.Straight(Program("untranslated"));
    const std::string log = testing::internal::GetCapturedStderr();
    // The message must give the name, number and category of the opcode. The full log is printed
    // if the text is not found.
    EXPECT_NE(log.find("Unknown opcode V_SAD_U8 (905, category = VectorALU)"), std::string::npos)
        << log;
    // A missing opcode does not stop translation, so this flag is how a caller learns that the
    // result is incomplete.
    EXPECT_TRUE(t.info.translation_failed);
}

TEST(TranslatorDeathTest, FetchCallOnlyInVertexStages) {
    // Each stage listed must stop on the fetch call with an assertion. The Translation is built
    // inside the death test, so each stage fails in its own child process.
    for (const HwStage stage : {HwStage::Fragment, HwStage::Compute, HwStage::Hull,
                                HwStage::Geometry}) {
        EXPECT_EXIT(Translation(stage, SwStage::Compute).Straight(Program("swappc")),
                    testing::ExitedWithCode(23), "Assertion Failed!");
    }
}

} // namespace
} // namespace Shader::Test
