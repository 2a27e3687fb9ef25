/*
 * Walks a fixed list of extension names, keeps those the device offers, and sets a flag for each
 * capability the renderer may then use. One local helper does the lookup, the logging and the
 * append, so the order of the calls is the order of the enabled list. A few names are tried only
 * when an earlier one succeeded or failed, or when the device reported a matching feature. Nothing
 * fails here: a missing required extension just leaves its flag false for the caller to act on.
 */
#include <algorithm>

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/vk_compat.h"
#include "video_core/renderer_vulkan/vk_device_extensions.h"

namespace Vulkan {

DeviceExtensions EnableDeviceExtensions(std::span<const std::string> available,
                                        const ExtensionGateFeatures& gates) {
    DeviceExtensions ext;
    // The helper changes the result as a side effect: each successful call appends to the enabled
    // list, so a call must not be made merely to test for a name.
    const auto enable = [&](const char* name) {
        if (std::find(available.begin(), available.end(), name) == available.end()) {
            LOG_WARNING("Render.Vulkan", "Extension {} unavailable.", name);
            return false;
        }
        LOG_INFO("Render.Vulkan", "Enabling extension: {}", name);
        // The pointer is stored, not the text, so names must be string constants that outlive the
        // result.
        ext.enabled.push_back(name);
        return true;
    };

    ext.required_swapchain = enable(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    ext.required_push_descriptor = enable(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    ext.required_vertex_attribute_divisor = enable(VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME);
    ext.required_robustness2 = enable(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
    ext.maintenance_5 = enable(Compat::kMaintenance5Extension);
    ext.maintenance_8 = enable(Compat::kMaintenance8Extension);
    ext.buffer_marker = enable(VK_AMD_BUFFER_MARKER_EXTENSION_NAME);
    if (enable(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME)) {
        // The layout alone is of no use to the renderer: both or neither.
        ext.attachment_feedback_loop = enable(Compat::kAttachmentFeedbackLoopDynamicStateExtension);
        if (!ext.attachment_feedback_loop) {
            // A failed attempt appends nothing, so the last element is still the layout extension
            // and removing it undoes exactly that one.
            ext.enabled.pop_back();
        }
    }
    ext.depth_range_unrestricted = enable(VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME);
    ext.dynamic_state_3 = enable(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
    ext.custom_border_color = enable(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
    ext.depth_clip_control = enable(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
    ext.depth_clip_enable = enable(VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME);
    ext.vertex_input_dynamic_state = enable(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME);
    ext.list_restart = enable(VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME);
    ext.amd_shader_explicit_vertex_parameter =
        enable(VK_AMD_SHADER_EXPLICIT_VERTEX_PARAMETER_EXTENSION_NAME);
    // The KHR barycentric extension is the fallback and is tried only without the AMD one, so at
    // most one of the two flags is true.
    if (!ext.amd_shader_explicit_vertex_parameter) {
        ext.fragment_shader_barycentric = enable(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME);
    }
    ext.provoking_vertex = enable(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME);
    ext.shader_stencil_export = enable(VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME);
    ext.image_load_store_lod = enable(VK_AMD_SHADER_IMAGE_LOAD_STORE_LOD_EXTENSION_NAME);
    ext.amd_gcn_shader = enable(VK_AMD_GCN_SHADER_EXTENSION_NAME);
    ext.amd_shader_trinary_minmax = enable(VK_AMD_SHADER_TRINARY_MINMAX_EXTENSION_NAME);
    ext.nv_framebuffer_mixed_samples = enable(VK_NV_FRAMEBUFFER_MIXED_SAMPLES_EXTENSION_NAME);
    ext.amd_mixed_attachment_samples = enable(VK_AMD_MIXED_ATTACHMENT_SAMPLES_EXTENSION_NAME);
    ext.shader_atomic_float = enable(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);
    ext.shader_atomic_float2 = enable(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME);
    ext.workgroup_memory_explicit_layout =
        enable(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME);
    ext.image_2d_view_of_3d = enable(VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME);
    ext.image_view_min_lod = enable(VK_EXT_IMAGE_VIEW_MIN_LOD_EXTENSION_NAME);
    ext.supports_memory_budget = enable(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    // The dma-buf extension is tried only on top of the file descriptor one. If it is missing, the
    // descriptor extension stays enabled, but the export flag is false.
    if (enable(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME)) {
        ext.guest_memory_export = enable(VK_EXT_EXTERNAL_MEMORY_DMA_BUF_EXTENSION_NAME);
    }
    ext.compute_shader_derivatives = enable(Compat::kComputeShaderDerivativesExtension);
    // A closed gate skips the name entirely: it is neither enabled nor logged, and the flag keeps
    // its default of false.
    if (gates.mixed_float_dot_product) {
        ext.mixed_float_dot_product = enable(Compat::kMixedFloatDotProductExtension);
    }
    if (gates.cooperative_matrix) {
        ext.cooperative_matrix = enable(Compat::kCooperativeMatrixExtension);
    }
    // This depends on the result above, not just on the gates: with the float8 feature reported
    // but the cooperative matrix extension absent, float8 is not tried.
    if (ext.cooperative_matrix && gates.float8_cooperative_matrix) {
        ext.shader_float8 = enable(Compat::kShaderFloat8Extension);
    }
    // Both calls are made before the results are combined, because a short-circuiting && would
    // skip the second when the first fails. With only one present, that one stays enabled while
    // the combined flag is false.
    const bool binary_import = enable(VK_NVX_BINARY_IMPORT_EXTENSION_NAME);
    const bool image_view_handle = enable(VK_NVX_IMAGE_VIEW_HANDLE_EXTENSION_NAME);
    ext.dlss_extensions = binary_import && image_view_handle;
    ext.shader_clock = enable(VK_KHR_SHADER_CLOCK_EXTENSION_NAME);
    return ext;
}

} // namespace Vulkan
