// The UI composition images: made once per output size and format, the depth
// started from the game's depth buffer where its format can be blitted, the
// copy background from the guest target or the scene proxy, the views of the
// UI image and the LOD bias of scene textures.

#include <algorithm>
#include <cmath>

#include "pass_images.h"
#include "ui_fixture.h"

namespace {

using UpscalerTest::Texels;
using VulkanTest::EnvScope;

constexpr vk::Format kLdr = vk::Format::eR8G8B8A8Unorm;
constexpr vk::Format kD32S8 = vk::Format::eD32SfloatS8Uint;
constexpr vk::Format kD32 = vk::Format::eD32Sfloat;

// Printed when images are made, so the tests compare the output with this line to see a build and
// with an empty string to see that nothing was built.
constexpr char kLine[] =
    "UI: native composition 32x32 (scene 16x16), independent of FSR history\n";

// The value an 8-bit channel gives back. 0.25 becomes 63.75, rounds to 64 and reads as about
// 0.251, while 0.75 rounds to 191 and reads as about 0.749.
float Unorm8(float value) {
    return std::round(value * 255.0f) / 255.0f;
}

// Every texel's first channel equals `value`.
void ExpectFlat(const Texels& texels, float value) {
    for (u32 y = 0; y < texels.height; ++y) {
        for (u32 x = 0; x < texels.width; ++x) {
            ASSERT_NEAR(texels.At(x, y, 0), value, 1e-6f) << x << "," << y;
        }
    }
}

// An empty list must fail, because all_of is true for an empty range and a missing read-back would
// otherwise pass.
bool AllEqual(const std::vector<float>& values, float value) {
    return !values.empty() &&
           std::all_of(values.begin(), values.end(), [value](float v) { return v == value; });
}

// Adds capturing and read-back to the shared fixture. A test typically makes guest images, clears
// them to known values, runs a phase through RunUiOnly and then reads the composed images.
class Composition : public UpscalerTest::UiFixture {
protected:
    std::string RunUiOnly(VideoCore::ImageId color, VideoCore::ImageId depth) {
        testing::internal::CaptureStdout();
        upscaler->RunUiOnly(color, depth);
        return testing::internal::GetCapturedStdout();
    }

