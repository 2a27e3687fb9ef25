#pragma once

// How many array layers and depth slices one image copy region may cover,
// decided from the two images' shapes alone, so that a recorded copy never
// addresses a level, layer or slice that one side lacks. The slices of a 3D
// side pair one to one with the array layers of the other.

#include <algorithm>

#include "common/types.h"

namespace Vulkan {

struct CopyLayers {
    u32 source = 0;      // layer count of the source subresource
    u32 destination = 0; // layer count of the destination subresource
    u32 depth = 0;       // depth of the region's extent

    // Usable only when nothing is zero; the empty plan is all zeros.
    explicit operator bool() const {
        return source != 0 && destination != 0 && depth != 0;
    }
    bool operator==(const CopyLayers&) const = default;
};

// A 3D side counts one layer whatever its layer count says.
constexpr CopyLayers PlanCopyLayers(bool src_is_3d, bool dst_is_3d, u32 src_layers,
                                    u32 dst_layers, u32 src_depth, u32 dst_depth, u32 src_base,
                                    u32 dst_base, u32 requested) {
    const u32 src_limit = src_is_3d ? 1 : src_layers;
    const u32 dst_limit = dst_is_3d ? 1 : dst_layers;
    if (dst_base >= dst_limit || src_base >= src_limit || requested == 0) {
        return {};
    }
    if (src_is_3d && dst_is_3d) {
        return {1, 1, std::min(src_depth, dst_depth)};
    }
    const u32 src_available = src_is_3d ? src_depth : src_layers - src_base;
    const u32 dst_available = dst_is_3d ? dst_depth : dst_layers - dst_base;
    const u32 count = std::min({src_available, dst_available, requested});
    return {src_is_3d ? 1 : count, dst_is_3d ? 1 : count, src_is_3d || dst_is_3d ? count : 1};
}

} // namespace Vulkan
