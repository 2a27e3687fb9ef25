// Vector ALU: the dispatch over every vector-ALU opcode, and the edge cases
// of each family on llvm-mc-assembled instructions, evaluated on one lane.

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "shader_recompiler/frontend/decode.h"
#include "translation.h"

namespace Shader::Test {
namespace {

using Gcn::Opcode;

// Comparing bit patterns instead of floats lets the tests tell +0 from -0.
u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();

// One instruction of the listing run on seeded vector registers.
struct Case {
    // The four values fill v0 to v3, and a test that needs more state sets it on lane or t before
    // Run. A label missing from the listing throws from at(), so a misspelled name can't pass
    // unnoticed.
    explicit Case(const std::string& label, std::array<u32, 4> v = {}) : t{} {
        words = Listing("vector_alu").at(label);
        std::copy(v.begin(), v.end(), lane.vgpr.begin());
    }
    // Translates the words anew, then runs the block on the lane, which keeps whatever the test
    // put there. The reference points into this Case, so for a temporary Case the register has to
    // be read in the same expression, as V4 does.
    Lane& Run() {
        const IR::Block& block = t.Straight(words);
        // Checked before the run, so an instruction without a handler is reported as such and not
        // only as a wrong register.
        EXPECT_FALSE(t.info.translation_failed);
        Evaluator{lane}.RunBlock(block);
        return lane;
    }
    // Translates without running, for tests that look at the shape of the IR and not at its
    // result. Operands are not part of the list.
    std::vector<IR::Opcode> Ops() {
        return Opcodes(t.Straight(words));
    }

