// The CPU addressing of tiled surfaces against a model of AMD's published
// address library (tiling_address_model.py): every tiled mode at 8 to 128
// bits, with and without bank swizzle, one and two samples, over two slices
// or slice groups. Then the whole-surface walk: tiling what was detiled gives
// the bytes back, 96-bit elements included (as three 32-bit ones).

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "video_core/amdgpu/tiling_address.h"

namespace {

using AmdGpu::TiledMip;
using AmdGpu::TiledSurface;
using AmdGpu::TileMode;

struct ModelRow {
    u32 tile_mode, bits, samples, swizzle, pitch, height, x, y, slice;
    u64 offset;
};

const ModelRow kModel[] = {
#include "tiling_address_model.h"
};

TEST(TilingAddress, EveryTiledModeAgreesWithTheAddressLibraryModel) {
    u32 mismatches = 0;
    for (const ModelRow& row : kModel) {
        const TiledSurface surface{static_cast<TileMode>(row.tile_mode), row.bits, row.samples,
                                   row.swizzle};
        const u64 offset = AmdGpu::TiledElementOffset(surface, row.pitch, row.height, row.x,
                                                      row.y, row.slice);
        if (offset != row.offset && ++mismatches <= 10) {
            ADD_FAILURE() << "mode " << row.tile_mode << " bits " << row.bits << " samples "
                          << row.samples << " swizzle " << row.swizzle << " at (" << row.x
                          << ", " << row.y << ", " << row.slice << "): " << offset
                          << ", model " << row.offset;
        }
    }
    EXPECT_EQ(mismatches, 0u) << "of " << std::size(kModel);
}

// A whole surface: its tiled bytes are a permutation of its linear ones.
TEST(TilingAddress, TilingWhatWasDetiledGivesTheBytesBack) {
    struct Case {
        TileMode mode;
        u32 bits;
        u32 pitch, height, slices;
    };
    const Case cases[] = {
        {TileMode::Thin1DThin, 32, 64, 32, 2},
        {TileMode::Thin2DThin, 32, 256, 128, 2},
        {TileMode::Display2DThin, 8, 512, 256, 1},
        {TileMode::Thick2DThick, 16, 256, 128, 4},
        {TileMode::Thin2DThin, 96, 128, 64, 1},
    };
    for (const Case& c : cases) {
        const u32 bytes = c.bits / 8;
        const u32 size = c.pitch * c.height * c.slices * bytes;
        const TiledSurface surface{c.mode, c.bits, 1, 2};
        const TiledMip mip{size, c.pitch, c.height, 0};
        std::vector<u8> linear(size);
        // Counting elements: every element distinct, in every byte of it.
        for (u32 i = 0; i < size; ++i) {
            linear[i] = static_cast<u8>(i / bytes * 7 + i % bytes);
        }
        std::vector<u8> tiled(size, 0xEE);
        AmdGpu::TileSurface(surface, std::span{&mip, 1}, linear, tiled);
        std::vector<u8> back(size, 0xEE);
        AmdGpu::DetileSurface(surface, std::span{&mip, 1}, tiled, back);
        EXPECT_EQ(back, linear) << AmdGpu::NameOf(c.mode) << " " << c.bits;
        EXPECT_NE(tiled, linear) << AmdGpu::NameOf(c.mode) << " " << c.bits;
    }
}

TEST(TilingAddress, MipsFollowOneAnotherAndOutOfRangeElementsAreSkipped) {
    // Two mips of 8x8 and 8x8 (a padded second level), 32-bit, 1D thin.
    const TiledSurface surface{TileMode::Thin1DThin, 32, 1, 0};
    const TiledMip mips[] = {{256, 8, 8, 0}, {256, 8, 8, 256}};
    std::vector<u8> linear(512);
    std::iota(linear.begin(), linear.end(), u8{0});
    std::vector<u8> tiled(512, 0);
    AmdGpu::TileSurface(surface, mips, linear, tiled);
    // Element (1, 0) of the second mip: pixel index 1 of its micro tile.
    EXPECT_EQ(tiled[256 + 4], linear[256 + 4]);
    // Element (0, 1): pixel index 2 (x0 y0 x1 ...).
    EXPECT_EQ(tiled[256 + 2 * 4], linear[256 + 8 * 4]);

    // A tiled buffer that ends inside an element: that element is left alone.
    std::vector<u8> short_tiled(258, 0xEE);
    AmdGpu::TileSurface(surface, mips, linear, short_tiled);
    EXPECT_EQ(short_tiled[255], linear[255]);
    EXPECT_EQ(short_tiled[256], 0xEE);
    EXPECT_EQ(short_tiled[257], 0xEE);
}

TEST(TilingAddress, UntiledModesAndOddWidthsStop) {
    struct Row {
        TiledSurface surface;
        const char* message;
    };
    const Row rows[] = {
        {{TileMode::DisplayLinearAligned, 32, 1, 0}, "is not tiled"},
        {{TileMode::Thin2DThin, 24, 1, 0}, "Unsupported tiling pixel width 24"},
    };
    for (const Row& row : rows) {
        const auto child = TestSupport::RunToExit(
            [&] { AmdGpu::TiledElementOffset(row.surface, 64, 64, 1, 1, 0); });
        EXPECT_EQ(child.code, 23) << row.message;
        EXPECT_NE(child.err.find(row.message), std::string::npos) << child.err;
    }
}

} // namespace
