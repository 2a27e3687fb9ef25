/*
 * Checks the decisions behind a swapchain (surface format, present mode, extent, image count, and
 * what to do after an acquire or present) by passing hand-built values to free functions and
 * comparing the answers. The tests here create no device, window or surface. Two cases run in a
 * child process: one because the call is expected to end the process, the other because it needs
 * an environment variable set. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "child_process.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"

namespace {

using namespace Vulkan;
using vk::ColorSpaceKHR;
using vk::Format;
using vk::PresentModeKHR;

TEST(SwapchainChoice, SurfaceFormat) {
    // In Vulkan, a lone eUndefined entry means the surface has no preferred format, so the
    // function must name one itself instead of returning the entry.
    const vk::SurfaceFormatKHR undefined{Format::eUndefined, ColorSpaceKHR::eSrgbNonlinear};
    FormatChoice choice = ChooseSurfaceFormat(std::array{undefined}, false);
    EXPECT_EQ(choice.surface_format,
              (vk::SurfaceFormatKHR{Format::eR8G8B8A8Unorm, ColorSpaceKHR::eSrgbNonlinear}));

    const std::array listed{
        vk::SurfaceFormatKHR{Format::eB8G8R8A8Srgb, ColorSpaceKHR::eSrgbNonlinear},
        vk::SurfaceFormatKHR{Format::eR8G8B8A8Unorm, ColorSpaceKHR::eExtendedSrgbLinearEXT},
        vk::SurfaceFormatKHR{Format::eB8G8R8A8Unorm, ColorSpaceKHR::eSrgbNonlinear},
        SURFACE_FORMAT_HDR,
    };
    // The first match wins, with its own colour space.
    choice = ChooseSurfaceFormat(listed, false);
    // Entry 0 is passed over for its Srgb format; entry 1 then wins over entry 2 although its
    // colour space is not the usual one.
    EXPECT_EQ(choice.surface_format, listed[1]);
    EXPECT_FALSE(choice.supports_hdr) << "HDR10 offered but not allowed";
    EXPECT_TRUE(ChooseSurfaceFormat(listed, true).supports_hdr);
    // The first three entries leave out the HDR one: permission alone does not give HDR, the
    // surface must list it too.
    EXPECT_FALSE(ChooseSurfaceFormat(std::span(listed).first(3), true).supports_hdr);
}

TEST(SwapchainChoice, NoUsableFormatStops) {
    const std::array listed{
        vk::SurfaceFormatKHR{Format::eB8G8R8A8Srgb, ColorSpaceKHR::eSrgbNonlinear}};
    // Both ways of finding nothing must stop: a list holding only an unsuitable format, and an
    // empty list.
    for (const bool empty : {false, true}) {
        const auto exit = TestSupport::RunToExit([&] {
            ChooseSurfaceFormat(empty ? std::span<const vk::SurfaceFormatKHR>{} : listed, false);
        });
        EXPECT_NE(exit.code, 0);
        EXPECT_NE(exit.err.find("Unreachable code!\nUnable to find required swapchain format!"),
                  std::string::npos)
            << exit.err;
    }
}

TEST(SwapchainChoice, PresentMode) {
    const std::array fifo_only{PresentModeKHR::eFifo};
    const std::array all{PresentModeKHR::eImmediate, PresentModeKHR::eMailbox,
                         PresentModeKHR::eFifo, PresentModeKHR::eFifoRelaxed};
    EXPECT_EQ(ChoosePresentMode("Mailbox", all), PresentModeKHR::eMailbox);
    EXPECT_EQ(ChoosePresentMode("Immediate", all), PresentModeKHR::eImmediate);
    EXPECT_EQ(ChoosePresentMode("FifoRelaxed", all), PresentModeKHR::eFifoRelaxed);
    EXPECT_EQ(ChoosePresentMode("Fifo", all), PresentModeKHR::eFifo);
    // One capture spans the next two calls, so both warnings are looked for in the same log.
    testing::internal::CaptureStderr();
    // Names are case-sensitive: "mailbox" counts as unknown and gets the default, which this list
    // supports.
    EXPECT_EQ(ChoosePresentMode("mailbox", all), PresentModeKHR::eMailbox);
    EXPECT_EQ(ChoosePresentMode("Mailbox", fifo_only), PresentModeKHR::eFifo);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unknown present mode mailbox, defaulting to Mailbox."), std::string::npos)
        << log;
    EXPECT_NE(log.find("Requested present mode Mailbox is not supported, falling back to Fifo."),
              std::string::npos)
        << log;
}

TEST(SwapchainChoice, FramePacingLine) {
    const std::string printed = TestSupport::RunInChild({{"ZOV_FRAME_STATS", "1"}}, [] {
        testing::internal::CaptureStdout();
        ChoosePresentMode("Immediate", std::array{PresentModeKHR::eImmediate});
        // The line names the mode chosen, not the one requested: Mailbox is asked for, but only
        // Fifo is listed.
        ChoosePresentMode("Mailbox", std::array{PresentModeKHR::eFifo});
        return testing::internal::GetCapturedStdout();
    });
    EXPECT_EQ(printed, "Frame pacing: Vulkan present mode Immediate\n"
                       "Frame pacing: Vulkan present mode Fifo\n");
}

TEST(SwapchainChoice, ExtentAndImageCount) {
    vk::SurfaceCapabilitiesKHR caps{};
    // All bits set is Vulkan's mark for a surface that takes its size from the swapchain. Only
    // then does the requested size count, clamped per axis: 5000x300 becomes 4096x300.
    caps.currentExtent = vk::Extent2D{0xFFFFFFFFu, 0xFFFFFFFFu};
    caps.minImageExtent = vk::Extent2D{200, 200};
    caps.maxImageExtent = vk::Extent2D{4096, 4096};
    EXPECT_EQ(ChooseExtent(caps, 100, 100), (vk::Extent2D{200, 200}));
    EXPECT_EQ(ChooseExtent(caps, 5000, 300), (vk::Extent2D{4096, 300}));
    caps.currentExtent = vk::Extent2D{1280, 720};
    EXPECT_EQ(ChooseExtent(caps, 100, 100), (vk::Extent2D{1280, 720}));
    // Zero is passed through, not raised to the 200x200 minimum, so a caller can recognise it.
    caps.currentExtent = vk::Extent2D{0, 0};
    EXPECT_EQ(ChooseExtent(caps, 1920, 1080), (vk::Extent2D{0, 0})) << "a minimised window";

    struct Row {
        u32 min, max, count;
    };
    // One image more than the minimum, capped by the maximum, where 0 means no limit: 2/2 stays 2,
    // 2/0 gives 3, 3/8 gives 4.
    for (const Row row : {Row{2, 2, 2}, Row{2, 0, 3}, Row{3, 8, 4}}) {
        caps.minImageCount = row.min;
        caps.maxImageCount = row.max;
        EXPECT_EQ(ChooseImageCount(caps), row.count) << row.min << "/" << row.max;
    }
}

TEST(SwapchainChoice, AcquireAndPresentResults) {
    using vk::Result;
    EXPECT_EQ(AcquireOutcome(Result::eSuccess), SwapOutcome::Done);
    // A suboptimal acquire still delivers an image, hence an outcome separate from Recreate.
    EXPECT_EQ(AcquireOutcome(Result::eSuboptimalKHR), SwapOutcome::Stale);
    for (const Result result : {Result::eErrorOutOfDateKHR, Result::eErrorSurfaceLostKHR,
                                Result::eErrorUnknown}) {
        EXPECT_EQ(AcquireOutcome(result), SwapOutcome::Recreate) << vk::to_string(result);
    }
    EXPECT_EQ(AcquireOutcome(Result::eErrorDeviceLost), SwapOutcome::Fatal);
    // Vulkan counts eTimeout among its non-error codes, so testing for errors alone would not make
    // it Fatal.
    EXPECT_EQ(AcquireOutcome(Result::eTimeout), SwapOutcome::Fatal);

    EXPECT_EQ(PresentOutcome(Result::eSuccess), SwapOutcome::Done);
    EXPECT_EQ(PresentOutcome(Result::eSuboptimalKHR), SwapOutcome::Stale);
    EXPECT_EQ(PresentOutcome(Result::eErrorOutOfDateKHR), SwapOutcome::Recreate);
    // Unlike on acquire, a lost surface is Fatal here, so the two mappings cannot be merged.
    EXPECT_EQ(PresentOutcome(Result::eErrorSurfaceLostKHR), SwapOutcome::Fatal);
    EXPECT_EQ(PresentOutcome(Result::eErrorDeviceLost), SwapOutcome::Fatal);
}

} // namespace
