// The camera motion overlay on texture-cache images over guest memory: the
// view modes from the switch mask, the colours it keeps for the next frame,
// and the one-time skip of a depth format it cannot read or of a display
// image larger than its colour buffers.

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "child_test.h"
#include "guest_pages.h"
#include "host_buffer.h"
#include "upscaler_fixture.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"

namespace {

using VulkanTest::EnvScope;

constexpr u32 kSide = 16;
// Three regions of 1 MiB, one for each small image: 16x16 texels of four bytes take 1024 bytes, so
// the images cannot touch.
constexpr VAddr kDepthAddress = GuestPages::kBase + 0x200000;
constexpr VAddr kDisplayAddress = kDepthAddress + 0x100000;
constexpr VAddr kShallowAddress = kDisplayAddress + 0x100000;
constexpr u64 kSpan = 0x100000;

VideoCore::ImageInfo Info(vk::Format format, u32 bytes, VAddr address, u32 width = kSide,
                          u32 height = kSide) {
    return UpscalerTest::LinearInfo(format, bytes, address, width, height);
}

// Tests a CameraMotion of its own, built with the overlay switched on; parts.camera merely lends
// its camera values. The tests paint the display image, run a display pass, then compare what it
// printed and the texel it left.
class CameraOverlay : public testing::Test {
protected:
    void SetUp() override {
        UpscalerTest::ResetSettings();
        GuestPages::Map(kDepthAddress, 3 * kSpan);
        std::memset(reinterpret_cast<void*>(kDepthAddress), 0, 3 * kSpan);
        // The captured line shows that the variable reached the constructor, and taking it here
        // keeps it out of the exact comparisons later.
        testing::internal::CaptureStdout();
        camera = std::make_unique<Vulkan::CameraMotion>(parts.instance, parts.scheduler,
                                                        parts.texture_cache, parts.runtime);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "GPU: camera motion debug overlay on\n");
        depth = Find(Info(vk::Format::eD32Sfloat, 4, kDepthAddress), true);
        display = Find(Info(vk::Format::eR8G8B8A8Unorm, 4, kDisplayAddress), false);
        ClearDepth(depth, 0.95f);
    }
    void TearDown() override {
        camera.reset();
        parts.scheduler.Finish();
        parts.texture_cache.FinishDownloads();
        EXPECT_EQ(UpscalerTest::ValidationMessages(), "");
        runtime_disabled_optimizations = 0;
        UpscalerTest::ResetSettings();
    }

    VideoCore::ImageId Find(const VideoCore::ImageInfo& info, bool is_depth) {
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = info;
        desc.view_info.format = info.pixel_format;
        desc.type = is_depth ? VideoCore::TextureCache::BindingType::DepthTarget
                             : VideoCore::TextureCache::BindingType::RenderTarget;
        return parts.texture_cache.FindImage(desc);
    }

    void ClearDepth(VideoCore::ImageId id, float value) {
        UpscalerTest::ClearDepth(parts, id, value);
    }
    void Paint(std::array<float, 4> colour) {
        parts.runtime.ClearImage(&parts.texture_cache.GetImage(display), {},
                                 vk::ClearValue{vk::ClearColorValue{colour}});
    }

    // One display pass with both cameras valid (identical, no jitter) and
    // the given depth image.
    std::string DisplayPass(VideoCore::ImageId depth_image) {
        // The inputs are set afresh for each pass, so no result hangs on what the pass before left
        // in them.
        camera->current = parts.camera.current;
        camera->previous = parts.camera.previous;
        camera->depth_id = depth_image;
        testing::internal::CaptureStdout();
        camera->OnDisplayPass(display);
        return testing::internal::GetCapturedStdout();
    }

