// Result checks, object names, shader modules and the sync-validation self-test
// on lavapipe. Fatal paths run in forked children that make no driver call.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fill_words_spv.h"
#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "stop_in_child.h"
#include "spirv_tools.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace VulkanTest {
namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The text in parentheses is the caller's description. The once-per-process test passes the same
// words to ReportDeviceLost, so this header matches whichever of the two calls printed it.
constexpr char kLostHeader[] =
    "GPU breadcrumbs at device lost (a Vulkan call): what each command stream finished\n";

TEST(CheckTest, SuccessReturnsAndHandsOverTheValue) {
    Vulkan::Check(vk::Result::eSuccess);
    const vk::Device device = LavapipeDevice::Get().Instance().GetDevice();
    vk::UniqueSemaphore semaphore = Vulkan::Check(device.createSemaphoreUnique({}));
    EXPECT_TRUE(semaphore);
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}

TEST(CheckTest, FailuresStopWithTheResultName) {
    struct Case {
        const char* name;
        vk::Result result;
        const char* breadcrumbs;
        const char* line; // the assertion's message line
        bool report;      // the breadcrumbs report comes first
    };
    // Suboptimal and timeout are positive codes, so Check has to accept eSuccess alone rather than
    // any non-negative value. The timeout case also turns breadcrumbs on, to show that other
    // failures print no report. The unnamed code is -12345 as 32-bit two's complement: 12345 is
    // 0x3039, and its negation is 0xffffcfc7.
    const Case cases[] = {
        {"positive status", vk::Result::eSuboptimalKHR, nullptr, "vk::Result=SuboptimalKHR", false},
        {"timeout", vk::Result::eTimeout, "1", "vk::Result=Timeout", false},
        // Vulkan-Hpp's name for a code it does not know.
        {"unnamed code", static_cast<vk::Result>(-12345), nullptr,
         "vk::Result=invalid ( ffffcfc7 )", false},
        {"lost, breadcrumbs off", vk::Result::eErrorDeviceLost, nullptr,
         "vk::Result=ErrorDeviceLost", false},
        {"lost, breadcrumbs 0", vk::Result::eErrorDeviceLost, "0", "vk::Result=ErrorDeviceLost",
         false},
        {"lost, breadcrumbs on", vk::Result::eErrorDeviceLost, "1", "vk::Result=ErrorDeviceLost",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestSupport::ChildExit exit =
            StopInChild(c.breadcrumbs, [&] { Vulkan::Check(c.result); });
        EXPECT_EQ(exit.code, 23);
        // The closing newline pins the end of the result name, so a longer name or extra text
        // after it would not match.
        const std::string assertion = std::string{"Check: Assertion Failed!\n"} + c.line + "\n";
        EXPECT_EQ(Count(exit.err, assertion), 1u) << exit.err;
        EXPECT_EQ(Count(exit.err, "GPU breadcrumbs"), c.report ? 1u : 0u) << exit.err;
        if (c.report) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test: the report must come before the assertion text.
            EXPECT_EQ(exit.err.rfind(kLostHeader, 0), 0u) << exit.err;
        }
    }
}

TEST(CheckTest, DeviceLostReportsOncePerProcess) {
    const TestSupport::ChildExit exit =
        StopInChild("1", [] {
            // The first call uses up the single report. Check must then still stop the process
            // with its assertion, but without printing the header again.
            Vulkan::Breadcrumbs::ReportDeviceLost("a Vulkan call");
            Vulkan::Check(vk::Result::eErrorDeviceLost);
        });
    EXPECT_EQ(exit.code, 23);
    EXPECT_EQ(Count(exit.err, kLostHeader), 1u) << exit.err;
    EXPECT_NE(exit.err.find("vk::Result=ErrorDeviceLost"), std::string::npos);
}

// The names the driver was asked to set, and the result it gives back.
std::vector<std::string> g_names;
// This keeps its value between calls and tests, so a test that sets a failure in this process has
// to put success back.
VkResult g_name_result = VK_SUCCESS;

// The signature has to match the Vulkan entry point, because the function is placed in the
// dispatch table. The name is copied during the call, up to its terminating null, so a missing
// terminator would show up as extra characters.
VKAPI_ATTR VkResult VKAPI_CALL RecordName(VkDevice, const VkDebugUtilsObjectNameInfoEXT* info) {
    g_names.emplace_back(info->pObjectName);
    return g_name_result;
}

