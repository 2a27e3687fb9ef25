// The reactive mask: a snapshot of the opaque scene before the first blended
// draw, the mask by difference at the composite, and the blend of the current
// frame into an FSR 4 output where the mask is set.

#include <algorithm>

#include "video_core/renderer_vulkan/vk_camera_motion.h"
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

// Evaluated anew at each step of the frame, so the mask can be switched off between the snapshot
// and the composite; the later steps then skip their work.
bool MaskOff() {
    return ZovToggle::Disabled(UpscalerRules::kNoReactive) ||
           !ZovSettings::Get().reactive.load();
}

// Providers whose history the mask serves: not the own TAA, not DLSS.
bool MaskProvider(int provider) {
    // This names the providers left out, so any other value passes, while OnBlendedSceneDraw lists
    // the FSR providers it accepts. A new provider would therefore pass here but get no snapshot
    // until it is added there too.
    return provider != kProviderDlss && provider != kProviderTaa;
}

// The render-size part of the scene, starting at the origin. `proxied` means the pixels must be
// read through scene_targets and not from the image's own backing.
struct SceneRegion {
    bool proxied;
    u32 width;
    u32 height;
};

// Where the render-size scene of this frame lies in the colour image.
SceneRegion Region(const TemporalUpscaler& upscaler, const VideoCore::Image& image) {
    // The cases are tried in order: a scaled session, a scene held at reduced size by
    // scene_targets, an output of 1920x1080, and then the plain render size.
    const u32 s_w = image.info.size.width;
    const u32 s_h = image.info.size.height;
    const bool native_output = upscaler.target_width == 1920 && upscaler.target_height == 1080;
    if (upscaler.scaled_session) {
        const auto& camera_size = upscaler.camera_motion.render_size;
        // The camera's size counts only when both sides are set; otherwise the configured render
        // size stands in. Either is cut to the image: 1280x720 in a 1920x1080 image stays
        // 1280x720, while 2560x1440 becomes 1920x1080.
        const bool known = camera_size[0] != 0 && camera_size[1] != 0;
        return {false, std::min(s_w, known ? camera_size[0] : upscaler.render_width),
                std::min(s_h, known ? camera_size[1] : upscaler.render_height)};
    }
    const auto& scene = upscaler.scene_targets;
    // The size comes from scene_targets and is not cut to `image`, because the copy or pass then
    // works on the image that scene_targets.Read returns.
    if (scene.Reduced() && upscaler.scene_targets.EligibleScene(image)) {
        return {true, scene.size.width, scene.size.height};
    }
    // At this output size, outside a scaled session, the scene fills its whole image, so the
    // render size settings are not consulted.
    if (native_output) {
        return {false, s_w, s_h};
    }
    // Never past the image: a copy or pass beyond its edge is invalid.
    return {false, std::min(s_w, upscaler.render_width), std::min(s_h, upscaler.render_height)};
}

} // namespace

