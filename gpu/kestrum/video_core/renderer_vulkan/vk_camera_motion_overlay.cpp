// The camera motion debug overlay: the reprojection painted into the game's
// display buffer at the display pass, with the last overlay frame's colours
// kept in one of two buffers for the warped views.

#include <array>
#include <cstdio>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/host_shaders/camera_motion_debug_comp.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/texture_cache.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// One packed colour word per pixel of a 3840x2160 image.
constexpr u64 kOverlayPixels = 3840ull * 2160ull;

// Mask bits 20 to 23 pick view modes 1 to 4; the lowest set bit wins.
u32 ViewMode() {
    // Counting upwards is what makes the lowest bit win: with bits 21 and 22 both set, mode 2 is
    // returned (19 + 2 = 21) and mode 3 is never tested. With none of the four set the result is
    // 0.
    for (u32 mode = 1; mode <= 4; ++mode) {
        if (ZovToggle::Disabled(u64{1} << (19 + mode))) {
            return mode;
        }
    }
    return 0;
}

// The view covers one mip level and one layer. The aspect is passed in because a sampled view of a
// combined depth-stencil format may name only one of its two aspects. The caller owns the handle
// and must keep it until the GPU has finished with it.
vk::UniqueImageView OverlayView(vk::Device device, vk::Image image, vk::Format format,
                                vk::ImageAspectFlags aspect) {
    return Check<"create camera motion overlay view">(device.createImageViewUnique(
        {{}, image, vk::ImageViewType::e2D, format, {}, {aspect, 0, 1, 0, 1}}));
}

} // namespace

// Runs from the constructor only when the overlay is switched on, so otherwise the two large
// buffers are never allocated. It needs a working scheduler, since it records the first clear of
// those buffers.
void CameraMotion::CreateOverlay() {
    const vk::Device device = instance.GetDevice();
    using Type = vk::DescriptorType;
    constexpr auto kCompute = vk::ShaderStageFlagBits::eCompute;
    // Overlay() must write the same numbers: 0 is depth, 1 the display image, 2 the last overlay
    // frame's colours, 3 the colours kept for the next one.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, Type::eSampledImage, 1, kCompute},
        vk::DescriptorSetLayoutBinding{1, Type::eStorageImage, 1, kCompute},
        vk::DescriptorSetLayoutBinding{2, Type::eStorageBuffer, 1, kCompute},
        vk::DescriptorSetLayoutBinding{3, Type::eStorageBuffer, 1, kCompute},
    };
    desc_layout = Check<"create camera motion overlay set layout">(
        device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}));
    // Both passes push the same struct. Its 108 bytes fit in the 128 that every Vulkan device must
    // offer.
    const vk::PushConstantRange push{kCompute, 0, sizeof(PushConstants)};
    const vk::DescriptorSetLayout set_layout = *desc_layout;
    pipeline_layout = Check<"create camera motion overlay pipeline layout">(
        device.createPipelineLayoutUnique({{}, set_layout, push}));
    overlay_pipeline = ComputePipeline(CAMERA_MOTION_DEBUG_COMP, *pipeline_layout,
                                       "camera motion overlay");
    // Each buffer takes 8,294,400 words of 4 bytes, 33,177,600 bytes, whatever the display size
    // turns out to be.
    for (auto& buffer : frames) {
        buffer = std::make_unique<VideoCore::Buffer>(instance, 0, kOverlayPixels * 4,
                                                     VideoCore::MemoryType::DeviceLocal);
    }
    // The first overlay frame reads the other buffer before anything wrote it.
    scheduler.Record([first = frames[0]->Handle(), second = frames[1]->Handle()](
                         vk::CommandBuffer cmd) {
        cmd.fillBuffer(first, 0, VK_WHOLE_SIZE, 0);
        cmd.fillBuffer(second, 0, VK_WHOLE_SIZE, 0);
        // Makes the zeros visible to the first overlay dispatch, which reads one buffer and writes
        // the other; without it the shader could run before the fills are done.
        const vk::MemoryBarrier2 filled{
            vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eComputeShader,
            vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, filled, {}, {}});
    });
    std::printf("GPU: camera motion debug overlay on\n");
    std::fflush(stdout);
}

