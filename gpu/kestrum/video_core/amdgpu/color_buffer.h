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

    u32 base_address;
    u32 pitch;
    u32 slice;
    u32 view;
    Color0Info info;
    u32 attrib;
    u32 reserved_6;
    u32 cmask_base;
    u32 cmask_slice;
    u32 fmask_base;
    u32 fmask_slice;
    u32 clear_word0;
    u32 clear_word1;
    u32 reserved_13[2];

    // The render-target swizzle of comp_swap for the format's component
    // count, then the format's own adjustment. All Zero for a format
    // without components.
    CompMapping Swizzle() const;
};
static_assert(sizeof(ColorBuffer) == 15 * 4);
static_assert(offsetof(ColorBuffer, cmask_base) == 7 * 4);

} // namespace AmdGpu