    std::vector<u32> words;
    Translation t;
    Lane lane;
};

// Returns v4 by value, since the Case and its lane are gone once the return statement ends.
u32 V4(const std::string& label, std::array<u32, 4> v) {
    return Case{label, v}.Run().vgpr[4];
}

// Equal bits match, and so do two NaNs of different payload or sign. Zeros of different sign do
// not match: 0x80000000 against 0 fails.
bool SameFloat(u32 got, u32 expected) {
    const f32 g = std::bit_cast<f32>(got), e = std::bit_cast<f32>(expected);
    return got == expected || (std::isnan(g) && std::isnan(e));
}

// Transcendentals: the host's functions and the ISA's definitions differ in
// the last bits (and sine and cosine by the single-precision turn scaling).
bool NearFloat(u32 got, u32 expected) {
    const f32 g = std::bit_cast<f32>(got), e = std::bit_cast<f32>(expected);
    // Infinities must be settled here, since the difference of two equal infinities is NaN and
    // would fail the tolerance below.
    if (SameFloat(got, expected) || (std::isinf(e) && g == e)) {
        return true;
    }
    // The allowed error is relative above a magnitude of 10 and a flat 1e-4 below it: an expected
    // 1000 allows about 0.01, an expected 0.5 allows 0.0001. A NaN or infinite result fails the
    // comparison against a finite expectation.
    return std::isfinite(e) && std::fabs(g - e) <= std::max(1e-5f * std::fabs(e), 1e-4f);
}

bool SameHalf(u32 got, u32 expected) {
    // A half is NaN when its five exponent bits are all set and its mantissa is not zero: 0x7C01
    // and 0xFE00 are NaNs, 0x7C00 is infinity. Only the low 16 bits may differ this way; the upper
    // half of the register must match exactly, which catches a handler that disturbs it.
    const auto is_nan = [](u32 word) { return (word & 0x7C00) == 0x7C00 && (word & 0x3FF) != 0; };
    return got == expected ||
           (got >> 16 == expected >> 16 && is_nan(got) && is_nan(expected));
}

// The rule of SameFloat on 64 bits: equal bits, or two NaNs of whatever payload.
bool SameDouble(u64 got, u64 expected) {
    return got == expected ||
           (std::isnan(std::bit_cast<f64>(got)) && std::isnan(std::bit_cast<f64>(expected)));
}

// One line of the expected-results file: the state before the instruction and the registers after
// it. The inputs include v4 and v5, the registers checked afterwards, so an instruction that
// leaves one of them alone has a known value to preserve.
struct IsaCase {
    std::string label;
    // Picks the comparison: u for exact bits of v4 and v5, f for a float, a for an approximate
    // float, h for a half in the low bits, d for a double held in v4 and v5.
    char kind;
    std::array<u32, 6> v;
    u32 vcc, exec, s12;
    std::array<u32, 5> out; // v4 v5 vcc s10 exec
};

// Reads one case per line: label, kind, six vector registers, vcc, exec, s12, a separator word,
// then five results. A file that can't be opened yields an empty list, which the caller's size
// check turns into a failure.
std::vector<IsaCase> ReadIsaCases() {
    std::ifstream file(std::string(PROGRAMS_DIR) + "/vector_alu_expected.txt");
    std::vector<IsaCase> cases;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        IsaCase c;
        std::string arrow;
        in >> c.label >> c.kind >> std::hex;
        for (u32& reg : c.v) {
            in >> reg;
        }
        in >> c.vcc >> c.exec >> c.s12 >> arrow;
        for (u32& out : c.out) {
            in >> out;
        }
        cases.push_back(c);
    }
    return cases;
}

// A gfx1010 VOP3 word in the Sea Islands layout the decoder reads, where
// the opcode's low 9 bits sit in bits 17-25 and its tenth bit in bit 16, the
// operand selection one bit higher and the clamp bit in bit 11.
u32 SeaIslandsVop3(u32 word) {
    // Traced on 0xD7600004: op is 0x360, whose low nine bits 0x160 go to bit 17 and whose tenth
    // bit goes to bit 16, giving 0xD2C10004. The low 11 bits, the destination and the abs flags,
    // sit at the same place in both layouts and are copied.
    const u32 op = word >> 16 & 0x3FF;
    const u32 op_sel = word >> 11 & 0xF;
    const u32 clamp = word >> 15 & 1;
    return 0xD0000000 | (op & 511) << 17 | (op >> 9) << 16 | op_sel << 12 | clamp << 11 |
           (word & 0x7FF);
}

// The words of a case's instruction, from either listing.
std::vector<u32> CaseWords(const std::string& label) {
    // The Sea Islands listing is asked first, so a label found in both comes from there and needs
    // no conversion. A label in neither throws from at().
    const auto& sea_islands = Listing("vector_alu_cases");
    if (const auto it = sea_islands.find(label); it != sea_islands.end()) {
        return it->second;
    }
    std::vector<u32> words = Listing("vector_alu_gfx10").at(label);
    // The top six bits 110101 mark the gfx1010 VOP3 encoding; words of other encodings pass
    // through as they are. Only the first word changes, the second one with the source operands is
    // kept.
    if (words[0] >> 26 == 0b110101) {
        words[0] = SeaIslandsVop3(words[0]);
    }
    return words;
}

// Every case with half-float support and native cube face selection off;
// the instructions whose translation depends on them again with them on.
TEST(VectorAluTest, MatchesTheIsaResults) {
    const std::vector<IsaCase> cases = ReadIsaCases();
    // Without this floor a missing or truncated results file would leave the loops little or
    // nothing to check, and the test would pass.
    ASSERT_GT(cases.size(), 20000u);
    for (const bool features : {false, true}) {
        // Translations are kept by label, so the many cases of one instruction share a single
        // block. The map is created anew for each feature setting, because a block translated with
        // the features off must not serve the pass with them on. The Translation is stored beside
        // the block pointer since its pools own the block.
        std::map<std::string, std::pair<std::unique_ptr<Translation>, const IR::Block*>>
            translated;
        for (const IsaCase& c : cases) {
            if (features && !c.label.starts_with("v_cvt_f16_f32") &&
                !c.label.starts_with("v_cvt_f32_f16") && c.label != "v_cubeid_f32") {
                continue;
            }
            // A label seen for the first time inserts an empty entry, and its null pointer is what
            // triggers the translation below.
            auto& [t, translated_block] = translated[c.label];
            if (!t) {
                t = std::make_unique<Translation>();
                // The profile has to be set before Straight, which builds the translator from it
                // and translates at once.
                t->profile.support_float16 = features;
                t->profile.supports_native_cube_calc = features;
                translated_block = &t->Straight(CaseWords(c.label));
                ASSERT_FALSE(t->info.translation_failed) << c.label;
            }
            const IR::Block& block = *translated_block;
            // Each case starts from a new Lane, so nothing written by an earlier case that shares
            // the block can leak into this one.
            Lane lane;
            std::copy(c.v.begin(), c.v.end(), lane.vgpr.begin());
            lane.vcc_lo = c.vcc;
            lane.exec = c.exec != 0;
            lane.sgpr[12] = c.s12;
            // A recognizable starting value: s10 is compared after every case, so a stray scalar
            // write shows up even for instructions whose result goes to v4.
            lane.sgpr[10] = 0x5A5A5A5A;
            Evaluator{lane}.RunBlock(block);
            std::ostringstream what;
            what << c.label << std::hex << " v0=" << c.v[0] << " v1=" << c.v[1]
                 << " v2=" << c.v[2] << " v3=" << c.v[3] << " v4=" << c.v[4]
                 << " vcc=" << c.vcc << " exec=" << c.exec << " features=" << features
                 << " got " << lane.vgpr[4] << " " << lane.vgpr[5] << " expected " << c.out[0]
                 << " " << c.out[1];
            // Only kinds u and d look at v5, the latter as the high half of the double. VCC, s10
            // and exec are checked after the switch for every kind, so side effects on them are
            // covered too.
            switch (c.kind) {
            case 'u':
                EXPECT_EQ(lane.vgpr[4], c.out[0]) << what.str();
                EXPECT_EQ(lane.vgpr[5], c.out[1]) << what.str();
                break;
            case 'f':
                EXPECT_TRUE(SameFloat(lane.vgpr[4], c.out[0])) << what.str();
                break;
            case 'a':
                EXPECT_TRUE(NearFloat(lane.vgpr[4], c.out[0])) << what.str();
                break;
            case 'h':
                EXPECT_TRUE(SameHalf(lane.vgpr[4], c.out[0])) << what.str();
                break;
            case 'd':
                EXPECT_TRUE(SameDouble(lane.vgpr[4] | u64{lane.vgpr[5]} << 32,
                                       c.out[0] | u64{c.out[1]} << 32))
                    << what.str();
                break;
            }
            EXPECT_EQ(lane.vcc_lo, c.out[2]) << what.str();
            EXPECT_EQ(lane.sgpr[10], c.out[3]) << what.str();
            EXPECT_EQ(lane.exec, c.out[4] != 0) << what.str();
        }
    }
}

// Compares opcode sequences, not operands or results, so it shows that two instructions take the
// same path through the translator, not that they read the same registers.
TEST(VectorAluTest, SharedHandlersGiveTheSameIr) {
    const auto ops = [](const char* label) { return Case{label}.Ops(); };
    EXPECT_EQ(ops("rsq"), ops("rsq_legacy"));
    EXPECT_EQ(ops("rsq"), ops("rsq_clamp"));
    EXPECT_EQ(ops("mul_lo_u32"), ops("mul_lo_i32"));
    // The VOP2 and VOP3 forms differ only by what the modifiers add.
    EXPECT_EQ(ops("add_f32_vop2"), ops("add_f32_vop3"));
    // The three modifiers add one instruction each, and the size check below rules out anything
    // else: the unmodified sequence plus negate, absolute value and saturate.
    const std::vector<IR::Opcode> modified = ops("add_f32_vop3_modifiers");
    EXPECT_EQ(std::ranges::count(modified, IR::Opcode::FPAdd32), 1);
    EXPECT_EQ(std::ranges::count(modified, IR::Opcode::FPNeg32), 1);
    EXPECT_EQ(std::ranges::count(modified, IR::Opcode::FPAbs32), 1);
    EXPECT_EQ(std::ranges::count(modified, IR::Opcode::FPSaturate32), 1);
    EXPECT_EQ(modified.size(), ops("add_f32_vop2").size() + 3);
}

TEST(VectorAluTest, ImmediateShortcutsAndFusedForms) {
    // Neither V_MADAK_F32 nor V_MADMK_F32 is fused, as V_MAD_F32.
    EXPECT_EQ(std::ranges::count(Case{"madak"}.Ops(), IR::Opcode::FPFma32), 0);
    EXPECT_EQ(std::ranges::count(Case{"madmk"}.Ops(), IR::Opcode::FPFma32), 0);
    // A literal zero operand of V_SAD_U32 leaves only the addition.
    EXPECT_EQ(Case{"sad_zero"}.Ops(),
              (std::vector{IR::Opcode::GetVectorRegister, IR::Opcode::GetVectorRegister,
                           IR::Opcode::IAdd32, IR::Opcode::SetVectorRegister}));
    // An immediate count of V_BFE_U32 is not masked; a register count is.
    EXPECT_EQ(V4("bfe_literal_count", {0xFFFFFFFF, 0}), 0xFFFFFFFFu);
    // The third value is the count in v2. Masked to five bits, 32 becomes 0, and a field of no
    // bits extracts 0.
    EXPECT_EQ(V4("bfe_register_count", {0xFFFFFFFF, 0, 32}), 0u);
    // Class masks: both NaNs and both infinities have their own tests;
    // every other mask, and a register mask, picks among the classes.
    const auto class_tests = [](const char* label) {
        // Keeps just the opcodes that can decide a class test, in order, and drops register reads
        // and writes. Comparing the whole remaining list also proves that no second test was
        // emitted beside the expected one.
        std::vector<IR::Opcode> tests;
        for (const IR::Opcode op : Case{label}.Ops()) {
            if (op == IR::Opcode::FPIsNan32 || op == IR::Opcode::FPIsInf32 ||
                op == IR::Opcode::FPOrdLessThanEqual32 || op == IR::Opcode::FPCmpClass32) {
                tests.push_back(op);
            }
        }
        return tests;
    };
    EXPECT_EQ(class_tests("class_nan"), std::vector{IR::Opcode::FPIsNan32});
    EXPECT_EQ(class_tests("class_all"), std::vector{IR::Opcode::FPCmpClass32});
    EXPECT_EQ(class_tests("class_negative"), std::vector{IR::Opcode::FPCmpClass32});
    EXPECT_EQ(class_tests("class_register"), std::vector{IR::Opcode::FPCmpClass32});
}

// The class instruction with an immediate mask the decoder would take from
// a literal: any mask translates.
TEST(VectorCompareTest, LiteralClassMasksTranslate) {
    // In the class mask, bits 2 and 9 stand for negative and positive infinity, so 0x204 is
    // exactly both infinities and gets the dedicated test. 0x100 is a single class, positive
    // normal numbers, and takes the general one.
    for (const auto& [mask, test] : {std::pair{0x204u, IR::Opcode::FPIsInf32},
                                     std::pair{0x100u, IR::Opcode::FPCmpClass32}}) {
        Translation t;
        t.insts = Decode(Listing("vector_alu").at("class_nan"));
        // The mask operand is replaced after decoding, which allows masks the assembled listing
        // does not contain.
        t.insts[0].src[1].field = Gcn::OperandField::LiteralConst;
        t.insts[0].src[1].code = mask;
        Gcn::Translator translator{t.info, t.runtime_info, t.profile};
        IR::Block* block = t.pools.block_pool.Create(t.pools.inst_pool);
        translator.Translate(block, 0, IR::Condition::True, t.insts);
        EXPECT_EQ(std::ranges::count(Opcodes(*block), test), 1) << mask;
    }
}

// The statement runs in a child process, so the failed assertion ends that process and not the
// test program. Both the exit code and the message on stderr have to match.
TEST(VectorAluDeathTest, OffsetConversionOfARegisterStops) {
    EXPECT_EXIT(Case{"cvt_off_register"}.Run(), testing::ExitedWithCode(23), "Assertion Failed!");
}

// V_MOV_B32 reads and writes a float: the VOP3 abs and clamp bits apply.
TEST(VectorAluTest, MoveAppliesFloatModifiers) {
    // Abs is applied before clamp: -3 becomes 3 and then 1, whereas clamping first would give 0. A
    // NaN source stays NaN through abs and is turned into 0 by the clamp.
    for (const auto& [source, expected] : std::vector<std::pair<f32, f32>>{
             {-0.25f, 0.25f}, {-3.0f, 1.0f}, {kNaN, 0.0f}, {0.5f, 0.5f}}) {
        Translation t;
        t.insts = Decode(Listing("vector_alu").at("mov_e64"));
        t.insts[0].src[0].input_modifier.abs = true;
        t.insts[0].dst[0].output_modifier.clamp = true;
        Gcn::Translator translator{t.info, t.runtime_info, t.profile};
        IR::Block* block = t.pools.block_pool.Create(t.pools.inst_pool);
        translator.Translate(block, 0, IR::Condition::True, t.insts);
        Lane lane;
        lane.vgpr[0] = Bits(source);
        Evaluator{lane}.RunBlock(*block);
        EXPECT_EQ(lane.vgpr[4], Bits(expected)) << source;
    }
}

TEST(VectorLaneTest, RelativeMovesAndLaneCounts) {
    // With m0 = 2 the result is the 103 of v3, so the instruction's own source is v1. With m0 = 7
    // the index would be 8, past the 4 allocated registers. The count and m0 must be set before
    // Run, which translates and evaluates.
    const auto movrels = [](u32 m0) {
        Case c{"movrels", {100, 101, 102, 103}};
        c.t.runtime_info.props.num_allocated_vgprs = 4;
        c.lane.m0 = m0;
        return c.Run().vgpr[4];
    };
    EXPECT_EQ(movrels(2), 103u);
    EXPECT_EQ(movrels(7), 100u); // beyond the allocated registers: v0
    // A destination beyond the 8 allocated registers still reads the source and M0, but the list
    // holds no vector register write.
    Case movreld{"movreld_high", {5}};
    movreld.t.runtime_info.props.num_allocated_vgprs = 8;
    EXPECT_EQ(movreld.Ops(), (std::vector{IR::Opcode::GetVectorRegister, IR::Opcode::GetM0}));
    // Lane 5 has five lanes below it, all set in the mask 0xFFFFFFFF, so 5 is added to the 10 in
    // v1.
    Case mbcnt{"mbcnt_lo", {0xFFFFFFFF, 10}};
    mbcnt.lane.lane_id = 5;
    EXPECT_EQ(mbcnt.Run().vgpr[4], 15u);
    EXPECT_TRUE(Case{"nop"}.Ops().empty());
}

// ---- Dispatch coverage ---------------------------------------------------------

// The vector-ALU opcodes no handler translates.
const std::set<Opcode> kUnhandled = {
    Opcode::V_CMP_O_F32, Opcode::V_CMP_NLG_F32, Opcode::V_CMP_TRU_F32, Opcode::V_CMPX_O_F32,
    Opcode::V_CMPX_U_F32, Opcode::V_CMP_O_F64, Opcode::V_CMP_NLG_F64, Opcode::V_CMP_TRU_F64,
    Opcode::V_CMP_F_I32, Opcode::V_CMP_TRU_I32, Opcode::V_CMPX_F_I32, Opcode::V_CMPX_TRU_I32,
    Opcode::V_CMPX_CLASS_F32, Opcode::V_CMP_CLASS_F64, Opcode::V_CMPX_CLASS_F64,
    Opcode::V_CMPX_F_I64, Opcode::V_CMPX_LT_I64, Opcode::V_CMPX_LE_I64, Opcode::V_CMPX_GT_I64,
    Opcode::V_CMPX_NE_I64, Opcode::V_CMPX_GE_I64, Opcode::V_CMPX_TRU_I64, Opcode::V_CMP_F_U64,
    Opcode::V_CMP_LE_U64, Opcode::V_CMP_GE_U64, Opcode::V_CMP_TRU_U64, Opcode::V_CMPX_F_U64,
    Opcode::V_CMPX_LT_U64, Opcode::V_CMPX_LE_U64, Opcode::V_CMPX_GT_U64, Opcode::V_CMPX_GE_U64,
    Opcode::V_CMPX_TRU_U64, Opcode::V_MUL_HI_I32_I24, Opcode::V_MUL_HI_U32_U24,
    Opcode::V_CVT_PKACCUM_U8_F32, Opcode::V_LDEXP_F16, Opcode::V_MOV_FED_B32,
    Opcode::V_CVT_U32_F64, Opcode::V_TRUNC_F64, Opcode::V_CEIL_F64, Opcode::V_RNDNE_F64,
    Opcode::V_RCP_CLAMP_F64, Opcode::V_RSQ_F64, Opcode::V_RSQ_CLAMP_F64, Opcode::V_SQRT_F64,
    Opcode::V_CLREXCP, Opcode::V_RCP_F16, Opcode::V_SQRT_F16, Opcode::V_LERP_U8,
    Opcode::V_MULLIT_F32, Opcode::V_SAD_U8, Opcode::V_SAD_HI_U8, Opcode::V_SAD_U16,
    Opcode::V_DIV_FIXUP_F32, Opcode::V_DIV_FIXUP_F64, Opcode::V_MIN_F64, Opcode::V_LDEXP_F64,
    Opcode::V_DIV_SCALE_F32, Opcode::V_DIV_SCALE_F64, Opcode::V_DIV_FMAS_F32,
    Opcode::V_DIV_FMAS_F64, Opcode::V_MSAD_U8, Opcode::V_QSAD_U8, Opcode::V_MQSAD_U8,
    Opcode::V_TRIG_PREOP_F64, Opcode::V_MQSAD_U32_U8, Opcode::V_MAD_I64_I32,
    Opcode::V_ADD_NC_U16, Opcode::V_ADD_NC_I16, Opcode::V_SUB_NC_I16, Opcode::V_SUB_CO_U32,
    Opcode::V_MAD_F16, Opcode::V_MAD_I16, Opcode::V_PK_MAD_I16, Opcode::V_PK_ASHRREV_I16,
    Opcode::V_PK_MAX_I16, Opcode::V_PK_MIN_I16,
};

// Families the list names as a whole: signalling compares, 16-bit compares
// and 64-bit float CMPX compares.
bool InUnhandledFamily(std::string_view name) {
    // The 16-bit test looks for V_CMP without an underscore, so it takes in the V_CMPX names as
    // well.
    return name.starts_with("V_CMPS") || (name.ends_with("16") && name.starts_with("V_CMP")) ||
           (name.starts_with("V_CMPX_") && name.ends_with("_F64"));
}

// The row of a flat opcode in the format table of its own encoding.
std::optional<Gcn::InstFormat> RowOf(u32 flat) {
    using Gcn::InstEncoding;
    // Each range is half open and ends where the next family's opcodes begin. Subtracting the base
    // turns the flat opcode back into the number within its encoding, which the format table
    // expects. An opcode in none of the ranges has no row and is passed over by the test.
    const struct {
        InstEncoding encoding;
        u32 base;
        u32 end;
    } ranges[] = {
        {InstEncoding::VOPC, Gcn::OP_MAP_VOPC, Gcn::OP_MAP_VOP2},
        {InstEncoding::VOP2, Gcn::OP_MAP_VOP2, Gcn::OP_MAP_VOP1},
        {InstEncoding::VOP1, Gcn::OP_MAP_VOP1, Gcn::OP_MAP_VOP3},
        {InstEncoding::VOP3, Gcn::OP_MAP_VOP3, Gcn::OP_MAP_VINTRP},
        {InstEncoding::VOP3P, Gcn::OP_MAP_VOP3P, Gcn::OpcodeCount},
    };
    for (const auto& range : ranges) {
        if (flat >= range.base && flat < range.end) {
            return Gcn::InstructionFormat(range.encoding, flat - range.base);
        }
    }
    return std::nullopt;
}

Gcn::InstOperand Vgpr(u32 code) {
    Gcn::InstOperand operand;
    operand.field = Gcn::OperandField::VectorGPR;
    operand.code = code;
    return operand;
}

// Builds one made-up instruction per vector-ALU opcode and translates it, with no assembled
// listing involved. The check works in both directions: an opcode that loses its handler fails,
// and so does one that gains a handler while it is still listed as unhandled.
TEST(VectorAluDispatchTest, EveryOpcodeIsHandledOrReported) {
    size_t handled = 0;
    for (u32 flat = Gcn::OP_MAP_VOPC; flat < Gcn::OpcodeCount; ++flat) {
        const auto opcode = static_cast<Opcode>(flat);
        const std::string_view name = Gcn::NameOf(opcode);
        const auto row = RowOf(flat);
        // Numbers without a name or table row, other categories and rows without a source type are
        // not instructions this test can build.
        if (name.empty() || !row || row->inst_category != Gcn::InstCategory::VectorALU ||
            row->src_type == Gcn::ScalarType::Undefined) {
            continue;
        }
        Gcn::GcnInst inst;
        inst.opcode = opcode;
        inst.category = Gcn::InstCategory::VectorALU;
        inst.length = 8;
        inst.src_count = row->src_count;
        inst.dst_count = 2;
        // The sources are v0, v2 and v4, so 64-bit operands, which take two registers, do not
        // overlap. The destination v8 lies clear of them.
        for (u32 i = 0; i < 3; ++i) {
            inst.src[i] = Vgpr(i * 2);
        }
        // This conversion asserts on a register source, as the death test above shows, which would
        // end the whole run.
        if (opcode == Opcode::V_CVT_OFF_F32_I4) {
            inst.src[0].field = Gcn::OperandField::SignedConstIntPos;
            inst.src[0].code = 135;
        }
        inst.dst[0] = Vgpr(8);
        inst.dst[1].field = Gcn::OperandField::VccLo;
        inst.dst[1].code = 106;
        // A new Translation per opcode, since translation_failed would otherwise carry over from
        // one opcode to the next.
        Translation t;
        t.runtime_info.props.num_allocated_vgprs = 16;
        Gcn::Translator translator{t.info, t.runtime_info, t.profile};
        IR::Block* block = t.pools.block_pool.Create(t.pools.inst_pool);
        // Unhandled opcodes are expected here, so stderr is collected and shown only when an
        // expectation fails.
        testing::internal::CaptureStderr();
        translator.Translate(block, 0, IR::Condition::True, std::span{&inst, 1});
        const std::string log = testing::internal::GetCapturedStderr();
        const bool unhandled = kUnhandled.contains(opcode) || InUnhandledFamily(name);
        EXPECT_EQ(t.info.translation_failed, unhandled) << name << "\n" << log;
        // V_NOP is handled by emitting nothing, so an empty block is right for it alone.
        if (!unhandled && opcode != Opcode::V_NOP) {
            EXPECT_FALSE(block->empty()) << name;
            ++handled;
        }
    }
    // Guards the filters above: if they skipped nearly everything, the loop would have nothing
    // left to fail.
    EXPECT_GT(handled, 250u);
}

} // namespace
} // namespace Shader::Test