    Texels UiColour() {
        // The recorded work has to be finished before the image is read back.
        parts.scheduler.Finish();
        return UpscalerTest::Read(parts.scheduler, *upscaler->ui_image, kLdr, upscaler->ui_width,
                                  upscaler->ui_height);
    }
};

TEST_F(Composition, TheFirstPhaseMakesBothImagesOnceAndCopiesTheTargets) {
    const VideoCore::ImageId color = Guest(0, 16, 16);
    const VideoCore::ImageId depth = Guest(1, 16, 16, kD32S8);
    ClearColour(color, 0.25f);
    ClearDepth(depth, 0.25f);
    // Lowered first, so that finding it raised afterwards shows that the phase did it.
    upscaler->reset = false;
    EXPECT_EQ(RunUiOnly(color, depth), kLine);
    EXPECT_TRUE(upscaler->ui_phase);
    EXPECT_TRUE(upscaler->done_this_frame);
    EXPECT_TRUE(upscaler->reset);
    EXPECT_EQ(upscaler->ui_color, color);
    EXPECT_EQ(upscaler->ui_depth, depth);
    EXPECT_EQ(upscaler->ui_format, kLdr);
    EXPECT_EQ(upscaler->ui_depth_format, kD32S8);
    EXPECT_EQ(upscaler->ui_width, 32u);
    EXPECT_EQ(upscaler->ui_height, 32u);
    // The 16x16 target and depth stretched to the output. (Lavapipe's depth
    // blit carries the stencil along as well, so it is not asserted here.)
    ExpectFlat(UiColour(), Unorm8(0.25f));
    EXPECT_TRUE(AllEqual(UiDepth(), 0.25f));

    // The next frame's phase at the same size and formats makes nothing.
    FrameStarts();
    // Keeps the image handle and the scheduler's tick. If both are unchanged after the next phase,
    // it neither replaced the image nor moved the scheduler on.
    const vk::Image image = *upscaler->ui_image;
    const u64 tick = parts.scheduler.CurrentTick();
    // A new colour shows that the target is still copied in each phase, even though the images are
    // reused.
    ClearColour(color, 0.75f);
    EXPECT_EQ(RunUiOnly(color, depth), "");
    EXPECT_EQ(*upscaler->ui_image, image);
    EXPECT_EQ(parts.scheduler.CurrentTick(), tick);
    ExpectFlat(UiColour(), Unorm8(0.75f));
}

TEST_F(Composition, WithoutADepthBufferTheDepthIsTheFarPlane) {
    const VideoCore::ImageId color = Guest(0, 16, 16);
    EXPECT_EQ(RunUiOnly(color, Vulkan::TemporalUpscaler::kNoImage), kLine);
    EXPECT_EQ(upscaler->ui_depth_format, kD32S8);
    EXPECT_EQ(upscaler->ui_depth, Vulkan::TemporalUpscaler::kNoImage);
    // With nothing to copy, the depth is 1.0 everywhere, and all 1024 stencil values are zero.
    EXPECT_TRUE(AllEqual(UiDepth(), 1.0f));
    const std::vector<u8> stencil = UiStencil();
    EXPECT_EQ(std::count(stencil.begin(), stencil.end(), 0), 32 * 32);
}

TEST_F(Composition, ADepthBufferOfAnotherFormatRebuildsTheDepthOnly) {
    const VideoCore::ImageId color = Guest(0, 16, 16);
    const VideoCore::ImageId first = Guest(1, 16, 16, kD32S8);
    const VideoCore::ImageId second = Guest(2, 8, 8, kD32);
    ClearDepth(first, 0.25f);
    ClearDepth(second, 0.75f);
    RunUiOnly(color, first);
    // Puts one view in the colour image's list. Finding it there after the depth is rebuilt shows
    // that the colour image was left alone.
    upscaler->Mirror(*upscaler->ui_image, upscaler->ui_views, kLdr, {});

    const u64 tick = parts.scheduler.CurrentTick();
    testing::internal::CaptureStdout();
    // Calls the two steps of a phase directly: the first makes a depth image in the new format,
    // and the second fills it from the guest buffer. The order matters, as the fill needs the new
    // image.
    upscaler->EnsureUiResources(upscaler->ui_width, upscaler->ui_height, upscaler->ui_format, kD32);
    upscaler->PrepareUiDepth(second);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kLine);
    EXPECT_GT(parts.scheduler.CurrentTick(), tick); // the wait before the release
    EXPECT_EQ(upscaler->ui_views.size(), 1u);       // the colour image kept its views
    EXPECT_EQ(upscaler->ui_depth_format, kD32);
    EXPECT_TRUE(AllEqual(UiDepth(), 0.75f)); // 8x8 stretched to 32x32

    // Asking again with the same size and formats must print nothing, so the new format was
    // remembered.
    testing::internal::CaptureStdout();
    upscaler->EnsureUiResources(upscaler->ui_width, upscaler->ui_height, upscaler->ui_format, kD32);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Whether the guest depth is carried over depends on its own format's blit
// support, not on that of D32_SFLOAT_S8_UINT.
TEST_F(Composition, TheDepthIsCarriedOverOnlyWhereItsFormatBlits) {
    struct Row {
        const char* name;
        vk::Format unblittable;
        bool depth_blit;
        float depth;
    };
    // The guest buffer is D32 and holds 0.75. In the first row that format cannot be blitted, so
    // the depth falls back to 1.0 although depth_blit is true. In the second row only the combined
    // format is missing, and 0.75 arrives although depth_blit is false.
    const Row rows[] = {
        {"D32 cannot, D32S8 can", kD32, true, 1.0f},
        {"D32 can, D32S8 cannot", kD32S8, false, 0.75f},
    };
    const VideoCore::ImageId color = Guest(0, 16, 16);
    const VideoCore::ImageId depth = Guest(1, 16, 16, kD32);
    ClearDepth(depth, 0.75f);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Vulkan::UpscalerSupport support = Vulkan::UpscalerSupport::Of(parts.instance);
        // Takes the format out of a copy of the device's real support, and the upscaler is then
        // rebuilt with that copy. Both rows can thus run on one device.
        std::erase(support.blit_depth_formats, row.unblittable);
        upscaler.reset();
        Build(support);
        FrameStarts();
        EXPECT_EQ(upscaler->depth_blit, row.depth_blit);
        RunUiOnly(color, depth);
        EXPECT_TRUE(AllEqual(UiDepth(), row.depth));
    }
}

