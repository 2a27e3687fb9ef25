// The native run: at the game's own 1920x1080 output, right before the
// compute shader that starts its post-processing, the render-size scene is
// upscaled and merged back into the guest's scene colour image, so that the
// game's own post-processing and UI continue on it. Recorded directly into
// the scheduler's current command buffer.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "ffx_vk_portable.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_fsr3.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_images.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_rules.h"
#include "video_core/texture_cache/texture_cache.h"
#include "zov_settings.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

using StageBit = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;
using Usage = vk::ImageUsageFlagBits;

// Recorded at the point of the call, so its place among the surrounding dispatches is the order in
// which the calls are written.
void Barrier(vk::CommandBuffer cmd, const vk::ImageMemoryBarrier2& barrier) {
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

// The merge's push block.
struct MergeParams {
    // Run passes 0 for the normal merge, 1 to show the mask and 2 for debug view 2.
    u32 mode;
};

} // namespace

// Only the id is kept. OnDispatch tests it against kNoImage, and Run looks the image up when it
// needs it.
void TemporalUpscaler::OnSceneColor(VideoCore::ImageId color) {
    scene_color = color;
}

// Gives the native run at most one attempt per frame. The flag is set before the readiness test,
// so a later dispatch of the same shader in the frame does not try again even when the first one
// found something missing.
void TemporalUpscaler::OnDispatch(u64 cs_hash) {
    if (cs_hash != trigger_hash || done_this_frame || failed || scaled_session ||
        target_width != 1920 || target_height != 1080) {
        return;
    }
    // From here on the scene is neither jittered nor drawn into proxies.
    done_this_frame = true;
    const int provider = ZovSettings::Get().upscaler.load();
    // Motion needs the camera of this frame and of the previous one, as well as a known depth
    // image. The provider is accepted by its numeric value, so this test depends on the order of
    // the provider constants.
    const bool ready = scene_color != kNoImage && camera_motion.current.valid &&
                       camera_motion.previous.valid &&
                       camera_motion.depth_id != CameraDetection::kNoImage && enabled &&
                       provider >= kProviderFsr3 && provider <= kProviderDlss &&
                       !ZovToggle::Disabled(UpscalerRules::kInactive);
    if (!ready) {
        // A skipped frame breaks the history. The flag stays set until a later run has recorded
        // its provider, and FSR 3 receives it through FillFrame.
        reset = true;
        return;
    }
    Run();
}

