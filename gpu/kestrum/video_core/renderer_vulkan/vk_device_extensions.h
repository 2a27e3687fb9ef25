#pragma once

// Which device extensions the renderer enables, in its fixed order, and the
// capability flags that follow from them. Decided from the names the device
// reports (and three reported features), before the device exists.

#include <span>
#include <string>
#include <vector>

namespace Vulkan {

// Features that decide whether an extension is tried at all.
struct ExtensionGateFeatures {
    bool mixed_float_dot_product = false; // float16 dot product with float32 accumulation
    bool cooperative_matrix = false;
    bool float8_cooperative_matrix = false;
};

struct DeviceExtensions {
    // In enabling order; the texts are constants of the program.
    std::vector<const char*> enabled;
    // The four extensions the renderer cannot run without.
    bool required_swapchain = false;
    bool required_push_descriptor = false;
    bool required_vertex_attribute_divisor = false;
    bool required_robustness2 = false;

    bool maintenance_5 = false;
    bool maintenance_8 = false;
    bool buffer_marker = false;
    bool attachment_feedback_loop = false;
    bool depth_range_unrestricted = false;
    bool dynamic_state_3 = false;
    bool custom_border_color = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool vertex_input_dynamic_state = false;
    bool list_restart = false;
    bool amd_shader_explicit_vertex_parameter = false;
    bool fragment_shader_barycentric = false;
    bool provoking_vertex = false;
    bool shader_stencil_export = false;
    bool image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_shader_trinary_minmax = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool shader_atomic_float = false;
    bool shader_atomic_float2 = false;
    bool workgroup_memory_explicit_layout = false;
    bool image_2d_view_of_3d = false;
    bool image_view_min_lod = false;
    bool supports_memory_budget = false;
    bool guest_memory_export = false;
    bool compute_shader_derivatives = false;
    bool mixed_float_dot_product = false;
    bool cooperative_matrix = false;
    bool shader_float8 = false;
    bool dlss_extensions = false;
    bool shader_clock = false;
};

// Logs "Enabling extension: {}" or "Extension {} unavailable." for each name it tries.
DeviceExtensions EnableDeviceExtensions(std::span<const std::string> available,
                                        const ExtensionGateFeatures& gates);

} // namespace Vulkan
