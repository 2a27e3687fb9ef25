// The swapchain on lavapipe with made-up surface answers: a surface whose
// extent is zero (a minimised window) makes no swapchain, asks for another
// try, and touches no Vulkan object on later tries either (the surface here
// is null: any call on it would fail validation or crash).

#include <gtest/gtest.h>

#include "lavapipe_device.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"

namespace {

using VulkanTest::LavapipeDevice;

class ZeroExtentSurface : public Vulkan::SurfaceQueries {
public:
    vk::Result Formats(std::vector<vk::SurfaceFormatKHR>& out) const override {
        out = {{vk::Format::eB8G8R8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear}};
        return vk::Result::eSuccess;
    }
    vk::Result PresentModes(std::vector<vk::PresentModeKHR>& out) const override {
        out = {vk::PresentModeKHR::eFifo};
        return vk::Result::eSuccess;
    }
    vk::Result Capabilities(vk::SurfaceCapabilitiesKHR& out) const override {
        out = vk::SurfaceCapabilitiesKHR{};
        out.minImageCount = 2;
        out.currentExtent = vk::Extent2D{0, 0};
        out.maxImageExtent = vk::Extent2D{4096, 4096};
        out.supportedTransforms = vk::SurfaceTransformFlagBitsKHR::eIdentity;
        out.supportedCompositeAlpha = vk::CompositeAlphaFlagBitsKHR::eOpaque;
        return vk::Result::eSuccess;
    }
};

TEST(Swapchain, AZeroExtentMakesNoSwapchainAndAsksAgain) {
    Vulkan::Swapchain swapchain{LavapipeDevice::Get().Instance(), 1280, 720, vk::SurfaceKHR{},
                                std::make_unique<ZeroExtentSurface>()};
    EXPECT_TRUE(swapchain.IsZeroExtent());
    EXPECT_TRUE(swapchain.NeedsRecreation());
    EXPECT_FALSE(swapchain.GetHandle());
    swapchain.Recreate(1920, 1080);
    EXPECT_TRUE(swapchain.IsZeroExtent());
    EXPECT_FALSE(swapchain.GetHandle());
    EXPECT_EQ(swapchain.GetWidth(), 1920u);
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}

} // namespace
