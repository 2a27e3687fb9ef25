// Copy regions planned from image descriptions: the diagnostic line with its
// reasons, extents across block-compressed images, and real copies of the
// planned regions, which validation must accept.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "stop_in_child.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace VulkanTest {
namespace {

using VideoCore::ImageInfo;

// Read once, on the first plan: set before any test runs.
[[maybe_unused]] const bool overlap_log = setenv("ZOV_IMAGE_OVERLAP_LOG", "1", 1) == 0;

// The type alone decides is_volume, so the two agree in each description built here. Levels and
// layers are stored unchecked, which lets a case describe a volume with 6 layers.
ImageInfo Info(AmdGpu::ImageType type, u32 width, u32 height, u32 depth, u32 levels, u32 layers,
               vk::Format format = vk::Format::eR8G8B8A8Unorm) {
    ImageInfo info{};
    info.type = type;
    info.pixel_format = format;
    info.size = {width, height, depth};
    info.resources = {levels, layers};
    info.props.is_volume = type == AmdGpu::ImageType::Color3D;
    return info;
}

// Each case compares the plan and the captured log first, then uses a non-empty plan for a real
// copy, so the planned counts are judged by the validation layer as well as by the table.
TEST(CopyRegionTest, PlansAreLoggedWithTheirReasonAndCopyCleanly) {
    using AmdGpu::ImageType;
    struct Case {
        const char* name;
        ImageInfo src, dst;
        // A request of ~0u leaves the count to what the two images offer; 0 requests nothing and
        // yields an empty plan.
        u32 src_mip, dst_mip, src_base, dst_base, requested;
        // Source layers, destination layers and depth, in that order. A volume has layer count 1
        // and carries its slices in the depth, so {6, 1, 6} copies 6 source layers into 6 slices.
        Vulkan::CopyLayers plan;
        const char* reason; // null: no line
    };
    // At level 2 the volume is 8 >> 2 = 2 slices deep, so only 2 of the 6 layers fit. Mip 32 must
    // be turned away before any size is shifted by it, since shifting a 32-bit value by 32 is
    // undefined.
    const Case cases[] = {
        {"layers into a volume", Info(ImageType::Color2D, 4, 4, 1, 3, 6),
         Info(ImageType::Color3D, 4, 4, 8, 3, 1), 0, 0, 0, 0, ~0u, {6, 1, 6},
         "subresource intersection"},
        {"level 2 of both", Info(ImageType::Color2D, 4, 4, 1, 3, 6),
         Info(ImageType::Color3D, 4, 4, 8, 3, 1), 2, 2, 0, 0, ~0u, {2, 1, 2},
         "subresource intersection"},
        {"a volume claiming 6 layers", Info(ImageType::Color3D, 4, 4, 4, 1, 6),
         Info(ImageType::Color2D, 4, 4, 1, 1, 4), 0, 0, 0, 0, ~0u, {1, 4, 4},
         "sanitized invalid 3D array layer count"},
        {"nothing requested", Info(ImageType::Color2D, 4, 4, 1, 1, 4),
         Info(ImageType::Color2D, 4, 4, 1, 1, 4), 0, 0, 0, 0, 0, {},
         "empty/out-of-range subresource"},
        {"a source level past its levels", Info(ImageType::Color2D, 4, 4, 1, 2, 1),
         Info(ImageType::Color2D, 4, 4, 1, 3, 1), 2, 0, 0, 0, ~0u, {}, nullptr},
        {"mip 32", Info(ImageType::Color2D, 4, 4, 1, 2, 1),
         Info(ImageType::Color2D, 4, 4, 1, 3, 1), 0, 32, 0, 0, ~0u, {}, nullptr},
    };
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    Common::SlotVector<VideoCore::ImageView> views;
    for (const Case& c : cases) {
        // The capture surrounds a single plan, so a line logged for one case cannot satisfy the
        // next.
        testing::internal::CaptureStderr();
        const Vulkan::CopyLayers plan = Vulkan::SanitizeCopyLayers(
            c.src, c.dst, c.src_mip, c.dst_mip, c.src_base, c.dst_base, c.requested);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(plan, c.plan) << c.name;
        // The cases without a reason expect an empty plan too, so there is nothing to copy after
        // this check.
        if (c.reason == nullptr) {
            EXPECT_EQ(log.find("Image copy:"), std::string::npos) << c.name;
            continue;
        }
        EXPECT_NE(log.find(std::string{"reason="} + c.reason), std::string::npos)
            << c.name << ": " << log;
        EXPECT_NE(log.find("format=R8G8B8A8Unorm"), std::string::npos) << log;
        // An empty plan can still have a reason, as with nothing requested. It is not copied,
        // because Vulkan rejects a region with no layers.
        if (!plan) {
            continue;
        }
        const VideoCore::Image src{instance, runtime, views, c.src};
        const VideoCore::Image dst{instance, runtime, views, c.dst};
        // Slices of a volume are addressed by offset and extent depth, not by array layer, so the
        // planned depth goes into the extent while the layer counts go into the subresources.
        const vk::ImageCopy region{
            {vk::ImageAspectFlagBits::eColor, c.src_mip, c.src_base, plan.source}, {},
            {vk::ImageAspectFlagBits::eColor, c.dst_mip, c.dst_base, plan.destination}, {},
            Vulkan::CopyExtent(c.src, c.src_mip, c.dst, c.dst_mip, plan.depth)};
        // The wait comes before src and dst leave scope at the end of the iteration; the GPU must
        // be done with them by then.
        scheduler.Wait(RecordAndSubmit(scheduler, [&](vk::CommandBuffer cmd) {
            // Starting from the undefined layout discards the contents, which is fine because no
            // texel is read back. The access mask covers both reading and writing, so the same
            // barrier serves source and destination.
            const auto to = [](const VideoCore::Image& image, vk::ImageLayout layout) {
                return vk::ImageMemoryBarrier2{
                    vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eCopy,
                    vk::AccessFlagBits2::eTransferRead | vk::AccessFlagBits2::eTransferWrite,
                    vk::ImageLayout::eUndefined, layout, VK_QUEUE_FAMILY_IGNORED,
                    VK_QUEUE_FAMILY_IGNORED, image.GetImage(),
                    {vk::ImageAspectFlagBits::eColor, 0, VK_REMAINING_MIP_LEVELS, 0,
                     VK_REMAINING_ARRAY_LAYERS}};
            };
            const vk::ImageMemoryBarrier2 barriers[] = {
                to(src, vk::ImageLayout::eTransferSrcOptimal),
                to(dst, vk::ImageLayout::eTransferDstOptimal)};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barriers});
            cmd.copyImage(src.GetImage(), vk::ImageLayout::eTransferSrcOptimal, dst.GetImage(),
                          vk::ImageLayout::eTransferDstOptimal, region);
        }));
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "") << c.name;
    }
}

