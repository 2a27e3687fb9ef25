// The rasterizer's passes redirected into the UI images while the UI phase
// runs, and the display pass of the frame after it into a host display image
// per display buffer, which the presenter then shows in place of the guest's.

#include <cmath>

#include "pass_images.h"
#include "gpu_submit.h"
#include "ui_fixture.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"

namespace {

using Target = Vulkan::TemporalUpscaler::Target;
using Display = Vulkan::TemporalUpscaler::Display;

// The view format the tests ask for when drawing into or sampling an image, and the one a host
// display image is expected to report and is read back in.
constexpr vk::Format kLdr = vk::Format::eR8G8B8A8Unorm;

// Counts the barriers recorded on one image.
PFN_vkCmdPipelineBarrier2 g_real_barrier = nullptr;
// Both are globals because the hook below is a plain function pointer and can carry no state of
// its own. A test sets the image and zeroes the count before the stretch it measures.
VkImage g_watched = VK_NULL_HANDLE;
int g_watched_barriers = 0;

// Takes the place of vkCmdPipelineBarrier2 in the dispatch table. It adds one for each entry on
// the watched image, not one per call, so a single call with two such entries counts 2. Everything
// is passed on unchanged, which needs g_real_barrier filled in before the hook is installed.
void VKAPI_CALL CountedBarrier(VkCommandBuffer cmd, const VkDependencyInfo* info) {
    for (u32 i = 0; i < info->imageMemoryBarrierCount; ++i) {
        g_watched_barriers += info->pImageMemoryBarriers[i].image == g_watched ? 1 : 0;
    }
    g_real_barrier(cmd, info);
}

// Drives the upscaler through the calls a frame makes: StartUi, FrameStarts, then DisplayPass,
// which fills target, then Draw, which uses target, and Shown, which fills display. The redirect
// of a display pass depends on the frame before it, so the order of these calls decides each
// test's outcome.
class Redirection : public UpscalerTest::UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        // The guest images are 16x16 and the display buffers 64x32, while the output is 32x32, so
        // a size of 32x32 in a result can only have come from the output.
        ui = Guest(0, 16, 16);
        depth = Guest(1, 16, 16, vk::Format::eD32SfloatS8Uint);
        for (u32 i = 0; i < 2; ++i) {
            displays[i] = Guest(2 + i, 64, 32);
            // The display buffer is registered under its guest address, and the same address is
            // the key for DisplayOverride and for the upscaler's displays map. Buffer 0 sits in
            // slot 2, buffer 1 in slot 3.
            Vulkan::FrameCapture::AddDisplayBuffer(Address(2 + i));
        }
        scene = Guest(4, 16, 16);
    }

    // The UI phase, started with the copy background.
    void StartUi() {
        // Swallows what the phase prints. GoogleTest allows one stdout capture at a time, so this
        // one has to end before DisplayPass opens its own.
        testing::internal::CaptureStdout();
        upscaler->RunUiOnly(ui, depth);
        testing::internal::GetCapturedStdout();
    }
    // A frame with a UI phase, then the next frame's start.
    void FrameWithUi() {
        StartUi();
        FrameStarts();
    }

    // The display pass into display buffer `index`: whether it was
    // redirected, and what it printed.
    std::pair<bool, std::string> DisplayPass(u32 index) {
        VideoCore::ImageViewInfo info{};
        info.format = kLdr;
        testing::internal::CaptureStdout();
        const bool redirected = upscaler->RedirectColor(displays[index], info, target);
        return {redirected, testing::internal::GetCapturedStdout()};
    }

    // The display pass's drawing: the whole target in one colour.
    void Draw(float value) {
        // The target is captured by value, because the recorded function runs later, when another
        // DisplayPass may already have overwritten the member.
        parts.scheduler.Record([view = target.view, w = target.width, h = target.height,
                                value](vk::CommandBuffer cmd) {
            const vk::RenderingAttachmentInfo attachment{
                view, vk::ImageLayout::eGeneral, {}, {}, {},
                vk::AttachmentLoadOp::eClear, vk::AttachmentStoreOp::eStore,
                vk::ClearValue{vk::ClearColorValue{value, value, value, 1.0f}}};
            // No draw call is needed: the clear on load fills the whole render area and the store
            // keeps it.
            cmd.beginRendering(vk::RenderingInfo{{}, {{0, 0}, {w, h}}, 1, 0, attachment});
            cmd.endRendering();
        });
    }

    bool Shown(u32 index) {
        return upscaler->DisplayOverride(Address(2 + index), display);
    }

    VideoCore::ImageId ui{};
    VideoCore::ImageId depth{};
    VideoCore::ImageId scene{};
    std::array<VideoCore::ImageId, 2> displays{};
    Target target;
    Display display;
};