// Picks the inputs, records motion and the reactive mask, lets one provider write output_image and
// finally merges that into the scene colour. Here r_w and r_h are the size the scene was rendered
// at, s_w and s_h the size of the guest image and of the output. A return before the end records
// no merge.
void TemporalUpscaler::Run() {
    auto& settings = ZovSettings::Get();
    const int provider = settings.upscaler.load();
    const bool taa = provider == kProviderTaa;
    if (GpuProfiler* profiler = GpuProfiler::Get();
        profiler != nullptr && profiler->Records(&scheduler)) {
        const std::string_view label = taa ? "upscaler Run (TAA)" : "upscaler Run (FSR)";
        // The key comes from the label, so TAA is timed apart from the other providers, which
        // share the FSR label. The label is stored only when its key is first seen.
        const u64 key = std::hash<std::string_view>{}(label) ^ 0xf5a00000;
        if (!profiler->described.contains(key)) {
            profiler->described.emplace(key, label);
        }
        profiler->WriteTimestamp(key);
    }

    VideoCore::Image& color = texture_cache.GetImage(scene_color);
    VideoCore::Image& depth = texture_cache.GetImage(camera_motion.depth_id);
    texture_cache.TouchImage(color);
    texture_cache.TouchImage(depth);

    const u32 s_w = color.info.size.width;
    const u32 s_h = color.info.size.height;
    const bool full = s_w == 1920 && s_h == 1080;
    bool proxied = false;
    u32 r_w = s_w;
    u32 r_h = s_h;
    if (!scaled_session && scene_targets.Reduced() && full) {
        const bool depth_full = depth.info.size.width == 1920 && depth.info.size.height == 1080;
        // Colour and depth must both qualify, because the provider reads them at one common size.
        // With a scene_targets.size of 1280x720, r_w and r_h become 1280x720 while s_w and s_h
        // stay 1920x1080.
        if (scene_targets.Eligible(color) && depth_full && scene_targets.Eligible(depth)) {
            proxied = true;
            r_w = scene_targets.size.width;
            r_h = scene_targets.size.height;
        } else {
            r_w = 1920;
            r_h = 1080;
        }
    }

    // Later steps rely on these points: the colour view is made as rgba16f, Merge binds the colour
    // as a storage image, and both backings are dereferenced. A mismatch only skips this frame,
    // since failed is left alone and the next frame may pass.
    if (color.info.pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        depth.info.size.width != s_w || depth.info.size.height != s_h ||
        !(color.usage_flags & Usage::eStorage) || color.backing == nullptr ||
        depth.backing == nullptr) {
        return;
    }
    if (!EnsureResources(r_w, r_h, s_w, s_h, true)) {
        // Unlike the mismatch above, this is treated as lasting: OnDispatch does not call Run
        // while failed is set.
        failed = true;
        return;
    }

    // A view must have its image's own format: the depth backing's.
    const vk::Format depth_format = depth.backing->image.image_ci.format;
    const vk::ImageView depth_view =
        CachedView(depth, depth_format, vk::ImageAspectFlagBits::eDepth);
    const vk::ImageView color_view =
        CachedView(color, vk::Format::eR16G16B16A16Sfloat, vk::ImageAspectFlagBits::eColor);

    // Vulkan does not allow compute dispatches inside a render pass, so any open one is ended
    // before the work below.
    scheduler.EndRendering();
    runtime.Transit(&depth, vk::ImageLayout::eGeneral, StageBit::eComputeShader,
                    AccessBit::eShaderRead);
    runtime.Transit(&color, vk::ImageLayout::eGeneral, StageBit::eComputeShader,
                    AccessBit::eShaderRead);
    runtime.FlushBarriers();

    // The guest's own images are the default inputs. When the scene was drawn into proxies, both
    // pairs are replaced together, so that image and view always belong to the same source.
    Input color_in{*color.backing->image, color_view};
    Input depth_in{*depth.backing->image, depth_view};
    if (proxied) {
        color_in = ReadProxy(scene_color, color);
        depth_in = ReadProxy(camera_motion.depth_id, depth);
    }

    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    // The optional keeps the scope open until Run returns, by whichever path. Its name is TAA for
    // the other providers too.
    std::optional<Breadcrumbs::Scope> crumb;
    if (Breadcrumbs::Enabled()) {
        crumb.emplace(cmd, scheduler.CrumbStream(), "TAA");
    }

    // The contents go, but last frame's writes must land before the layout
    // changes: those writes are in the source scope.
    Barrier(cmd, UpscalerImages::ToGeneral(*motion_image, StageBit::eAllCommands,
                                           AccessBit::eMemoryWrite, StageBit::eComputeShader,
                                           AccessBit::eShaderWrite, vk::ImageLayout::eUndefined));
    Barrier(cmd, UpscalerImages::ToGeneral(*output_image, StageBit::eAllCommands,
                                           AccessBit::eMemoryWrite, StageBit::eAllCommands,
                                           AccessBit::eShaderRead | AccessBit::eShaderWrite,
                                           vk::ImageLayout::eUndefined));

    // Motion is derived from the depth at render size. The barrier after it makes the result
    // readable for the provider and for the merge, which both use motion_image.
    camera_motion.RecordMotion(depth_in.view, *motion_view, r_w, r_h);
    Barrier(cmd, UpscalerImages::ToGeneral(*motion_image, StageBit::eComputeShader,
                                           AccessBit::eShaderWrite, StageBit::eAllCommands,
                                           AccessBit::eShaderRead, vk::ImageLayout::eGeneral));

    // RecordReactive is called only when no mask is ready yet. If it fails as well, the frame goes
    // on without a mask: FSR 3 gets an empty image, the FSR 4 reactive pass is left out and Merge
    // prepares the unused image itself.
    const bool mask = mask_ready || RecordReactive(color_in.view);

    const auto now = std::chrono::steady_clock::now();
    // The time runs from the previous run, not from the previous presented frame. After a pause of
    // three seconds the raw 3000 ms is beyond the limit of FrameMs, and the provider is told 16.6
    // ms.
    const float frame_ms = UpscalerRules::FrameMs(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_frame).count());
    last_frame = now;

    if (taa) {
        // The TAA names the snapshot image for its diagnostics; the
        // snapshot itself is not taken for "taa".
        Barrier(cmd, UpscalerImages::ToGeneral(
                         *opaque_image, StageBit::eAllCommands,
                         AccessBit::eMemoryRead | AccessBit::eMemoryWrite, StageBit::eComputeShader,
                         AccessBit::eShaderStorageWrite, vk::ImageLayout::eUndefined));
        RecordTaa(cmd, color_in.view, depth_in.view);
    } else if (UseFsr4()) {
        const Fsr4Upscaler::Image color_image{color_in.image, color_in.view, r_w, r_h,
                                              color.info.pixel_format};
        const Fsr4Upscaler::Image depth_image{depth_in.image, depth_in.view, r_w, r_h,
                                              depth_format};
        // On failure the function leaves before reset is cleared and before the merge, so a
        // pending history reset is kept for the next run.
        if (!RecordFsr4(cmd, color_image, depth_image, r_w, r_h, s_w, s_h, frame_ms)) {
            return;
        }
        // Other providers that take this branch get no reactive pass. It comes after the upscale
        // because RecordFsr4 has to be recorded first.
        if (mask && (provider == kProviderFsr4 || provider == kProviderFsr411)) {
            RecordFsr4Reactive(cmd, color_in.view, r_w, r_h, s_w, s_h);
        }
    } else if (!RecordFsr3(cmd, color, depth, color_in.image, depth_in.image, mask, r_w, r_h,
                           frame_ms)) {
        return;
    }

    // Reached only after the provider has been recorded, so from here on the history is taken to
    // continue from this frame.
    reset = false;
    dispatched_last_frame = true;
    if (!taa) {
        ExtraSharpen(*output_image, false, s_w, s_h);
    }
    // A negative number means no dump. The dump has to come before the merge: without proxies the
    // input is the scene colour image itself, which the merge overwrites.
    if (const int n = DumpFrame(); n >= 0) {
        camera_motion.PrintState(n);
        DumpImages(instance, scheduler, cmd, n, {{color_in.image, r_w, r_h, 8, "input", "rgba16f"}});
        DumpImages(instance, scheduler, cmd, n,
                   {{*motion_image, r_w, r_h, 4, "motion", "rg16f"},
                    {*output_image, s_w, s_h, 8, "output", "rgba16f"}});
        DumpImages(instance, scheduler, cmd, n,
                   {{depth_in.image, r_w, r_h, 4, "depth", "f32", vk::ImageAspectFlagBits::eDepth}});
        if (const vk::Image objects = camera_motion.ObjectMotionImage(r_w, r_h)) {
            DumpImages(instance, scheduler, cmd, n,
                       {{objects, r_w, r_h, 16, "objects", "rgba32f"}});
        }
    }

    // The old layout is GENERAL rather than undefined, because the provider's result must survive
    // the barrier.
    Barrier(cmd, UpscalerImages::ToGeneral(*output_image, StageBit::eAllCommands,
                                           AccessBit::eShaderRead | AccessBit::eShaderWrite,
                                           StageBit::eComputeShader, AccessBit::eShaderRead,
                                           vk::ImageLayout::eGeneral));
    // The earlier transition allowed reads only. The merge works on the scene colour in place, so
    // it now needs write access too.
    runtime.Transit(&color, vk::ImageLayout::eGeneral, StageBit::eComputeShader,
                    AccessBit::eShaderRead | AccessBit::eShaderWrite);
    runtime.FlushBarriers();

    u32 mode = 0;
    const int debug_view = settings.debug_view.load();
    // The mask view needs a mask and wins over view 2. With the toggle set and debug_view 2 the
    // mode is 1 if there is a mask and 2 if there is none; debug_view 1 without a mask leaves it
    // at 0.
    if (mask && (debug_view == 1 || ZovToggle::Disabled(UpscalerRules::kShowReactive))) {
        mode = 1;
    } else if (debug_view == 2) {
        mode = 2;
    }
    Merge(cmd, color_view, mask, mode, s_w, s_h);
}

