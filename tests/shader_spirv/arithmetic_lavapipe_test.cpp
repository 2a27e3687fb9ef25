// The arithmetic, conversion, packing, composite and select emitters run on
// lavapipe against C++ reference values.

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "compute_harness.h"
#include "draw_harness.h"
#include "op_cases.h"
#include "test_program.h"

namespace SpirvTest {
namespace {

using O = Shader::IR::Opcode;

// A quiet NaN as bits: the exponent is all ones and the top mantissa bit is set. The cases carry
// operands and results as 32-bit words, so special values are written as patterns.
constexpr u32 NaN = 0x7FC00000;
// Infinity has the same exponent with an empty mantissa. Setting bit 31 gives negative infinity,
// as the FPIsInf32 row does.
constexpr u32 Inf = 0x7F800000;

u32 F(float value) {
    return Bits(value);
}

// Runs the whole list in one go and compares result i with case i. SPIR-V errors end the check at
// once, since results would then mean nothing, while a validation message is reported and the
// values are still compared. The size check keeps the loop from indexing past the results.
void ExpectCases(const std::vector<OpCase>& cases, const Shader::Profile& profile) {
    const CaseRun run = RunCases(cases, profile);
    ASSERT_EQ(run.spirv_errors, "");
    EXPECT_EQ(run.validation, "");
    ASSERT_EQ(run.results.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(Matches(cases[i], run.results[i])) << Describe(cases[i], run.results[i]);
    }
}

// Signed operands are written in two's complement, and many rows give the same words to a signed
// and an unsigned operation so that mixing them up shows. For example, 0xFFFFFFFF times 2 has the
// high word 0xFFFFFFFF when read as -1 (the product is -2) but 1 when unsigned (the product is
// 0x1FFFFFFFE). Likewise 0xFFFFFFFF is less than 0 signed and not unsigned. The bit searches
// return 0xFFFFFFFF when there is nothing to find, and FindSMsb32 also does so for -1, which has
// no bit that differs from its sign.
TEST(ArithmeticOnLavapipe, IntegerOperations) {
    const u64 all_ones = ~u64{0};
    // Words gives the low half first, so 0x100000000 becomes {0, 1}.
    auto w64 = [](u64 value) { return Words(value); };
    // Operands lie one after another in a flat word list. A 64-bit operand takes two words and a
    // 32-bit one takes one, so the 64-bit shift by 40 is {1, 0, 40}. The first list is taken by
    // value so that it can be extended and returned.
    auto join = [](std::vector<u32> a, const std::vector<u32>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A row holds the opcode, the operand words and the expected words. SMod32 takes the sign of
    // the divisor: -7 mod 3 is 2 and 7 mod -3 is -2, while SDiv32 truncates, so -7 / 2 is -3. Bit
    // field inserts take base, insert, offset and count: offset 4 and count 8 clear bits 4 to 11
    // of 0xFFFFFFFF, leaving 0xFFFFF00F. The 64-bit inserts cover a count of 0, which keeps the
    // base, a count of 64, which replaces it, and bits 30 to 33, which cross the boundary between
    // the two words.
    const std::vector<OpCase> cases{
        {O::IAddCarry32, {0xFFFFFFFF, 1}, {0, 1}},
        {O::IAddCarry32, {2, 3}, {5, 0}},
        {O::SMulHi, {0xFFFFFFFF, 2}, {0xFFFFFFFF}},
        {O::UMulHi, {0xFFFFFFFF, 2}, {1}},
        {O::SMod32, {0xFFFFFFF9, 3}, {2}},
        {O::SMod32, {7, 0xFFFFFFFD}, {0xFFFFFFFE}},
        {O::SMod32, {0xFFFFFFF9, 0xFFFFFFFD}, {0xFFFFFFFF}},
        {O::SMod32, {6, 3}, {0}},
        {O::UMod32, {7, 3}, {1}},
        {O::SDiv32, {0xFFFFFFF9, 2}, {0xFFFFFFFD}},
        {O::UDiv32, {0xFFFFFFF9, 2}, {0x7FFFFFFC}},
        {O::IAdd32, {0xFFFFFFFF, 2}, {1}},
        {O::ISub32, {1, 2}, {0xFFFFFFFF}},
        {O::IMul32, {0x10000, 0x10001}, {0x10000}},
        {O::IAdd64, join(w64(0xFFFFFFFF), w64(1)), w64(0x100000000)},
        {O::ISub64, join(w64(0), w64(1)), w64(all_ones)},
        {O::IMul64, join(w64(0x100000000), w64(3)), w64(0x300000000)},
        {O::INeg32, {1}, {0xFFFFFFFF}},
        {O::INeg64, w64(1), w64(all_ones)},
        {O::IAbs32, {0xFFFFFFFB}, {5}},
        {O::IAbs32, {0x80000000}, {0x80000000}},
        {O::ShiftLeftLogical32, {1, 31}, {0x80000000}},
        {O::ShiftRightLogical32, {0x80000000, 4}, {0x08000000}},
        {O::ShiftRightArithmetic32, {0x80000000, 4}, {0xF8000000}},
        {O::ShiftLeftLogical64, join(w64(1), {40}), w64(u64{1} << 40)},
        {O::ShiftRightLogical64, join(w64(u64{1} << 63), {62}), w64(2)},
        {O::ShiftRightArithmetic64, join(w64(u64{1} << 63), {62}), w64(all_ones << 1)},
        {O::BitwiseAnd32, {0xF0F0, 0xFF00}, {0xF000}},
        {O::BitwiseOr32, {0xF0F0, 0xFF00}, {0xFFF0}},
        {O::BitwiseXor32, {0xF0F0, 0xFF00}, {0x0FF0}},
        {O::BitwiseNot32, {0xF0F0F0F0}, {0x0F0F0F0F}},
        {O::BitwiseAnd64, join(w64(all_ones), w64(0x123456789)), w64(0x123456789)},
        {O::BitwiseOr64, join(w64(u64{1} << 40), w64(1)), w64((u64{1} << 40) | 1)},
        {O::BitwiseXor64, join(w64(all_ones), w64(1)), w64(all_ones - 1)},
        {O::BitwiseNot64, w64(0), w64(all_ones)},
        {O::BitFieldInsert32, {0xFFFFFFFF, 0, 4, 8}, {0xFFFFF00F}},
        {O::BitFieldInsert64, join(join(w64(0), w64(0xFF)), {36, 4}), w64(u64{0xF} << 36)},
        {O::BitFieldInsert64, join(join(w64(all_ones), w64(0)), {8, 0}), w64(all_ones)},
        {O::BitFieldInsert64, join(join(w64(all_ones), w64(0)), {0, 64}), w64(0)},
        {O::BitFieldInsert64, join(join(w64(0), w64(all_ones)), {30, 4}), w64(u64{0xF} << 30)},
        {O::BitFieldUExtract, {0xABCD1234, 8, 8}, {0x12}},
        {O::BitFieldSExtract, {0x0000F000, 12, 4}, {0xFFFFFFFF}},
        {O::BitReverse32, {1}, {0x80000000}},
        {O::BitCount32, {0xFF00FF}, {16}},
        {O::BitCount64, w64(all_ones), {64}},
        {O::FindSMsb32, {0}, {0xFFFFFFFF}},
        {O::FindSMsb32, {0xFFFFFFFF}, {0xFFFFFFFF}},
        {O::FindSMsb32, {0x00F00000}, {23}},
        {O::FindUMsb32, {0}, {0xFFFFFFFF}},
        {O::FindILsb32, {0}, {0xFFFFFFFF}},
        {O::FindILsb32, {0x80}, {7}},
        {O::FindUMsb64, w64(0), {0xFFFFFFFF}},
        {O::FindUMsb64, w64(1), {0}},
        {O::FindUMsb64, w64(u64{1} << 32), {32}},
        {O::FindUMsb64, w64(u64{1} << 63), {63}},
        {O::FindILsb64, w64(0), {0xFFFFFFFF}},
        {O::FindILsb64, w64((u64{1} << 32) + 1), {0}},
        {O::FindILsb64, w64(u64{1} << 32), {32}},
        {O::FindILsb64, w64(u64{1} << 63), {63}},
        {O::SMin32, {0xFFFFFFFF, 1}, {0xFFFFFFFF}},
        {O::UMin32, {0xFFFFFFFF, 1}, {1}},
        {O::SMax32, {0xFFFFFFFF, 1}, {1}},
        {O::UMax32, {0xFFFFFFFF, 1}, {0xFFFFFFFF}},
        {O::SMinTri32, {5, 0xFFFFFFFE, 3}, {0xFFFFFFFE}},
        {O::UMinTri32, {5, 0xFFFFFFFE, 3}, {3}},
        {O::SMaxTri32, {5, 0xFFFFFFFE, 3}, {5}},
        {O::UMaxTri32, {5, 0xFFFFFFFE, 3}, {0xFFFFFFFE}},
        {O::SMedTri32, {1, 5, 3}, {3}},
        {O::UMedTri32, {0xFFFFFFFF, 0, 1}, {1}},
        {O::SMedTri32, {0xFFFFFFFF, 0, 1}, {0}},
        {O::SLessThan32, {0xFFFFFFFF, 0}, {1}},
        {O::ULessThan32, {0xFFFFFFFF, 0}, {0}},
        {O::SGreaterThanEqual32, {0, 0xFFFFFFFF}, {1}},
        {O::UGreaterThan32, {0, 0xFFFFFFFF}, {0}},
        {O::IEqual32, {7, 7}, {1}},
        {O::INotEqual32, {7, 7}, {0}},
        {O::SLessThanEqual32, {7, 7}, {1}},
        {O::ULessThanEqual32, {8, 7}, {0}},
        {O::SGreaterThan32, {1, 0x80000000}, {1}},
        {O::UGreaterThanEqual32, {1, 0x80000000}, {0}},
        {O::SLessThan64, join(w64(all_ones), w64(0)), {1}},
        {O::ULessThan64, join(w64(all_ones), w64(0)), {0}},
        {O::IEqual64, join(w64(u64{1} << 40), w64(1)), {0}},
        {O::INotEqual64, join(w64(u64{1} << 40), w64(1)), {1}},
        {O::SLessThanEqual64, join(w64(5), w64(5)), {1}},
        {O::ULessThanEqual64, join(w64(all_ones), w64(5)), {0}},
        {O::SGreaterThan64, join(w64(1), w64(all_ones)), {1}},
        {O::UGreaterThan64, join(w64(1), w64(all_ones)), {0}},
        {O::SGreaterThanEqual64, join(w64(all_ones), w64(all_ones)), {1}},
        {O::UGreaterThanEqual64, join(w64(u64{1} << 32), w64(0xFFFFFFFF)), {1}},
    };
    ExpectCases(cases, LavapipeProfile());
}

TEST(ArithmeticOnLavapipe, ClampsWithAndWithoutTheBrokenClampFallback) {
    // The same rows run through both ways of emitting a clamp, which must agree whenever the lower
    // bound does not exceed the upper one.
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "broken clamp" : "GLSL clamp");
        Shader::Profile profile = LavapipeProfile();
        profile.has_broken_spirv_clamp = broken;
        // The word 0xFFFFFFF6 is -10 for the signed clamp to -2..3, which gives -2, but a huge
        // number for the unsigned clamp to 2..3, which gives 3.
        std::vector<OpCase> cases{
            {O::SClamp32, {0xFFFFFFF6, 0xFFFFFFFE, 3}, {0xFFFFFFFE}},
            {O::SClamp32, {9, 0xFFFFFFFE, 3}, {3}},
            {O::SClamp32, {1, 0xFFFFFFFE, 3}, {1}},
            {O::UClamp32, {0xFFFFFFF6, 2, 3}, {3}},
            {O::UClamp32, {1, 2, 3}, {2}},
        };
        // GLSL leaves a clamp undefined when min exceeds max, so crossed bounds are tested on the
        // fallback alone. The result fixes the order of its steps: min(0, 1) is 0 and max(0, 5) is
        // 5, whereas taking the max first would end in min(5, 1), which is 1.
        if (broken) {
            // The min/max chain gives min when the bounds are crossed.
            cases.push_back({O::SClamp32, {0, 5, 1}, {5}});
            cases.push_back({O::UClamp32, {0, 5, 1}, {5}});
        }
        ExpectCases(cases, profile);
    }
}

// FPSin and FPCos take their angle in whole turns, not radians: 0.25 is a quarter turn with sine
// 1, and 0.5 is half a turn with cosine -1. In the comparisons an ordered form is false as soon as
// one operand is NaN and an unordered form is true. Without NaN the two agree, which is why 3 <= 2
// gives 0 even in the unordered form.
TEST(ArithmeticOnLavapipe, FloatOperations) {
    // A double takes two words, so the three operands of FPFma64 make six.
    auto d = [](double value) { return Words(value); };
    auto join = [](std::vector<u32> a, const std::vector<u32>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Integer operands and results stand as plain words without F. FPLdexp computes 1.5 * 2^3 =
    // 12. The frexp pair splits 8 into 0.5 * 2^4 and gives 0.25 the exponent -1, because the
    // significand lies in 0.5 to 1. FPFract subtracts the floor, so -1.25 gives -1.25 + 2 = 0.75,
    // not -0.25. Rounding goes to the even neighbour on ties: 2.5 becomes 2 and 3.5 becomes 4.
    const std::vector<OpCase> cases{
        {O::FPAdd32, {F(1.5f), F(2.25f)}, {F(3.75f)}},
        {O::FPSub32, {F(1.5f), F(2.25f)}, {F(-0.75f)}},
        {O::FPMul32, {F(1.5f), F(-2.0f)}, {F(-3.0f)}},
        {O::FPDiv32, {F(1.0f), F(4.0f)}, {F(0.25f)}},
        {O::FPFma32, {F(2.0f), F(3.0f), F(1.0f)}, {F(7.0f)}},
        {O::FPAbs32, {F(-2.0f)}, {F(2.0f)}},
        {O::FPNeg32, {F(2.0f)}, {F(-2.0f)}},
        {O::FPMax32, {F(1.0f), F(-3.0f)}, {F(1.0f)}},
        {O::FPMin32, {F(1.0f), F(-3.0f)}, {F(-3.0f)}},
        {O::FPMinTri32, {F(3.0f), F(1.0f), F(2.0f)}, {F(1.0f)}},
        {O::FPMaxTri32, {F(3.0f), F(1.0f), F(2.0f)}, {F(3.0f)}},
        {O::FPMedTri32, {F(3.0f), F(1.0f), F(2.0f)}, {F(2.0f)}},
        {O::FPRecip32, {F(4.0f)}, {F(0.25f)}},
        {O::FPRecipSqrt32, {F(4.0f)}, {F(0.5f)}, 0, 2},
        {O::FPSqrt, {F(16.0f)}, {F(4.0f)}, 0, 1},
        {O::FPSin, {F(0.25f)}, {F(1.0f)}, 0, 4},
        {O::FPCos, {F(0.5f)}, {F(-1.0f)}, 0, 4},
        {O::FPExp2, {F(3.0f)}, {F(8.0f)}, 0, 2},
        {O::FPLog2, {F(8.0f)}, {F(3.0f)}, 0, 2},
        {O::FPPow, {F(2.0f), F(10.0f)}, {F(1024.0f)}, 0, 4},
        {O::FPLdexp, {F(1.5f), 3}, {F(12.0f)}},
        {O::FPSaturate32, {F(1.5f)}, {F(1.0f)}},
        {O::FPSaturate32, {F(-0.5f)}, {F(0.0f)}},
        {O::FPClamp32, {F(5.0f), F(0.0f), F(2.0f)}, {F(2.0f)}},
        {O::FPRoundEven32, {F(2.5f)}, {F(2.0f)}},
        {O::FPFloor32, {F(-1.5f)}, {F(-2.0f)}},
        {O::FPCeil32, {F(-1.5f)}, {F(-1.0f)}},
        {O::FPTrunc32, {F(-1.5f)}, {F(-1.0f)}},
        {O::FPFract32, {F(-1.25f)}, {F(0.75f)}},
        {O::FPFrexpSig32, {F(8.0f)}, {F(0.5f)}},
        {O::FPFrexpExp32, {F(8.0f)}, {4}},
        {O::FPFrexpExp32, {F(0.25f)}, {0xFFFFFFFF}},
        {O::FPIsNan32, {NaN}, {1}},
        {O::FPIsNan32, {Inf}, {0}},
        {O::FPIsInf32, {Inf | 0x80000000}, {1}},
        {O::FPOrdEqual32, {NaN, NaN}, {0}},
        {O::FPUnordEqual32, {NaN, NaN}, {1}},
        {O::FPUnordNotEqual32, {F(1.0f), NaN}, {1}},
        {O::FPOrdNotEqual32, {F(1.0f), NaN}, {0}},
        {O::FPOrdLessThan32, {F(1.0f), F(2.0f)}, {1}},
        {O::FPUnordLessThan32, {F(1.0f), NaN}, {1}},
        {O::FPOrdGreaterThan32, {F(1.0f), F(2.0f)}, {0}},
        {O::FPUnordGreaterThan32, {NaN, F(2.0f)}, {1}},
        {O::FPOrdLessThanEqual32, {F(2.0f), F(2.0f)}, {1}},
        {O::FPUnordLessThanEqual32, {F(3.0f), F(2.0f)}, {0}},
        {O::FPOrdGreaterThanEqual32, {NaN, F(2.0f)}, {0}},
        {O::FPUnordGreaterThanEqual32, {F(2.0f), F(2.0f)}, {1}},
        {O::FPAdd64, join(d(1.5), d(2.25)), d(3.75)},
        {O::FPMul64, join(d(1.5), d(-2.0)), d(-3.0)},
        {O::FPDiv64, join(d(1.0), d(4.0)), d(0.25)},
        {O::FPFma64, join(join(d(2.0), d(3.0)), d(1.0)), d(7.0)},
        {O::FPAbs64, d(-2.0), d(2.0)},
        {O::FPNeg64, d(2.0), d(-2.0)},
        {O::FPMax64, join(d(1.0), d(-3.0)), d(1.0)},
        {O::FPMin64, join(d(1.0), d(-3.0)), d(-3.0)},
        {O::FPRecip64, d(4.0), d(0.25)},
        {O::FPSaturate64, d(1.5), d(1.0)},
        {O::FPClamp64, join(join(d(-5.0), d(0.0)), d(2.0)), d(0.0)},
        {O::FPRoundEven64, d(3.5), d(4.0)},
        {O::FPFloor64, d(-1.5), d(-2.0)},
        {O::FPCeil64, d(-1.5), d(-1.0)},
        {O::FPTrunc64, d(-1.5), d(-1.0)},
        {O::FPFract64, d(-1.25), d(0.75)},
        {O::FPFrexpSig64, d(8.0), d(0.5)},
        {O::FPFrexpExp64, d(8.0), {4}},
        {O::FPIsNan64, d(std::numeric_limits<double>::quiet_NaN()), {1}},
        {O::FPIsInf64, d(std::numeric_limits<double>::infinity()), {1}},
        {O::FPOrdEqual64, join(d(1.0), d(1.0)), {1}},
        {O::FPUnordLessThan64, join(d(2.0), d(1.0)), {0}},
        {O::FPOrdGreaterThanEqual64, join(d(2.0), d(1.0)), {1}},
    };
    ExpectCases(cases, LavapipeProfile());
}

TEST(ArithmeticOnLavapipe, ClassTestsReadTheBitPattern) {
    // One value per class, with its class bit.
    const std::pair<u32, u32> classes[] = {
        {0x7F800001, 1},   {0x7FC00000, 2},   {0xFF800000, 4},   {F(-1.0f), 8},
        {0x80000001, 16},  {0x80000000, 32},  {0x00000000, 64},  {0x00000001, 128},
        {F(1.0f), 256},    {0x7F800000, 512},
    };
    std::vector<OpCase> cases;
    for (const auto& [bits, class_bit] : classes) {
        // The class bit alone must match.
        cases.push_back({O::FPCmpClass32, {bits, class_bit}, {1}});
        // The other nine bits together must not match, which catches a value that falls into two
        // classes. For negative infinity the mask is 0x3FF without 4, which is 0x3FB.
        cases.push_back({O::FPCmpClass32, {bits, 0x3FF & ~class_bit}, {0}});
    }
    // Masks of several classes, as immediates like the translator gives.
    cases.push_back({O::FPCmpClass32, {0x7FC00001, 3}, {1}, 0b10});
    // 504 is 8 + 16 + 32 + 64 + 128 + 256, the six finite classes. It accepts 2.0 and, in the next
    // case, rejects infinity, whose bit is 512. The trailing 0b10 marks operand 1, the mask, as
    // the immediate.
    cases.push_back({O::FPCmpClass32, {F(2.0f), 504}, {1}, 0b10});
    cases.push_back({O::FPCmpClass32, {0x7F800000, 504}, {0}, 0b10});
    ExpectCases(cases, LavapipeProfile());
}

TEST(ArithmeticOnLavapipe, LogicalAndConversions) {
    // Booleans take a whole word holding 0 or 1. Signed widening copies the top bit, so 0x80
    // becomes 0xFFFFFF80, while unsigned widening fills with zeros. Narrowing keeps the low bits
    // without clamping: 0x12345 becomes 0x2345 or 0x45. Float to integer truncates toward zero, so
    // -2.5 gives -2 and -3.5 gives -3. The bit casts must leave the pattern alone, which is why
    // -0.0 is expected to keep its sign bit.
    const std::vector<OpCase> cases{
        {O::LogicalXor, {1, 1}, {0}},
        {O::LogicalXor, {1, 0}, {1}},
        {O::LogicalOr, {0, 1}, {1}},
        {O::LogicalAnd, {0, 1}, {0}},
        {O::LogicalNot, {0}, {1}},
        {O::ConvertS32S8, {0x80}, {0xFFFFFF80}},
        {O::ConvertU32U8, {0x80}, {0x80}},
        {O::ConvertS32S16, {0x8000}, {0xFFFF8000}},
        {O::ConvertU32U16, {0x8000}, {0x8000}},
        {O::ConvertU16U32, {0x12345}, {0x2345}},
        {O::ConvertU8U32, {0x12345}, {0x45}},
        {O::ConvertF32S32, {0xFFFFFFFF}, {F(-1.0f)}},
        {O::ConvertF32S32, {0x80000000}, {F(-2147483648.0f)}},
        {O::ConvertF32U32, {0x80000000}, {F(2147483648.0f)}},
        {O::ConvertS32F32, {F(-2.5f)}, {0xFFFFFFFE}},
        {O::ConvertU32F32, {F(3.9f)}, {3}},
        {O::ConvertF32U16, {0xFFFF}, {F(65535.0f)}},
        {O::ConvertU64U32, {0xFFFFFFFF}, {0xFFFFFFFF, 0}},
        {O::ConvertF64F32, {F(1.5f)}, Words(1.5)},
        {O::ConvertF32F64, Words(-1.5), {F(-1.5f)}},
        {O::ConvertS32F64, Words(-3.5), {0xFFFFFFFD}},
        {O::ConvertF64S32, {0xFFFFFFFF}, Words(-1.0)},
        {O::ConvertF64U32, {0x80000000}, Words(2147483648.0)},
        {O::ConvertF16F32, {F(1.5f)}, {0x3E00}},
        {O::ConvertF32F16, {0x3C00}, {F(1.0f)}},
        {O::BitCastU16F16, {0xBC00}, {0xBC00}},
        {O::BitCastU32F32, {F(-0.0f)}, {0x80000000}},
        {O::BitCastF32U32, {0x3F800000}, {F(1.0f)}},
    };
    ExpectCases(cases, LavapipeProfile());
}

// The GPU clamps float to integer conversions to the integer range and
// gives 0 for NaN, where SPIR-V leaves the result undefined.
TEST(ArithmeticOnLavapipe, FloatToIntegerConversionsClampAndTakeNanAsZero) {
    // Infinity with the sign bit set.
    constexpr u32 NegInf = 0xFF800000;
    // The rows sit on both sides of each limit. Floats just below 2^32 are 256 apart, so
    // 4294967040 is the last one that fits and converts exactly to 0xFFFFFF00; 2^32 itself must
    // clamp. As 0xFFFFFFFF has no exact float, clamping against it in floats alone would let 2^32
    // through. The signed limit works the same way, with 2147483520 as the last float below 2^31.
    // Doubles can hold 2147483647.75, which truncates to the maximum. The last two rows are a NaN
    // and positive infinity as doubles, with the high word second.
    const std::vector<OpCase> cases{
        {O::ConvertU32F32, {F(-1.0f)}, {0}},
        {O::ConvertU32F32, {F(-0.75f)}, {0}},
        {O::ConvertU32F32, {F(4294967040.0f)}, {0xFFFFFF00}},
        {O::ConvertU32F32, {F(4294967296.0f)}, {0xFFFFFFFF}},
        {O::ConvertU32F32, {F(5e9f)}, {0xFFFFFFFF}},
        {O::ConvertU32F32, {Inf}, {0xFFFFFFFF}},
        {O::ConvertU32F32, {NegInf}, {0}},
        {O::ConvertU32F32, {NaN}, {0}},
        {O::ConvertU32F32, {0xFFC00001}, {0}},
        {O::ConvertS32F32, {F(3e9f)}, {0x7FFFFFFF}},
        {O::ConvertS32F32, {F(2147483648.0f)}, {0x7FFFFFFF}},
        {O::ConvertS32F32, {F(2147483520.0f)}, {0x7FFFFF80}},
        {O::ConvertS32F32, {F(-3e9f)}, {0x80000000}},
        {O::ConvertS32F32, {F(-2147483648.0f)}, {0x80000000}},
        {O::ConvertS32F32, {Inf}, {0x7FFFFFFF}},
        {O::ConvertS32F32, {NegInf}, {0x80000000}},
        {O::ConvertS32F32, {NaN}, {0}},
        {O::ConvertS32F64, Words(2147483647.75), {0x7FFFFFFF}},
        {O::ConvertS32F64, Words(3e9), {0x7FFFFFFF}},
        {O::ConvertS32F64, Words(-2147483648.5), {0x80000000}},
        {O::ConvertS32F64, Words(-1e300), {0x80000000}},
        {O::ConvertS32F64, {0, 0x7FF80000}, {0}},
        {O::ConvertS32F64, {0, 0x7FF00000}, {0x7FFFFFFF}},
    };
    ExpectCases(cases, LavapipeProfile());
}

TEST(ArithmeticOnLavapipe, PackingAndUnpacking) {
    // The first operand lands in the lowest bits. Integer packing masks without clamping: 0x7FF in
    // ten bits leaves 0x3FF, and 5 in two bits leaves 1. Normalized packing clamps first and then
    // scales: 2.0 becomes 1023, -1.0 becomes 0 as unorm, and 0.5 gives 511.5 in ten bits and 1.5
    // in two, stored as 512 and 2. As snorm, -1.0 is -511, which is 0x201 in ten bits. In
    // PackUnorm2x16, 0.25 * 65535 is 16383.75 and rounds to 0x4000.
    const std::vector<OpCase> cases{
        {O::PackUint2x16, {0x12345, 0x6789A}, {0x789A2345}},
        {O::PackSint2x16, {0xFFFFFFFF, 1}, {0x0001FFFF}},
        {O::UnpackUint2x16, {0x8001FFFF}, {0xFFFF, 0x8001}},
        {O::UnpackSint2x16, {0x8001FFFF}, {0xFFFFFFFF, 0xFFFF8001}},
        {O::UnpackSint4x8, {0x0000807F}, {0x7F, 0xFFFFFF80, 0, 0}},
        {O::UnpackUint4x8, {0x0000807F}, {0x7F, 0x80, 0, 0}},
        {O::PackUint4x8, {0x1FF, 2, 3, 0xFFFFFFFF}, {0xFF0302FF}},
        {O::PackSint4x8, {0xFFFFFFFF, 1, 0, 0x80}, {0x800001FF}},
        {O::PackUint2_10_10_10, {0x7FF, 0, 0, 5}, {0x400003FF}},
        {O::PackSint2_10_10_10, {0xFFFFFFFF, 1, 0, 0xFFFFFFFF}, {0xC00007FF}},
        {O::UnpackUint2_10_10_10, {0xC00007FF}, {0x3FF, 1, 0, 3}},
        {O::UnpackSint2_10_10_10, {0xC00007FF}, {0xFFFFFFFF, 1, 0, 0xFFFFFFFF}},
        {O::PackUnorm2_10_10_10,
         {F(0.5f), F(2.0f), F(-1.0f), F(0.5f)},
         {512 | (1023 << 10) | (2U << 30)}},
        {O::PackSnorm2_10_10_10,
         {F(-1.0f), F(1.0f), F(0.0f), F(-1.0f)},
         {0x201 | (0x1FF << 10) | (3U << 30)}},
        // The most negative field of each width clamps to -1.
        {O::UnpackSnorm2_10_10_10,
         {0x200 | (2U << 30)},
         {F(-1.0f), 0, 0, F(-1.0f)},
         0,
         1},
        {O::UnpackUnorm2_10_10_10, {0xFFFFFFFF}, {F(1.0f), F(1.0f), F(1.0f), F(1.0f)}},
        {O::PackUnorm2x16, {F(0.25f), F(1.0f)}, {0xFFFF4000}},
        {O::UnpackUnorm2x16, {0xFFFF0000}, {F(0.0f), F(1.0f)}},
        {O::PackSnorm2x16, {F(-1.0f), F(1.0f)}, {0x7FFF8001}},
        {O::UnpackSnorm2x16, {0x7FFF8001}, {F(-1.0f), F(1.0f)}},
        {O::PackHalf2x16, {F(1.0f), F(-2.0f)}, {0xC0003C00}},
        {O::UnpackHalf2x16, {0xC0003C00}, {F(1.0f), F(-2.0f)}},
        {O::PackUnorm4x8, {F(0.0f), F(1.0f), F(0.2f), F(1.0f)}, {0xFF33FF00}},
        {O::UnpackUnorm4x8, {0xFF00FF00}, {F(0.0f), F(1.0f), F(0.0f), F(1.0f)}},
        {O::PackSnorm4x8, {F(-1.0f), F(1.0f), F(0.0f), F(0.0f)}, {0x00007F81}},
        {O::UnpackSnorm4x8, {0x81}, {F(-1.0f), F(0.0f), F(0.0f), F(0.0f)}},
        {O::PackUint2x32, {1, 2}, {1, 2}},
        {O::UnpackUint2x32, {3, 4}, {3, 4}},
        {O::UnpackDouble2x32, Words(1.0), {0, 0x3FF00000}},
        {O::PackDouble2x32, {0, 0x3FF00000}, Words(1.0)},
    };
    ExpectCases(cases, LavapipeProfile());
}

// Floats, their unsigned 11- and 10-bit codes and the floats the codes stand
// for, from gen_ufloat_reference.py, which rounds the exact values to nearest
// even. The rows hold the clamp of finite values past 65024 (11 bits) and
// 64512 (10 bits) to the largest code, ties in the denormal and normal
// ranges, and a carry into the exponent.
struct SmallFloatRow {
    // The input float as bits, so that NaNs and signed zeros stay exact.
    u32 value;
    // Five exponent bits above six mantissa bits, with no sign bit. 1.0 has the exponent code 15,
    // so its code is 15 << 6, which is 0x3C0.
    u32 uf11;
    // Five exponent bits above five mantissa bits: 1.0 is 15 << 5, which is 0x1E0.
    u32 uf10;
    // The decoded floats, again as bits. They differ from value wherever packing had to round or
    // clamp.
    u32 uf11_value;
    u32 uf10_value;
};
// Negative values, including negative infinity, become 0, but a NaN of either sign becomes the NaN
// code. 0x3f820000 is 1 + 1/64: exact in 11 bits (0x3c1) but halfway between two 10-bit codes, so
// it goes to the even 0x1e0. 0x3f860000 is 1 + 3/64, a tie that goes up to the even 0x1e2.
// 0x3fff8000 rounds past the last mantissa step, and the carry gives 0x400, which is 2.0.
// 0x35800000 is 2^-20, the smallest 11-bit denormal, and half a step in 10 bits, which rounds to
// 0.
constexpr SmallFloatRow SmallFloatRows[] = {
    {0x00000000, 0x000, 0x000, 0x00000000, 0x00000000},
    {0x80000000, 0x000, 0x000, 0x00000000, 0x00000000},
    {0x3f800000, 0x3c0, 0x1e0, 0x3f800000, 0x3f800000},
    {0xbf800000, 0x000, 0x000, 0x00000000, 0x00000000},
    {0x3f000000, 0x380, 0x1c0, 0x3f000000, 0x3f000000},
    {0x477e0000, 0x7bf, 0x3df, 0x477e0000, 0x477c0000},
    {0x477c0000, 0x7be, 0x3df, 0x477c0000, 0x477c0000},
    {0x477fff00, 0x7bf, 0x3df, 0x477e0000, 0x477c0000},
    {0x4788b800, 0x7bf, 0x3df, 0x477e0000, 0x477c0000},
    {0x48000000, 0x7bf, 0x3df, 0x477e0000, 0x477c0000},
    {0x7f7fffff, 0x7bf, 0x3df, 0x477e0000, 0x477c0000},
    {0x7f800000, 0x7c0, 0x3e0, 0x7f800000, 0x7f800000},
    {0xff800000, 0x000, 0x000, 0x00000000, 0x00000000},
    {0x7fc00000, 0x7c1, 0x3e1, 0x7f800001, 0x7f800001},
    {0xffc00000, 0x7c1, 0x3e1, 0x7f800001, 0x7f800001},
    {0x3f810000, 0x3c0, 0x1e0, 0x3f800000, 0x3f800000},
    {0x3f830000, 0x3c2, 0x1e1, 0x3f840000, 0x3f840000},
    {0x3f820000, 0x3c1, 0x1e0, 0x3f820000, 0x3f800000},
    {0x3f860000, 0x3c3, 0x1e2, 0x3f860000, 0x3f880000},
    {0x3fff8000, 0x400, 0x200, 0x40000000, 0x40000000},
    {0x3fff0000, 0x400, 0x200, 0x40000000, 0x40000000},
    {0x35800000, 0x001, 0x000, 0x35800000, 0x00000000},
    {0x35000000, 0x000, 0x000, 0x00000000, 0x00000000},
    {0x35c00000, 0x002, 0x001, 0x36000000, 0x36000000},
    {0x387e0000, 0x040, 0x020, 0x38800000, 0x38800000},
    {0x387c0000, 0x03f, 0x020, 0x387c0000, 0x38800000},
    {0x34800000, 0x000, 0x000, 0x00000000, 0x00000000},
    {0x38000000, 0x020, 0x010, 0x38000000, 0x38000000},
    {0x3dcccccd, 0x2e6, 0x173, 0x3dcc0000, 0x3dcc0000},
    {0x40490fdb, 0x425, 0x212, 0x404a0000, 0x40480000},
    {0x447a2ccd, 0x63d, 0x31f, 0x447a0000, 0x447c0000},
};

u32 PackedCodes(const SmallFloatRow& row) {
    // The fields fill the word from the bottom: 11 bits at 0, 11 at 11 and 10 at 22. The codes fit
    // their widths, so no masks are needed. For 1.0 the result is 0x3C0 | 0x1E0000 | 0x78000000 =
    // 0x781E03C0.
    return row.uf11 | (row.uf11 << 11) | (row.uf10 << 22);
}

// Each row packs one float into all three fields and unpacks the codes it gave.
TEST(ArithmeticOnLavapipe, UnsignedSmallFloats) {
    std::vector<OpCase> cases;
    for (const SmallFloatRow& row : SmallFloatRows) {
        const u32 packed = PackedCodes(row);
        cases.push_back({O::PackUfloat10_11_11, {row.value, row.value, row.value}, {packed}});
        // Unpacking is compared with the decoded floats and not with the input, since packing
        // loses bits: 0x3dcccccd comes back as 0x3dcc0000.
        cases.push_back({O::UnpackUfloat10_11_11,
                         {packed},
                         {row.uf11_value, row.uf11_value, row.uf10_value}});
    }
    ExpectCases(cases, LavapipeProfile());
}

// Lavapipe's own reading of B10G11R11 texels agrees with the reference
// floats of the codes (NaN codes only as NaN: the payload is the device's).
TEST(ArithmeticOnLavapipe, SmallFloatCodesReadAsLavapipeReadsTexels) {
    // Fetches each texel by integer position, so no filtering mixes neighbours, and writes the
    // three channels as raw bits, three words per texel.
    constexpr const char* Fetch = R"(#version 450
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Out { uint o[]; };
layout(binding = 1) uniform texture2D codes;
layout(binding = 2) uniform sampler s;
void main() {
    for (int i = 0; i < textureSize(sampler2D(codes, s), 0).x; ++i) {
        vec3 v = texelFetch(sampler2D(codes, s), ivec2(i, 0), 0).rgb;
        o[3 * i] = floatBitsToUint(v.r);
        o[3 * i + 1] = floatBitsToUint(v.g);
        o[3 * i + 2] = floatBitsToUint(v.b);
    }
})";
    const std::vector<u32> code = CompileGlsl("comp", Fetch);
    ASSERT_FALSE(code.empty());
    // One texel per row of the table, in a single line of height 1.
    TestImage image{static_cast<u32>(std::size(SmallFloatRows)), 1, 1, 1, false, {},
                    TexelFormat::B10G11R11Float};
    for (const SmallFloatRow& row : SmallFloatRows) {
        // The texel list holds floats, so the packed word is carried over bit for bit. A
        // conversion by value would change the codes.
        image.texels.push_back(std::bit_cast<float>(PackedCodes(row)));
    }
    const size_t words = 3 * std::size(SmallFloatRows);
    // The buffer starts filled with 0xDEAD, which is no expected value in the table, so a word the
    // shader fails to write shows up as a mismatch.
    const ComputeRun run = RunCompute(code, {std::vector<u32>(words, 0xDEAD)}, {}, nullptr, {image});
    EXPECT_EQ(run.validation, "");
    ASSERT_EQ(run.buffers[0].size(), words);
    for (size_t i = 0; i < std::size(SmallFloatRows); ++i) {
        const SmallFloatRow& row = SmallFloatRows[i];
        // Red and green are the two 11-bit fields and blue is the 10-bit one, in the order
        // PackedCodes lays them out from the lowest bit.
        const u32 expected[] = {row.uf11_value, row.uf11_value, row.uf10_value};
        for (size_t c = 0; c < 3; ++c) {
            const u32 read = run.buffers[0][3 * i + c];
            if (std::isnan(std::bit_cast<float>(expected[c]))) {
                EXPECT_TRUE(std::isnan(std::bit_cast<float>(read))) << i << " " << c;
            } else {
                // Everything but NaN has to match bit for bit, infinity and the denormal codes
                // included.
                EXPECT_EQ(read, expected[c]) << "row " << i << " component " << c;
            }
        }
    }
}

TEST(ArithmeticOnLavapipe, CompositesAndSelects) {
    // The last number marks immediate operands, one bit per operand and not per word: in the
    // extract of {10, 11, 12, 13, 2} the vector is operand 0 and the index operand 1, hence 0b10.
    // Indices are immediates because SPIR-V's composite and shuffle instructions take literal
    // ones. Shuffle indices count through both vectors, so 1 and 2 over {10, 11} and {20, 21} pick
    // 11 and 20. A select puts the condition first; for SelectU64 each choice is two words, so {1,
    // 1, 2, 3, 4} gives {1, 2}.
    const std::vector<OpCase> cases{
        {O::CompositeConstructU32x3, {1, 2, 3}, {1, 2, 3}, 0b111},
        {O::CompositeConstructU32x3, {1, 2, 3}, {1, 2, 3}, 0b101},
        {O::CompositeConstructU32x2x2, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {O::CompositeConstructF32x2x2,
         {F(1.0f), F(2.0f), F(3.0f), F(4.0f)},
         {F(1.0f), F(2.0f), F(3.0f), F(4.0f)}},
        {O::CompositeConstructF32x4, {F(1), F(2), F(3), F(4)}, {F(1), F(2), F(3), F(4)}},
        {O::CompositeExtractU32x4, {10, 11, 12, 13, 2}, {12}, 0b10},
        {O::CompositeExtractF32x3, {F(1), F(2), F(3), 0}, {F(1)}, 0b10},
        {O::CompositeInsertF32x4,
         {F(1), F(2), F(3), F(4), F(9), 3},
         {F(1), F(2), F(3), F(9)},
         0b100},
        {O::CompositeInsertU32x2, {1, 2, 7, 0}, {7, 2}, 0b100},
        {O::CompositeShuffleU32x2, {10, 11, 20, 21, 1, 2}, {11, 20}, 0b1100},
        {O::CompositeShuffleF32x3,
         {F(1), F(2), F(3), F(4), F(5), F(6), 5, 0, 3},
         {F(6), F(1), F(4)},
         0b11100},
        {O::CompositeShuffleU32x4,
         {1, 2, 3, 4, 5, 6, 7, 8, 7, 6, 1, 0},
         {8, 7, 2, 1},
         0b111100},
        {O::SelectU64, {1, 1, 2, 3, 4}, {1, 2}},
        {O::SelectU64, {0, 1, 2, 3, 4}, {3, 4}},
        {O::SelectF32, {0, F(1), F(2)}, {F(2)}},
        {O::SelectU32, {1, 5, 6}, {5}},
        {O::SelectU1, {1, 0, 1}, {0}},
    };
    ExpectCases(cases, LavapipeProfile());
}

} // namespace
} // namespace SpirvTest
