// Which device extensions are enabled, from the names a device reports.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_device_extensions.h"

namespace Vulkan {
namespace {

const std::vector<std::string> kRequired = {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                                            "VK_EXT_vertex_attribute_divisor",
                                            "VK_EXT_robustness2"};

std::vector<std::string> With(std::initializer_list<const char*> extra) {
    std::vector<std::string> names = kRequired;
    names.insert(names.end(), extra.begin(), extra.end());
    return names;
}

bool Enabled(const DeviceExtensions& ext, std::string_view name) {
    return std::any_of(ext.enabled.begin(), ext.enabled.end(),
                       [&](const char* n) { return name == n; });
}

TEST(DeviceExtensions, DependentExtensionsAndGates) {
    const ExtensionGateFeatures none{};

    // The feedback-loop layout without its dynamic state: neither stays enabled.
    const auto feedback = EnableDeviceExtensions(
        With({"VK_EXT_attachment_feedback_loop_layout"}), none);
    EXPECT_FALSE(feedback.attachment_feedback_loop);
    EXPECT_FALSE(Enabled(feedback, "VK_EXT_attachment_feedback_loop_layout"));
    const auto both = EnableDeviceExtensions(
        With({"VK_EXT_attachment_feedback_loop_layout",
              "VK_EXT_attachment_feedback_loop_dynamic_state"}),
        none);
    EXPECT_TRUE(both.attachment_feedback_loop);
    EXPECT_TRUE(Enabled(both, "VK_EXT_attachment_feedback_loop_layout"));

    // One DLSS extension alone is enabled but does not make the device DLSS-capable.
    const auto one_dlss = EnableDeviceExtensions(With({"VK_NVX_binary_import"}), none);
    EXPECT_TRUE(Enabled(one_dlss, "VK_NVX_binary_import"));
    EXPECT_FALSE(one_dlss.dlss_extensions);

    // External memory fd stays enabled when dma-buf is missing; export needs both.
    const auto fd_only = EnableDeviceExtensions(With({"VK_KHR_external_memory_fd"}), none);
    EXPECT_TRUE(Enabled(fd_only, "VK_KHR_external_memory_fd"));
    EXPECT_FALSE(fd_only.guest_memory_export);

    // Cooperative matrices are tried only when the device reports the feature,
    // and float8 only on top of them.
    const auto matrix_names = With({"VK_KHR_cooperative_matrix", "VK_EXT_shader_float8"});
    EXPECT_FALSE(EnableDeviceExtensions(matrix_names, none).cooperative_matrix);
    const auto matrix = EnableDeviceExtensions(
        matrix_names, {.cooperative_matrix = true, .float8_cooperative_matrix = true});
    EXPECT_TRUE(matrix.cooperative_matrix);
    EXPECT_TRUE(matrix.shader_float8);
    EXPECT_FALSE(EnableDeviceExtensions(matrix_names, {.float8_cooperative_matrix = true})
                     .shader_float8);

    // The required four come first, in order.
    const auto plain = EnableDeviceExtensions(kRequired, none);
    ASSERT_EQ(plain.enabled.size(), 4u);
    EXPECT_TRUE(plain.required_swapchain && plain.required_push_descriptor &&
                plain.required_vertex_attribute_divisor && plain.required_robustness2);
    for (std::size_t i = 0; i < kRequired.size(); ++i) {
        EXPECT_EQ(plain.enabled[i], kRequired[i]);
    }
}

TEST(DeviceExtensions, ExplicitVertexParameterSkipsBarycentricsSilently) {
    testing::internal::CaptureStderr();
    const auto ext = EnableDeviceExtensions(
        With({"VK_AMD_shader_explicit_vertex_parameter", "VK_KHR_fragment_shader_barycentric"}),
        {});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ext.amd_shader_explicit_vertex_parameter);
    EXPECT_FALSE(ext.fragment_shader_barycentric);
    EXPECT_FALSE(Enabled(ext, "VK_KHR_fragment_shader_barycentric"));
    EXPECT_EQ(log.find("VK_KHR_fragment_shader_barycentric"), std::string::npos);
    // Missing optional extensions do warn.
    EXPECT_NE(log.find("Extension VK_KHR_maintenance5 unavailable."), std::string::npos);
}

} // namespace
} // namespace Vulkan
