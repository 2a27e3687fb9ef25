#pragma once

// Formats of the depth target (DB_Z_INFO.FORMAT, DB_STENCIL_INFO.FORMAT).
// Hardware facts only.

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
};

} // namespace AmdGpu
