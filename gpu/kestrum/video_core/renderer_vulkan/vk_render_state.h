#pragma once

// The dynamic-rendering pass the scheduler tracks: which attachments, their
// layouts and clear values. Two states are the same pass only when they are
// equal bit for bit, colour slots beyond the count included.

#include <array>
#include <cstring>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct RenderAttachment {
    vk::ImageView image_view{};
    vk::ImageLayout image_layout{};
    // Raw 32-bit words; for depth-stencil, entry 0 is the depth value's float
    // bits and entry 1 the stencil value.
    std::array<u32, 4> clear_value{};
    union {
        u32 is_clear = 0; // colour: clear when the pass begins
        struct {
            bool has_depth;
            bool depth_clear;
            bool has_stencil;
            bool stencil_clear;
        };
    };
};
static_assert(sizeof(RenderAttachment) == 32, "no padding: states compare bit for bit");

struct RenderState {
    std::array<RenderAttachment, 8> color_attachments{};
    RenderAttachment depth_stencil_attachment{};
    u16 width = 0;
    u16 height = 0;
    u16 num_layers = 1;
    u16 num_color_attachments = 0;

    bool operator==(const RenderState& other) const {
        return std::memcmp(this, &other, sizeof(RenderState)) == 0;
    }
};
static_assert(sizeof(RenderState) == 9 * 32 + 8, "no padding: states compare bit for bit");

} // namespace Vulkan
