/*
 * Checks the tile-mode tables and the split and macro-tile arithmetic built on them, the channel
 * order of colour targets, and the search for the header behind a shader's code. The tests share
 * no state: rows and small builders make the input, and results are compared with fixed values.
 * Input that the code refuses ends the process with code 23 and a message, so those cases run as
 * death tests in a child process. The search tests take code from assembled listings and append a
 * header whose hash tells which copy was found.
 */
#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llvm_listing.h"

#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {
namespace {

// Matches the lead line of either kind of stop, for a case that pins no message of its own.
constexpr auto kDeath = "Unreachable code!|Assertion Failed!";

// The splits are plain numbers, not register encodings: Depth2DThin1K gives 1024. The 64 in a
// colour row is not the split the surface ends up with; CalculateTileSplit works that out from the
// sample split, as the Splits test shows.
TEST(Tiling, TileModeRows) {
    struct Row {
        TileMode mode;
        ArrayMode array;
        MicroTileMode micro;
        PipeConfig pipe;
        u32 sample_split, tile_split;
    };
    // Rows as the Sea Islands tile-mode settings give them.
    const Row rows[] = {
        {TileMode::Depth2DThin64, ArrayMode::Array2DTiledThin1, MicroTileMode::Depth,
         PipeConfig::P8_32x32_16x16, 1, 64},
        {TileMode::Depth2DThin1K, ArrayMode::Array2DTiledThin1, MicroTileMode::Depth,
         PipeConfig::P8_32x32_16x16, 1, 1024},
        {TileMode::DisplayThinPrt, ArrayMode::ArrayPrtTiledThin1, MicroTileMode::Display,
         PipeConfig::P8_32x32_8x16, 2, 64},
        {TileMode::Thin2DThin, ArrayMode::Array2DTiledThin1, MicroTileMode::Thin,
         PipeConfig::P8_32x32_16x16, 2, 64},
        {TileMode::Thin3DThinPrt, ArrayMode::Array3DTiledThin1, MicroTileMode::Thin,
         PipeConfig::P8_32x32_16x16, 2, 64},
        {TileMode::Thick3DXThick, ArrayMode::Array3DTiledXThick, MicroTileMode::Thick,
         PipeConfig::P8_32x32_8x16, 1, 64},
        {TileMode::DisplayLinearGeneral, ArrayMode::ArrayLinearGeneral, MicroTileMode::Display,
         PipeConfig::P2, 1, 64},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(NameOf(row.mode));
        EXPECT_EQ(GetArrayMode(row.mode), row.array);
        EXPECT_EQ(GetMicroTileMode(row.mode), row.micro);
        EXPECT_EQ(GetPipeConfig(row.mode), row.pipe);
        EXPECT_EQ(GetSampleSplit(row.mode), row.sample_split);
        EXPECT_EQ(GetTileSplitHw(row.mode), row.tile_split);
    }
    EXPECT_EQ(NameOf(TileMode::Thick2DThickPrt), "Thick2DThickPrt");
    // An unknown mode has an empty name here, while GetArrayMode stops the process on the same 27.
    EXPECT_EQ(NameOf(static_cast<TileMode>(27)), "");
    EXPECT_EQ(NameOf(static_cast<TileMode>(1000)), "");
}

TEST(Tiling, MacroTileModeRowsAndThickness) {
    EXPECT_EQ(GetBankWidth(MacroTileMode::Mode_1x8_16), 1u);
    EXPECT_EQ(GetBankHeight(MacroTileMode::Mode_1x8_16), 8u);
    EXPECT_EQ(GetNumBanks(MacroTileMode::Mode_1x1_4), 4u);
    EXPECT_EQ(GetMacrotileAspect(MacroTileMode::Mode_1x4_16), 4u);
    // The suffixed duplicates are not interchangeable: these two share bank width, height and
    // count in their names, yet their alternate bank counts are 4 and 2.
    EXPECT_EQ(GetAltNumBanks(MacroTileMode::Mode_1x1_2), 4u);
    EXPECT_EQ(GetAltNumBanks(MacroTileMode::Mode_1x1_2_Dup3), 2u);

    // Thickness is in slices: 1 for thin, 4 for thick, 8 for extra thick. It is independent of
    // macro tiling, as the thick 1D mode below is not macro tiled.
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::ArrayPrt3DTiledThin1), 1u);
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::ArrayPrt3DTiledThick), 4u);
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::Array3DTiledXThick), 8u);
    EXPECT_FALSE(IsMacroTiled(ArrayMode::Array1DTiledThick));
    EXPECT_TRUE(IsMacroTiled(ArrayMode::Array2DTiledThin1));
}

