#pragma once

// Where each element of a GCN surface lies in memory: the micro- and
// macro-tiled addressing of the CI-generation hardware, in its CPU form.
// The GPU tilers follow the same walk; tests hold them to it.

#include <span>

#include "common/types.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {

struct TiledSurface {
    TileMode tile_mode = TileMode::DisplayLinearAligned;
    u32 num_bits = 32; // per element: 8, 16, 32, 64, 128, or 96 for the surface walks
    u32 num_samples = 1;
    u32 bank_swizzle = 0;
};

// One mip of a surface: its bytes (all slices), its pitch and height in
// elements, its offset from the surface's start, and whether it is a level of
// a macro-tiled surface laid out in the micro-tiled fallback mode.
struct TiledMip {
    u32 size = 0;
    u32 pitch = 0;
    u32 height = 0;
    u32 offset = 0;
    bool micro_fallback = false;
};

// The byte offset of sample 0 of element (x, y, slice) from the start of a
// mip of that pitch and height. A tile mode that is not tiled, or an element
// size outside the list, is a fatal stop.
u64 TiledElementOffset(const TiledSurface& surface, u32 pitch, u32 height, u32 x, u32 y,
                       u32 slice);

// Moves every element of the mips between the two layouts as the GPU tilers
// do: element g of the linear bytes (the mips one after another, row by row)
// is the element at its tiled address. A 96-bit element moves as the three
// 32-bit elements it is laid out as (x3, x3 + 1, x3 + 2 of a surface three
// times as wide), as the hardware addresses it. Elements whose address falls
// outside either span are left alone.
void DetileSurface(const TiledSurface& surface, std::span<const TiledMip> mips,
                   std::span<const u8> tiled, std::span<u8> linear);
void TileSurface(const TiledSurface& surface, std::span<const TiledMip> mips,
                 std::span<const u8> linear, std::span<u8> tiled);

} // namespace AmdGpu
