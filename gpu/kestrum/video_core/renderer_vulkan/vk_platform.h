#pragma once

// The platform layer under the renderer: loads the Vulkan loader, creates the
// one instance with its layers and extensions, the debug messenger that turns
// validation messages into log lines, and the window's presentation surface.
// Keeps no object of its own: callers own what these return.

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "window.h"

namespace Vulkan {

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