TEST(SetObjectNameTest, NamesAreFormattedTerminatedAndNeverFatal) {
    const vk::Device device = LavapipeDevice::Get().Instance().GetDevice();
    vk::UniqueSemaphore semaphore = Vulkan::Check(device.createSemaphoreUnique({}));
    {
        ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT,
                          &RecordName};
        // The comparison below covers the whole list, so names left from earlier calls would break
        // it.
        g_names.clear();
        Vulkan::SetObjectName(device, *semaphore, "CommandPool");
        Vulkan::SetObjectName(device, *semaphore, "CommandPool: Command Buffer {}", u64{7});
        // Doubled braces come out single, which shows that text without arguments still goes
        // through the formatter.
        Vulkan::SetObjectName(device, *semaphore, "{{braces}}");
        // A view into a longer text: only the viewed characters reach the driver.
        const std::string_view part = std::string_view{"StreamBufferTail"}.substr(0, 12);
        // The character after the view is the T of "Tail", not a null. Passing the view's data
        // pointer straight on would name the object "StreamBufferTail", so a terminated copy is
        // needed.
        Vulkan::SetObjectName(device, *semaphore, part);
        EXPECT_EQ(g_names, (std::vector<std::string>{"CommandPool", "CommandPool: Command Buffer 7",
                                                     "{braces}", "StreamBuffer"}));

        g_name_result = VK_ERROR_OUT_OF_HOST_MEMORY;
        testing::internal::CaptureStderr();
        Vulkan::SetObjectName(device, *semaphore, "refused");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // debug level is below the threshold
        g_name_result = VK_SUCCESS;
    }
    {
        // Without the debug-utils entry nothing is called.
        ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT,
                          PFN_vkSetDebugUtilsObjectNameEXT{nullptr}};
        // Calling through the null entry would crash, so simply returning from here is the check.
        Vulkan::SetObjectName(device, *semaphore, "unnamed");
    }
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}

TEST(SetObjectNameTest, RefusalLogsAtDebugLevel) {
    // A fresh process: the log threshold is read once.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test binary again for the child instead of only forking. Exit
    // code 7 is reached only if SetObjectName returns after the refusal. The null device and
    // semaphore do no harm because RecordName ignores its device and reads only the name.
    EXPECT_EXIT(
        {
            setenv("ZOV_GPU_LOG", "debug", 1);
            VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = &RecordName;
            g_name_result = VK_ERROR_OUT_OF_HOST_MEMORY;
            Vulkan::SetObjectName(vk::Device{}, vk::Semaphore{}, "refused");
            std::exit(7);
        },
        testing::ExitedWithCode(7),
        "GPU \\[Render.Vulkan\\] <Debug> .* SetObjectName: "
        "Could not set object debug name: ErrorOutOfHostMemory");
}

TEST(CompileSpvTest, GlslangModuleIsCreated) {
    const std::span<const u32> words{kFillWordsSpv};
    const SiritTest::ToolResult validation = SiritTest::Validate(words);
    // A fatal assertion is used so that words rejected by the validator never reach the driver.
    ASSERT_EQ(validation.status, 0) << validation.output;
    const vk::Device device = LavapipeDevice::Get().Instance().GetDevice();
    const vk::ShaderModule module = Vulkan::CompileSPV(words, device);
    EXPECT_TRUE(module);
    // CompileSPV returns a plain handle, not a unique one, so the caller has to destroy it.
    device.destroyShaderModule(module);
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}

VKAPI_ATTR VkResult VKAPI_CALL RejectModule(VkDevice, const VkShaderModuleCreateInfo*,
                                            const VkAllocationCallbacks*, VkShaderModule*) {
    return VK_ERROR_DEVICE_LOST;
}

// Breadcrumbs are on and the result is device lost, yet no report is expected: CompileSPV stops
// with its own message instead of the one Check prints.
TEST(CompileSpvTest, RejectedModuleStopsWithoutBreadcrumbs) {
    const vk::Device device = LavapipeDevice::Get().Instance().GetDevice();
    const TestSupport::ChildExit exit = StopInChild("1", [&] {
        // The entry is replaced inside the child only, so the parent's dispatch table stays as it
        // was and nothing has to be restored.
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = &RejectModule;
        Vulkan::CompileSPV(std::span<const u32>{kFillWordsSpv}, device);
    });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("Assertion Failed!\nFailed to compile SPIR-V shader: ErrorDeviceLost"),
              std::string::npos)
        << exit.err;
    EXPECT_EQ(Count(exit.err, "GPU breadcrumbs"), 0u);
}

// Proves that synchronization validation is live: two copies into one buffer
// with no barrier between them are one write-after-write hazard.
TEST(SyncValidationTest, MissingBarrierIsReported) {
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    const VideoCore::Buffer source{instance, 0, 4096, VideoCore::MemoryType::DeviceLocal};
    const VideoCore::Buffer target{instance, 0, 4096, VideoCore::MemoryType::DeviceLocal};
    RecordAndSubmit(scheduler, [&](vk::CommandBuffer cmdbuf) {
        // Source offset, destination offset and size: both copies write the same 4096 bytes of the
        // target. Their shared reads of the source are no hazard, so exactly one message is
        // expected.
        const vk::BufferCopy region{0, 0, 4096};
        cmdbuf.copyBuffer(source.Handle(), target.Handle(), region);
        cmdbuf.copyBuffer(source.Handle(), target.Handle(), region);
    });
    const std::string messages = LavapipeDevice::Get().TakeValidationMessages();
    EXPECT_EQ(Count(messages, "SYNC-HAZARD-WRITE-AFTER-WRITE"), 1u) << messages;
}

} // namespace
} // namespace VulkanTest
