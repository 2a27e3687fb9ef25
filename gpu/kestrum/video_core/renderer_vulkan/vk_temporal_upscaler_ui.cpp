// The UI composition images at the output size: the colour image that takes
// the background and the game's UI draws, the depth image started from the
// game's depth buffer, the copy background, the views of these images and the
// LOD bias of scene textures.

#include <cmath>
#include <cstdio>
#include <optional>

#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_images.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_rules.h"
#include "video_core/texture_cache/texture_cache.h"
#include "zov_settings.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

using StageBit = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;
using Usage = vk::ImageUsageFlagBits;

constexpr u64 kUiOnlyProfilerKey = 0xf5a10000;

// Every aspect the format has: a barrier or clear on one aspect of a combined
// depth-stencil image would leave the other in an unknown layout.
vk::ImageAspectFlags DepthAspects(vk::Format format) {
    switch (format) {
    case vk::Format::eD16UnormS8Uint:
    case vk::Format::eD24UnormS8Uint:
    case vk::Format::eD32SfloatS8Uint:
        return vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
    default:
        return vk::ImageAspectFlagBits::eDepth;
    }
}

// What a recorded blit needs to know of its source. It is captured by value, so the lambda does
// not depend on the texture cache entry it came from.
struct BlitSource {
    vk::Image image;
    Layout layout = Layout::eUndefined;
    vk::Offset3D end;
};

// The far corner of a blit region is exclusive, so it equals the size, and a 2D image has a depth
// of 1.
vk::Offset3D End(u32 width, u32 height) {
    return {static_cast<s32>(width), static_cast<s32>(height), 1};
}

} // namespace

// Makes the UI colour and depth images fit the given size and formats, and returns early when both
// already do. PrepareUiDepth and RunUiOnly rely on the images, sizes and formats stored here, so
// this runs before them.
void TemporalUpscaler::EnsureUiResources(u32 w, u32 h, vk::Format color, vk::Format guest_depth) {
    // The format the texture cache makes a depth buffer of this pixel format
    // in (a device may lack D16_UNORM_S8_UINT): the one the guest's depth is
    // blitted from.
    using Feature = vk::FormatFeatureFlagBits2;
    const vk::Format depth = instance.GetSupportedFormat(
        guest_depth, Feature::eSampledImage | Feature::eTransferSrc | Feature::eTransferDst |
                         Feature::eDepthStencilAttachment);
    const bool same_size = w == ui_width && h == ui_height;
    // Colour and depth are judged apart: a new depth format alone leaves the colour image and its
    // views in place, while a new size rebuilds both.
    const bool rebuild_color = !same_size || color != ui_format || !*ui_image;
    const bool rebuild_depth = !same_size || !*ui_depth_image || depth != ui_depth_format;
    if (!rebuild_color && !rebuild_depth) {
        return;
    }
    // The old images are destroyed directly below rather than through DeferOperation, so work that
    // uses them has to be complete first.
    scheduler.Finish();
    ui_width = w;
    ui_height = h;
    if (rebuild_color) {
        // Cached views refer to the old image and must go with it. Resetting ui_storage_view also
        // makes ExtraSharpen create one for the new image.
        ui_views.clear();
        ui_storage_view.reset();
        ui_image.Destroy();
        // The mutable format allows views in formats other than the image's own, as Mirror and
        // ExtraSharpen create. Extended usage allows the storage bit even if the image's format
        // lacks it, as long as the view that uses it has a format that supports it.
        ui_image = UpscalerImages::Make(
            instance, color, w, h,
            Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eStorage |
                Usage::eColorAttachment,
            vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage);
        SetObjectName(instance.GetDevice(), *ui_image, std::string_view{"UI composition"});
        ui_format = color;
    }
    if (rebuild_depth) {
        ui_depth_view.reset();
        ui_depth_image.Destroy();
        // Transfer source: the UI depth can be read back like every other
        // image of the upscaler.
        ui_depth_image = UpscalerImages::Make(
            instance, depth, w, h,
            Usage::eTransferSrc | Usage::eTransferDst | Usage::eDepthStencilAttachment);
        SetObjectName(instance.GetDevice(), *ui_depth_image, std::string_view{"UI depth"});
        ui_depth_view = Check<"create UI depth view">(instance.GetDevice().createImageViewUnique(
            {{},
             *ui_depth_image,
             vk::ImageViewType::e2D,
             depth,
             {},
             {DepthAspects(depth), 0, 1, 0, 1}}));
        ui_depth_format = depth;
    }
    std::printf("UI: native composition %ux%u (scene %ux%u), independent of FSR history\n", w, h,
                render_width, render_height);
}