// The argument is the display image's id in the texture cache, not a frame number; frame_index is
// what picks the colour buffer. The checks come first, then the layout changes, then the dispatch,
// and last the views are handed over for later destruction.
void CameraMotion::Overlay(u32 frame) {
    VideoCore::Image& depth = texture_cache.GetImage(depth_id);
    VideoCore::Image& display = texture_cache.GetImage(frame);
    texture_cache.TouchImage(depth);
    texture_cache.TouchImage(display);
    const vk::Format depth_format = depth.info.pixel_format;
    const vk::Format display_format = display.info.pixel_format;
    const u32 width = display.info.size.width;
    const u32 height = display.info.size.height;
    // The colour buffers hold 3840x2160 words: a larger image is skipped too.
    const bool usable =
        (depth_format == vk::Format::eD32Sfloat || depth_format == vk::Format::eD32SfloatS8Uint) &&
        display_format == vk::Format::eR8G8B8A8Unorm &&
        static_cast<bool>(display.usage_flags & vk::ImageUsageFlagBits::eStorage) &&
        depth.info.size.width == width && depth.info.size.height == height &&
        u64{width} * height <= kOverlayPixels;
    // Leaving here records nothing and does not flip frame_index, so the kept colours stay as the
    // last drawn overlay left them. The area is computed in 64 bits: 4096x2160 gives 8,847,360
    // pixels and is refused, 2560x1440 fits.
    if (!usable) {
        static bool warned = false;
        // Only the first skip in the process is printed; a later one for another reason stays
        // silent.
        if (!warned) {
            warned = true;
            std::printf("Camera motion: overlay skipped (depth %s, frame %s %ux%u)\n",
                        vk::to_string(depth_format).c_str(),
                        vk::to_string(display_format).c_str(), width, height);
            std::fflush(stdout);
        }
        return;
    }
    const vk::Device device = instance.GetDevice();
    // Both views are made anew on each call, because the depth and display images can differ from
    // one call to the next.
    auto depth_view = OverlayView(device, depth.GetImage(), depth_format,
                                  vk::ImageAspectFlagBits::eDepth);
    auto color_view = OverlayView(device, display.GetImage(), vk::Format::eR8G8B8A8Unorm,
                                  vk::ImageAspectFlagBits::eColor);

    // Vulkan does not allow a dispatch inside a rendering instance, so any open one has to end
    // before the transitions and the dispatch are recorded.
    scheduler.EndRendering();
    runtime.Transit(&depth, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderSampledRead);
    // The display image is both read and written by the shader, so both accesses are named.
    // GENERAL is the layout that storage images use and the one the descriptors below state.
    runtime.Transit(&display, vk::ImageLayout::eGeneral,
                    vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderStorageRead |
                        vk::AccessFlagBits2::eShaderStorageWrite);
    // The transitions must be in the command stream before the dispatch, or the images would not
    // yet be in the layout the descriptors promise.
    runtime.FlushBarriers();

    // One size serves both images, since the check above made them equal. The mode field carries
    // the view mode here, 0 to 4, not the motion pass's merge flag.
    const PushConstants constants = Constants(width, height, ViewMode());
    static u32 log_counter = 0;
    // Counts only overlays that passed the checks; the first print comes on the 200th, the next on
    // the 400th.
    if (++log_counter % 200 == 0) {
        const auto& v = current.view;
        const auto& r = constants.reproject;
        std::printf("Camera motion: proj %g %g %g %g prev %g %g %g %g\n"
                    "  view  %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f "
                    "%8.4f %9.3f\n"
                    "  reproj %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f "
                    "%8.4f %9.4f\n"
                    "  depth %s %ux%u, frame %ux%u\n",
                    current.proj[0], current.proj[1], current.proj[2], current.proj[3],
                    previous.proj[0], previous.proj[1], previous.proj[2], previous.proj[3], v[0],
                    v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], r[0][0],
                    r[0][1], r[0][2], r[0][3], r[1][0], r[1][1], r[1][2], r[1][3], r[2][0],
                    r[2][1], r[2][2], r[2][3], vk::to_string(depth_format).c_str(),
                    depth.info.size.width, depth.info.size.height, width, height);
        std::fflush(stdout);
    }
    // The two buffers swap roles on each drawn overlay. With frame_index 0 this one writes
    // frames[0] and reads frames[1]; the index becomes 1, so the next writes frames[1] and reads
    // back what was just stored in frames[0].
    const vk::Buffer next = frames[frame_index]->Handle();
    const vk::Buffer previous_colours = frames[frame_index ^ 1]->Handle();
    // Flipping here cannot disturb the dispatch below, because the lambda captures the two chosen
    // handles by value and never looks at frame_index.
    frame_index ^= 1;

    scheduler.RecordCrumb(
        Breadcrumbs::Crumb{Breadcrumbs::Kind::Dispatch, "motion overlay"},
        [pipeline = *overlay_pipeline, layout = *pipeline_layout, depth_read = *depth_view,
         color = *color_view, next, previous_colours, constants, width,
         height](vk::CommandBuffer cmd) {
            using Type = vk::DescriptorType;
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            const vk::DescriptorImageInfo depth_info{{}, depth_read, vk::ImageLayout::eGeneral};
            const vk::DescriptorImageInfo color_info{{}, color, vk::ImageLayout::eGeneral};
            const vk::DescriptorBufferInfo previous_info{previous_colours, 0, VK_WHOLE_SIZE};
            const vk::DescriptorBufferInfo next_info{next, 0, VK_WHOLE_SIZE};
            // Buffer bindings leave the image pointer null and pass the buffer info after it.
            // Exchanging the last two infos would make the shader read the buffer it should fill.
            const std::array writes{
                vk::WriteDescriptorSet{{}, 0, 0, 1, Type::eSampledImage, &depth_info},
                vk::WriteDescriptorSet{{}, 1, 0, 1, Type::eStorageImage, &color_info},
                vk::WriteDescriptorSet{{}, 2, 0, 1, Type::eStorageBuffer, nullptr, &previous_info},
                vk::WriteDescriptorSet{{}, 3, 0, 1, Type::eStorageBuffer, nullptr, &next_info},
            };
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
            cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants),
                              &constants);
            // The last overlay frame's buffer writes become visible to this one.
            const vk::MemoryBarrier2 written{
                vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                vk::PipelineStageFlagBits2::eComputeShader,
                vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, written, {}, {}});
            // Rounded up to whole groups of 8, as in the motion pass: 3840x2160 gives 480 by 270
            // groups.
            cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
        });
    // The dispatch holds only raw view handles, so the views must outlive its run on the GPU.
    // Moving them into this empty closure ties their destruction to the closure's own; left as
    // locals they would be destroyed when this function returns.
    scheduler.DeferOperation([depth_view = std::move(depth_view),
                              color_view = std::move(color_view)] {});
}

} // namespace Vulkan