// Asks for a view of the first level and layer in the guest image's format, and declares a compute
// shader read, so the caller adds no transition of its own for the proxy. Used for colour and
// depth alike.
TemporalUpscaler::Input TemporalUpscaler::ReadProxy(VideoCore::ImageId id,
                                                     const VideoCore::Image& image) {
    VideoCore::ImageViewInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.format = image.info.pixel_format;
    info.range.base = {0, 0};
    info.range.extent = {1, 1};
    const SceneTargets::Target target =
        scene_targets.Read(id, info, StageBit::eComputeShader, AccessBit::eShaderRead);
    return {target.image, target.view};
}

// Describes the frame to FSR 3, checks the description and only then records the dispatch. The
// input images may be proxies, but their formats and usage flags are taken from the guest images,
// and the output size is that of the guest colour. False means that failed has been set and
// nothing may be merged.
bool TemporalUpscaler::RecordFsr3(vk::CommandBuffer cmd, const VideoCore::Image& color,
                                  const VideoCore::Image& depth, vk::Image color_input,
                                  vk::Image depth_input, bool mask, u32 r_w, u32 r_h,
                                  float frame_ms) {
    const auto& settings = ZovSettings::Get();
    const u32 s_w = color.info.size.width;
    const u32 s_h = color.info.size.height;
    constexpr u32 kRead = FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ;
    // The toggle flips both axes: a jitter of 0.25, -0.10 is passed on as -0.25, 0.10.
    const float sign = ZovToggle::Disabled(UpscalerRules::kNegateFsr3Jitter) ? -1.0f : 1.0f;
    using UpscalerFsr3::Image;

    FfxVkPortableUpscaleDispatchInfo info{};
    info.structSize = sizeof(FfxVkPortableUpscaleDispatchInfo);
    info.commandBuffer = cmd;
    info.color = Image(color_input, color.info.pixel_format, r_w, r_h, color.usage_flags,
                       vk::ImageAspectFlagBits::eColor, kRead);
    info.depth = Image(depth_input, depth.backing->image.image_ci.format, r_w, r_h,
                       depth.usage_flags, vk::ImageAspectFlagBits::eDepth, kRead);
    info.motionVectors =
        Image(*motion_image, vk::Format::eR16G16Sfloat, r_w, r_h,
              Usage::eSampled | Usage::eStorage, vk::ImageAspectFlagBits::eColor, kRead);
    // No exposure image is supplied; the flags below name automatic exposure instead.
    info.exposure = UpscalerFsr3::NoImage();
    info.reactiveMask = mask ? Image(*reactive_image, vk::Format::eR8Unorm, r_w, r_h,
                                     Usage::eSampled | Usage::eStorage,
                                     vk::ImageAspectFlagBits::eColor, kRead)
                             : UpscalerFsr3::NoImage();
    info.transparencyAndCompositionMask = UpscalerFsr3::NoImage();
    info.output = Image(*output_image, vk::Format::eR16G16B16A16Sfloat, s_w, s_h,
                        Usage::eTransferSrc | Usage::eSampled | Usage::eStorage,
                        vk::ImageAspectFlagBits::eColor,
                        FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
    UpscalerFsr3::FillFrame(info, {{jitter[0] * sign, jitter[1] * sign},
                                   r_w,
                                   r_h,
                                   s_w,
                                   s_h,
                                   frame_ms,
                                   camera_motion.current.proj,
                                   settings.sharpness.load(),
                                   settings.sharpen.load(),
                                   reset,
                                   frame_id++});

    // Serves only as the reference that the dispatch is validated against; the context already
    // exists. Its limits equal this frame's sizes.
    const FfxVkPortableUpscaleCreateInfo create{
        .structSize = sizeof(FfxVkPortableUpscaleCreateInfo),
        .flags = FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT | FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE,
        .maxRenderSize = {r_w, r_h},
        .maxOutputSize = {s_w, s_h},
    };
    if (const u64 issues = ffxVkPortableValidateUpscaleDispatchInfo(&create, &info); issues != 0) {
        // The issues are printed once per process, while failed is set each time.
        static std::once_flag printed;
        std::call_once(printed, [issues] {
            PrintIssues("dispatch", issues);
        });
        failed = true;
        return false;
    }
    // Zero means success. The call records straight into cmd, so a failure is known here and can
    // still stop the merge.
    if (ffxVkPortableUpscaleContextRecordDispatch(context, &info) != 0) {
        std::printf("Upscaler: FSR 3 dispatch failed\n");
        failed = true;
        return false;
    }
    return true;
}

// Binds the upscaled image, the scene, the mask and two motion images, and runs one compute pass
// over the output size. Every binding needs a valid image even if the shader has no use for it
// this frame, which is why missing ones are replaced or prepared first.
void TemporalUpscaler::Merge(vk::CommandBuffer cmd, vk::ImageView scene, bool mask, u32 mode,
                             u32 s_w, u32 s_h) {
    if (!mask) {
        // No mask this frame: the merge still names it, so its image must be
        // in GENERAL; its contents are not read.
        Barrier(cmd, UpscalerImages::ToGeneral(
                         *reactive_image, StageBit::eAllCommands,
                         AccessBit::eMemoryRead | AccessBit::eMemoryWrite, StageBit::eComputeShader,
                         AccessBit::eShaderStorageRead, vk::ImageLayout::eUndefined));
    }
    vk::ImageView objects = camera_motion.ObjectMotionView();
    // Without object motion the camera motion view fills the slot; it is already in GENERAL and
    // readable.
    if (!objects) {
        objects = *motion_view;
    }
    using Type = vk::DescriptorType;
    // The writes below hold pointers to these structures, so they must stay alive until the
    // descriptors have been pushed.
    const vk::DescriptorImageInfo upscaled_info{{}, *output_view, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo scene_info{{}, scene, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo reactive_info{{}, *reactive_view, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo motion_info{{}, *motion_view, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo objects_info{{}, objects, vk::ImageLayout::eGeneral};
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, Type::eStorageImage, &upscaled_info},
        vk::WriteDescriptorSet{{}, 1, 0, 1, Type::eStorageImage, &scene_info},
        vk::WriteDescriptorSet{{}, 2, 0, 1, Type::eStorageImage, &reactive_info},
        vk::WriteDescriptorSet{{}, 3, 0, 1, Type::eSampledImage, &motion_info},
        vk::WriteDescriptorSet{{}, 4, 0, 1, Type::eSampledImage, &objects_info},
    };
    const MergeParams params{mode};
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *merge_pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *merge_pipeline_layout, 0, writes);
    cmd.pushConstants(*merge_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                      &params);
    // Rounds up, so a partly filled block of 8 at the edge is covered as well: 1920x1080 gives 240
    // by 135 groups.
    cmd.dispatch((s_w + 7) / 8, (s_h + 7) / 8, 1);
}

} // namespace Vulkan
