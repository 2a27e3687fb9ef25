// Validation messages as log lines.

#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {
namespace {

// Errors keep their level, while a warning drops to info and both info and verbose to debug. Only
// an exact single bit is matched: zero, an unknown bit or error combined with warning all become
// info.
TEST(DebugCallback, SeverityMapsToLogLevel) {
    struct Case {
        u32 severity;
        spdlog::level::level_enum expected;
    };
    const Case cases[] = {
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, spdlog::level::debug},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, spdlog::level::debug},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, spdlog::level::info},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, spdlog::level::err},
        {0, spdlog::level::info},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT |
             VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
         spdlog::level::info},
        {0x10000, spdlog::level::info},
    };
    for (const Case& c : cases) {
        // The table keeps plain u32 values because some are not enumerators, hence the cast.
        EXPECT_EQ(SeverityLogLevel(static_cast<VkDebugUtilsMessageSeverityFlagBitsEXT>(c.severity)),
                  c.expected)
            << "severity " << c.severity;
    }
}

TEST(DebugCallback, LogsIdAndTextNeverAbortingTheCall) {
    // Zeroed, so the message id name is null and must be logged as "<null>".
    VkDebugUtilsMessengerCallbackDataEXT data{};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessage = "bad thing";
    testing::internal::CaptureStderr();
    const VkBool32 abort = DebugUtilsCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                                              VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT,
                                              &data, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    // VK_TRUE would tell the validation layer to abort the Vulkan call that triggered the message.
    EXPECT_EQ(abort, VK_FALSE);
    EXPECT_NE(log.find("[Render.Vulkan] <Error>"), std::string::npos) << log;
    EXPECT_NE(log.find("<null>: bad thing"), std::string::npos) << log;

    // Below the default threshold (warning): a warning becomes info and is not shown.
    testing::internal::CaptureStderr();
    // Reuses the same data, so only the severity differs from the call that was logged.
    DebugUtilsCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
                       VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
} // namespace Vulkan
