// The UI-phase path: when the output is not the game's own 1920x1080 (or the
// render size is fixed for the run), the frame is split at its first UI draw.
// The scene before it is brought to the output size, upscaled by the provider
// or merely stretched, and the game's UI is then drawn over it at the output
// size into the UI images.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "ffx_vk_portable.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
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
using Layout = vk::ImageLayout;
using Usage = vk::ImageUsageFlagBits;

// The barrier is captured by value, because the recorded command may run after the caller's
// temporary is gone.
void RecordBarrier(Scheduler& scheduler, const vk::ImageMemoryBarrier2& barrier) {
    scheduler.Record([barrier](vk::CommandBuffer cmd) {
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
    });
}

// The UI image after the provider wrote it, ready for the UI draws.
vk::ImageMemoryBarrier2 UiDrawable(vk::Image ui_image) {
    // Attachment reads are included beside writes, since blended UI draws read the background that
    // is already in the image.
    return UpscalerImages::ToGeneral(ui_image, StageBit::eAllCommands,
                                     AccessBit::eShaderRead | AccessBit::eShaderWrite,
                                     StageBit::eColorAttachmentOutput,
                                     AccessBit::eColorAttachmentRead |
                                         AccessBit::eColorAttachmentWrite);
}

} // namespace

// Follows the frame from draw to draw. Outside the scaled path it only watches for the first UI
// draw; before the UI phase it looks for the draw that should start it; during the phase it only
// keeps the UI depth in step with the game's depth buffer.
void TemporalUpscaler::OnDraw(u64 vs_hash, VideoCore::ImageId color, VideoCore::ImageId depth,
                              bool native_viewport) {
    if (!Scaled()) {
        // The native run does the upscaling; the UI only ends its chance.
        if (vs_hash == ui_trigger_vs) {
            done_this_frame = true;
        }
        return;
    }
    if (ui_phase) {
        // A draw without a colour target still counts as UI when its shader is a movie shader.
        // Draws without depth, or with the depth already in use, need no change.
        const bool ui_pass =
            color == ui_color || (color == kNoImage && UiComposition::MovieShader(vs_hash));
        if (!ui_pass || depth == kNoImage || depth == ui_depth) {
            return;
        }
        // The UI moved to another depth buffer: the UI depth starts from it.
        VideoCore::Image& image = texture_cache.GetImage(depth);
        texture_cache.TouchImage(image);
        // The depth format may differ from the last one, so the UI images are checked against it
        // before the depth is prepared. Storing the id last lets the next draw with the same
        // buffer return early.
        EnsureUiResources(ui_width, ui_height, ui_format, image.info.pixel_format);
        PrepareUiDepth(depth);
        ui_depth = depth;
        return;
    }
    if (color == kNoImage) {
        return;
    }
    VideoCore::Image& image = texture_cache.GetImage(color);
    texture_cache.TouchImage(image);
    // The UI may be recognised by its vertex shader or by a movie shader. A native viewport counts
    // only in a scaled session.
    const bool candidate = vs_hash == ui_trigger_vs || UiComposition::MovieShader(vs_hash) ||
                           (native_viewport && scaled_session);
    const vk::Format format = image.info.pixel_format;
    // A candidate shader is not enough: the target must also be an 8-bit RGBA image of a render
    // target size and not a display buffer, otherwise the frame could be split at the wrong image.
    const bool ui_draw = candidate &&
                         (format == vk::Format::eR8G8B8A8Srgb ||
                          format == vk::Format::eR8G8B8A8Unorm) &&
                         RenderTarget(image.info.size.width, image.info.size.height) &&
                         !FrameCapture::IsDisplayBuffer(image.info.guest_address) && Scaled();
    // Upscaling needs both cameras and a depth image, and the UI must be drawn onto ldr_target,
    // since that is the image RunScaled reads.
    const bool scene_ready = camera_motion.current.valid && camera_motion.previous.valid &&
                             camera_motion.depth_id != CameraDetection::kNoImage &&
                             color == ldr_target;
    switch (UiComposition::Choose(Scaled(), ui_draw, scene_ready, Active())) {
    case UiComposition::Background::None:
        return;
    case UiComposition::Background::Temporal:
        // RunScaled returns nothing; ui_phase tells whether it succeeded. If it did not, the case
        // falls through to the copy, so the UI still gets a background in this frame.
        RunScaled();
        if (ui_phase) {
            return;
        }
        [[fallthrough]];
    case UiComposition::Background::Copy:
        RunUiOnly(color, depth);
        return;
    }
}

