#pragma once

// The eight registers of the depth target (DB_Z_INFO onwards) and its
// formats (DB_Z_INFO.FORMAT, DB_STENCIL_INFO.FORMAT). Hardware facts only.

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

    u32 z_info;
    u32 stencil_info;
    u32 z_read_base;
    u32 stencil_read_base;
    u32 z_write_base;
    u32 stencil_write_base;
    u32 depth_size;
    u32 depth_slice;
};
static_assert(sizeof(DepthBuffer) == 8 * 4);

} // namespace AmdGpu
