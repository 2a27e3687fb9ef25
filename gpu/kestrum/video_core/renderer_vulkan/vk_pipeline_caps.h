#pragma once

// The device facts the pipeline objects read, gathered in one record. The
// pipelines read it from the instance; tests clear members to run, on a
// device that has them, the paths of a device that lacks them.

#include <functional>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

struct PipelineCaps {
    bool dynamic_vertex_input = false;
    bool extended_dynamic_state3 = false;
    bool dynamic_color_write_mask = false; // extended dynamic state 3 with its feature
    bool depth_clip_enable = false;
    bool depth_clip_control = false;
    bool provoking_vertex = false;
    bool depth_bounds = false;
    bool logic_op = false;
    bool mixed_depth_samples = false;
    bool subgroup_size_64 = false;
    u32 max_push_descriptors = 0;
    vk::SampleCountFlags color_sample_counts = vk::SampleCountFlagBits::e1;
    vk::SampleCountFlags depth_sample_counts = vk::SampleCountFlagBits::e1; // depth and stencil
    // The format itself when it has the features, else its fallback.
    std::function<vk::Format(vk::Format, vk::FormatFeatureFlags2)> supported_format;
    // Whether the format has all the features.
    std::function<bool(vk::Format, vk::FormatFeatureFlags2)> format_supported;

    static PipelineCaps Of(const Instance& instance);
};

} // namespace Vulkan