// Called for blended scene draws, of which the first one that passes these checks takes the
// snapshot, before its own blending changes the scene. OnSceneComposite later compares the
// finished scene with that snapshot.
void TemporalUpscaler::OnBlendedSceneDraw() {
    const int provider = ZovSettings::Get().upscaler.load();
    if (snapshot_taken || scene_color == kNoImage || !enabled || failed ||
        (provider != kProviderFsr3 && provider != kProviderFsr4 && provider != kProviderFsr411) ||
        ZovToggle::Disabled(UpscalerRules::kInactive) || MaskOff()) {
        return;
    }
    // Set before the image is checked, so an unsuitable image or a failed resource build is not
    // tried again at each further blended draw. Whether a snapshot really exists is told by
    // opaque_valid, not by this flag.
    snapshot_taken = true;
    VideoCore::Image& image = texture_cache.GetImage(scene_color);
    texture_cache.TouchImage(image);
    const SceneRegion region = Region(*this, image);
    // The snapshot image has this same format, which keeps the plain image copy below valid, and a
    // copy source must have been created with transfer-source usage.
    if (image.info.pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        !(image.usage_flags & vk::ImageUsageFlagBits::eTransferSrc) || image.backing == nullptr) {
        return;
    }
    // In the native case the output takes the scene image's own size and the resources are built
    // for HDR scene colour; otherwise the output is the target size and `hdr` is false.
    const bool native = target_width == 1920 && target_height == 1080 && !scaled_session;
    const u32 out_w = native ? image.info.size.width : target_width;
    const u32 out_h = native ? image.info.size.height : target_height;
    // This may wait for the GPU and replace opaque_image, so it has to come before that image's
    // handle is captured for the copy. A failure sets `failed`, which stops later snapshots and
    // masks.
    if (!EnsureResources(region.width, region.height, out_w, out_h, native)) {
        failed = true;
        return;
    }

    // Image copies are not allowed inside a render pass, so the one that is open must end first.
    scheduler.EndRendering();
    vk::Image source;
    vk::ImageLayout source_layout = vk::ImageLayout::eGeneral;
    // The proxied image is copied from GENERAL, the default set above. The image's own backing is
    // moved to TRANSFER_SRC_OPTIMAL, and that barrier is flushed here so that it lands ahead of
    // the copy.
    if (region.proxied) {
        VideoCore::ImageViewInfo view_info{};
        view_info.format = image.info.pixel_format;
        source = scene_targets.Read(scene_color, view_info, StageBit::eTransfer, AccessBit::eTransferRead)
                     .image;
    } else {
        runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal, StageBit::eTransfer,
                        AccessBit::eTransferRead);
        runtime.FlushBarriers();
        source = *image.backing->image;
        source_layout = vk::ImageLayout::eTransferSrcOptimal;
    }
    // Both offsets are zero and the extent is the region, the same size EnsureResources gave
    // opaque_image. The copy therefore fills the snapshot completely, which is why its old
    // contents may be discarded below.
    const vk::ImageCopy copy{{vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                             {},
                             {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                             {},
                             {region.width, region.height, 1}};
    scheduler.Record([opaque = *opaque_image, source, source_layout,
                      copy](vk::CommandBuffer cmd) {
        // Any earlier use of the snapshot (last frame's copy, the mask pass,
        // the TAA diagnostics) comes first.
        const auto to_copy = UpscalerImages::ToGeneral(
            opaque, StageBit::eAllCommands, AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
            StageBit::eTransfer, AccessBit::eTransferWrite, vk::ImageLayout::eUndefined);
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_copy});
        cmd.copyImage(source, source_layout, opaque, vk::ImageLayout::eGeneral, copy);
        // RecordReactive reads the snapshot as a storage image in a compute shader, so the copied
        // pixels are made visible to that stage.
        const auto copied = UpscalerImages::ToGeneral(
            opaque, StageBit::eTransfer, AccessBit::eTransferWrite, StageBit::eComputeShader,
            AccessBit::eShaderRead, vk::ImageLayout::eGeneral);
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, copied});
    });
    // Set only once the copy has been recorded; from here on the composite may build a mask.
    opaque_valid = true;
}

// Builds the mask when the scene is complete, at most once while mask_ready stays set. Without a
// valid snapshot there is nothing to compare with, and the call does nothing.
void TemporalUpscaler::OnSceneComposite() {
    if (!opaque_valid || mask_ready || failed ||
        !MaskProvider(ZovSettings::Get().upscaler.load()) || MaskOff()) {
        return;
    }
    VideoCore::Image& image = texture_cache.GetImage(scene_color);
    texture_cache.TouchImage(image);
    const SceneRegion region = Region(*this, image);
    // The sizes may have changed since the snapshot, and the mask pass runs over the width x
    // height its images were made with. A scene of another size is skipped and mask_ready stays
    // false. Storage usage is needed because the shader binds the scene as a storage image.
    if (region.width != width || region.height != height ||
        !(image.usage_flags & vk::ImageUsageFlagBits::eStorage) || image.backing == nullptr) {
        return;
    }
    // Compute dispatches are not allowed inside a render pass.
    scheduler.EndRendering();
    if (region.proxied) {
        VideoCore::ImageViewInfo view_info{};
        view_info.format = image.info.pixel_format;
        mask_ready = RecordReactive(
            scene_targets.Read(scene_color, view_info, StageBit::eComputeShader, AccessBit::eShaderRead)
                .view);
        return;
    }
    // This view exists for the one pass. It uses the format that OnBlendedSceneDraw required of
    // the scene image.
    vk::UniqueImageView view = UpscalerImages::View(instance, *image.backing->image,
                                                    vk::Format::eR16G16B16A16Sfloat);
    // RecordReactive names GENERAL in its descriptor for the scene, so the transition must be
    // flushed before the pass is recorded.
    runtime.Transit(&image, vk::ImageLayout::eGeneral, StageBit::eComputeShader, AccessBit::eShaderRead);
    runtime.FlushBarriers();
    mask_ready = RecordReactive(*view);
    // The recorded commands hold only the raw handle. Moving the owner into a deferred operation
    // keeps the view alive after this function returns.
    scheduler.DeferOperation([view = std::move(view)]() mutable { view.reset(); });
}

