#pragma once

// Which vertex buffers look like skinning data: the draws that read one are
// the ones worth tracking object motion for. Sizes are in bytes.

#include "common/types.h"

namespace Vulkan::Motion {

enum class BufferRole : u32 {
    Other = 0,
    Skeleton = 1,
    SmallSkeleton = 2,
};

constexpr BufferRole ClassifyBuffer(u32 size_in_bytes) {
    // 864 bytes is a common non-skinning table size.
    if (size_in_bytes == 864 || size_in_bytes > 16384 || size_in_bytes < 96) {
        return BufferRole::Other;
    }
    if (size_in_bytes >= 640) {
        return BufferRole::Skeleton;
    }
    // Small palettes hold whole 48-byte (3x4 float) matrices.
    return size_in_bytes % 48 == 0 ? BufferRole::SmallSkeleton : BufferRole::Other;
}

} // namespace Vulkan::Motion
