// The draw pipe's check of a posted stage's resource tables: re-walked from
// the user data the packet carried, they are compared with the flat words
// read at post time.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace {

// A resource table of one word at the 64-bit address in user data 0 and 1,
// flattened after the user data.
void WalkOneWord(const u32* user_data, u32* flat) {
    const auto address = user_data[0] | u64{user_data[1]} << 32;
    flat[Shader::NumUserDataRegs] = *reinterpret_cast<const u32*>(address);
}

TEST(PipeVerify, AChangedResourceTableIsReportedOnce) {
    u32 table = 0x1234;
    Shader::Info info{};
    info.pgm_hash = 0xABCDEF;
    info.srt_info.walker_func = WalkOneWord;
    const auto address = reinterpret_cast<std::uintptr_t>(&table);
    const std::vector<u32> user_data{static_cast<u32>(address), static_cast<u32>(address >> 32)};
    std::vector<u32> flat(Shader::NumUserDataRegs + 1, 0);
    flat[0] = user_data[0];
    flat[1] = user_data[1];
    flat[Shader::NumUserDataRegs] = table;

    testing::internal::CaptureStdout();
    EXPECT_FALSE(Vulkan::Rasterizer::ResourceTablesChanged(info, user_data, flat));
    table = 0x5678;
    EXPECT_TRUE(Vulkan::Rasterizer::ResourceTablesChanged(info, user_data, flat));
    // Nothing to walk: no walker, no user data, no flat words.
    EXPECT_FALSE(Vulkan::Rasterizer::ResourceTablesChanged(info, {}, flat));
    EXPECT_FALSE(Vulkan::Rasterizer::ResourceTablesChanged(info, user_data, {}));
    info.srt_info.walker_func = nullptr;
    EXPECT_FALSE(Vulkan::Rasterizer::ResourceTablesChanged(info, user_data, flat));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Draw pipe: resource tables of shader 0000000000abcdef changed after the "
                       "GPU thread read them (1 of 17 words, first 16: 0x1234 -> 0x5678, user "
                       "data 2 words)\n");
}

} // namespace