// Clears the UI depth to 1.0 and stencil 0, then stretches the game's depth over it when a blit is
// possible. Without a usable source the clear is the whole result. Rendering is ended first
// because clears and blits of this kind are not allowed inside a render pass.
void TemporalUpscaler::PrepareUiDepth(VideoCore::ImageId depth_id) {
    scheduler.EndRendering();
    std::optional<BlitSource> source;
    if (depth_id != kNoImage) {
        VideoCore::Image& image = texture_cache.GetImage(depth_id);
        texture_cache.TouchImage(image);
        // A blit needs both images in one format that can be blitted, and a
        // single-sampled source.
        const auto& created = image.backing->image.image_ci;
        // Compared with the format EnsureUiResources chose, so a depth buffer created in another
        // format falls back to the plain clear.
        if (created.format == ui_depth_format && created.samples == vk::SampleCountFlagBits::e1 &&
            support.BlitsDepth(ui_depth_format)) {
            // The source is brought into its transfer layout and the barrier flushed before the
            // blit is recorded, since the lambda below has barriers for the target only.
            runtime.Transit(&image, Layout::eTransferSrcOptimal, StageBit::eTransfer,
                            AccessBit::eTransferRead);
            runtime.FlushBarriers();
            source = BlitSource{*image.backing->image, Layout::eTransferSrcOptimal,
                                End(image.info.size.width, image.info.size.height)};
        }
    }
    const vk::ImageAspectFlags aspects = DepthAspects(ui_depth_format);
    scheduler.Record([target = *ui_depth_image, aspects, source, end = End(ui_width, ui_height)](
                         vk::CommandBuffer cmd) {
        // Starting from eUndefined is enough because the clear rewrites every aspect.
        const auto to_clear = UpscalerImages::Barrier(
            target, aspects, StageBit::eAllCommands, AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
            StageBit::eTransfer, AccessBit::eTransferWrite, Layout::eUndefined,
            Layout::eTransferDstOptimal);
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_clear});
        const vk::ImageSubresourceRange range{aspects, 0, 1, 0, 1};
        cmd.clearDepthStencilImage(target, Layout::eTransferDstOptimal, {1.0f, 0}, range);
        if (source) {
            // The layout stays the same; the barrier only orders two transfer writes, so the clear
            // cannot land on top of the blit.
            const auto cleared = UpscalerImages::Barrier(
                target, aspects, StageBit::eTransfer, AccessBit::eTransferWrite, StageBit::eTransfer,
                AccessBit::eTransferWrite, Layout::eTransferDstOptimal, Layout::eTransferDstOptimal);
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, cleared});
            const vk::ImageSubresourceLayers depth{vk::ImageAspectFlagBits::eDepth, 0, 0, 1};
            // Only depth is copied, so stencil keeps the cleared 0. The corners may differ in
            // size: a 1280x720 source is stretched over a 1920x1080 target, with nearest filtering
            // because Vulkan allows no other for depth.
            const vk::ImageBlit region{depth, {vk::Offset3D{}, source->end}, depth,
                                       {vk::Offset3D{}, end}};
            cmd.blitImage(source->image, source->layout, target, Layout::eTransferDstOptimal,
                          region, vk::Filter::eNearest);
        }
        const auto ready = UpscalerImages::Barrier(
            target, aspects, StageBit::eTransfer, AccessBit::eTransferWrite,
            StageBit::eEarlyFragmentTests | StageBit::eLateFragmentTests,
            AccessBit::eDepthStencilAttachmentRead | AccessBit::eDepthStencilAttachmentWrite,
            Layout::eTransferDstOptimal, Layout::eGeneral);
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, ready});
    });
}