// A guest depth format the device cannot make (D16_UNORM_S8_UINT here): the
// UI depth takes the format the texture cache made the guest buffer in, and
// keeps it across phases.
TEST_F(Composition, ADepthFormatTheDeviceLacksTakesTheGuestBuffersHostFormat) {
    const VideoCore::ImageId color = Guest(0, 16, 16);
    const VideoCore::ImageId depth = Guest(1, 16, 16, vk::Format::eD16UnormS8Uint);
    const vk::Format host = parts.texture_cache.GetImage(depth).backing->image.image_ci.format;
    // The test has a meaning only where the cache had to choose another format, so it stops on a
    // device that supports this one.
    ASSERT_NE(host, vk::Format::eD16UnormS8Uint);
    ClearDepth(depth, 0.5f);
    EXPECT_EQ(RunUiOnly(color, depth), kLine);
    EXPECT_EQ(upscaler->ui_depth_format, host);
    const std::vector<float> values = UiDepth();
    // The first value may be off by rounding, as a normalised integer depth cannot hold 0.5
    // exactly. All other texels must equal the first one exactly.
    EXPECT_NEAR(values.front(), 0.5f, 1e-6f);
    EXPECT_TRUE(AllEqual(values, values.front()));
    FrameStarts();
    // The kept format must match what the next phase asks for. Comparing with the guest's own
    // format would differ every time and rebuild the depth in each phase.
    EXPECT_EQ(RunUiOnly(color, depth), "");
}

TEST_F(Composition, MirrorKeepsOneViewPerFormatAndSwizzle) {
    RunUiOnly(Guest(0, 16, 16), Vulkan::TemporalUpscaler::kNoImage);
    // A reference to the upscaler's own list, so the count at the end covers every view requested
    // here.
    auto& views = upscaler->ui_views;
    const vk::Image image = *upscaler->ui_image;
    const vk::ComponentMapping bgra{vk::ComponentSwizzle::eB, vk::ComponentSwizzle::eG,
                                    vk::ComponentSwizzle::eR, vk::ComponentSwizzle::eA};
    const vk::ImageView plain = upscaler->Mirror(image, views, kLdr, {});
    EXPECT_EQ(upscaler->Mirror(image, views, kLdr, {}), plain);
    const vk::ImageView swizzled = upscaler->Mirror(image, views, kLdr, bgra);
    EXPECT_NE(swizzled, plain);
    EXPECT_EQ(upscaler->Mirror(image, views, vk::Format::eR8G8B8A8Srgb, {}),
              upscaler->Mirror(image, views, vk::Format::eR8G8B8A8Srgb, {}));
    // Five requests leave three views: the plain one, the swizzled one and the sRGB one. The
    // repeated requests found theirs in the list.
    EXPECT_EQ(views.size(), 3u);
}

