// Guest surface and depth formats as Vulkan formats.

#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using ZFormat = AmdGpu::DepthBuffer::ZFormat;
using StencilFormat = AmdGpu::DepthBuffer::StencilFormat;

TEST(LiverpoolToVK, SurfaceTableRowsAreUniqueAndAgreeWithTheLookup) {
    const auto rows = SurfaceFormats();
    ASSERT_EQ(rows.size(), 80u);
    std::set<std::pair<DataFormat, NumberFormat>> pairs;
    for (const SurfaceFormatInfo& row : rows) {
        EXPECT_TRUE(pairs.emplace(row.data_format, row.number_format).second)
            << static_cast<u32>(row.data_format) << "/" << static_cast<u32>(row.number_format);
        EXPECT_EQ(TrySurfaceFormat(row.data_format, row.number_format), row.vk_format);
        EXPECT_EQ(SurfaceFormat(row.data_format, row.number_format), row.vk_format);
        EXPECT_TRUE(row.flags);
    }
}

TEST(LiverpoolToVK, SurfaceFormatsOfChosenPairs) {
    struct Case {
        DataFormat data;
        NumberFormat number;
        vk::Format expected;
    };
    const Case cases[] = {
        {DataFormat::FormatInvalid, NumberFormat::Float, vk::Format::eUndefined},
        // No row, but an invalid data format is never an error.
        {DataFormat::FormatInvalid, static_cast<NumberFormat>(15), vk::Format::eUndefined},
        {DataFormat::Format8, NumberFormat::Srgb, vk::Format::eR8Srgb},
        {DataFormat::Format16_16_16_16, NumberFormat::SnormNz, vk::Format::eR16G16B16A16Snorm},
        {DataFormat::Format16_16_16_16, NumberFormat::Snorm, vk::Format::eR16G16B16A16Snorm},
        {DataFormat::Format10_11_11, NumberFormat::Float, vk::Format::eB10G11R11UfloatPack32},
        {DataFormat::Format2_10_10_10, NumberFormat::Unorm, vk::Format::eA2B10G10R10UnormPack32},
        {DataFormat::Format4_4_4_4, NumberFormat::Unorm, vk::Format::eB4G4R4A4UnormPack16},
        {DataFormat::FormatBc6, NumberFormat::Snorm, vk::Format::eBc6HSfloatBlock},
        {DataFormat::FormatBc7, NumberFormat::Srgb, vk::Format::eBc7SrgbBlock},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SurfaceFormat(c.data, c.number), c.expected)
            << static_cast<u32>(c.data) << "/" << static_cast<u32>(c.number);
    }
    // Pairs without a row read as Undefined through the unchecked lookup.
    EXPECT_EQ(TrySurfaceFormat(DataFormat::Format8, NumberFormat::Uscaled), vk::Format::eUndefined);
    EXPECT_EQ(TrySurfaceFormat(DataFormat::Format11_11_10, NumberFormat::Float),
              vk::Format::eUndefined);
    EXPECT_EQ(TrySurfaceFormat(static_cast<DataFormat>(64), NumberFormat::Unorm),
              vk::Format::eUndefined);
}

TEST(LiverpoolToVK, FeatureSetsFollowTheUse) {
    const auto flags_of = [](DataFormat data, NumberFormat number) {
        for (const SurfaceFormatInfo& row : SurfaceFormats()) {
            if (row.data_format == data && row.number_format == number) {
                return row.flags;
            }
        }
        return vk::FormatFeatureFlags2{};
    };
    using F = vk::FormatFeatureFlagBits2;
    const vk::FormatFeatureFlags2 all = F::eSampledImage | F::eStorageImage | F::eVertexBuffer |
                                        F::eColorAttachment | F::eTransferSrc | F::eTransferDst |
                                        F::eStorageReadWithoutFormat |
                                        F::eStorageWriteWithoutFormat;
    const vk::FormatFeatureFlags2 sampled = F::eSampledImage | F::eTransferSrc | F::eTransferDst;
    EXPECT_EQ(flags_of(DataFormat::Format8_8_8_8, NumberFormat::Unorm), all);
    EXPECT_EQ(flags_of(DataFormat::Format8_8_8_8, NumberFormat::Srgb),
              sampled | F::eColorAttachment);
    EXPECT_EQ(flags_of(DataFormat::Format32_32_32, NumberFormat::Float),
              sampled | F::eVertexBuffer);
    EXPECT_EQ(flags_of(DataFormat::Format5_6_5, NumberFormat::Unorm),
              all & ~vk::FormatFeatureFlags2(F::eVertexBuffer));
    EXPECT_EQ(flags_of(DataFormat::FormatBc1, NumberFormat::Unorm), sampled);
}

TEST(LiverpoolToVK, DepthFormatsOfEveryPair) {
    struct Case {
        ZFormat z;
        StencilFormat stencil;
        vk::Format expected;
    };
    const Case cases[] = {
        {ZFormat::Invalid, StencilFormat::Invalid, vk::Format::eUndefined},
        {ZFormat::Invalid, StencilFormat::Stencil8, vk::Format::eD32SfloatS8Uint},
        {ZFormat::Z16, StencilFormat::Invalid, vk::Format::eD16Unorm},
        {ZFormat::Z16, StencilFormat::Stencil8, vk::Format::eD16UnormS8Uint},
        {ZFormat::Z32Float, StencilFormat::Invalid, vk::Format::eD32Sfloat},
        {ZFormat::Z32Float, StencilFormat::Stencil8, vk::Format::eD32SfloatS8Uint},
    };
    ASSERT_EQ(DepthFormats().size(), std::size(cases));
    for (const Case& c : cases) {
        EXPECT_EQ(DepthFormat(c.z, c.stencil), c.expected)
            << static_cast<u32>(c.z) << "/" << static_cast<u32>(c.stencil);
    }
    for (const DepthFormatInfo& row : DepthFormats()) {
        EXPECT_EQ(row.flags, vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    }
}

TEST(LiverpoolToVK, ColourFormatsPromoteToDepth) {
    EXPECT_EQ(PromoteFormatToDepth(vk::Format::eR16Unorm), vk::Format::eD16Unorm);
    EXPECT_EQ(PromoteFormatToDepth(vk::Format::eR32Uint), vk::Format::eD32Sfloat);
    EXPECT_EQ(PromoteFormatToDepth(vk::Format::eR32Sfloat), vk::Format::eD32Sfloat);
}

TEST(LiverpoolToVKDeathTest, UnknownPairsStop) {
    EXPECT_EXIT(SurfaceFormat(DataFormat::Format8, NumberFormat::Uscaled),
                testing::ExitedWithCode(23), "Unknown data_format=1 and num_format=2");
    EXPECT_EXIT(SurfaceFormat(DataFormat::Format10_10_10_2, NumberFormat::Unorm),
                testing::ExitedWithCode(23), "Unknown data_format=8 and num_format=0");
    EXPECT_EXIT(DepthFormat(static_cast<ZFormat>(2), StencilFormat::Invalid),
                testing::ExitedWithCode(23), "Unknown z_format=2 and stencil_format=0");
    EXPECT_EXIT(PromoteFormatToDepth(vk::Format::eR8Unorm), testing::ExitedWithCode(23),
                "Unexpected depth format R8Unorm");
}

} // namespace
} // namespace Vulkan::LiverpoolToVK
