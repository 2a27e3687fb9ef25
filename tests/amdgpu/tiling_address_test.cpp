// The CPU addressing of tiled surfaces against a model of AMD's published
// address library (tiling_address_model.py): every tiled mode at 8 to 128
// bits, with and without bank swizzle, one and two samples, over two slices
// or slice groups, and whole mip chains. Then the whole-surface walk: tiling
// what was detiled gives the bytes back, 96-bit elements included (as three
// 32-bit ones).

#include <algorithm>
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

#include "tiling_chain_model.h"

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

// Whole mip chains down to one element, every tiled mode at 8 to 128 bits:
// each level's elements lie where the model of the address library puts
// them, the small levels of macro-tiled modes in their micro-tiled fallback.
// The walk of one whole chain detiles from there too.
struct ChainLevel {
    u32 tile_mode, bits, level, micro_fallback, pitch, height, offset, size;
};
struct ChainElement {
    u32 tile_mode, bits, level, x, y, slice;
    u64 address;
};
const ChainLevel kChainLevels[] = {ZOV_CHAIN_LEVELS};
const ChainElement kChainElements[] = {ZOV_CHAIN_ELEMENTS};

TEST(TilingAddress, EveryLevelOfAFullChainLiesAtTheModelsAddresses) {
    u32 mismatches = 0;
    u32 chains = 0;
    const ChainElement* element = std::begin(kChainElements);
    for (const ChainLevel* first = std::begin(kChainLevels); first != std::end(kChainLevels);) {
        const ChainLevel* last = first;
        std::vector<TiledMip> mips;
        for (; last != std::end(kChainLevels) && last->tile_mode == first->tile_mode &&
               last->bits == first->bits;
             ++last) {
            mips.push_back({last->size, last->pitch, last->height, last->offset,
                            last->micro_fallback != 0});
        }
        const auto mode = static_cast<TileMode>(first->tile_mode);
        const u32 bits = first->bits;
        first = last;
        const ChainElement* end = element;
        while (end != std::end(kChainElements) && end->tile_mode == static_cast<u32>(mode) &&
               end->bits == bits) {
            ++end;
        }
        const std::span<const ChainElement> elements{element, end};
        element = end;
        ++chains;
        for (const ChainElement& e : elements) {
            const TiledMip& mip = mips[e.level];
            const TiledSurface surface{mip.micro_fallback ? AmdGpu::MicroTiledFallback(mode) : mode,
                                       bits, 1, 3};
            const u64 address = mip.offset + AmdGpu::TiledElementOffset(
                                                 surface, mip.pitch, mip.height, e.x, e.y, e.slice);
            if (address != e.address && ++mismatches <= 10) {
                ADD_FAILURE() << AmdGpu::NameOf(mode) << " " << bits << " bits, level "
                              << e.level << " (" << e.x << ", " << e.y << ", " << e.slice
                              << "): byte " << address << ", model " << e.address;
            }
        }
        if (mode != TileMode::Thin2DThin || bits != 32) {
            continue;
        }
        const u32 size = mips.back().offset + mips.back().size;
        std::vector<u8> tiled(size);
        for (u32 i = 0; i < size; ++i) {
            tiled[i] = static_cast<u8>(i * 2654435761u >> 13 ^ i);
        }
        std::vector<u8> linear(size, 0);
        AmdGpu::DetileSurface({mode, bits, 1, 3}, mips, tiled, linear);
        for (const ChainElement& e : elements) {
            const TiledMip& mip = mips[e.level];
            const u64 at = mip.offset + ((u64{e.slice} * mip.height + e.y) * mip.pitch + e.x) * 4;
            EXPECT_TRUE(std::equal(&linear[at], &linear[at] + 4, &tiled[e.address]))
                << "level " << e.level << " (" << e.x << ", " << e.y << ", " << e.slice << ")";
        }
    }
    EXPECT_EQ(element, std::end(kChainElements));
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(chains, 26u * 5u);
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
