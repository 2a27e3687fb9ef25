#include <gtest/gtest.h>

#include "compute_shader.h"
#include "spirv_tools.h"

namespace {

// The module is valid and carries the loop as written (lavapipe_test.cpp runs it).
TEST(LoopComputeShaderTest, PassesValidationWithPatchedLoopPhis) {
    const std::vector<std::uint32_t> words = SiritTest::BuildLoopComputeShader();
    const SiritTest::ToolResult result = SiritTest::Validate(words);
    EXPECT_EQ(result.status, 0) << result.output;

    const std::string text = SiritTest::Disassemble(words);
    EXPECT_NE(text.find("%i = OpPhi %u32 %u32_0 %"), std::string::npos) << text;
}

} // namespace
