/*
 * Asks the instance for each device fact and gathers the answers in one record that pipeline code
 * can branch on. Flags, limits and sample counts are copied once, while the two format members
 * remain live queries to the instance.
 */
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_caps.h"

namespace Vulkan {

PipelineCaps PipelineCaps::Of(const Instance& instance) {
    PipelineCaps caps;
    caps.dynamic_vertex_input = instance.IsVertexInputDynamicState();
    caps.extended_dynamic_state3 = instance.IsExtendedDynamicState3Supported();
    caps.dynamic_color_write_mask = instance.IsDynamicColorWriteMaskSupported();
    caps.depth_clip_enable = instance.IsDepthClipEnableSupported();
    caps.depth_clip_control = instance.IsDepthClipControlSupported();
    caps.provoking_vertex = instance.IsProvokingVertexSupported();
    caps.depth_bounds = instance.IsDepthBoundsSupported();
    caps.logic_op = instance.IsLogicOpSupported();
    caps.mixed_depth_samples = instance.IsMixedDepthSamplesSupported();
    caps.subgroup_size_64 = instance.IsSubgroupSize64Supported();
    caps.max_push_descriptors = instance.MaxPushDescriptors();
    caps.color_sample_counts = instance.GetColorSampleCounts();
    // Keeps the counts that both aspects support: depth at 1, 2, 4 and 8 with stencil at 1 and 4
    // gives 1 and 4.
    caps.depth_sample_counts = instance.GetDepthSampleCounts() & instance.GetStencilSampleCounts();
    // The instance is captured by reference here and below, so neither this record nor a copy of
    // it may be called after the instance is gone.
    caps.supported_format = [&instance](vk::Format format, vk::FormatFeatureFlags2 flags) {
        return instance.GetSupportedFormat(format, flags);
    };
    caps.format_supported = [&instance](vk::Format format, vk::FormatFeatureFlags2 flags) {
        return instance.IsFormatSupported(format, flags);
    };
    return caps;
}

} // namespace Vulkan