    // The display image's first texel, as four bytes.
    std::array<u8, 4> Texel() {
        SpirvTest::HostBuffer readback{parts.instance, kSide * kSide * 4,
                                       vk::BufferUsageFlagBits::eTransferDst};
        VideoCore::Image& image = parts.texture_cache.GetImage(display);
        // Vulkan allows no image copy inside a render pass, so rendering ends first; the flush
        // then puts the layout change ahead of the copy.
        parts.scheduler.EndRendering();
        parts.runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                              vk::PipelineStageFlagBits2::eTransfer,
                              vk::AccessFlagBits2::eTransferRead);
        parts.runtime.FlushBarriers();
        parts.scheduler.Record([src = image.GetImage(), dst = *readback.buffer](
                                   vk::CommandBuffer cmd) {
            cmd.copyImageToBuffer(src, vk::ImageLayout::eTransferSrcOptimal, dst,
                                  vk::BufferImageCopy{0, 0, 0,
                                                      {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                      {}, {kSide, kSide, 1}});
        });
        parts.scheduler.Finish();
        std::array<u8, 4> texel;
        std::memcpy(texel.data(), readback.mapped, 4);
        return texel;
    }

    // Declared first, so the variable is set before parts and the camera are built and stays set
    // until both are gone.
    EnvScope env{{"ZOV_DEBUG_MOTION", "1"}};
    UpscalerTest::Parts parts;
    std::unique_ptr<Vulkan::CameraMotion> camera;
    VideoCore::ImageId depth{};
    VideoCore::ImageId display{};
};

// The first row's texel works out as a quarter of the painted colour plus three quarters of mid
// grey: 0.25 * 51 + 0.75 * 127.5 = 108 for red. The view depth of 2 follows from 1 - 0.1 / 2 =
// 0.95. The last row sets two bits to pin down which one wins.
TEST_F(CameraOverlay, ViewModesFromTheMask) {
    struct Row {
        const char* what;
        // Goes into runtime_disabled_optimizations. Bit 20 shows stored depth, 21 linear depth, 22
        // the last picture warped and 23 the change since it; with none of them set the motion
        // lies over the picture.
        u64 mask;
        std::array<u8, 4> texel;
    };
    // Depth 0.95 with proj (1, 1, 1, -0.1) is view depth 2; cameras do not move.
    const Row rows[] = {
        {"motion over the picture", 0, {108, 121, 134, 255}},
        {"stored depth", u64{1} << 20, {204, 242, 0, 255}},
        {"linear depth wins over the warped view", (u64{1} << 21) | (u64{1} << 22),
         {41, 10, 0, 255}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        runtime_disabled_optimizations = row.mask;
        // The overlay is drawn into this same image, so each row needs the picture painted again.
        Paint({0.2f, 0.4f, 0.6f, 1.0f});
        EXPECT_EQ(DisplayPass(depth), "");
        const std::array<u8, 4> texel = Texel();
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_NEAR(texel[c], row.texel[c], 1) << "channel " << c;
        }
    }
}

TEST_F(CameraOverlay, WarpedViewsReadTheLastOverlayFrame) {
    runtime_disabled_optimizations = u64{1} << 22;
    // The first frame reads a buffer nothing wrote: zeroed, so black.
    Paint({0.2f, 0.4f, 0.6f, 1.0f});
    DisplayPass(depth);
    EXPECT_EQ(Texel(), (std::array<u8, 4>{0, 0, 0, 255}));
    // Unmoved cameras: the previous frame's picture, unshifted.
    Paint({0.8f, 0.2f, 0.4f, 1.0f});
    DisplayPass(depth);
    // These are the colours painted for the first frame, although that frame showed black: what is
    // kept for the next frame is the picture without the overlay.
    EXPECT_EQ(Texel(), (std::array<u8, 4>{51, 102, 153, 255}));
    // Four times the change since the last overlay frame.
    runtime_disabled_optimizations = u64{1} << 23;
    // Against the second frame's picture red falls by 0.1 and blue by 0.05: 4 * 0.1 * 255 = 102
    // and 4 * 0.05 * 255 = 51, with the sign dropped. Byte rounding is multiplied by four as well,
    // hence the tolerance of 2.
    Paint({0.7f, 0.2f, 0.35f, 1.0f});
    DisplayPass(depth);
    const std::array<u8, 4> texel = Texel();
    EXPECT_NEAR(texel[0], 102, 2);
    EXPECT_NEAR(texel[1], 0, 1);
    EXPECT_NEAR(texel[2], 51, 2);
}

