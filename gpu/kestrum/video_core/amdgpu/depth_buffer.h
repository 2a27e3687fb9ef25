#pragma once

// The eight registers of the depth target (DB_Z_INFO onwards), its formats
// (DB_Z_INFO.FORMAT, DB_STENCIL_INFO.FORMAT), and the depth view and control
// registers read with it. Hardware facts only.

#include <cstddef>

#include "common/types.h"

namespace AmdGpu {

struct DepthBuffer {
    enum class ZFormat : u32 {
        Invalid = 0,
        Z16 = 1,
        Z32Float = 3,
    };

    enum class StencilFormat : u32 {
        Invalid = 0,
        Stencil8 = 1,
    };

    struct ZInfo {
        u32 format : 2; // a ZFormat
        u32 num_samples : 2; // log2
        u32 : 9;
        u32 tile_split : 3;
        u32 : 4;
        u32 tile_mode_index : 3;
        u32 : 4;
        u32 allow_expclear : 1;
        u32 read_size : 1;
        u32 tile_surface_enable : 1;
        u32 clear_disallowed : 1;
        u32 zrange_precision : 1;
    };

    struct StencilInfo {
        u32 format : 1; // a StencilFormat
        u32 : 12;
        u32 tile_split : 3;
        u32 : 4;
        u32 tile_mode_index : 3;
        u32 : 4;
        u32 allow_expclear : 1;
        u32 : 1;
        u32 tile_stencil_disable : 1;
        u32 : 2;
    };

    // Pitch and height in 8-texel tiles, minus 1.
    struct Size {
        u32 pitch_tile_max : 11;
        u32 height_tile_max : 11;
        u32 : 10;
    };

    // Slice size in 64-texel tiles, minus 1.
    struct Slice {
        u32 tile_max : 22;
        u32 : 10;
    };

    ZInfo z_info;
    StencilInfo stencil_info;
    u32 z_read_base; // the bases in 256-byte units
    u32 stencil_read_base;
    u32 z_write_base;
    u32 stencil_write_base;
    Size depth_size;
    Slice depth_slice;

    ZFormat GetZFormat() const {
        return static_cast<ZFormat>(z_info.format);
    }
    StencilFormat GetStencilFormat() const {
        return static_cast<StencilFormat>(stencil_info.format);
    }
    bool DepthValid() const {
        return GetZFormat() != ZFormat::Invalid && z_read_base != 0;
    }
    bool StencilValid() const {
        return GetStencilFormat() != StencilFormat::Invalid && stencil_read_base != 0;
    }
};
static_assert(sizeof(DepthBuffer) == 8 * 4);
static_assert(offsetof(DepthBuffer, z_read_base) == 2 * 4);
static_assert(offsetof(DepthBuffer, depth_size) == 6 * 4);

// DB_DEPTH_VIEW: the array slices rendered to.
struct DepthView {
    u32 slice_start : 11;
    u32 : 2;
    u32 slice_max : 11;
    u32 z_read_only : 1;
    u32 stencil_read_only : 1;
    u32 : 6;
};
static_assert(sizeof(DepthView) == 4);

// DB_DEPTH_CONTROL.
struct DepthControl {
    u32 stencil_enable : 1;
    u32 depth_enable : 1;
    u32 depth_write_enable : 1;
    u32 depth_bounds_enable : 1;
    u32 depth_func : 3; // a CompareFunc
    u32 backface_enable : 1;
    u32 stencil_ref_func : 3;
    u32 : 9;
    u32 stencil_bf_func : 3;
    u32 : 7;
    u32 enable_color_writes_on_depth_fail : 1;
    u32 disable_color_writes_on_depth_pass : 1;
};
static_assert(sizeof(DepthControl) == 4);

} // namespace AmdGpu
