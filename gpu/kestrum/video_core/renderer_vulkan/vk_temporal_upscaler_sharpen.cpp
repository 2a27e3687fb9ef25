// The extra sharpen pass: the part of the sharpness setting the provider did
// not apply, from a full-precision copy of the target back into it.

#include <algorithm>

#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_images.h"
#include "zov_settings.h"

namespace Vulkan {

// Works out how much sharpening the provider left undone and, if any is left, adds it in place
// over the target. For a provider other than DLSS the first 1.0 of the setting counts as done, so
// 1.4 leaves 0.4 here and 0.8 leaves nothing; with DLSS both values pass whole. The target is
// blitted into a float scratch image, which a compute pass reads while it writes the target. The
// scratch image and its view are kept between calls and remade when the size changes.
void TemporalUpscaler::ExtraSharpen(vk::Image target, bool ldr, u32 width_, u32 height_) {
    const auto& settings = ZovSettings::Get();
    // DLSS has no sharpening of its own: it gets the whole setting.
    const float own = settings.upscaler.load() == kProviderDlss ? 0.0f : 1.0f;
    const float extra = std::clamp(settings.sharpness.load(), 0.0f, 2.0f) - own;
    // Written as a negated comparison so that a NaN setting, which passes through the clamp
    // unchanged, also ends here.
    if (!settings.sharpen.load() || !(extra > 0.0f)) {
        return;
    }

    if (width_ != extra_sharpen_width || height_ != extra_sharpen_height) {
        // Work already recorded may still read the old scratch image.
        scheduler.DeferOperation([image = std::move(extra_sharpen_image),
                                  view = std::move(extra_sharpen_view)]() mutable {
            // The view goes first because it refers to the image.
            view.reset();
            image.Destroy();
        });
        // The blit fills this image and the shader reads it as a storage image, hence the two
        // usages. The format does not depend on the target's, so one scratch image serves both the
        // LDR and the other path.
        extra_sharpen_image =
            UpscalerImages::Make(instance, vk::Format::eR32G32B32A32Sfloat, width_, height_,
                                 vk::ImageUsageFlagBits::eTransferDst |
                                     vk::ImageUsageFlagBits::eStorage);
        extra_sharpen_view = UpscalerImages::View(instance, *extra_sharpen_image,
                                                  vk::Format::eR32G32B32A32Sfloat);
        extra_sharpen_width = width_;
        extra_sharpen_height = height_;
    }

    // Without ldr the shader writes through output_view while the barriers and the blit name
    // target, so the caller must pass the image behind that view.
    vk::ImageView target_view = *output_view;
    vk::Pipeline pipeline = *taa_sharpen_pipeline;
    if (ldr) {
        // The view is made once and kept until EnsureUiResources rebuilds the UI image and resets
        // it. An ldr target must therefore be the UI image: a different one would still be written
        // through the cached view.
        if (!ui_storage_view) {
            ui_storage_view =
                UpscalerImages::View(instance, target, vk::Format::eR8G8B8A8Unorm);
        }
        target_view = *ui_storage_view;
        pipeline = *taa_sharpen_ldr_pipeline;
    }

    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    scheduler.RecordCrumb(
        {.name = "TAA extra sharpen"},
        [target, scratch = *extra_sharpen_image, scratch_view = *extra_sharpen_view, target_view,
         extra, width = width_, height = height_, pipeline,
         layout = *taa_sharpen_pipeline_layout](vk::CommandBuffer cmd) {
            // Only the scratch image starts from eUndefined: its old texels may be lost because
            // the blit rewrites all of it, while the target's are the input.
            const std::array to_blit{
                UpscalerImages::ToGeneral(target, Stage::eAllCommands,
                                          Access::eMemoryRead | Access::eMemoryWrite, Stage::eBlit,
                                          Access::eTransferRead),
                UpscalerImages::ToGeneral(scratch, Stage::eAllCommands,
                                          Access::eMemoryRead | Access::eMemoryWrite, Stage::eBlit,
                                          Access::eTransferWrite, vk::ImageLayout::eUndefined),
            };
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_blit});
            const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
            const std::array<vk::Offset3D, 2> corners{
                vk::Offset3D{0, 0, 0},
                vk::Offset3D{static_cast<s32>(width), static_cast<s32>(height), 1}};
            const vk::ImageBlit region{layers, corners, layers, corners};
            // A blit converts between formats, which an image copy does not. Both regions have the
            // same corners, so each texel maps to one texel and nearest filtering changes no
            // value.
            cmd.blitImage(target, vk::ImageLayout::eGeneral, scratch, vk::ImageLayout::eGeneral,
                          region, vk::Filter::eNearest);
            // The scratch write must be visible to the shader, and the blit must have finished
            // reading the target before the shader overwrites it.
            const std::array to_compute{
                UpscalerImages::ToGeneral(scratch, Stage::eBlit, Access::eTransferWrite,
                                          Stage::eComputeShader, Access::eShaderStorageRead),
                UpscalerImages::ToGeneral(target, Stage::eBlit, Access::eTransferRead,
                                          Stage::eComputeShader, Access::eShaderStorageWrite),
            };
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_compute});

            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            const vk::DescriptorImageInfo source_info{{}, scratch_view, vk::ImageLayout::eGeneral};
            const vk::DescriptorImageInfo result_info{{}, target_view, vk::ImageLayout::eGeneral};
            const std::array writes{
                vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageImage,
                                       &source_info},
                vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage,
                                       &result_info},
            };
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
            cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(extra),
                              &extra);
            // Rounds up so that a partial group still covers the edge: a height of 1080 gives 135
            // groups, 1083 gives 136.
            cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);

            const vk::ImageMemoryBarrier2 done = UpscalerImages::ToGeneral(
                target, Stage::eComputeShader, Access::eShaderStorageWrite, Stage::eAllCommands,
                Access::eMemoryRead | Access::eMemoryWrite);
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, done});
        });
}

} // namespace Vulkan