// A D16 depth image stops the overlay before it touches the picture: the first pass prints the
// reason, the second is silent, and the bytes are still 0.2, 0.4 and 0.6 times 255.
TEST_F(CameraOverlay, UnreadableDepthIsSkippedWithOneLine) {
    const VideoCore::ImageId shallow = Find(Info(vk::Format::eD16Unorm, 2, kShallowAddress), true);
    ClearDepth(shallow, 0.5f);
    Paint({0.2f, 0.4f, 0.6f, 1.0f});
    EXPECT_EQ(DisplayPass(shallow),
              "Camera motion: overlay skipped (depth D16Unorm, frame R8G8B8A8Unorm 16x16)\n");
    EXPECT_EQ(DisplayPass(shallow), "");
    EXPECT_EQ(Texel(), (std::array<u8, 4>{51, 102, 153, 255})) << "the picture is untouched";
}

// Run by the next test in a process of its own: the skip line is printed
// once per process, and the test above prints it too.
TEST_F(CameraOverlay, DISABLED_DisplayLargerThanTheColourBuffersIsSkippedWithOneLine) {
    // 4096x2048 is narrower in height but more words than 3840x2160.
    constexpr u32 kWidth = 4096, kHeight = 2048;
    // 4096 * 2048 is 8388608 texels against 8294400 for 3840 * 2160. Each image takes 32 MiB, and
    // the display image follows the depth image directly.
    constexpr u64 kBytes = u64{kWidth} * kHeight * 4;
    constexpr VAddr kLarge = GuestPages::kBase + 0x1000'0000;
    GuestPages::Map(kLarge, 2 * kBytes);
    // Replacing the fixture's ids points the helpers at the large images; Texel still copies just
    // a 16x16 corner, which fits its buffer.
    depth = Find(Info(vk::Format::eD32Sfloat, 4, kLarge, kWidth, kHeight), true);
    display = Find(Info(vk::Format::eR8G8B8A8Unorm, 4, kLarge + kBytes, kWidth, kHeight), false);
    ClearDepth(depth, 0.95f);
    Paint({0.2f, 0.4f, 0.6f, 1.0f});
    EXPECT_EQ(DisplayPass(depth),
              "Camera motion: overlay skipped (depth D32Sfloat, frame R8G8B8A8Unorm 4096x2048)\n");
    EXPECT_EQ(DisplayPass(depth), "");
    EXPECT_EQ(Texel(), (std::array<u8, 4>{51, 102, 153, 255})) << "the picture is untouched";
}

// The skip line has to be the first of its process, hence the child. PassedOne also catches a
// misspelt filter, which would run no test.
TEST(CameraOverlayLimits, DisplayLargerThanTheColourBuffersIsSkipped) {
    const TestSupport::ProgramOutcome child = MotionTest::RunTestInChild(
        "CameraOverlay.DISABLED_DisplayLargerThanTheColourBuffersIsSkippedWithOneLine", "");
    EXPECT_TRUE(MotionTest::PassedOne(child)) << child.out << child.err;
}

} // namespace

namespace {

// Builds a camera under each pair of variables and checks which pipelines exist. With "none" the
// motion pass is dropped even when the overlay is on, and "0" counts as off for the overlay.
TEST(CameraMotionObjects, UpscalerNoneKeepsOnlyWhatTheOverlayNeeds) {
    UpscalerTest::Parts parts;
    struct Row {
        const char* upscaler;
        const char* debug;
        bool pass;
        bool overlay;
    };
    const Row rows[] = {
        {nullptr, nullptr, true, false},
        {"none", nullptr, false, false},
        {"none", "1", false, true},
        {"taa", "0", true, false},
    };
    for (const Row& row : rows) {
        EnvScope env{{"ZOV_UPSCALER", row.upscaler}, {"ZOV_DEBUG_MOTION", row.debug}};
        testing::internal::CaptureStdout();
        const Vulkan::CameraMotion camera{parts.instance, parts.scheduler, parts.texture_cache,
                                          parts.runtime};
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(camera.for_upscaler, row.pass);
        EXPECT_EQ(static_cast<bool>(camera.motion_pipeline), row.pass);
        EXPECT_EQ(camera.debug_overlay, row.overlay);
        EXPECT_EQ(static_cast<bool>(camera.overlay_pipeline), row.overlay);
        EXPECT_EQ(static_cast<bool>(camera.frames[1]), row.overlay);
    }
    EXPECT_EQ(UpscalerTest::ValidationMessages(), "");
}

} // namespace