TEST(Tiling, Splits) {
    // Depth takes the mode's split; colour max(256, samples x tile) up to 1 KiB.
    EXPECT_EQ(CalculateTileSplit(TileMode::Depth2DThin512, ArrayMode::Array2DTiledThin1,
                                 MicroTileMode::Depth, 32),
              512u);
    // A thin micro tile has 64 elements, so 32 bits make 64 x 4 = 256 bytes, and the mode's sample
    // split of 2 gives 512.
    EXPECT_EQ(CalculateTileSplit(TileMode::Thin2DThin, ArrayMode::Array2DTiledThin1,
                                 MicroTileMode::Thin, 32),
              512u);
    // Here 64 x 16 = 1024 bytes times 2 samples is 2048, which the upper limit cuts to 1024.
    EXPECT_EQ(CalculateTileSplit(TileMode::Thin2DThin, ArrayMode::Array2DTiledThin1,
                                 MicroTileMode::Thin, 128),
              1024u);

    // One sample takes 256 bytes, below the 512 split. Four samples take 1024 and are cut to 512,
    // so the next row lands on another macro mode.
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 1), MacroTileMode::Mode_1x1_16);
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 4), MacroTileMode::Mode_1x1_16_Dup);
    // 64 elements of 2 bytes are 128 bytes, cut to this depth mode's split of 64.
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Depth2DThin64, 16, 1), MacroTileMode::Mode_1x4_16);
    // PRT modes count from 8.
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThinPrt, 32, 1),
              MacroTileMode::Mode_1x2_16_Dup);
    // A split under 64 bytes takes the smallest mode.
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThin, 4, 1), MacroTileMode::Mode_1x4_16);
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThinPrt, 1, 1), MacroTileMode::Mode_1x8_16);
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so keep the suffix when
// renaming.
TEST(TilingDeathTest, OutOfTable) {
    EXPECT_EXIT(GetArrayMode(static_cast<TileMode>(27)), testing::ExitedWithCode(23),
                "Unknown tile mode = 27");
    EXPECT_EXIT(GetNumBanks(static_cast<MacroTileMode>(16)), testing::ExitedWithCode(23),
                "Unknown macro tile mode = 16");
    EXPECT_EXIT(GetMicroTileThickness(static_cast<ArrayMode>(16)), testing::ExitedWithCode(23),
                "Unknown array mode = 16");
    // 0 and 3 are not powers of two; 32 is one, but is refused as too many.
    for (const u32 samples : {0u, 3u, 32u}) {
        EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin2DThin, 32, samples),
                    testing::ExitedWithCode(23), "Invalid sample count");
    }
    // The values just outside 1 to 128 bits; the Splits test shows that 1 bit is still accepted.
    for (const u32 bpp : {0u, 129u}) {
        EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin2DThin, bpp, 1),
                    testing::ExitedWithCode(23), "Invalid bpp");
    }
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin1DThin, 32, 1), testing::ExitedWithCode(23),
                "Tile mode not macro tiled");
    EXPECT_EXIT(GetBankWidth(static_cast<MacroTileMode>(99)), testing::ExitedWithCode(23), kDeath);
}

// Fields other than the format and the swap stay zero, so a swizzle that came to depend on another
// field would see zero here.
ColorBuffer Target(DataFormat format, ColorBuffer::SwapMode swap) {
    ColorBuffer target{};
    target.info.format = static_cast<u32>(format);
    target.info.comp_swap = static_cast<u32>(swap);
    return target;
}