// Upscales the LDR scene to the output size and leaves it in ui_image, ready for the UI. FSR 3
// writes ui_image itself, while the other providers write output_image, which is then blitted
// across. Success is shown by ui_phase being set; a return without it sends OnDraw to RunUiOnly.
void TemporalUpscaler::RunScaled() {
    const auto& settings = ZovSettings::Get();
    const int provider = settings.upscaler.load();
    const bool taa = provider == kProviderTaa;
    if (GpuProfiler* profiler = GpuProfiler::Get();
        profiler != nullptr && profiler->Records(&scheduler)) {
        const std::string_view label =
            taa ? "upscaler RunScaled (TAA)" : "upscaler RunScaled (FSR)";
        const u64 key = std::hash<std::string_view>{}(label) ^ 0xf5a00000;
        profiler->described.try_emplace(key, label);
        profiler->WriteTimestamp(key);
    }

    const VideoCore::ImageId ldr_id = ldr_target;
    const VideoCore::ImageId depth_id = camera_motion.depth_id;
    VideoCore::Image& ldr = texture_cache.GetImage(ldr_id);
    VideoCore::Image& depth = texture_cache.GetImage(depth_id);
    texture_cache.TouchImage(ldr);
    texture_cache.TouchImage(depth);

    const u32 iw = ldr.info.size.width;
    const u32 ih = ldr.info.size.height;
    // The size the scene really covers, which can be smaller than the image that holds it.
    const vk::Extent2D render = SceneSize(iw, ih);
    const vk::Extent2D out{target_width, target_height};
    // Depth must match the colour, and neither side may shrink: a 2560x1440 render size with a
    // 1920x1080 output is turned down here. The frame then falls back to the copy, and failed
    // stays untouched.
    if (iw != depth.info.size.width || ih != depth.info.size.height ||
        out.width < render.width || out.height < render.height || ldr.backing == nullptr ||
        depth.backing == nullptr) {
        return;
    }
    if (!EnsureResources(render.width, render.height, out.width, out.height, false)) {
        failed = true;
        return;
    }
    const vk::Format ldr_format = ldr.info.pixel_format;
    // The UI images take the output size, the LDR colour format and the scene's depth format. They
    // have to exist before the barriers and the provider below name ui_image.
    EnsureUiResources(out.width, out.height, ldr_format, depth.info.pixel_format);
    PrepareUiDepth(depth_id);

    // A view must have its image's own format: the depth backing's.
    const vk::Format depth_format = depth.backing->image.image_ci.format;
    Input color_in;
    Input depth_in;
    vk::Extent2D input = render;
    // In a scaled session the guest images are the source, at their full size: with a scene of
    // 1280x720 in a 1920x1080 image, input is 1920x1080 and render stays 1280x720. Otherwise the
    // proxies are read and both sizes are equal.
    if (scaled_session) {
        input = vk::Extent2D{iw, ih};
        color_in = {*ldr.backing->image,
                    CachedView(ldr, ldr_format, vk::ImageAspectFlagBits::eColor)};
        depth_in = {*depth.backing->image,
                    CachedView(depth, depth_format, vk::ImageAspectFlagBits::eDepth)};
        // Only the guest images need this; ReadProxy states the access for the proxies itself.
        runtime.Transit(&depth, Layout::eGeneral, StageBit::eComputeShader,
                        AccessBit::eShaderRead);
        runtime.Transit(&ldr, Layout::eGeneral, StageBit::eComputeShader, AccessBit::eShaderRead);
        runtime.FlushBarriers();
    } else {
        color_in = ReadProxy(ldr_id, ldr);
        depth_in = ReadProxy(depth_id, depth);
    }
    // The barriers and dispatches that follow must lie outside a render pass.
    scheduler.EndRendering();

    // The contents go, but last frame's writes must land before the layouts
    // change: those writes are in the source scope.
    RecordBarrier(scheduler, UpscalerImages::ToGeneral(
                                 *ui_image, StageBit::eAllCommands, AccessBit::eMemoryWrite,
                                 StageBit::eAllCommands,
                                 AccessBit::eShaderRead | AccessBit::eShaderWrite,
                                 Layout::eUndefined));
    RecordBarrier(scheduler, UpscalerImages::ToGeneral(
                                 *motion_image, StageBit::eAllCommands, AccessBit::eMemoryWrite,
                                 StageBit::eComputeShader, AccessBit::eShaderWrite,
                                 Layout::eUndefined));
    // Motion is written at render size even when the depth image is larger, and motion_image is
    // described to FSR 3 with that same size.
    camera_motion.RecordMotion(depth_in.view, *motion_view, render.width, render.height);
    RecordBarrier(scheduler,
                  UpscalerImages::ToGeneral(*motion_image, StageBit::eComputeShader,
                                            AccessBit::eShaderWrite, StageBit::eAllCommands,
                                            AccessBit::eShaderRead));

    const auto now = std::chrono::steady_clock::now();
    const float frame_ms = UpscalerRules::FrameMs(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_frame).count());
    // The native run uses the same field, so the measured gap reaches back to whichever of the two
    // ran last.
    last_frame = now;

    if (!UseFsr4() && !taa) {
        // FSR 3 handles its own sharpening and final barrier, so nothing after this branch applies
        // to it. On failure the UI phase does not begin, yet the frame counts as done, and OnDraw
        // goes on to the copy.
        if (RunScaledFsr3(ldr, depth, color_in.image, depth_in.image, input, render, frame_ms)) {
            ui_phase = true;
            ui_color = ldr_id;
            ui_depth = depth_id;
        }
        done_this_frame = true;
        return;
    }

    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    RecordBarrier(scheduler, UpscalerImages::ToGeneral(
                                 *output_image, StageBit::eAllCommands, AccessBit::eMemoryWrite,
                                 StageBit::eAllCommands,
                                 AccessBit::eShaderRead | AccessBit::eShaderWrite,
                                 Layout::eUndefined));
    if (taa) {
        // The TAA names the snapshot image for its diagnostics.
        RecordBarrier(scheduler, UpscalerImages::ToGeneral(
                                     *opaque_image, StageBit::eAllCommands,
                                     AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
                                     StageBit::eComputeShader, AccessBit::eShaderStorageWrite,
                                     Layout::eUndefined));
        RecordTaa(cmd, color_in.view, depth_in.view);
    } else if (provider == kProviderDlss) {
        // The images are described at input size, while the call below also gets the render size,
        // so the two may differ in a scaled session.
        const Fsr4Upscaler::Image color_image{color_in.image, color_in.view, input.width,
                                              input.height, ldr_format};
        const Fsr4Upscaler::Image depth_image{depth_in.image, depth_in.view, input.width,
                                              input.height, depth_format};
        if (!RecordFsr4(cmd, color_image, depth_image, render.width, render.height, out.width,
                        out.height, frame_ms)) {
            // Marks the frame as used up while ui_phase stays false, which is how OnDraw learns
            // that it must copy instead.
            done_this_frame = true;
            return;
        }
    } else {
        // One decision governs both ends. If the colour is decoded before the upscale, the result
        // has to be encoded again after it; doing only one of the two would leave the UI on a
        // background in the wrong encoding.
        const bool linear = DecideFsr4Linear(ldr_format);
        if (linear) {
            RecordFsr4Decode(cmd, color_in.view, input.width, input.height);
        }
        const Fsr4Upscaler::Image color_image =
            linear ? Fsr4Upscaler::Image{*fsr4_linear_image, *fsr4_linear_view, input.width,
                                         input.height, vk::Format::eUndefined}
                   : Fsr4Upscaler::Image{color_in.image, color_in.view, input.width,
                                         input.height, vk::Format::eUndefined};
        const Fsr4Upscaler::Image depth_image{depth_in.image, depth_in.view, input.width,
                                              input.height, vk::Format::eUndefined};
        if (!RecordFsr4(cmd, color_image, depth_image, render.width, render.height, out.width,
                        out.height, frame_ms)) {
            done_this_frame = true;
            return;
        }
        if (linear) {
            RecordFsr4Encode(cmd, out.width, out.height);
        }
        // Uses a mask only if one is ready, as this path records none itself. The pass gets the
        // undecoded colour and therefore follows the encode.
        if (mask_ready) {
            RecordFsr4Reactive(cmd, color_in.view, render.width, render.height, out.width,
                               out.height);
        }
    }
    if (!taa) {
        ExtraSharpen(*output_image, false, out.width, out.height);
    }

    // The provider's writes must be finished and visible before the blit reads them. The target
    // gets a barrier of its own, because a blit writes through the transfer access.
    RecordBarrier(scheduler, UpscalerImages::ToGeneral(
                                 *output_image, StageBit::eAllCommands,
                                 AccessBit::eShaderRead | AccessBit::eShaderWrite,
                                 StageBit::eBlit, AccessBit::eTransferRead));
    RecordBarrier(scheduler, UpscalerImages::ToGeneral(
                                 *ui_image, StageBit::eAllCommands,
                                 AccessBit::eShaderRead | AccessBit::eShaderWrite,
                                 StageBit::eBlit, AccessBit::eTransferWrite));
    // A blit converts between formats, which a plain image copy does not: the source is rgba16f
    // and the target has the LDR format. Both have the output size, so nearest filtering maps each
    // pixel onto itself. The handles and the size are captured by value for when the command runs.
    scheduler.Record([source = *output_image, target = *ui_image, out](vk::CommandBuffer cmd) {
        const vk::ImageSubresourceLayers color{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        const vk::Offset3D end{static_cast<s32>(out.width), static_cast<s32>(out.height), 1};
        const vk::ImageBlit region{color, {vk::Offset3D{}, end}, color, {vk::Offset3D{}, end}};
        cmd.blitImage(source, Layout::eGeneral, target, Layout::eGeneral, region,
                      vk::Filter::eNearest);
    });
    // Makes the blitted background visible to the UI draws, which load it, blend with it and write
    // over it.
    RecordBarrier(scheduler, UpscalerImages::ToGeneral(
                                 *ui_image, StageBit::eBlit, AccessBit::eTransferWrite,
                                 StageBit::eColorAttachmentOutput,
                                 AccessBit::eColorAttachmentRead |
                                     AccessBit::eColorAttachmentWrite));
    // Cleared only on the way that reached a result, so a failed attempt keeps a requested reset
    // pending.
    reset = false;
    dispatched_last_frame = true;
    if (const int n = DumpFrame(); n >= 0) {
        camera_motion.PrintState(n);
        DumpImages(instance, scheduler, cmd, n,
                   {{color_in.image, input.width, input.height, 4, "input", "rgba"},
                    {*motion_image, render.width, render.height, 4, "motion", "rg16f"},
                    {*output_image, out.width, out.height, 8, "output", "rgba16f"}});
        DumpImages(instance, scheduler, cmd, n,
                   {{depth_in.image, input.width, input.height, 4, "depth", "f32",
                     vk::ImageAspectFlagBits::eDepth}});
        // The history images are dumped only for TAA, and only if the variable is set, whatever
        // its value.
        if (taa && std::getenv("ZOV_TAA_DIAGNOSTICS") != nullptr) {
            DumpImages(instance, scheduler, cmd, n,
                       {{*taa_history[taa_next], out.width, out.height, 16, "previous_history",
                         "rgba32f"},
                        {*opaque_image, out.width, out.height, 8, "history_sample", "rgba16f"}});
        }
        if (const vk::Image objects =
                camera_motion.ObjectMotionImage(render.width, render.height)) {
            DumpImages(instance, scheduler, cmd, n,
                       {{objects, render.width, render.height, 16, "objects", "rgba32f"}});
        }
    }

    // These fields switch OnDraw to its UI branch. The ids are those of the guest images, not of
    // ui_image, because the game's later draws are compared with them.
    done_this_frame = true;
    ui_phase = true;
    ui_color = ldr_id;
    ui_depth = depth_id;
}

