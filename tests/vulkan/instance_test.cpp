// The device object on lavapipe, with the validation layer watching.

#include <gtest/gtest.h>

#include "lavapipe_device.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace VulkanTest {
namespace {

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Reads the log captured while the shared device was made, so the result does not depend on which
// test asked for the device first.
TEST(Instance, CreatesTheDeviceTheRendererNeeds) {
    LavapipeDevice& device = LavapipeDevice::Get();
    const Vulkan::Instance& instance = device.Instance();
    const std::string& log = device.ConstructionLog();

    // Only the presence of each line counts, not the order. A failure prints the whole log, as the
    // missing line alone would not tell what happened instead.
    for (const char* line :
         {"Enabling extension: VK_KHR_swapchain", "Enabling extension: VK_KHR_push_descriptor",
          "Enabling extension: VK_EXT_vertex_attribute_divisor",
          "Enabling extension: VK_EXT_robustness2", "GPU_Model: llvmpipe",
          "Physical device subgroup size", "- extendedDynamicState3ColorWriteMask: ",
          "- primitiveTopologyListRestart: ",
          "Enabled instance layers: VK_LAYER_KHRONOS_validation"}) {
        EXPECT_TRUE(Contains(log, line)) << "missing \"" << line << "\" in\n" << log;
    }
    // Validation warnings and errors reach the log at info level and above.
    EXPECT_FALSE(Contains(log, " DebugUtilsCallback: ")) << log;

    // One queue family with one queue: no readback queue.
    EXPECT_TRUE(instance.GetGraphicsQueue());
    // With a single queue, presenting and drawing share one handle, so both also need the same
    // external lock when they submit.
    EXPECT_EQ(instance.GetPresentQueue(), instance.GetGraphicsQueue());
    EXPECT_EQ(instance.GetGraphicsQueueFamilyIndex(), 0u);
    EXPECT_FALSE(instance.GetReadbackQueue());
    EXPECT_EQ(instance.GetReadbackQueueFamilyIndex(), Vulkan::NoFamily);

    // No budget extension: nothing to report, and the budget is 7/8 of the heap.
    EXPECT_FALSE(instance.CanReportMemoryUsage());
    EXPECT_EQ(instance.GetDeviceMemoryUsage(), 0u);
    EXPECT_EQ(instance.GetDeviceMemoryBudgetNow(), 0u);
    const u64 heap = instance.GetMemoryProperties().memoryHeaps[0].size;
    // The part held back is an eighth of the heap but at most 1 GiB. A 4 GiB heap gives 3.5 GiB,
    // while a 16 GiB heap gives 15 GiB and not 14.
    EXPECT_EQ(instance.GetTotalMemoryBudget(), heap - std::min<u64>(heap / 8, 1ull << 30));
    EXPECT_FALSE(instance.IsIntegrated());
    EXPECT_EQ(instance.GetDriverID(), vk::DriverId::eMesaLlvmpipe);
    EXPECT_TRUE(instance.GetAllocator());

    // Whatever the fallback rule picks offers what was asked.
    const auto depth = vk::FormatFeatureFlagBits2::eDepthStencilAttachment;
    // The test does not pin the chosen format: the requested one or a substitute is fine as long
    // as the device supports it for depth and stencil.
    const vk::Format chosen = instance.GetSupportedFormat(vk::Format::eD16UnormS8Uint, depth);
    EXPECT_TRUE(instance.IsFormatSupported(chosen, depth)) << vk::to_string(chosen);

    // Every register-table format was queried (an unqueried one would stop the
    // program), and one the device lacks features for is a warning, not an error.
    for (const auto& info : Vulkan::LiverpoolToVK::SurfaceFormats()) {
        // Works in one direction: a format short of features must have its warning, but a warning
        // for a supported format would go unnoticed. The searched text stops after the Vulkan
        // format's name, so the rest of the log line may change freely.
        if (!instance.IsFormatSupported(info.vk_format, info.flags)) {
            EXPECT_TRUE(Contains(log, fmt::format("Surface format data_format={}, number_format={} "
                                                  "is not fully supported (vk_format={}",
                                                  static_cast<u32>(info.data_format),
                                                  static_cast<u32>(info.number_format),
                                                  vk::to_string(info.vk_format))))
                << vk::to_string(info.vk_format);
        }
    }
    // The same rule for the depth table, whose warning names the z and stencil values instead.
    for (const auto& info : Vulkan::LiverpoolToVK::DepthFormats()) {
        if (!instance.IsFormatSupported(info.vk_format, info.flags)) {
            EXPECT_TRUE(Contains(log, fmt::format("Depth format z_format={}, stencil_format={} "
                                                  "is not fully supported (vk_format={}",
                                                  static_cast<u32>(info.z_format),
                                                  static_cast<u32>(info.stencil_format),
                                                  vk::to_string(info.vk_format))))
                << vk::to_string(info.vk_format);
        }
    }

    // The collecting messenger is created after the instance, so this covers what came later;
    // messages from the construction itself are caught by the DebugUtilsCallback check above.
    // Taking the messages also empties the store for the next test.
    EXPECT_EQ(device.TakeValidationMessages(), "");
}

TEST(InstanceDeathTest, AnIndexPastTheDeviceListStops) {
    // The threadsafe style runs the test binary anew for the child instead of only forking, which
    // matters once the device has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The count itself is the first index out of range. With one device, index 0 is valid and
    // index 1 must be refused with "index 1 provided when only 1 devices exist".
    const std::size_t count = LavapipeDevice::Get().Instance().GetPhysicalDevices().size();
    const std::string expected = "Invalid physical device index " + std::to_string(count) +
                                 " provided when only " + std::to_string(count) +
                                 " devices exist";
    // The child must end with status 23, and its stderr is matched against the expected text as a
    // regular expression.
    EXPECT_EXIT(Vulkan::Instance(X11WithoutWindow(), static_cast<s32>(count), false, false),
                testing::ExitedWithCode(23), expected);
}

// Without validation and without a window: no layers, no layer settings, no surface
// extensions and no complaint about presentation.
TEST(InstanceDeathTest, HeadlessWithoutLayersAsksForNothingMore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child, so the changed environment never reaches the other tests. The
    // inner scope destroys the instance before the capture is read, which puts its teardown output
    // into the log too. The line breaks in the first two patterns make the lists exact:
    // debug_utils is the only extension and the layer list is empty. As the capture swallows the
    // log, the child prints a verdict to the real stderr, or the whole log on a mismatch.
    EXPECT_EXIT(
        {
            setenv("ZOV_GPU_LOG", "info", 1);
            testing::internal::CaptureStderr();
            { Vulkan::Instance instance(Frontend::WindowSystemInfo{}, -1, false, false); }
            const std::string log = testing::internal::GetCapturedStderr();
            const bool as_expected =
                Contains(log, "Enabled instance extensions: VK_EXT_debug_utils\n") &&
                Contains(log, "Enabled instance layers: \n") &&
                !Contains(log, "Settings for layer") && !Contains(log, "VK_EXT_layer_settings") &&
                !Contains(log, "Presentation not supported");
            std::fprintf(stderr, "%s", as_expected ? "as expected" : log.c_str());
            std::exit(as_expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "as expected");
}

} // namespace
} // namespace VulkanTest
