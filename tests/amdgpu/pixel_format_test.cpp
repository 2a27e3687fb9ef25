/*
 * Checks the pixel format helpers against tables of expected results: sizes and component counts,
 * names, number and data format remapping, and component swizzles. Each table test walks its rows
 * under a SCOPED_TRACE, so a failed EXPECT says which row it came from and later rows still run.
 * Remapping and conversion go together: Uscaled Format8 is remapped to Uint, and UintToUscaled is
 * the conversion for the same pair. The death tests cover values on which a helper ends the
 * process.
 */
#include <gtest/gtest.h>

#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {
namespace {

// EXPECT_EXIT searches the child's stderr for this as a regular expression, so the bar lets either
// message satisfy it.
constexpr auto kDeath = "Unreachable code!|Assertion Failed!";

TEST(PixelFormat, FormatProperties) {
    struct Row {
        DataFormat format;
        u32 components, bits_per_block, bits_per_element;
    };
    // In a block-compressed format an element is one texel of a 4x4 block, so Bc1 gives 64 / 16 =
    // 4 bits and Bc7 gives 128 / 16 = 8. The uncompressed rows have equal block and element sizes.
    // Value 15 yields 0 components but all-ones sizes, unlike FormatInvalid, whose sizes are 0.
    const Row rows[] = {
        {DataFormat::FormatInvalid, 0, 0, 0},
        {DataFormat::Format8, 1, 8, 8},
        {DataFormat::Format32_32_32, 3, 96, 96},
        {DataFormat::Format32_32_32_32, 4, 128, 128},
        {static_cast<DataFormat>(15), 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {DataFormat::Format5_6_5, 3, 16, 16},
        {DataFormat::FormatBc1, 4, 64, 4},
        {DataFormat::FormatBc4, 1, 64, 4},
        {DataFormat::FormatBc7, 4, 128, 8},
    };
    for (const Row& row : rows) {
        // Traced by number, because NameOf ends the process for value 15, which is one of the
        // rows.
        SCOPED_TRACE(static_cast<u32>(row.format));
        EXPECT_EQ(NumComponents(row.format), row.components);
        EXPECT_EQ(NumBitsPerBlock(row.format), row.bits_per_block);
        EXPECT_EQ(NumBitsPerElement(row.format), row.bits_per_element);
    }
}

// Each statement runs in a child process that must exit with code 23 and print the expected text,
// so the parent survives to check the next one.
TEST(PixelFormatDeathTest, OutOfTable) {
    EXPECT_EXIT(NumComponents(DataFormat::FormatFmask8_S2_F1), testing::ExitedWithCode(23),
                "Invalid data format = FormatFmask8_S2_F1");
    EXPECT_EXIT(NameOf(static_cast<DataFormat>(15)), testing::ExitedWithCode(23), kDeath);
    EXPECT_EXIT(NameOf(static_cast<NumberFormat>(8)), testing::ExitedWithCode(23), kDeath);
    EXPECT_EXIT(NameOf(static_cast<NumberFormat>(14)), testing::ExitedWithCode(23), kDeath);
    EXPECT_EXIT(MapNumberConversion(NumberFormat::SnormNz, DataFormat::Format32),
                testing::ExitedWithCode(23), "data_fmt = Format32");
}

TEST(PixelFormat, Names) {
    EXPECT_EQ(NameOf(NumberFormat::Ubscaled), "Unscaled");
    EXPECT_EQ(NameOf(NumberFormat::Srgb), "Srgb");
    EXPECT_EQ(NameOf(DataFormat::Format10_11_11), "Format10_11_11");
    EXPECT_EQ(fmt::format("{}", DataFormat::FormatBc6), "FormatBc6");
}

TEST(PixelFormat, NumberConversion) {
    using NF = NumberFormat;
    using DF = DataFormat;
    using NC = NumberConversion;
    struct Row {
        NF num;
        DF data;
        NC expected;
    };
    // Channel width decides some cases: Unorm needs no conversion at 16 bits but does at 32, and
    // SnormNz picks a different conversion for 8 and 16 bits.
    const Row rows[] = {
        {NF::Unorm, DF::Format16, NC::None},
        {NF::Unorm, DF::Format32_32, NC::Uint32ToUnorm},
        {NF::Uscaled, DF::Format8, NC::UintToUscaled},
        {NF::Sscaled, DF::Format8, NC::SintToSscaled},
        {NF::SnormNz, DF::Format8_8, NC::Sint8ToSnormNz},
        {NF::SnormNz, DF::Format16_16_16_16, NC::Sint16ToSnormNz},
        {NF::Srgb, DF::FormatBc6, NC::SrgbToNorm},
        {NF::Srgb, DF::Format8_8_8_8, NC::None},
        {NF::Ubnorm, DF::Format8, NC::UnormToUbnorm},
        {NF::Float, DF::Format32, NC::None},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}", row.num, row.data));
        EXPECT_EQ(MapNumberConversion(row.num, row.data), row.expected);
    }
}

TEST(PixelFormat, RemapNumberFormat) {
    using NF = NumberFormat;
    using DF = DataFormat;
    struct Row {
        NF num;
        DF data;
        NF expected;
    };
    // Unorm turns into Uint for 32-bit channels but stays as it is for 16-bit ones. Srgb is kept
    // for Format8_8_8_8 and Bc7 but becomes Unorm for the single-channel Bc4.
    const Row rows[] = {
        {NF::Uscaled, DF::Format8, NF::Uint},      {NF::Sscaled, DF::Format8, NF::Sint},
        {NF::SnormNz, DF::Format16, NF::Sint},     {NF::Unorm, DF::Format32_32_32, NF::Uint},
        {NF::Unorm, DF::Format16, NF::Unorm},      {NF::Float, DF::Format8, NF::Uint},
        {NF::Float, DF::Format32, NF::Float},      {NF::Srgb, DF::Format8_8_8_8, NF::Srgb},
        {NF::Srgb, DF::FormatBc4, NF::Unorm},      {NF::Srgb, DF::FormatBc7, NF::Srgb},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}", row.num, row.data));
        EXPECT_EQ(RemapNumberFormat(row.num, row.data), row.expected);
    }
    // The packed order is reversed here, which matches the swizzle test, where the same format
    // turns rgba into alpha, blue, green, red.
    EXPECT_EQ(RemapDataFormat(DataFormat::Format10_10_10_2), DataFormat::Format2_10_10_10);
    EXPECT_EQ(RemapDataFormat(DataFormat::Format8_8), DataFormat::Format8_8);
}