// Records the mask pass and returns whether it did. The caller must have ended rendering, brought
// `scene` to GENERAL, and must keep the view alive until the GPU has used it.
bool TemporalUpscaler::RecordReactive(vk::ImageView scene) {
    const auto& settings = ZovSettings::Get();
    if (!opaque_valid || !MaskProvider(settings.upscaler.load()) || MaskOff()) {
        return false;
    }
    // The order is part of the shader's interface: scale, maximum, threshold. Three floats make 12
    // bytes, the push range CreatePipelines declares for this layout.
    const std::array<float, 3> params{settings.reactive_scale.load(),
                                      settings.reactive_max.load(),
                                      settings.reactive_threshold.load()};
    // Handles, sizes and parameters are captured by value, so the command reads nothing from this
    // object when it runs, even if members or settings have changed by then.
    scheduler.RecordCrumb(
        {.name = "TAA reactive mask"},
        [mask = *reactive_image, opaque = *opaque_view, scene, mask_view = *reactive_view,
         pipeline = *reactive_pipeline, layout = *reactive_pipeline_layout, params,
         width = width, height = height](vk::CommandBuffer cmd) {
            // The previous mask's write and reads come first (a second mask
            // may follow in the same submission).
            const auto to_write = UpscalerImages::ToGeneral(
                mask, StageBit::eAllCommands, AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
                StageBit::eComputeShader, AccessBit::eShaderWrite, vk::ImageLayout::eUndefined);
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_write});
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            const vk::DescriptorImageInfo opaque_info{{}, opaque, vk::ImageLayout::eGeneral};
            const vk::DescriptorImageInfo scene_info{{}, scene, vk::ImageLayout::eGeneral};
            const vk::DescriptorImageInfo mask_info{{}, mask_view, vk::ImageLayout::eGeneral};
            // Bindings 0 to 2 are the snapshot, the finished scene and the mask to write, all
            // storage images as the reactive layout declares.
            const std::array writes{
                vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageImage,
                                       &opaque_info},
                vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage,
                                       &scene_info},
                vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eStorageImage,
                                       &mask_info},
            };
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
            cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                              params.data());
            // Groups of 8x8 rounded up cover the whole mask: 1280x720 takes 160 x 90 groups.
            cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
            const auto written = UpscalerImages::ToGeneral(
                mask, StageBit::eComputeShader, AccessBit::eShaderWrite, StageBit::eAllCommands,
                AccessBit::eShaderRead, vk::ImageLayout::eGeneral);
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, written});
        });
    return true;
}

// Blends into output_image in place, so the upscaled picture must already be there and
// reactive_image must hold this frame's mask. `color` has to be in GENERAL, and everything is
// recorded straight into `cmd`, outside any render pass.
void TemporalUpscaler::RecordFsr4Reactive(vk::CommandBuffer cmd, vk::ImageView color,
                                          u32 render_width_, u32 render_height_, u32 out_width_,
                                          u32 out_height_) {
    // The output is both read and written, and the colour and mask are sampled, so one global
    // barrier makes all earlier writes visible to both kinds of access.
    const vk::MemoryBarrier2 before{StageBit::eAllCommands, AccessBit::eMemoryWrite,
                                    StageBit::eComputeShader,
                                    AccessBit::eShaderRead | AccessBit::eShaderWrite};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, before, {}, {}});
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *fsr4_reactive_pipeline);
    // The colour and mask are at render size while the pass runs at output size, so they are
    // sampled with linear filtering. At 1280x720 to 2560x1440, each input texel spans 2x2 output
    // pixels.
    const vk::DescriptorImageInfo color_info{*fsr4_linear_sampler, color,
                                             vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo mask_info{*fsr4_linear_sampler, *reactive_view,
                                            vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo output_info{{}, *output_view, vk::ImageLayout::eGeneral};
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eCombinedImageSampler,
                               &color_info},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eCombinedImageSampler,
                               &mask_info},
        vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eStorageImage, &output_info},
    };
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *fsr4_reactive_pipeline_layout, 0,
                             writes);
    // Five floats fill the 20 bytes of the pipeline's push range. The jitter is the member as it
    // stands, without the sign RecordFsr4 may apply to the provider's copy.
    const std::array<float, 5> params{static_cast<float>(render_width_),
                                      static_cast<float>(render_height_), jitter[0], jitter[1],
                                      1.0f};
    cmd.pushConstants(*fsr4_reactive_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0,
                      sizeof(params), params.data());
    // The groups follow the output size, not the render size, because each invocation handles
    // output pixels.
    cmd.dispatch((out_width_ + 7) / 8, (out_height_ + 7) / 8, 1);
    const vk::MemoryBarrier2 after{StageBit::eComputeShader, AccessBit::eShaderWrite,
                                   StageBit::eAllCommands,
                                   AccessBit::eMemoryRead | AccessBit::eMemoryWrite};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, after, {}, {}});
}

} // namespace Vulkan