// Prepares the UI images for a frame without temporal upscaling: it sizes them, fills the depth,
// stretches the scene colour over the colour image and marks the frame as done.
void TemporalUpscaler::RunUiOnly(VideoCore::ImageId color_id, VideoCore::ImageId depth_id) {
    if (GpuProfiler* profiler = GpuProfiler::Get(); profiler != nullptr) {
        profiler->described.try_emplace(kUiOnlyProfilerKey, "upscaler RunUiOnly");
        profiler->WriteTimestamp(kUiOnlyProfilerKey);
    }
    VideoCore::Image& color = texture_cache.GetImage(color_id);
    texture_cache.TouchImage(color);
    // Used when there is no depth buffer; the UI still gets a depth image, which PrepareUiDepth
    // then only clears.
    vk::Format depth_format = vk::Format::eD32SfloatS8Uint;
    if (depth_id != kNoImage) {
        VideoCore::Image& depth = texture_cache.GetImage(depth_id);
        texture_cache.TouchImage(depth);
        depth_format = depth.info.pixel_format;
    }
    const vk::Format color_format = color.info.pixel_format;
    EnsureUiResources(target_width, target_height, color_format, depth_format);
    PrepareUiDepth(depth_id);

    BlitSource source;
    // When the scene was drawn into a reduced target, the colour is read from there and only the
    // render size is taken. In the other cases the game's own image is the source at its full
    // size.
    if (!scaled_session && camera_motion.depth_id != kNoImage && scene_targets.Reduced() &&
        scene_targets.EligibleScene(color)) {
        VideoCore::ImageViewInfo view_info{};
        view_info.type = AmdGpu::ImageType::Color2D;
        view_info.format = color_format;
        source = {scene_targets.Read(color_id, view_info, StageBit::eTransfer,
                                     AccessBit::eTransferRead)
                      .image,
                  Layout::eGeneral, End(render_width, render_height)};
    } else {
        runtime.Transit(&color, Layout::eTransferSrcOptimal, StageBit::eTransfer,
                        AccessBit::eTransferRead);
        // As with the depth source, the layout change has to precede the blit recorded below.
        runtime.FlushBarriers();
        source = {*color.backing->image, Layout::eTransferSrcOptimal,
                  End(color.info.size.width, color.info.size.height)};
    }
    scheduler.Record([target = *ui_image, source, end = End(ui_width, ui_height)](
                         vk::CommandBuffer cmd) {
        const auto to_blit = UpscalerImages::Barrier(
            target, vk::ImageAspectFlagBits::eColor, StageBit::eAllCommands,
            AccessBit::eMemoryRead | AccessBit::eMemoryWrite, StageBit::eTransfer,
            AccessBit::eTransferWrite, Layout::eUndefined, Layout::eTransferDstOptimal);
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_blit});
        const vk::ImageSubresourceLayers color{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        const vk::ImageBlit region{color, {vk::Offset3D{}, source.end}, color,
                                   {vk::Offset3D{}, end}};
        // Linear filtering smooths the stretch when the source is smaller than the UI image. Old
        // contents of the target were dropped by the barrier, as the blit covers all of it.
        cmd.blitImage(source.image, source.layout, target, Layout::eTransferDstOptimal, region,
                      vk::Filter::eLinear);
        // The UI is drawn over this background, so the blit must be finished and visible to colour
        // attachment reads, which blending needs, as well as to writes.
        const auto drawn = UpscalerImages::Barrier(
            target, vk::ImageAspectFlagBits::eColor, StageBit::eTransfer, AccessBit::eTransferWrite,
            StageBit::eColorAttachmentOutput,
            AccessBit::eColorAttachmentRead | AccessBit::eColorAttachmentWrite,
            Layout::eTransferDstOptimal, Layout::eGeneral);
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, drawn});
    });
    // The temporal history was not updated for this frame. With reset set, RecordTaa discards both
    // history images and tells its shader so.
    reset = true;
    ui_phase = true;
    done_this_frame = true;
    ui_color = color_id;
    ui_depth = depth_id;
}

// Returns a view of the image in the given format and swizzle, creating it on first request. The
// image is not part of the lookup, so each list must belong to one image and be cleared when that
// image is replaced, as EnsureUiResources does with ui_views.
vk::ImageView TemporalUpscaler::Mirror(vk::Image image, std::vector<MirrorView>& views,
                                       vk::Format format, vk::ComponentMapping mapping) {
    for (const MirrorView& entry : views) {
        if (entry.format == format && entry.mapping == mapping) {
            return *entry.view;
        }
    }
    // The image may carry usages (storage) that the view's format lacks.
    const vk::ImageViewUsageCreateInfo usage{Usage::eSampled | Usage::eColorAttachment};
    // The usage structure is chained by pointer, so it has to live until the view is created. It
    // narrows the view to sampling and colour attachment.
    const vk::ImageViewCreateInfo info{{},
                                       image,
                                       vk::ImageViewType::e2D,
                                       format,
                                       mapping,
                                       {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
                                       &usage};
    views.push_back({format, mapping,
                     Check<"create upscaler mirror view">(
                         instance.GetDevice().createImageViewUnique(info))});
    // The list owns the view; the returned handle stays valid when the list grows but not after it
    // is cleared.
    return *views.back().view;
}

// Gives scene textures a negative LOD bias when the scene is rendered below the output width, so
// they are sampled from sharper mips that suit the upscaled picture. It is 0 when no scaling
// provider is active.
float TemporalUpscaler::SceneMipBias() const {
    const auto& settings = ZovSettings::Get();
    const int provider = settings.upscaler.load();
    const bool scaling_provider = provider == kProviderFsr3 || provider == kProviderFsr4 ||
                                  provider == kProviderFsr411 || provider == kProviderDlss;
    if (!enabled || failed || !scaling_provider ||
        ZovToggle::Disabled(UpscalerRules::kInactive)) {
        return 0.0f;
    }
    const int render = settings.active_render_width.load();
    const u32 output = Scaled() ? target_width : 1920;
    // The first test keeps an unset or negative width out of the unsigned cast and the logarithm.
    // The second keeps the bias from becoming positive.
    if (render > 0 && output > static_cast<u32>(render)) {
        // A width of 960 for an output of 1920 gives -1, one mip level sharper; 1280 gives about
        // -0.58.
        return std::log2(static_cast<float>(render) / static_cast<float>(output));
    }
    return 0.0f;
}

} // namespace Vulkan