// The colour view must be the one cached for the UI image in the requested format, at the output
// size. A depth image other than the one the phase started with is not redirected.
TEST_F(Redirection, TheUiPhaseDrawsIntoTheUiImages) {
    StartUi();
    VideoCore::ImageViewInfo info{};
    info.format = vk::Format::eR8G8B8A8Srgb; // the rasterizer's view format is kept
    ASSERT_TRUE(upscaler->RedirectColor(ui, info, target));
    EXPECT_EQ(target.view, upscaler->Mirror(*upscaler->ui_image, upscaler->ui_views, info.format, {}));
    EXPECT_EQ(target.layout, vk::ImageLayout::eGeneral);
    EXPECT_EQ(target.width, 32u);
    EXPECT_EQ(target.height, 32u);
    EXPECT_TRUE(target.native_ui);

    Target depth_target;
    ASSERT_TRUE(upscaler->RedirectDepth(depth, depth_target));
    EXPECT_EQ(depth_target.view, *upscaler->ui_depth_view);
    EXPECT_TRUE(depth_target.native_ui);
    EXPECT_FALSE(upscaler->RedirectDepth(Guest(5, 16, 16, vk::Format::eD32Sfloat),
                                         depth_target));
    // Phase, display redirect, frame done, then the two ids (bits 36-39 overlap).
    EXPECT_EQ(upscaler->RedirectState(), 0b101 | u64{ui} << 8 | u64{depth} << 36);
}

// Goes through three cases in turn: no UI phase in the frame before, one there, and none again. In
// the last, the host image from the second case still exists, yet the guest's buffer must be
// shown.
TEST_F(Redirection, WithoutAUiPhaseTheGuestBufferIsShown) {
    FrameStarts(); // a frame without a UI phase before this one
    EXPECT_EQ(DisplayPass(0), std::make_pair(false, std::string{}));
    EXPECT_FALSE(Shown(0));

    FrameWithUi();
    EXPECT_EQ(DisplayPass(0), std::make_pair(true, std::string{"Display: host buffer 32x32 (live)\n"}));
    EXPECT_FALSE(target.native_ui);
    EXPECT_EQ(target.layout, vk::ImageLayout::eGeneral);
    EXPECT_EQ(target.width, 32u);
    ASSERT_TRUE(Shown(0));
    EXPECT_EQ(display.image, *upscaler->displays.at(Address(2)).image);
    EXPECT_EQ(display.format, kLdr);
    EXPECT_EQ(display.width, 32u);
    EXPECT_EQ(display.height, 32u);
    // Only buffer 0 was drawn in this frame, so buffer 1 has nothing to put in its place.
    EXPECT_FALSE(Shown(1));

    FrameStarts(); // no UI phase in the frame before
    EXPECT_FALSE(DisplayPass(0).first);
    EXPECT_FALSE(Shown(0));
}

// The second round reuses the host image of the first, so a stale picture would show up as the
// first value.
TEST_F(Redirection, TheShownImageIsWhatTheDisplayPassDrew) {
    for (const float value : {0.25f, 0.75f}) {
        FrameWithUi();
        ASSERT_TRUE(DisplayPass(0).first);
        Draw(value);
        ASSERT_TRUE(Shown(0));
        parts.scheduler.Finish();
        const UpscalerTest::Texels shown =
            UpscalerTest::Read(parts.scheduler, display.image, kLdr, 32, 32);
        // The 8-bit format rounds what is stored: 0.25 * 255 = 63.75 becomes 64/255, and 0.75 *
        // 255 = 191.25 becomes 191/255. Opposite corners and two channels are looked at to cover
        // the whole area.
        EXPECT_EQ(shown.At(0, 0, 0), std::round(value * 255.0f) / 255.0f);
        EXPECT_EQ(shown.At(31, 31, 2), std::round(value * 255.0f) / 255.0f);
    }
}

