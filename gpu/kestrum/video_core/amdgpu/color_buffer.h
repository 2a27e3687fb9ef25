#pragma once

// The fifteen registers of one colour target (CB_COLOR<n>_BASE onwards).

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {

struct ColorBuffer {
    enum class SwapMode : u32 {
        Standard = 0,
        Alternate = 1,
        StandardReverse = 2,
        AlternateReverse = 3,
    };

    struct Color0Info {
        u32 endian : 2;
        u32 format : 5; // a DataFormat
        u32 linear_general : 1;
        u32 number_type : 3;
        u32 comp_swap : 2; // a SwapMode
        u32 fast_clear : 1;
        u32 compression : 1;
        u32 blend_clamp : 1;
        u32 blend_bypass : 1;
        u32 simple_float : 1;
        u32 round_mode : 1;
        u32 cmask_is_linear : 1;
        u32 : 12;
    };

    // CB_COLOR0_PITCH: row pitch in 8-texel tiles, minus 1.
    struct Pitch {
        u32 tile_max : 11;
        u32 : 9;
        u32 fmask_tile_max : 11;
        u32 : 1;
    };

    // CB_COLOR0_SLICE: slice size in 64-texel tiles, minus 1.
    struct Slice {
        u32 tile_max : 22;
        u32 : 10;
    };

    // CB_COLOR0_VIEW: the array slices rendered to.
    struct View {
        u32 slice_start : 11;
        u32 : 2;
        u32 slice_max : 11;
        u32 : 8;
    };

    // CB_COLOR0_ATTRIB.
    struct Attrib {
        u32 tile_mode_index : 5;
        u32 fmask_tile_mode_index : 5;
        u32 fmask_bank_height : 2;
        u32 num_samples_log2 : 3;
        u32 num_fragments_log2 : 2;
        u32 force_dst_alpha_1 : 1;
        u32 : 14;
    };

    u32 base_address; // in 256-byte units
    Pitch pitch;
    Slice slice;
    View view;
    Color0Info info;
    Attrib attrib;
    u32 reserved_6;
    u32 cmask_base_address; // in 256-byte units
    u32 cmask_slice;
    u32 fmask_base_address; // in 256-byte units
    u32 fmask_slice;
    u32 clear_word0;
    u32 clear_word1;
    u32 reserved_13[2];

    VAddr CmaskAddress() const {
        return VAddr{cmask_base_address} << 8;
    }

    // The number type, with the colour-buffer sRGB code 6 read as Srgb.
    NumberFormat GetFixedNumberFormat() const {
        return info.number_type == 6 ? NumberFormat::Srgb
                                     : static_cast<NumberFormat>(info.number_type);
    }

    // The render-target swizzle of comp_swap for the format's component
    // count, then the format's own adjustment. All Zero for a format
    // without components.
    CompMapping Swizzle() const;
};
static_assert(sizeof(ColorBuffer) == 15 * 4);
static_assert(offsetof(ColorBuffer, attrib) == 5 * 4);
static_assert(offsetof(ColorBuffer, cmask_base_address) == 7 * 4);
static_assert(offsetof(ColorBuffer, clear_word0) == 11 * 4);

} // namespace AmdGpu
