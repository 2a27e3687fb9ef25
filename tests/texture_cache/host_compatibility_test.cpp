// The format compatibility classes against Vulkan-Hpp's format traits, which
// state the Vulkan specification's classes independently of our list.

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "video_core/texture_cache/host_compatibility.h"

namespace VideoCore {
namespace {

// Compares the cache's format list with the traits entry by entry, then asks whether an image of
// one format may be viewed as another. The two tables below turn class flags into the names the
// traits use, and the first test rebuilds the expected name and size of an entry from them. The
// later tests go only through IsVulkanFormatCompatible. A class flag without a row here goes
// unseen, so a format that depends on it fails the name or size check.
struct ClassName {
    CompatibilityClass flag;
    const char* name;
    u32 bits; // texel or block size; 0 for depth and stencil
};

constexpr ClassName kSizes[] = {
    {CompatibilityClass::_8BIT, "8-bit", 8},       {CompatibilityClass::_16BIT, "16-bit", 16},
    {CompatibilityClass::_24BIT, "24-bit", 24},    {CompatibilityClass::_32BIT, "32-bit", 32},
    {CompatibilityClass::_48BIT, "48-bit", 48},    {CompatibilityClass::_64BIT, "64-bit", 64},
    {CompatibilityClass::_96BIT, "96-bit", 96},    {CompatibilityClass::_128BIT, "128-bit", 128},
    {CompatibilityClass::_192BIT, "192-bit", 192}, {CompatibilityClass::_256BIT, "256-bit", 256},
};

// The names must match the strings of vk::compatibilityClass letter for letter, because they are
// compared as text. The bits stay 0 since the size of a block format is read from its separate
// size flag.
constexpr ClassName kKinds[] = {
    {CompatibilityClass::BC1_RGB, "BC1_RGB", 0}, {CompatibilityClass::BC1_RGBA, "BC1_RGBA", 0},
    {CompatibilityClass::BC2, "BC2", 0},         {CompatibilityClass::BC3, "BC3", 0},
    {CompatibilityClass::BC4, "BC4", 0},         {CompatibilityClass::BC5, "BC5", 0},
    {CompatibilityClass::BC6H, "BC6H", 0},       {CompatibilityClass::BC7, "BC7", 0},
    {CompatibilityClass::D16, "D16", 0},         {CompatibilityClass::D16S8, "D16S8", 0},
    {CompatibilityClass::D24, "D24", 0},         {CompatibilityClass::D24S8, "D24S8", 0},
    {CompatibilityClass::D32, "D32", 0},         {CompatibilityClass::D32S8, "D32S8", 0},
    {CompatibilityClass::S8, "S8", 0},
};

// True when the two sets share at least one bit; an entry of class NONE therefore has no flag at
// all.
bool Has(CompatibilityClass set, CompatibilityClass flag) {
    return (static_cast<u32>(set) & static_cast<u32>(flag)) != 0;
}

TEST(HostCompatibility, EveryEntryAgreesWithTheFormatTraits) {
    const auto table = FormatTable();
    // Pins the length, so that an entry dropped from the list is noticed; the loop alone would
    // only check what is left.
    ASSERT_EQ(table.size(), 153u);
    std::set<vk::Format> seen;
    for (const FormatClass& entry : table) {
        // The insertion fails for a format listed twice.
        EXPECT_TRUE(seen.insert(entry.format).second) << vk::to_string(entry.format);
        if (entry.format == vk::Format::eUndefined) {
            EXPECT_EQ(entry.compatibility_class, CompatibilityClass::NONE);
            continue;
        }
        const std::string name = vk::compatibilityClass(entry.format);
        u32 size_bits = 0;
        u32 flags_found = 0;
        for (const ClassName& size : kSizes) {
            if (Has(entry.compatibility_class, size.flag)) {
                size_bits = size.bits;
                ++flags_found;
            }
        }
        // A kind name wins over the size. A BC1 RGBA entry holds the 64-bit flag and its BC1_RGBA
        // flag and must be called "BC1_RGBA"; R8G8B8A8 holds only the 32-bit flag and becomes
        // "32-bit".
        std::string expected_name;
        for (const ClassName& kind : kKinds) {
            if (Has(entry.compatibility_class, kind.flag)) {
                expected_name = kind.name;
                ++flags_found;
            }
        }
        if (expected_name.empty()) {
            expected_name = std::to_string(size_bits) + "-bit";
        }
        EXPECT_EQ(name, expected_name) << vk::to_string(entry.format);
        // The first component decides: D32SfloatS8Uint starts with "D", S8Uint with "S". The count
        // is tested first so that component 0 exists.
        const bool depth_or_stencil = vk::componentCount(entry.format) > 0 &&
                                      (std::string{vk::componentName(entry.format, 0)} == "D" ||
                                       std::string{vk::componentName(entry.format, 0)} == "S");
        if (depth_or_stencil) {
            // Depth and stencil formats carry their own flag only.
            EXPECT_EQ(size_bits, 0u) << vk::to_string(entry.format);
            EXPECT_EQ(flags_found, 1u) << vk::to_string(entry.format);
        } else {
            // The traits count bytes per texel or block: 8 for BC1, so 64 bits. Compressed formats
            // need exactly a size and a kind flag, others just the size; a stray second flag shows
            // up in the count.
            EXPECT_EQ(size_bits, vk::blockSize(entry.format) * 8u) << vk::to_string(entry.format);
            EXPECT_EQ(flags_found, vk::isCompressed(entry.format) ? 2u : 1u)
                << vk::to_string(entry.format);
        }
    }
}

TEST(HostCompatibility, ViewsFollowTheClasses) {
    using F = vk::Format;
    struct Case {
        F base;
        F view;
        bool compatible;
    };
    // The relation has a direction. BC1 may be viewed as R32G32Uint, whose 64-bit class it also
    // holds, but not the reverse, as the plain format lacks the BC1 flag. Equal size is not enough
    // between two kinds, as with BC7 and BC3.
    const Case cases[] = {
        {F::eR8G8B8A8Unorm, F::eR32Uint, true},
        {F::eR32Uint, F::eR8G8B8A8Unorm, true},
        {F::eBc1RgbaUnormBlock, F::eR32G32Uint, true},
        {F::eR32G32Uint, F::eBc1RgbaUnormBlock, false},
        {F::eBc1RgbaUnormBlock, F::eBc1RgbUnormBlock, false},
        {F::eBc1RgbaUnormBlock, F::eBc1RgbaSrgbBlock, true},
        {F::eBc7UnormBlock, F::eR32G32B32A32Uint, true},
        {F::eBc7UnormBlock, F::eBc3UnormBlock, false},
        {F::eR32Sfloat, F::eD32Sfloat, false},
        {F::eD32Sfloat, F::eR32Sfloat, false},
        {F::eD32SfloatS8Uint, F::eD32SfloatS8Uint, true},
        {F::eR8G8B8A8Unorm, F::eUndefined, true},
        {F::eD16Unorm, F::eUndefined, true},
        {F::eR16Uint, F::eR8G8B8A8Unorm, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsVulkanFormatCompatible(c.base, c.view), c.compatible)
            << vk::to_string(c.base) << " viewed as " << vk::to_string(c.view);
    }
}

TEST(HostCompatibility, FormatsOutsideTheTableMatchOnlyThemselves) {
    // ASTC is no format the cache creates; the answer must not throw.
    EXPECT_FALSE(IsVulkanFormatCompatible(vk::Format::eAstc4x4UnormBlock, vk::Format::eR32Uint));
    EXPECT_FALSE(IsVulkanFormatCompatible(vk::Format::eR32Uint, vk::Format::eAstc4x4UnormBlock));
    // Identical formats are compatible even when the list has no class for them.
    EXPECT_TRUE(IsVulkanFormatCompatible(vk::Format::eAstc4x4UnormBlock,
                                         vk::Format::eAstc4x4UnormBlock));
}

} // namespace
} // namespace VideoCore