TEST_F(Redirection, EachDisplayBufferIsRebuiltOnAnOutputChange) {
    FrameWithUi();
    EXPECT_EQ(DisplayPass(0).second, "Display: host buffer 32x32 (live)\n");
    EXPECT_EQ(DisplayPass(1).second, "Display: host buffer 32x32 (live)\n");
    // With the size unchanged the images are kept, whichever buffer comes first, so the passes
    // print nothing.
    FrameWithUi();
    EXPECT_EQ(DisplayPass(1), std::make_pair(true, std::string{}));
    EXPECT_EQ(DisplayPass(0), std::make_pair(true, std::string{}));

    upscaler->target_width = 48;
    upscaler->target_height = 24;
    FrameWithUi();
    const u64 tick = parts.scheduler.CurrentTick();
    EXPECT_EQ(DisplayPass(0).second, "Display: host buffer 48x24 (live)\n");
    EXPECT_GT(parts.scheduler.CurrentTick(), tick); // the presenter may show the old image
    EXPECT_EQ(target.width, 48u);
    EXPECT_EQ(DisplayPass(1).second, "Display: host buffer 48x24 (live)\n");
    ASSERT_TRUE(Shown(0));
    ASSERT_TRUE(Shown(1));
    EXPECT_EQ(display.width, 48u);
    // The last Shown call was for buffer 1, so display describes that one, and it must not share
    // the image of buffer 0.
    EXPECT_NE(display.image, *upscaler->displays.at(Address(2)).image);
}

// The redirect does not outlast a colour pass into an image that is neither the UI target nor a
// display buffer. The display pass that follows in the same frame then goes to the guest's buffer.
TEST_F(Redirection, APassIntoAnotherTargetEndsTheDisplayRedirect) {
    FrameWithUi();
    ASSERT_TRUE(upscaler->display_redirect);
    VideoCore::ImageViewInfo info{};
    info.format = kLdr;
    EXPECT_FALSE(upscaler->RedirectColor(scene, info, target));
    EXPECT_FALSE(upscaler->display_redirect);
    EXPECT_FALSE(DisplayPass(0).first);
    EXPECT_FALSE(Shown(0));
}

TEST_F(Redirection, TheDisplayPassReadsTheUiImageBehindOneBarrier) {
    vk::ImageView view;
    // Starts as a different layout, so the later check for eGeneral proves that the call wrote it.
    vk::ImageLayout layout = vk::ImageLayout::eShaderReadOnlyOptimal;
    VideoCore::ImageViewInfo info{};
    info.format = kLdr;
    // Red and blue are swapped so that a view made without the caller's mapping would not match.
    info.mapping = {vk::ComponentSwizzle::eB, vk::ComponentSwizzle::eG, vk::ComponentSwizzle::eR,
                    vk::ComponentSwizzle::eA};
    StartUi();
    EXPECT_FALSE(upscaler->RedirectSampled(ui, info, view, layout)); // not yet the display pass
    FrameStarts();
    ASSERT_TRUE(DisplayPass(0).first);
    // Flushes what is already recorded before the hook goes in, so earlier barriers on the UI
    // image are not counted.
    parts.scheduler.Finish();
    g_real_barrier = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2;
    VulkanTest::ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2,
                                  &CountedBarrier};
    g_watched = *upscaler->ui_image;
    g_watched_barriers = 0;
    ASSERT_TRUE(upscaler->RedirectSampled(ui, info, view, layout));
    EXPECT_EQ(layout, vk::ImageLayout::eGeneral);
    EXPECT_EQ(view, upscaler->Mirror(*upscaler->ui_image, upscaler->ui_views, kLdr, info.mapping));
    // A second read in the same pass must find the cached view instead of adding one, and must
    // record no further barrier.
    const std::size_t views = upscaler->ui_views.size();
    vk::ImageView again;
    ASSERT_TRUE(upscaler->RedirectSampled(ui, info, again, layout));
    EXPECT_EQ(again, view);
    EXPECT_EQ(upscaler->ui_views.size(), views);
    EXPECT_FALSE(upscaler->RedirectSampled(scene, info, again, layout));
    parts.scheduler.Finish();
    EXPECT_EQ(g_watched_barriers, 1);

    // The next frame's display pass makes the image readable again.
    StartUi();
    FrameStarts();
    ASSERT_TRUE(DisplayPass(0).first);
    parts.scheduler.Finish();
    // Cleared only after Finish, since the new UI phase may have recorded barriers on the same
    // image.
    g_watched_barriers = 0;
    ASSERT_TRUE(upscaler->RedirectSampled(ui, info, view, layout));
    parts.scheduler.Finish();
    EXPECT_EQ(g_watched_barriers, 1);
}

} // namespace