TEST_F(Composition, SceneMipBias) {
    struct Row {
        const char* name;
        int provider;
        u32 output;
        int render;
        u64 toggles;
        float bias;
    };
    // The bias is log2 of render width over output width: 1920 / 3840 gives -1, and 1280 / 1920
    // gives about -0.585. The other rows expect zero, because the provider does not call for a
    // bias, bit 24 turns it off, or the widths leave nothing to correct. A render width of 0 must
    // be caught before the logarithm.
    const Row rows[] = {
        {"3840 from 1920", Vulkan::kProviderFsr3, 3840, 1920, 0, -1.0f},
        {"1920 from 1280", Vulkan::kProviderDlss, 1920, 1280, 0, std::log2(2.0f / 3.0f)},
        {"fsr4", Vulkan::kProviderFsr4, 3840, 1920, 0, -1.0f},
        {"taa", Vulkan::kProviderTaa, 3840, 1920, 0, 0.0f},
        {"off", Vulkan::kProviderOff, 3840, 1920, 0, 0.0f},
        {"bit 24", Vulkan::kProviderFsr3, 3840, 1920, u64{1} << 24, 0.0f},
        {"no frame start yet", Vulkan::kProviderFsr3, 3840, 0, 0, 0.0f},
        {"render = output", Vulkan::kProviderFsr3, 1920, 1920, 0, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings.upscaler = row.provider;
        settings.active_render_width = row.render;
        // A global the upscaler reads. The last row sets it back to zero, so the check after the
        // loop runs with no bit set.
        runtime_disabled_optimizations = row.toggles;
        upscaler->target_width = row.output;
        EXPECT_FLOAT_EQ(upscaler->SceneMipBias(), row.bias);
    }
    EXPECT_NEAR(std::log2(2.0f / 3.0f), -0.585f, 1e-3f);
    // These widths gave -1 in the first row, so the zero below can come only from the failed flag.
    settings.active_render_width = 1920;
    upscaler->target_width = 3840;
    upscaler->failed = true;
    EXPECT_EQ(upscaler->SceneMipBias(), 0.0f);
}

// Without a fixed render size, a reduced scene's copy background is its
// proxy, stretched to the output.
class ProxyComposition : public Composition {
protected:
    // A member, so these settings hold for the whole test body, including the upscaler built
    // there.
    EnvScope native{{"ZOV_OUTPUT_RES", nullptr}, {"ZOV_RENDER_RES", nullptr}};
};

TEST_F(ProxyComposition, TheCopyBackgroundReadsTheSceneProxy) {
    settings.upscaler = Vulkan::kProviderFsr3;
    settings.preset = 4; // 640x360 at the 1920x1080 output
    // The provider and preset have changed, so the upscaler is built anew before the frame starts.
    upscaler.reset();
    Build();
    FrameStarts();
    // Without a reduced scene there is no separate proxy to tell apart from the guest image, so
    // the test cannot go on.
    ASSERT_TRUE(parts.scene_targets.Reduced());
    const VideoCore::ImageId color = Guest(0, 1920, 1080);
    const VideoCore::ImageId depth = Guest(4, 16, 16, kD32);
    // The guest image holds 0.25 and the proxy gets 0.75 below, so any texel read back tells which
    // of the two was the source.
    ClearColour(color, 0.25f);
    VideoCore::ImageViewInfo view_info{};
    view_info.format = kLdr;
    // Asks for the proxy with transfer-write access, since the clear recorded next writes to it.
    const vk::Image proxy = parts.scene_targets
                                .Read(color, view_info, vk::PipelineStageFlagBits2::eTransfer,
                                      vk::AccessFlagBits2::eTransferWrite)
                                .image;
    // Captures the handle by value, so the recorded command does not depend on this function's
    // locals.
    parts.scheduler.Record([proxy](vk::CommandBuffer cmd) {
        cmd.clearColorImage(proxy, vk::ImageLayout::eGeneral,
                            vk::ClearColorValue{0.75f, 0.75f, 0.75f, 1.0f},
                            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
    });
    // Only a frame whose scene depth is known reads the proxy.
    parts.camera.depth_id = Vulkan::TemporalUpscaler::kNoImage;
    // With no scene depth known, the background comes from the guest image, as the 0.25 in the
    // middle shows.
    RunUiOnly(color, Vulkan::TemporalUpscaler::kNoImage);
    EXPECT_EQ(UiColour().At(960, 540, 0), Unorm8(0.25f));
    // Starts another frame, because the phase above already marked this one as done.
    FrameStarts();
    parts.camera.depth_id = depth;
    RunUiOnly(color, Vulkan::TemporalUpscaler::kNoImage);
    const Texels out = UiColour();
    EXPECT_EQ(out.width, 1920u);
    EXPECT_EQ(out.At(0, 0, 0), Unorm8(0.75f));
    // The last texel of the output. A 640x360 proxy copied without stretching would not reach it.
    EXPECT_EQ(out.At(1919, 1079, 0), Unorm8(0.75f));
}

} // namespace