// Describes and validates at once, but leaves the dispatch to a recorded command. True therefore
// means that the work was queued, not that the dispatch succeeded; a later failure shows up in
// dispatch_failed.
bool TemporalUpscaler::RunScaledFsr3(const VideoCore::Image& ldr, const VideoCore::Image& depth,
                                     vk::Image color_input, vk::Image depth_input,
                                     vk::Extent2D input, vk::Extent2D render, float frame_ms) {
    const auto& settings = ZovSettings::Get();
    const int provider = settings.upscaler.load();
    constexpr u32 kRead = FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ;
    using UpscalerFsr3::Image;
    const float sign = ZovToggle::Disabled(UpscalerRules::kNegateFsr3Jitter) ? -1.0f : 1.0f;
    // All conditions must hold: a ready mask, the setting switched on, the toggle off and a
    // provider other than DLSS, which can also arrive here when UseFsr4 says no.
    const bool mask = mask_ready && provider != kProviderDlss && settings.reactive.load() &&
                      !ZovToggle::Disabled(UpscalerRules::kNoReactive);

    FfxVkPortableUpscaleDispatchInfo info{};
    info.structSize = sizeof(FfxVkPortableUpscaleDispatchInfo);
    // Validation needs a command buffer; the recorded command puts in its own.
    info.commandBuffer = reinterpret_cast<VkCommandBuffer>(uintptr_t{1});
    // Colour and depth are described at input size, motion and mask at render size. FillFrame
    // receives the render size, which tells FSR 3 how much of a larger input belongs to the scene.
    info.color = Image(color_input, ldr.info.pixel_format, input.width, input.height,
                       ldr.usage_flags, vk::ImageAspectFlagBits::eColor, kRead);
    info.depth = Image(depth_input, depth.info.pixel_format, input.width, input.height,
                       depth.usage_flags, vk::ImageAspectFlagBits::eDepth, kRead);
    info.motionVectors = Image(*motion_image, vk::Format::eR16G16Sfloat, render.width,
                               render.height, Usage::eSampled | Usage::eStorage,
                               vk::ImageAspectFlagBits::eColor, kRead);
    info.exposure = UpscalerFsr3::NoImage();
    info.reactiveMask = mask ? Image(*reactive_image, vk::Format::eR8Unorm, render.width,
                                     render.height, Usage::eSampled | Usage::eStorage,
                                     vk::ImageAspectFlagBits::eColor, kRead)
                             : UpscalerFsr3::NoImage();
    info.transparencyAndCompositionMask = UpscalerFsr3::NoImage();
    // The UI image is mutable: FSR 3.1 writes it as UNORM whatever the LDR format.
    info.output = Image(*ui_image, vk::Format::eR8G8B8A8Unorm, target_width, target_height,
                        Usage::eSampled | Usage::eStorage | Usage::eColorAttachment,
                        vk::ImageAspectFlagBits::eColor,
                        FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
    // The jitter sign follows the same toggle as in the native run, and frame_id is the same
    // counter. It moves on even if the validation below turns the frame down.
    UpscalerFsr3::FillFrame(info, {{jitter[0] * sign, jitter[1] * sign},
                                   render.width,
                                   render.height,
                                   target_width,
                                   target_height,
                                   frame_ms,
                                   camera_motion.current.proj,
                                   settings.sharpness.load(),
                                   settings.sharpen.load(),
                                   reset,
                                   frame_id++});
    // No flags here, whereas the native run names HDR colour and automatic exposure: this input is
    // the 8-bit LDR image. As there, the structure serves only for the validation.
    const FfxVkPortableUpscaleCreateInfo create{
        .structSize = sizeof(FfxVkPortableUpscaleCreateInfo),
        .flags = 0,
        .maxRenderSize = {render.width, render.height},
        .maxOutputSize = {target_width, target_height},
    };
    if (const u64 issues = ffxVkPortableValidateUpscaleDispatchInfo(&create, &info); issues != 0) {
        PrintIssues("scaled dispatch", issues);
        failed = true;
        // RunScaled has already opened the UI image to shader writes, so it is handed over to the
        // UI draws even when nothing was dispatched.
        RecordBarrier(scheduler, UiDrawable(*ui_image));
        return false;
    }
    // The description is copied into the command, and mutable lets it replace the placeholder with
    // the real command buffer. The command also uses this object through the captured pointer, so
    // the object must outlive it.
    scheduler.Record([this, context = context, info](vk::CommandBuffer cmd) mutable {
        info.commandBuffer = cmd;
        if (ffxVkPortableUpscaleContextRecordDispatch(context, &info) != 0) {
            std::printf("Upscaler: FSR 3 scaled dispatch failed\n");
            // The caller has been given its answer by the time this may run, so the failure is
            // left in a field instead of a return value.
            dispatch_failed.store(true);
        }
    });
    reset = false;
    dispatched_last_frame = true;
    // Sharpening is queued after the dispatch and before the barrier, so it works on the upscaled
    // picture and the UI draws wait for it too. The flag is true for ui_image and false where
    // output_image is sharpened.
    ExtraSharpen(*ui_image, true, target_width, target_height);
    RecordBarrier(scheduler, UiDrawable(*ui_image));
    return true;
}

} // namespace Vulkan