TEST(ColorBuffer, Swizzle) {
    using S = CompSwizzle;
    using Swap = ColorBuffer::SwapMode;
    struct Row {
        DataFormat format;
        Swap swap;
        CompMapping expected;
    };
    // Channels a format lacks read as Zero. The invalid format and the raw value 15 give four
    // zeros rather than a stop.
    const Row rows[] = {
        {DataFormat::Format8_8_8_8, Swap::Alternate, {S::Blue, S::Green, S::Red, S::Alpha}},
        {DataFormat::Format10_10_10_2, Swap::Standard, {S::Alpha, S::Blue, S::Green, S::Red}},
        {DataFormat::Format8_8, Swap::Alternate, {S::Red, S::Alpha, S::Zero, S::Zero}},
        {DataFormat::Format8, Swap::AlternateReverse, {S::Red, S::Zero, S::Zero, S::Zero}},
        {DataFormat::Format5_6_5, Swap::StandardReverse, {S::Red, S::Green, S::Blue, S::Zero}},
        {DataFormat::FormatInvalid, Swap::Alternate, {S::Zero, S::Zero, S::Zero, S::Zero}},
        {static_cast<DataFormat>(15), Swap::Standard, {S::Zero, S::Zero, S::Zero, S::Zero}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<u32>(row.format));
        EXPECT_EQ(Target(row.format, row.swap).Swizzle(), row.expected);
    }
}

// The instruction bytes of an llvm-mc listing, as dwords.
std::vector<u32> AssembledCode(const char* name) {
    return TestSupport::AssembledCode(std::string{AMDGPU_FIXTURE_DIR} + "/" + name + ".txt");
}

// Code, then extra_bytes behind it a header with the hash.
std::vector<u32> WithHeader(std::vector<u32> code, u64 hash, size_t extra_bytes = 0) {
    std::vector<u8> bytes(code.size() * 4 + extra_bytes + sizeof(BinaryInfo));
    std::copy_n(reinterpret_cast<const u8*>(code.data()), code.size() * 4, bytes.begin());
    BinaryInfo info{};
    info.signature = BinaryInfo::kSignature;
    info.shader_hash = hash;
    // Copied bytewise because extra_bytes can put the header at an offset that does not suit its
    // type.
    std::memcpy(bytes.data() + code.size() * 4 + extra_bytes, &info, sizeof(info));
    // Rounds up so that the header's last bytes are kept when the total is no multiple of 4; the
    // filler bytes are zero.
    std::vector<u32> words((bytes.size() + 3) / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

TEST(BinaryInfo, FoundByJumpAndByScan) {
    const std::vector<u32> jump_code = AssembledCode("binary_info_jump");
    // The bounds below rely on this length, so a changed listing must fail here first.
    ASSERT_EQ(jump_code.size(), 132u);
    ASSERT_EQ(jump_code[0], 0xBEEB03FFu);
    // A decoy header early on: the jump goes past it.
    std::vector<u32> jump = WithHeader(jump_code, 0x1111);
    const std::vector<u32> decoy = WithHeader({}, 0x2222);
    std::copy(decoy.begin(), decoy.end(), jump.begin() + 8);
    // The decoy starts at dword 8, ahead of the real header at dword 132. A plain scan from the
    // start would meet 0x2222 first, so 0x1111 proves that the jump was followed.
    EXPECT_EQ(SearchBinaryInfo(jump.data(), jump.size() * 4).shader_hash, 0x1111u);
    // The named place outside what may be read: the bounded scan finds the decoy.
    EXPECT_EQ(SearchBinaryInfo(jump.data(), 132 * 4).shader_hash, 0x2222u);

    const std::vector<u32> scan_code = AssembledCode("binary_info_scan");
    // With no code the header would sit at the very start, and the test would pass without any
    // scanning.
    ASSERT_FALSE(scan_code.empty());
    const std::vector<u32> scan = WithHeader(scan_code, 0x3333);
    EXPECT_EQ(SearchBinaryInfo(scan.data(), scan.size() * 4).shader_hash, 0x3333u);
}

TEST(BinaryInfoDeathTest, NotFound) {
    const std::vector<u32> scan_code = AssembledCode("binary_info_scan");
    // The two extra bytes put the header off a dword boundary, where the search does not find it.
    const std::vector<u32> unaligned = WithHeader(scan_code, 1, 2);
    EXPECT_EXIT(SearchBinaryInfo(unaligned.data(), unaligned.size() * 4),
                testing::ExitedWithCode(23), "Unreachable code!\nShader binary info not found.");
    // The header is there, but the readable bytes end inside it.
    const std::vector<u32> cut = WithHeader(scan_code, 1);
    EXPECT_EXIT(SearchBinaryInfo(cut.data(), cut.size() * 4 - 4), testing::ExitedWithCode(23),
                "Shader binary info not found.");
}

} // namespace
} // namespace AmdGpu
