// Attribute interpolation on the host and by hand, run on the evaluator
// with per-vertex attribute values.

#include <bit>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "translation.h"

namespace Shader::Test {
namespace {

// Attribute number 3 matches the index the tests use in fs_interpolation and hw.fs.inputs.
constexpr u32 Param3 = static_cast<u32>(IR::Attribute::Param0) + 3;

// An unknown label throws from at(), so a misspelt listing name cannot pass as an empty program.
const std::vector<u32>& Memory(const std::string& label) {
    return Listing("memory").at(label);
}

// A fragment translation whose v0 and v1 hold the centroid barycentrics.
struct FragmentTranslation : Translation {
    FragmentTranslation() : Translation{HwStage::Fragment, SwStage::Fragment} {
        runtime_info.hw.fs.addr_flags.persp_centroid_ena = 1;
    }
};

// Words with attribute number and channel replaced in every VINTRP word.
std::vector<u32> WithAttribute(std::vector<u32> words, u32 attr, u32 chan) {
    for (u32& word : words) {
        // The mask clears bits 8 to 15, then the channel goes to bits 8 and 9 and the attribute to
        // bit 10 upwards. Attribute 3 with channel 3 gives 0xC00 | 0x300 = 0xF00. An attribute
        // above 63 or a channel above 3 would spill into neighbouring bits.
        word = (word & ~0xFF00u) | attr << 10 | chan << 8;
    }
    return words;
}

// Vertex v of component c of Param3, seeded at component 4v + c.
void SeedVertices(Lane& lane, u32 comp, std::array<f32, 3> vertices) {
    for (u32 v = 0; v < 3; ++v) {
        // The key matches the evaluator's lookup for per-vertex reads. With comp 1 the three
        // values land at components 1, 5 and 9.
        lane.attributes[{Param3, comp + 4 * v}] = std::bit_cast<u32>(vertices[v]);
    }
}

size_t CountAttributeReads(const IR::Block& block) {
    const std::vector<IR::Opcode> ops = Opcodes(block);
    return std::count(ops.begin(), ops.end(), IR::Opcode::GetAttribute);
}

// A single read shows that the shader leaves the arithmetic to the host. The evaluator hands back
// the seeded 0.25 unchanged, and the 9.0 values would show up in the result if another vertex were
// read.
TEST(InterpolationTest, HostInterpolatesThePair) {
    FragmentTranslation t;
    const IR::Block& block = t.Straight(Memory("interp_pair"));
    EXPECT_EQ(CountAttributeReads(block), 1u);
    Lane lane;
    SeedVertices(lane, 1, {0.25f, 9.0f, 9.0f});
    Evaluator{lane}.RunBlock(block);
    EXPECT_EQ(std::bit_cast<f32>(lane.vgpr[2]), 0.25f);
    EXPECT_EQ(t.info.fs_interpolation[3].primary, Qualifier::Smooth);
    EXPECT_EQ(t.info.fs_interpolation[3].auxiliary, Qualifier::Centroid);
}

// The four reads must yield P0 + I * (P1 - P0) + J * (P2 - P0), here 1 + 0.5 * 2 + 0.25 * 8 = 4.
// These values are exact in binary, so comparing with EXPECT_EQ is sound.
TEST(InterpolationTest, ManualInterpolationRebuildsTheFormula) {
    FragmentTranslation t;
    t.profile.needs_manual_interpolation = true;
    const IR::Block& block = t.Straight(Memory("interp_pair"));
    EXPECT_EQ(CountAttributeReads(block), 4u);
    Lane lane;
    SeedVertices(lane, 1, {1.0f, 3.0f, 9.0f});
    lane.vgpr[0] = std::bit_cast<u32>(0.5f);  // I
    lane.vgpr[1] = std::bit_cast<u32>(0.25f); // J
    Evaluator{lane}.RunBlock(block);
    EXPECT_EQ(std::bit_cast<f32>(lane.vgpr[2]), 1.0f + 0.5f * 2.0f + 0.25f * 8.0f);
    EXPECT_EQ(t.info.fs_interpolation[3].primary, Qualifier::PerVertex);
}

TEST(InterpolationTest, DefaultInputsTakeTheirConstant) {
    // No attribute is seeded, so a stray GetAttribute would make the evaluator throw in either
    // mode. Channel 3 of default value 1 is expected to read 1.0.
    for (const bool manual : {false, true}) {
        FragmentTranslation t;
        t.profile.needs_manual_interpolation = manual;
        t.runtime_info.hw.fs.inputs[3] = {.param_index = 0, .is_default = true,
                                          .is_flat = false, .default_value = 1};
        const IR::Block& block = t.Straight(WithAttribute(Memory("interp_pair"), 3, 3));
        EXPECT_EQ(CountAttributeReads(block), 0u);
        Lane lane;
        Evaluator{lane}.RunBlock(block);
        EXPECT_EQ(std::bit_cast<f32>(lane.vgpr[2]), 1.0f);
    }
}

TEST(InterpolationTest, MovePaths) {
    {
        // P0 of a flat input without per-vertex support: the flat path.
        FragmentTranslation t;
        t.runtime_info.hw.fs.inputs[3].is_flat = true;
        const IR::Block& block = t.Straight(Memory("interp_mov_p0"));
        Lane lane;
        SeedVertices(lane, 0, {4.0f, 5.0f, 6.0f});
        Evaluator{lane}.RunBlock(block);
        EXPECT_EQ(std::bit_cast<f32>(lane.vgpr[2]), 4.0f);
        EXPECT_EQ(t.info.fs_interpolation[3].primary, Qualifier::Flat);
    }
    {
        FragmentTranslation t;
        t.profile.supports_amd_shader_explicit_vertex_parameter = true;
        // Vertex 2 minus vertex 0 is expected: 7.5 - 4.0 = 3.5. The 5.0 of vertex 1 must not take
        // part.
        const IR::Block& block = t.Straight(Memory("interp_mov_p20"));
        Lane lane;
        SeedVertices(lane, 2, {4.0f, 5.0f, 7.5f});
        Evaluator{lane}.RunBlock(block);
        EXPECT_EQ(std::bit_cast<f32>(lane.vgpr[2]), 3.5f);
        EXPECT_EQ(t.info.fs_interpolation[3].primary, Qualifier::PerVertex);
    }
}

// Number 31 is the upper edge of the accepted range; the death test below starts at 32, the first
// number that stops translation.
TEST(InterpolationTest, LastAttributeIsAccepted) {
    FragmentTranslation t;
    (void)t.Straight(WithAttribute(Memory("interp_pair"), 31, 0));
    EXPECT_FALSE(t.info.translation_failed);
}

TEST(InterpolationDeathTest, Stops) {
    // Setup runs on a fresh translation before the words are translated, so it can change the
    // runtime info or profile first. EXPECT_EXIT runs the statement in a child process, which must
    // end with code 23 and print the given message to stderr.
    const auto translate = [](const std::vector<u32>& words, auto&& setup) {
        FragmentTranslation t;
        setup(t);
        (void)t.Straight(words);
    };
    const auto none = [](Translation&) {};
    EXPECT_EXIT(translate(WithAttribute(Memory("interp_pair"), 32, 0), none),
                testing::ExitedWithCode(23), "Overflow on register arithmetic");
    std::vector<u32> high_j = Memory("interp_pair");
    high_j[1] = (high_j[1] & ~0xFFu) | 20; // J in v20: past the barycentric table
    EXPECT_EXIT(translate(high_j, none), testing::ExitedWithCode(23),
                "Unhandled barycentric attribute");
    std::vector<u32> selector = Memory("interp_mov_p0");
    // Replacing the low byte of the P0 move puts 3 in its selector field, the value the expected
    // message reports.
    selector[0] = (selector[0] & ~0xFFu) | 3;
    EXPECT_EXIT(translate(selector, none), testing::ExitedWithCode(23),
                "Invalid V_INTERP_MOV_F32 selector 3");
    EXPECT_EXIT(translate(Memory("interp_pair"),
                          [](Translation& t) { t.runtime_info.hw.fs.inputs[3].is_flat = true; }),
                testing::ExitedWithCode(23), "Assertion Failed!");
    // MovePaths translates this same listing with the explicit vertex parameter flag set; here the
    // setup leaves the profile alone and an assertion is expected.
    EXPECT_EXIT(translate(Memory("interp_mov_p20"), none), testing::ExitedWithCode(23),
                "Assertion Failed!");
}

} // namespace
} // namespace Shader::Test