TEST(CopyRegionTest, ExtentsInSourceTexels) {
    using AmdGpu::ImageType;
    // Info leaves is_block unset, so the compressed description has to set it itself.
    ImageInfo block = Info(ImageType::Color2D, 256, 256, 1, 8, 1, vk::Format::eBc1RgbaUnormBlock);
    block.props.is_block = 1;
    const ImageInfo plain = Info(ImageType::Color2D, 64, 64, 1, 8, 1);
    // One plain texel stands for one 4x4 block: 256 / 4 = 64 blocks match 64 texels. The extent is
    // 64 with the plain image as source and 256 with the compressed one.
    EXPECT_EQ(Vulkan::CopyExtent(plain, 0, block, 0, 1), (vk::Extent3D{64, 64, 1}));
    EXPECT_EQ(Vulkan::CopyExtent(block, 0, plain, 0, 1), (vk::Extent3D{256, 256, 1}));
    // Both compressed, the destination level 2x2: one block of 4 texels, clamped to the source.
    ImageInfo small = block;
    small.size = {2, 2, 1};
    // Level 7 of the source is 256 >> 7 = 2 texels wide, so the 4-texel block is cut to 2.
    EXPECT_EQ(Vulkan::CopyExtent(block, 7, small, 0, 1), (vk::Extent3D{2, 2, 1}));
    // 2 >> 3 would be 0, but a level keeps at least one texel and so one whole block. The depth of
    // 5 passes through unchanged.
    EXPECT_EQ(Vulkan::CopyExtent(block, 0, small, 3, 5), (vk::Extent3D{4, 4, 5}));
    // 64 >> 9 is 0 and is raised to 1.
    EXPECT_EQ(Vulkan::CopyExtent(plain, 0, plain, 9, 1), (vk::Extent3D{1, 1, 1}));
}

TEST(CopyRegionTest, ImageTypes) {
    using AmdGpu::ImageType;
    EXPECT_EQ(Vulkan::ConvertImageType(ImageType::Color1DArray), vk::ImageType::e1D);
    EXPECT_EQ(Vulkan::ConvertImageType(ImageType::Color2DMsaa), vk::ImageType::e2D);
    EXPECT_EQ(Vulkan::ConvertImageType(ImageType::Color3D), vk::ImageType::e3D);
    // An unexpected type ends the process, so the call runs in a child whose exit code and error
    // text are checked here.
    const TestSupport::ChildExit exit =
        StopInChild(nullptr, [] { Vulkan::ConvertImageType(ImageType::Cube); });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("Unreachable code!\nUnexpected image type 11"), std::string::npos)
        << exit.err;
}

} // namespace
} // namespace VulkanTest
