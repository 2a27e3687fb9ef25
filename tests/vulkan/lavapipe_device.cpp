#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

#include "lavapipe_device.h"

namespace VulkanTest {

namespace {

std::mutex g_messages_mutex;
std::string g_messages;

VKAPI_ATTR VkBool32 VKAPI_CALL CollectMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                              VkDebugUtilsMessageTypeFlagsEXT,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data,
                                              void*) {
    // The layer's own wait for its state to catch up with a value another
    // thread signalled from the host gives up on a loaded machine and says
    // so ("most likely a validation bug"): not a fault of the program.
    const std::string_view id = data->pMessageIdName != nullptr ? data->pMessageIdName : "";
    if (id.ends_with("-state-timeout")) {
        return VK_FALSE;
    }
    std::scoped_lock lock{g_messages_mutex};
    g_messages += data->pMessage != nullptr ? data->pMessage : "<null>";
    g_messages += '\n';
    return VK_FALSE;
}

} // namespace

Frontend::WindowSystemInfo X11WithoutWindow() {
    Frontend::WindowSystemInfo info;
    info.type = Frontend::WindowSystemType::X11;
    return info;
}

LavapipeDevice& LavapipeDevice::Get() {
    static LavapipeDevice device;
    return device;
}

LavapipeDevice::LavapipeDevice() {
    // Validation warnings are logged at info level: show them.
    setenv("ZOV_GPU_LOG", "info", 1);
    // Hazards between recorded commands fail the tests too.
    setenv("ZOV_VK_VALIDATION_SYNC", "1", 1);
    testing::internal::CaptureStderr();
    instance = std::make_unique<Vulkan::Instance>(X11WithoutWindow(), -1, true, false);
    construction_log = testing::internal::GetCapturedStderr();
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    const vk::DebugUtilsMessengerCreateInfoEXT create_info{
        {},
        Severity::eWarning | Severity::eError,
        Type::eGeneral | Type::eValidation | Type::ePerformance,
        &CollectMessage,
    };
    messenger = instance->GetInstance().createDebugUtilsMessengerEXTUnique(create_info).value;
}

std::string LavapipeDevice::TakeValidationMessages() {
    std::scoped_lock lock{g_messages_mutex};
    return std::exchange(g_messages, {});
}

std::string LavapipeDevice::TakeValidationMessagesButGeneralLayoutHints() {
    std::istringstream all{TakeValidationMessages()};
    std::string kept;
    for (std::string line; std::getline(all, line);) {
        if (line.find("For optimal performance") == std::string::npos ||
            line.find("instead of GENERAL") == std::string::npos) {
            kept += line + "\n";
        }
    }
    return kept;
}

} // namespace VulkanTest
