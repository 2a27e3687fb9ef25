#pragma once

// The platform layer under the renderer: loads the Vulkan loader, creates the
// one instance with its layers and extensions, the debug messenger that turns
// validation messages into log lines, and the window's presentation surface.
// Keeps no object of its own: callers own what these return. Also the checks
// and debug names that every Vulkan call of the renderer goes through.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "window.h"

namespace Vulkan {

// A text usable as a template argument.
template <std::size_t N>
struct StringLiteral {
    constexpr StringLiteral(const char (&text)[N]) {
        std::copy_n(text, N, value);
    }
    char value[N];
};

// Returns only on eSuccess: every other code, positive status codes included, is
// fatal, after the breadcrumbs report when the device was lost.
template <StringLiteral msg = "">
void Check(vk::Result result) {
    if (result == vk::Result::eErrorDeviceLost) {
        Breadcrumbs::ReportDeviceLost("a Vulkan call");
    }
    if (result == vk::Result::eSuccess) [[likely]] {
        return;
    }
    ASSERT_MSG(false, "vk::Result={}", vk::to_string(result));
}

template <StringLiteral msg = "", typename T>
T Check(vk::ResultValue<T> result) {
    Check<msg>(result.result);
    return std::move(result.value);
}

template <typename T>
concept VulkanHandleType = vk::isVulkanHandleType<T>::value;

// A failure to name costs a debug line, never the object. Skipped when the
// instance has no debug-utils entry.
template <VulkanHandleType HandleType>
void SetObjectName(vk::Device device, const HandleType& handle, std::string_view debug_name) {
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT == nullptr) {
        return;
    }
    // The driver reads a NUL-terminated text; a view need not be one.
    const std::string name{debug_name};
    const vk::DebugUtilsObjectNameInfoEXT name_info{
        HandleType::objectType,
        reinterpret_cast<u64>(static_cast<typename HandleType::CType>(handle)), name.c_str()};
    const vk::Result result = device.setDebugUtilsObjectNameEXT(name_info);
    if (result != vk::Result::eSuccess) {
        LOG_DEBUG("Render.Vulkan", "Could not set object debug name: {}", vk::to_string(result));
    }
}

// The format is always interpreted, so braces in a plain name must be doubled.
template <VulkanHandleType HandleType, typename... Args>
void SetObjectName(vk::Device device, const HandleType& handle, const char* format,
                   const Args&... args) {
    const std::string name = fmt::vformat(format, fmt::make_format_args(args...));
    SetObjectName(device, handle, std::string_view{name});
}

vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic);

vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance);

// A plain handle that the caller destroys.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSDL& window);

// The log level of a validation message: verbose and info to debug, warning to info,
// error to error, anything else (no bit, several bits, unknown bits) to info.
spdlog::level::level_enum SeverityLogLevel(VkDebugUtilsMessageSeverityFlagBitsEXT severity);

VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user_data);

} // namespace Vulkan
