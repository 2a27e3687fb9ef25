#pragma once

// Surface tiling: a tile mode stands for an array mode, a micro-tile mode, a
// pipe configuration, a sample split and a tile split; macro-tiled modes
// also take a macro-tile mode (bank geometry). Stateless lookups; an
// argument outside a table is a fatal stop.

#include <string_view>

#include "common/types.h"

namespace AmdGpu {

enum class TileMode : u32 {
#define ZOV_TILE_MODE(name, value, array, micro, pipe, sample_split, tile_split) name = value,
#include "video_core/amdgpu/tile_modes.inc"
#undef ZOV_TILE_MODE
};

enum class ArrayMode : u32 {
    ArrayLinearGeneral = 0,
    ArrayLinearAligned = 1,
    Array1DTiledThin1 = 2,
    Array1DTiledThick = 3,
    Array2DTiledThin1 = 4,
    ArrayPrtTiledThin1 = 5,
    ArrayPrt2DTiledThin1 = 6,
    Array2DTiledThick = 7,
    Array2DTiledXThick = 8,
    ArrayPrtTiledThick = 9,
    ArrayPrt2DTiledThick = 10,
    ArrayPrt3DTiledThin1 = 11,
    Array3DTiledThin1 = 12,
    Array3DTiledThick = 13,
    Array3DTiledXThick = 14,
    ArrayPrt3DTiledThick = 15,
};

enum class MicroTileMode : u32 {
    Display = 0,
    Thin = 1,
    Depth = 2,
    Rotated = 3,
    Thick = 4,
};

enum class PipeConfig : u32 {
    P2 = 0,
    P4_8x16 = 4,
    P4_16x16 = 5,
    P4_16x32 = 6,
    P4_32x32 = 7,
    P8_16x16_8x16 = 8,
    P8_16x32_8x16 = 9,
    P8_32x32_8x16 = 10,
    P8_16x32_16x16 = 11,
    P8_32x32_16x16 = 12,
    P8_32x32_16x32 = 13,
    P8_32x64_32x32 = 14,
    P16_32x32_8x16 = 16,
    P16_32x32_16x16 = 17,
    P16 = 18,
};

enum class MacroTileMode : u32 {
#define ZOV_MACRO_TILE_MODE(name, value, bank_height, banks, aspect, alt_banks) name = value,
#include "video_core/amdgpu/macro_tile_modes.inc"
#undef ZOV_MACRO_TILE_MODE
};

// Empty for a value that is not a tile mode.
std::string_view NameOf(TileMode tile_mode);

ArrayMode GetArrayMode(TileMode tile_mode);
MicroTileMode GetMicroTileMode(TileMode tile_mode);
PipeConfig GetPipeConfig(TileMode tile_mode);
u32 GetSampleSplit(TileMode tile_mode);
u32 GetTileSplitHw(TileMode tile_mode);

u32 GetBankWidth(MacroTileMode mode);
u32 GetBankHeight(MacroTileMode mode);
u32 GetNumBanks(MacroTileMode mode);
u32 GetMacrotileAspect(MacroTileMode mode);
u32 GetAltNumBanks(MacroTileMode mode);

bool IsMacroTiled(ArrayMode array_mode);
u32 GetMicroTileThickness(ArrayMode array_mode);
// The micro-tiled mode of the same micro-tile kind that a macro-tiled
// surface's levels smaller than one macro tile are laid out in: 1D thin, or
// 1D thick for the thick and extra-thick kinds. Any other mode is itself.
TileMode MicroTiledFallback(TileMode tile_mode);

// bpp in bits per element; the result in bytes.
u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode,
                       u32 bpp);
MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples);

} // namespace AmdGpu
