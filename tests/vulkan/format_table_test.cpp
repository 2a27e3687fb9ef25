// Format support and fallbacks over a synthetic format table.

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_format_table.h"

namespace Vulkan {
namespace {

using Feature = vk::FormatFeatureFlagBits2;
constexpr vk::FormatFeatureFlags2 kDepthStencil = Feature::eDepthStencilAttachment;
constexpr vk::FormatFeatureFlags2 kStorage = Feature::eStorageImage;
constexpr vk::FormatFeatureFlags2 kSampled = Feature::eSampledImage;

// Linear features have no field here because Table gives every format the same ones.
struct Entry {
    vk::Format format;
    vk::FormatFeatureFlags2 optimal;
    vk::FormatFeatureFlags2 buffer;
};

FormatTable Table(std::initializer_list<Entry> entries) {
    FormatTable table;
    for (const Entry& e : entries) {
        vk::FormatProperties3 properties{};
        properties.optimalTilingFeatures = e.optimal;
        properties.bufferFeatures = e.buffer;
        // Linear features are not what the renderer's images use.
        properties.linearTilingFeatures = kDepthStencil | kStorage | kSampled;
        // Every format claims all three features for linear tiling. If a lookup consulted them,
        // D16S8 with empty optimal features would seem supported and the fallback cases would
        // fail.
        table.Insert(e.format, properties);
    }
    return table;
}

TEST(FormatTable, FallsBackOnlyWhenTheFallbackHasEveryFeature) {
    using F = vk::Format;
    struct Case {
        const char* name;
        FormatTable table;
        F requested;
        vk::FormatFeatureFlags2 flags;
        F expected;
    };
    // Rows with empty features are still needed, since asking about a format that was never
    // inserted stops the process. The first table holds D16S8 alone, so fallbacks may be looked up
    // only after the requested format fails. D24S8 is tried before D32S8, and having only the
    // sampled feature does not qualify it. When no candidate fits, the requested format comes back
    // unchanged, so a caller cannot take the result as proof of support.
    const Case cases[] = {
        {"D16S8 present", Table({{F::eD16UnormS8Uint, kDepthStencil, {}}}), F::eD16UnormS8Uint,
         kDepthStencil, F::eD16UnormS8Uint},
        {"D16S8 falls back to D24S8",
         Table({{F::eD16UnormS8Uint, {}, {}},
                {F::eD24UnormS8Uint, kDepthStencil, {}},
                {F::eD32SfloatS8Uint, kDepthStencil, {}}}),
         F::eD16UnormS8Uint, kDepthStencil, F::eD24UnormS8Uint},
        {"D16S8 falls back to D32S8 without D24S8",
         Table({{F::eD16UnormS8Uint, {}, {}},
                {F::eD24UnormS8Uint, kSampled, {}},
                {F::eD32SfloatS8Uint, kDepthStencil, {}}}),
         F::eD16UnormS8Uint, kDepthStencil, F::eD32SfloatS8Uint},
        {"D16S8 stays when no fallback has it",
         Table({{F::eD16UnormS8Uint, {}, {}},
                {F::eD24UnormS8Uint, {}, {}},
                {F::eD32SfloatS8Uint, {}, {}}}),
         F::eD16UnormS8Uint, kDepthStencil, F::eD16UnormS8Uint},
        {"R8 sRGB storage falls back to R8 unorm",
         Table({{F::eR8Srgb, kSampled, {}}, {F::eR8Unorm, kSampled | kStorage, {}}}), F::eR8Srgb,
         kStorage, F::eR8Unorm},
        {"R8G8 sRGB storage stays when neither has it",
         Table({{F::eR8G8Srgb, kSampled, {}}, {F::eR8G8Unorm, kSampled, {}}}), F::eR8G8Srgb,
         kStorage, F::eR8G8Srgb},
        {"buffer features count too", Table({{F::eR32Uint, {}, Feature::eStorageTexelBuffer}}),
         F::eR32Uint, Feature::eStorageTexelBuffer, F::eR32Uint},
        {"a format without fallback stays", Table({{F::eR8G8B8A8Unorm, {}, {}}}),
         F::eR8G8B8A8Unorm, kStorage, F::eR8G8B8A8Unorm},
        {"Undefined is always itself", Table({}), F::eUndefined, kStorage, F::eUndefined},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.table.GetSupportedFormat(c.requested, c.flags), c.expected) << c.name;
    }
}

TEST(FormatTable, SupportNeedsEveryRequestedBit) {
    const FormatTable table = Table({{vk::Format::eR8Unorm, kSampled, {}}});
    EXPECT_TRUE(table.IsFormatSupported(vk::Format::eR8Unorm, kSampled));
    // One of the two bits is present, so a test for any overlap between the masks would wrongly
    // pass.
    EXPECT_FALSE(table.IsFormatSupported(vk::Format::eR8Unorm, kSampled | kStorage));
    // Undefined was never inserted, so it has to be accepted before the table is searched.
    EXPECT_TRUE(table.IsFormatSupported(vk::Format::eUndefined, kSampled | kStorage));
}

// An absent format is treated differently from one inserted with no features: the latter is just
// unsupported, while the former ends the process with status 23 and names the format. The table is
// empty so that the lookup must miss.
TEST(FormatTableDeathTest, AFormatNeverQueriedStops) {
    const FormatTable table = Table({});
    EXPECT_EXIT(table.IsFormatSupported(vk::Format::eR8Unorm, kSampled),
                testing::ExitedWithCode(23), "Properties of format R8Unorm have not been queried.");
}

} // namespace
} // namespace Vulkan
