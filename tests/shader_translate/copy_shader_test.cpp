// The copy-shader parser over copy shaders assembled by llvm-mc.

#include <random>

#include <unistd.h>

#include <gtest/gtest.h>

#include "programs.h"
#include "shader_recompiler/frontend/copy_shader.h"

namespace Shader::Test {
namespace {

using IR::Attribute;

const std::vector<u32>& Memory(const std::string& label) {
    return Listing("memory").at(label);
}

TEST(CopyShaderTest, RingOffsetsMapToExports) {
    const CopyShaderData data = Gcn::ParseCopyShader(Memory("copy_two"));
    using Map = std::map<u32, std::pair<Attribute, u32>>;
    EXPECT_EQ(data.attr_map, (Map{{0, {Attribute::Param0, 0}}, {1024, {Attribute::Param0, 1}}}));
    EXPECT_EQ(data.num_attrs, 1u);
    EXPECT_EQ(data.output_vertices, 16u);
    EXPECT_EQ(data.num_comps, 2u);
}

TEST(CopyShaderTest, ScalarOffsetsAndUnloadedExports) {
    const CopyShaderData data = Gcn::ParseCopyShader(Memory("copy_sgpr"));
    // 0x100 + 0x40 from the scalar register, 4 from the instruction; the
    // Param3 export of a register never loaded maps nothing.
    using Map = std::map<u32, std::pair<Attribute, u32>>;
    EXPECT_EQ(data.attr_map, (Map{{324, {Attribute::Position0, 3}}}));
    EXPECT_EQ(data.num_attrs, 0u);
    EXPECT_EQ(data.output_vertices, 0u);
}

TEST(CopyShaderDeathTest, Stops) {
    const std::string first_word = "First instruction is not s_mov_b32 vcc_hi, #imm";
    std::vector<u32> endpgm_first = Memory("copy_two");
    endpgm_first[0] = 0xBF810000; // s_endpgm
    const struct {
        std::vector<u32> words;
        std::string message;
    } cases[] = {
        {endpgm_first, first_word},
        {{}, first_word},
        // A ring load into v64, past the 64 tracked offsets.
        {Memory("copy_high_vgpr"), "offsets array for geometry shaders is too short"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT((void)Gcn::ParseCopyShader(c.words), testing::ExitedWithCode(23), c.message);
    }
}

// Random words after the first: the parser returns or stops with its
// message, never crashes.
TEST(CopyShaderFuzzDeathTest, RandomCode) {
    for (u32 seed = 1; seed <= 10; ++seed) {
        EXPECT_EXIT(
            {
                std::mt19937 rng(seed);
                const std::vector<u32>& real = Memory("copy_sgpr");
                for (u32 n = 0; n < 200; ++n) {
                    std::vector<u32> words(1 + rng() % 32);
                    words[0] = real[0];
                    for (size_t i = 1; i < words.size(); ++i) {
                        words[i] = rng() % 4 ? real[rng() % real.size()] : static_cast<u32>(rng());
                    }
                    (void)Gcn::ParseCopyShader(words);
                }
                _exit(0);
            },
            [](int status) {
                return WIFEXITED(status) &&
                       (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 23);
            },
            "")
            << "seed " << seed;
    }
}

} // namespace
} // namespace Shader::Test
