/*
 * Answers questions about tile modes from two constant tables that the .inc lists fill at compile
 * time. The getters go through the Row overloads, which stop on a value outside the tables, so
 * callers need no check of their own. CalculateMacrotileMode ties the parts together: it takes the
 * array and micro-tile modes from the first table, derives a tile split from them and the element
 * size, and turns that split into an index into the second table. Nothing here changes after
 * start-up, so the order of calls is free.
 */
#include "video_core/amdgpu/tiling.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/assert.h"

namespace AmdGpu {

namespace {

struct TileModeRow {
    std::string_view name;
    ArrayMode array_mode;
    MicroTileMode micro_tile_mode;
    PipeConfig pipe_config;
    u32 sample_split;
    u32 tile_split;
};

constexpr u32 kNumTileModeValues = 32;

// By value; rows without a name are not tile modes.
constexpr std::array<TileModeRow, kNumTileModeValues> kTileModes = [] {
    // Value initialisation leaves the gaps with an empty name, which is how Row and NameOf
    // recognise them. A listed value of 32 or more would index past the array during constant
    // evaluation and fail the build.
    std::array<TileModeRow, kNumTileModeValues> rows{};
#define ZOV_TILE_MODE(name, value, array, micro, pipe, sample_split, tile_split)                   \
    rows[value] = {#name,          ArrayMode::array, MicroTileMode::micro, PipeConfig::pipe,       \
                   sample_split, tile_split};
#include "video_core/amdgpu/tile_modes.inc"
#undef ZOV_TILE_MODE
    return rows;
}();

struct MacroTileModeRow {
    u32 bank_height;
    u32 banks;
    u32 aspect;
    u32 alt_banks;
};

// The macro ignores its value argument and a row is found by position alone, so the list must run
// upwards from 0 without gaps to match the MacroTileMode enumerators.
constexpr MacroTileModeRow kMacroTileModes[] = {
#define ZOV_MACRO_TILE_MODE(name, value, bank_height, banks, aspect, alt_banks)                    \
    {bank_height, banks, aspect, alt_banks},
#include "video_core/amdgpu/macro_tile_modes.inc"
#undef ZOV_MACRO_TILE_MODE
};

const TileModeRow& Row(TileMode tile_mode) {
    const auto value = static_cast<u32>(tile_mode);
    // The range test comes first, so the table is not indexed with a value outside it.
    if (value >= kNumTileModeValues || kTileModes[value].name.empty()) {
        UNREACHABLE_MSG("Unknown tile mode = {}", value);
    }
    return kTileModes[value];
}

const MacroTileModeRow& Row(MacroTileMode mode) {
    const auto value = static_cast<u32>(mode);
    if (value >= std::size(kMacroTileModes)) {
        UNREACHABLE_MSG("Unknown macro tile mode = {}", value);
    }
    return kMacroTileModes[value];
}

// Partially resident modes, which use the second group of macro-tile modes in
// CalculateMacrotileMode.
bool IsPrt(ArrayMode array_mode) {
    switch (array_mode) {
    case ArrayMode::ArrayPrtTiledThin1:
    case ArrayMode::ArrayPrt2DTiledThin1:
    case ArrayMode::ArrayPrtTiledThick:
    case ArrayMode::ArrayPrt2DTiledThick:
    case ArrayMode::ArrayPrt3DTiledThin1:
    case ArrayMode::ArrayPrt3DTiledThick:
        return true;
    default:
        return false;
    }
}

// The bytes of one 8x8 micro tile.
u32 TileBytes1x(ArrayMode array_mode, u32 bpp) {
    // 64 pixels of bpp bits are bpp * 8 bytes per slice, for one sample. A 32-bit element gives
    // 256 bytes in a thin mode and 1024 in a thick one of four slices.
    return bpp * GetMicroTileThickness(array_mode) * 8;
}

} // namespace

std::string_view NameOf(TileMode tile_mode) {
    // Unlike Row this does not stop on an unknown value, so it can be used while building an error
    // message.
    const auto value = static_cast<u32>(tile_mode);
    return value < kNumTileModeValues ? kTileModes[value].name : std::string_view{};
}

ArrayMode GetArrayMode(TileMode tile_mode) {
    return Row(tile_mode).array_mode;
}

MicroTileMode GetMicroTileMode(TileMode tile_mode) {
    return Row(tile_mode).micro_tile_mode;
}

PipeConfig GetPipeConfig(TileMode tile_mode) {
    return Row(tile_mode).pipe_config;
}

u32 GetSampleSplit(TileMode tile_mode) {
    return Row(tile_mode).sample_split;
}

u32 GetTileSplitHw(TileMode tile_mode) {
    return Row(tile_mode).tile_split;
}

u32 GetBankWidth(MacroTileMode mode) {
    // The bank width is 1 for every macro-tile mode. The lookup is made only to stop on a mode
    // outside the table, as the other getters do.
    Row(mode);
    return 1;
}

u32 GetBankHeight(MacroTileMode mode) {
    return Row(mode).bank_height;
}

u32 GetNumBanks(MacroTileMode mode) {
    return Row(mode).banks;
}

u32 GetMacrotileAspect(MacroTileMode mode) {
    return Row(mode).aspect;
}

u32 GetAltNumBanks(MacroTileMode mode) {
    return Row(mode).alt_banks;
}

bool IsMacroTiled(ArrayMode array_mode) {
    // Relies on the enumerator order: 0 and 1 are linear, 2 and 3 are micro-tiled, and everything
    // from 4 up is macro-tiled.
    return static_cast<u32>(array_mode) > 3;
}

TileMode MicroTiledFallback(TileMode tile_mode) {
    if (!IsMacroTiled(GetArrayMode(tile_mode))) {
        return tile_mode;
    }
    switch (GetMicroTileMode(tile_mode)) {
    case MicroTileMode::Display:
        return TileMode::Display1DThin;
    case MicroTileMode::Depth:
        return TileMode::Depth1DThin;
    case MicroTileMode::Thick:
        return TileMode::Thick1DThick;
    default:
        return TileMode::Thin1DThin;
    }
}

// The number of slices stored together in one micro tile. Address code divides the slice number by
// it to find the tile layer.
u32 GetMicroTileThickness(ArrayMode array_mode) {
    switch (array_mode) {
    case ArrayMode::ArrayLinearGeneral:
    case ArrayMode::ArrayLinearAligned:
    case ArrayMode::Array1DTiledThin1:
    case ArrayMode::Array2DTiledThin1:
    case ArrayMode::ArrayPrtTiledThin1:
    case ArrayMode::ArrayPrt2DTiledThin1:
    case ArrayMode::ArrayPrt3DTiledThin1:
    case ArrayMode::Array3DTiledThin1:
        return 1;
    case ArrayMode::Array1DTiledThick:
    case ArrayMode::Array2DTiledThick:
    case ArrayMode::ArrayPrtTiledThick:
    case ArrayMode::ArrayPrt2DTiledThick:
    case ArrayMode::Array3DTiledThick:
    case ArrayMode::ArrayPrt3DTiledThick:
        return 4;
    case ArrayMode::Array2DTiledXThick:
    case ArrayMode::Array3DTiledXThick:
        return 8;
    }
    UNREACHABLE_MSG("Unknown array mode = {}", static_cast<u32>(array_mode));
}

u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode,
                       u32 bpp) {
    // Depth surfaces take their split in bytes straight from the table, with no clamping. For
    // colour the table holds a factor on the one-sample tile size, clamped to 256 to 1024 bytes: a
    // factor of 2 at 32 bits, thin, gives 512, and a factor of 1 at 8 bits gives 64, raised to
    // 256.
    if (micro_tile_mode == MicroTileMode::Depth) {
        return GetTileSplitHw(tile_mode);
    }
    const u32 color_split = std::max(256u, GetSampleSplit(tile_mode) * TileBytes1x(array_mode, bpp));
    return std::min(color_split, 1024u);
}

MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples) {
    ASSERT_MSG(num_samples >= 1 && num_samples <= 16 && std::has_single_bit(num_samples),
               "Invalid sample count {}", num_samples);
    ASSERT_MSG(bpp >= 1 && bpp <= 128, "Invalid bpp {}", bpp);
    const ArrayMode array_mode = GetArrayMode(tile_mode);
    ASSERT_MSG(IsMacroTiled(array_mode), "Tile mode not macro tiled");

    const u32 tile_bytes_1x = TileBytes1x(array_mode, bpp);
    u32 tile_split = CalculateTileSplit(tile_mode, array_mode, GetMicroTileMode(tile_mode), bpp);
    // A tile is not split into pieces larger than itself, so the split is capped at the bytes of
    // all its samples.
    tile_split = std::min(tile_split, num_samples * tile_bytes_1x);
    // A split under 64 bytes (few bits per element, one sample) has no mode
    // of its own: it takes the smallest.
    tile_split = std::max(tile_split, 64u);
    // 31 minus the leading zeros is the base-two logarithm of split / 64, and partially resident
    // modes start 8 higher. A thin 32-bit surface with one sample has a split of 256: 256 / 64 = 4
    // has 29 leading zeros, giving mode 2, or 10 when partially resident. The minimum of 64 above
    // keeps the argument from being 0, where the subtraction would wrap.
    const u32 base = IsPrt(array_mode) ? 39 : 31;
    return static_cast<MacroTileMode>(base - static_cast<u32>(std::countl_zero(tile_split / 64)));
}

} // namespace AmdGpu
