// The rules that compare image descriptions: aliasing, padding-only
// differences, view rejection reasons, and mips and slices of larger surfaces.

#include <string_view>

#include <gtest/gtest.h>

#include "video_core/texture_cache/image_info.h"

namespace VideoCore {
namespace {

using AmdGpu::ImageType;

// A linear RGBA8 surface with its layout computed.
ImageInfo Surface(u32 width, u32 height, u32 levels = 1, u32 layers = 1, VAddr address = 0x10000,
                  ImageType type = ImageType::Color2D, u32 depth = 1) {
    ImageInfo info{};
    info.type = type;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.num_bits = 32;
    info.size = {width, height, depth};
    info.pitch = width;
    info.resources = {levels, layers};
    info.props.is_volume = type == ImageType::Color3D;
    info.guest_address = address;
    // Comes last because the level layout and guest size, which the tests take their addresses
    // from, are worked out from the fields set above.
    info.UpdateSize();
    return info;
}

TEST(ImageMatchTest, CompatibilityAndLayoutKey) {
    const ImageInfo rgba = Surface(64, 64);
    ImageInfo as_uint = rgba;
    // Colour formats of the same 32 bits may alias one another; a depth format of 32 bits may not,
    // nor may a surface with another sample count.
    as_uint.pixel_format = vk::Format::eR32Uint;
    EXPECT_TRUE(rgba.IsCompatible(as_uint));
    ImageInfo depth = rgba;
    depth.pixel_format = vk::Format::eD32Sfloat;
    EXPECT_FALSE(rgba.IsCompatible(depth));
    ImageInfo multisampled = rgba;
    multisampled.num_samples = 4;
    EXPECT_FALSE(rgba.IsCompatible(multisampled));

    ImageInfo keyed = rgba;
    keyed.props.is_pow2 = 1;
    keyed.bank_swizzle = 3;
    keyed.alt_tile = true;
    const std::array<u32, 6> key = keyed.LayoutKey();
    EXPECT_EQ(key[0], 64u);
    EXPECT_EQ(key[1], 32u);
    EXPECT_EQ(key[2], 1u);
    EXPECT_EQ(key[3], static_cast<u32>(AmdGpu::TileMode::DisplayLinearAligned));
    EXPECT_EQ(key[4], static_cast<u32>(AmdGpu::ArrayMode::ArrayLinearAligned));
    // The three fields changed above share the last word: 4 + 768 + 65536 = 0x10304, with the
    // swizzle value 3 held from bit 8 up.
    EXPECT_EQ(key[5], 0x4u | 3u << 8 | 1u << 16);
}

// A view that fails several checks gets the reason of the one that runs first, so the table fixes
// the order as well as the wording: layer 4 of a single-layer surface is reported as missing
// layers before its address is compared.
TEST(ImageMatchTest, ViewRejectionReasonsInOrder) {
    const ImageInfo candidate = Surface(64, 64, 4);
    struct Case {
        const char* name;
        ImageInfo wanted;
        SubresourceBase base;
        std::string_view reason;
    };
    // Level 2 of a 64-wide surface is 64 >> 2 = 16 wide and starts at its offset in the
    // candidate's layout. Two levels from there use up the four; the three asked for below would
    // need a fifth.
    ImageInfo level2 = Surface(16, 16, 2, 1, 0x10000 + candidate.mips_layout[2].offset);
    ImageInfo three_levels = Surface(16, 16, 3, 1, level2.guest_address);
    ImageInfo other_type = level2;
    other_type.type = ImageType::Color1D;
    ImageInfo other_tiling = level2;
    other_tiling.tile_mode = AmdGpu::TileMode::Thin1DThin;
    ImageInfo too_wide = Surface(32, 16, 1, 1, level2.guest_address);
    ImageInfo outside = Surface(64, 64, 1, 1, 0x8000);
    // Unlike the surface before it, this one starts inside the candidate, 16 bytes before its end,
    // so the check on the end of the range has to catch it.
    ImageInfo past_end = Surface(64, 64, 1, 1, 0x10000 + candidate.guest_size - 16);
    ImageInfo wrong_slice = Surface(16, 16, 1, 1, level2.guest_address + 4);
    const Case cases[] = {
        {"3 levels at level 2 of 4", three_levels, {2, 0}, "insufficient mip levels at view base"},
        {"2 levels at level 2 of 4", level2, {2, 0}, ""},
        {"layer past the layers", level2, {2, 4}, "insufficient array layers at view base"},
        {"1D view of 2D", other_type, {2, 0}, "different image type"},
        {"other tiling", other_tiling, {2, 0}, "different guest tiling layout"},
        {"wider than the level", too_wide, {2, 0}, "insufficient dimensions at view mip"},
        {"before the candidate", outside, {0, 0}, "guest address outside candidate"},
        {"past its end", past_end, {0, 0}, "guest range exceeds candidate"},
        {"inside, off the slice", wrong_slice, {2, 0}, "different guest mip/slice offsets"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.wanted.ViewRejection(candidate, c.base), c.reason) << c.name;
    }
    ImageInfo other_pitch = level2;
    // The pitch is changed without another UpdateSize, so sizes and offsets still agree and the
    // pitch is what is left to reject.
    other_pitch.mips_layout[0].pitch = 32;
    EXPECT_EQ(other_pitch.ViewRejection(candidate, {2, 0}), "different mip pitch");
    ImageInfo samples = level2;
    samples.num_samples = 2;
    EXPECT_EQ(samples.ViewRejection(candidate, {2, 0}), "different samples or block size");

    // Each level holds all its layers: layer 1 of level 2 sits one slice into the level.
    const ImageInfo layered = Surface(64, 64, 4, 4);
    // The level's size covers its four layers, so a quarter of it is one slice. The same address
    // asked for as layer 0 is rejected below, since it must match both level and layer.
    const ImageInfo layer1 = Surface(16, 16, 1, 1,
                                     0x10000 + layered.mips_layout[2].offset +
                                         layered.mips_layout[2].size / 4);
    EXPECT_EQ(layer1.ViewRejection(layered, {2, 1}), "");
    EXPECT_EQ(layer1.ViewRejection(layered, {2, 0}), "different guest mip/slice offsets");
    // level2 has its address from the single-layer surface. With four layers per level the levels
    // in front are larger, so level 2 starts further on here.
    EXPECT_EQ(level2.ViewRejection(layered, {2, 0}), "different guest mip/slice offsets");
}

TEST(ImageMatchTest, PaddingOnlyDifferencesPassAtOneAddress) {
    // Macro-tiled, 32 bits: 128x64 tiles; padding raises the height from 192 to 256.
    ImageInfo plain = Surface(200, 130);
    plain.tile_mode = AmdGpu::TileMode::Thin2DThin;
    plain.array_mode = AmdGpu::ArrayMode::Array2DTiledThin1;
    plain.UpdateSize();
    ASSERT_EQ(plain.mips_layout[0].height, 192u);
    ImageInfo padded = plain;
    padded.props.is_pow2 = 1;
    padded.UpdateSize();
    ASSERT_GT(padded.guest_size, plain.guest_size);
    EXPECT_TRUE(padded.PaddingOnlyDifference(plain));
    // The larger size would fail the range check, but at the same address a difference in padding
    // alone is let through.
    EXPECT_EQ(padded.ViewRejection(plain, {0, 0}), "");
    // Elsewhere the larger one no longer fits.
    ImageInfo moved = padded;
    moved.guest_address += 0x100;
    EXPECT_EQ(moved.ViewRejection(plain, {0, 0}), "guest range exceeds candidate");
    ImageInfo two_levels = padded;
    two_levels.resources.levels = 2;
    EXPECT_FALSE(two_levels.PaddingOnlyDifference(plain));
}

TEST(ImageMatchTest, MipsOfLargerSurfaces) {
    const ImageInfo mipped = Surface(64, 64, 4);
    EXPECT_EQ(Surface(16, 16, 1, 1, 0x10000 + mipped.mips_layout[2].offset).MipOf(mipped), 2);
    EXPECT_EQ(Surface(32, 32, 1, 1, 0x10000 + mipped.mips_layout[2].offset).MipOf(mipped), -1);
    EXPECT_EQ(Surface(64, 64).MipOf(mipped), 0);
    // A surface with two levels of its own is not taken as a mip, though ViewRejection accepts the
    // same surface as a view at level 2.
    EXPECT_EQ(Surface(16, 16, 2, 1, 0x10000 + mipped.mips_layout[2].offset).MipOf(mipped), -1);

    // One depth slice of mip 1 of a volume is a mip of it only with as many layers as that mip.
    const ImageInfo volume = Surface(32, 32, 2, 1, 0x10000, ImageType::Color3D, 8);
    const VAddr mip1 = 0x10000 + volume.mips_layout[1].offset;
    EXPECT_EQ(Surface(16, 16, 1, 4, mip1).MipOf(volume), 1);
    EXPECT_EQ(Surface(16, 16, 1, 2, mip1).MipOf(volume), -1);

    // A mip whose range holds the address but whose pitch differs is passed over.
    ImageInfo overlapping = mipped;
    // The copy includes level 0's offset, so both levels hold the address and the search has to go
    // on past level 0 to reach the match.
    overlapping.mips_layout[1] = overlapping.mips_layout[0];
    overlapping.mips_layout[1].pitch = 32;
    EXPECT_EQ(Surface(32, 32).MipOf(overlapping), 1);
}

TEST(ImageMatchTest, SlicesOfLargerSurfaces) {
    const ImageInfo array = Surface(32, 32, 2, 6);
    const u32 slice = array.mips_layout[0].size / 6;
    EXPECT_EQ(Surface(32, 32, 1, 1, 0x10000 + 3 * slice).SliceOf(array, 0), 3);
    EXPECT_EQ(Surface(32, 32, 1, 2, 0x10000 + 4 * slice).SliceOf(array, 0), 4);
    // Three layers from slice 4 run past the sixth.
    EXPECT_EQ(Surface(32, 32, 1, 3, 0x10000 + 4 * slice).SliceOf(array, 0), -1);
    const u32 slice1 = array.mips_layout[1].size / 6;
    EXPECT_EQ(Surface(16, 16, 1, 1, 0x10000 + array.mips_layout[1].offset + slice1)
                  .SliceOf(array, 1),
              1);
    EXPECT_EQ(Surface(32, 32, 1, 1, 0x10000 + slice + 4).SliceOf(array, 0), -1);
    const ImageInfo first = Surface(32, 32);
    // A level below zero, or not under the level count of 2, gives -1, so a failed MipOf result
    // can be passed straight on.
    EXPECT_EQ(first.SliceOf(array, -1), -1);
    EXPECT_EQ(first.SliceOf(array, 16), -1);
    EXPECT_EQ(first.SliceOf(array, 2), -1);
}

} // namespace
} // namespace VideoCore
