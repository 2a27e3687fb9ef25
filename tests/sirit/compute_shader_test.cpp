#include <gtest/gtest.h>

#include "compute_shader.h"
#include "spirv_tools.h"

namespace {

// Running it on lavapipe belongs with the Vulkan device; here the module must
// be valid and carry the loop as written.
TEST(LoopComputeShaderTest, PassesValidationWithPatchedLoopPhis) {
    const std::vector<std::uint32_t> words = SiritTest::BuildLoopComputeShader();
    const SiritTest::ToolResult result = SiritTest::Validate(words);
    EXPECT_EQ(result.status, 0) << result.output;

    const std::string text = SiritTest::Disassemble(words);
    EXPECT_NE(text.find("%i = OpPhi %u32 %u32_0 %"), std::string::npos) << text;
}

} // namespace
