// The skip list of pixel shaders as ZOV_SKIP_PS gives it, and the upkeep a
// submission ends with on lavapipe.

#include <gtest/gtest.h>

#include "rasterizer_parts.h"

namespace {

TEST(SkipList, HexadecimalHashesSeparatedByAnyOneCharacter) {
    struct Case {
        const char* text;
        std::vector<u64> hashes;
    };
    // Parsing ends at the first piece that is no hash and keeps what came before: "zz" drops the
    // 56 after it, and in "12,,34" the second comma stands where a digit is due, so 34 is lost.
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"1234abcd", {0x1234ABCD}},
        {"0xfefebf9f,10;ffffffffffffffff", {0xFEFEBF9F, 0x10, ~u64{0}}},
        {"12 34 zz 56", {0x12, 0x34}},
        {"12,,34", {0x12}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::ParseShaderHashList(c.text), c.hashes) << (c.text ? c.text : "unset");
    }
}

class RasterizerSubmit : public testing::Test, protected RasterizerTest::RasterizerParts {};

TEST_F(RasterizerSubmit, UpkeepAdvancesTheCollectorOncePerSubmission) {
    const u64 tick = rasterizer.GetTextureCache().gc_tick;
    // Raised by hand, so that the check after both calls shows the upkeep clearing it.
    rasterizer.fault_process_pending = true;
    rasterizer.OnSubmit();
    rasterizer.OnSubmit();
    EXPECT_FALSE(rasterizer.fault_process_pending);
    EXPECT_EQ(rasterizer.GetTextureCache().gc_tick, tick + 2);
    rasterizer.Finish();
    // Taken after Finish, so that messages raised while finishing count too.
    EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
}

} // namespace
