#pragma once

// The rasterizer's cache of Vulkan dynamic state. The scheduler marks every
// piece dirty whenever a new command buffer begins, so the rasterizer emits
// all of it again into that buffer.

#include <bit>

#include "common/types.h"

namespace Vulkan {

struct DynamicState {
    struct DirtyState {
        u32 viewports : 1;
        u32 scissors : 1;
        u32 depth_test_enabled : 1;
        u32 depth_write_enabled : 1;
        u32 depth_compare_op : 1;
        u32 depth_bounds_test_enabled : 1;
        u32 depth_bounds : 1;
        u32 depth_bias_enabled : 1;
        u32 depth_bias : 1;
        u32 stencil_test_enabled : 1;
        u32 stencil_front_ops : 1;
        u32 stencil_front_reference : 1;
        u32 stencil_front_write_mask : 1;
        u32 stencil_front_compare_mask : 1;
        u32 stencil_back_ops : 1;
        u32 stencil_back_reference : 1;
        u32 stencil_back_write_mask : 1;
        u32 stencil_back_compare_mask : 1;
        u32 primitive_restart_enable : 1;
        u32 rasterizer_discard_enable : 1;
        u32 cull_mode : 1;
        u32 front_face : 1;
        u32 blend_constants : 1;
        u32 color_write_masks : 1;
        u32 line_width : 1;
        u32 feedback_loop_enabled : 1;
        u32 : 6;
    };
    static_assert(sizeof(DirtyState) == sizeof(u32));
    static constexpr u32 AllDirty = (1u << 26) - 1;

    void SetAllDirty() {
        dirty_state = std::bit_cast<DirtyState>(AllDirty);
    }
    u32 DirtyBits() const {
        return std::bit_cast<u32>(dirty_state);
    }

    DirtyState dirty_state{};
};

} // namespace Vulkan