TEST(PixelFormat, SwizzleRemapAndInverse) {
    using S = CompSwizzle;
    const CompMapping rgba{S::Red, S::Green, S::Blue, S::Alpha};
    struct Row {
        DataFormat format;
        CompMapping in, expected;
    };
    // Format8 has one channel, so Alpha is redirected to Red while the constant One passes through
    // unchanged.
    const Row rows[] = {
        {DataFormat::Format8, {S::Alpha, S::Alpha, S::Alpha, S::One},
         {S::Red, S::Red, S::Red, S::One}},
        {DataFormat::Format10_10_10_2, rgba, {S::Alpha, S::Blue, S::Green, S::Red}},
        {DataFormat::Format4_4_4_4, rgba, {S::Green, S::Blue, S::Alpha, S::Red}},
        {DataFormat::Format5_6_5, rgba, {S::Blue, S::Green, S::Red, S::Alpha}},
        {DataFormat::Format8_8_8_8, rgba, rgba},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(NameOf(row.format));
        EXPECT_EQ(RemapSwizzle(row.format, row.in), row.expected);
    }
    // Blue-green-red-alpha is its own inverse; a mapping that never names
    // a component leaves Zero there; the first match wins.
    const CompMapping bgra{S::Blue, S::Green, S::Red, S::Alpha};
    EXPECT_EQ(bgra.Inverse(), bgra);
    // Red is found in slot 0, so the inverse takes Red first and the duplicate in slot 1 is
    // ignored. Green, Blue and Alpha are not named, which leaves Zero in the other three.
    const CompMapping red_twice{S::Red, S::Red, S::Zero, S::One};
    const CompMapping red_inverse{S::Red, S::Zero, S::Zero, S::Zero};
    EXPECT_EQ(red_twice.Inverse(), red_inverse);
    // No element equals 0 or 1, so the One and Zero results below can't have been read from the
    // data.
    const std::array<float, 4> data{0.25f, 0.5f, 0.75f, 1.5f};
    EXPECT_EQ(rgba.ApplySingle(data, S::Blue), 0.75f);
    EXPECT_EQ(rgba.ApplySingle(data, S::One), 1.0f);
    EXPECT_EQ(rgba.ApplySingle(data, S::Zero), 0.0f);
}

} // namespace
} // namespace AmdGpu
