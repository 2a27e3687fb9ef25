// A UI-phase frame with "taa" at 1280x720 on lavapipe: the UI trigger draw
// through OnDraw (motion, TAA with sharpen, the blit into the UI image, the
// UI depth started from the game's depth) to GPU completion, beside the same
// GPU work recorded straight into the scheduler's command buffer, in the same
// run. Run under an X server.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_report.h"
#include "guest_pages.h"
#include "upscaler_parts.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_images.h"
#include "zov_settings.h"

namespace {

// Times two closures in turn on the same images and reports the ratio of their medians. main puts
// a colour and a depth image in guest memory and finds them through the texture cache; path_frame
// then drives the upscaler's entry points, while raw_frame records equivalent commands by hand.
// One path_frame has to run first, because raw_frame uses the UI, motion and output images that it
// creates. Both closures end in the scheduler's Finish, so each time covers recording as well as
// the wait for the GPU.
constexpr u32 kWidth = 1280;
constexpr u32 kHeight = 720;
constexpr int kRuns = 15;
// Given to OnDraw as its first argument; main gives up if a draw with this value leaves ui_phase
// unset.
constexpr u64 kUiTrigger = 0x34e8a281;

using StageBit = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

// The barrier may be a temporary: DependencyInfo only points to it, and the call reads it before
// the caller's full expression ends.
void Barrier(vk::CommandBuffer cmd, const vk::ImageMemoryBarrier2& barrier) {
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

// Describes a linear surface with one mip and one layer and lets the cache find it by that
// description. The caller must have mapped kWidth * kHeight * bytes from address on: 3,686,400
// bytes at 4 bytes a pixel, 7,372,800 at 8.
VideoCore::ImageId GuestImage(VideoCore::TextureCache& cache, vk::Format format, u32 bytes,
                              VAddr address, bool depth) {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = format;
    info.num_bits = bytes * 8;
    info.size = {kWidth, kHeight, 1};
    info.pitch = kWidth;
    info.resources = {1, 1};
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.mips_layout[0] = {kWidth * kHeight * bytes, kWidth, kHeight, 0};
    info.guest_address = address;
    info.guest_size = kWidth * kHeight * bytes;
    // Depth and stencil go together here, as the one depth format passed in is D32SfloatS8Uint.
    info.props.is_depth = depth ? 1 : 0;
    info.props.has_stencil = depth ? 1 : 0;
    VideoCore::TextureCache::ImageDesc desc{};
    desc.info = info;
    desc.view_info.format = format;
    desc.type = depth ? VideoCore::TextureCache::BindingType::DepthTarget
                      : VideoCore::TextureCache::BindingType::RenderTarget;
    return cache.FindImage(desc);
}

} // namespace

// Returns 1 only when the UI phase does not start; a ratio above the goal still returns 0.
int main() {
    // A fixed-render run at 1280x720: the TAA's render size is the output size.
    setenv("ZOV_OUTPUT_RES", "1280x720", 1);
    // Both variables are set before the settings are fetched and the parts are built.
    setenv("ZOV_RENDER_RES", "1280x720", 1);
    const VAddr ldr_address = GuestPages::kBase;
    // 16 MiB above the colour image, which takes only 0x384000 bytes, so the two never overlap;
    // the depth image's 0x708000 bytes also end within the 0x2000000 mapped below.
    const VAddr depth_address = GuestPages::kBase + 0x1000000;
    GuestPages::Map(ldr_address, 0x2000000);
    // Gives both images defined contents before the cache sees them; a colour channel of 0x40 is
    // 64 / 255, about 0.25.
    std::memset(reinterpret_cast<void*>(ldr_address), 0x40, 0x2000000);

    // Declared before the upscaler, which is built from references to these parts, so it is
    // destroyed after it.
    const auto owned = std::make_unique<UpscalerParts>();
    UpscalerParts& parts = *owned;
    auto& settings = ZovSettings::Get();
    settings.upscaler = Vulkan::kProviderTaa;
    settings.sharpen = true;
    settings.sharpness = 0.8f;

    Vulkan::TemporalUpscaler upscaler{parts.instance,      parts.scheduler,
                                      parts.texture_cache, parts.runtime,
                                      parts.camera,        parts.scene_targets};
    const VideoCore::ImageId ldr = GuestImage(parts.texture_cache, vk::Format::eR8G8B8A8Unorm,
                                              4, ldr_address, false);
    const VideoCore::ImageId depth = GuestImage(
        parts.texture_cache, vk::Format::eD32SfloatS8Uint, 8, depth_address, true);
    // The camera gets the same depth image as OnDraw, before the first frame runs.
    parts.camera.depth_id = depth;

    // One frame of the path: frame start, the LDR target, the UI trigger draw.
    const auto path_frame = [&] {
        upscaler.OnFrameStart();
        upscaler.OnColorTarget(ldr);
        upscaler.OnDraw(kUiTrigger, ldr, depth, false);
        // Submits and waits, so that a timed frame includes its GPU work and leaves none running
        // into the next measurement.
        parts.scheduler.Finish();
    };
    path_frame(); // builds the resources and the UI images
    // Without the UI phase, raw_frame would have no UI images to dereference and there would be
    // nothing to compare.
    if (!upscaler.ui_phase) {
        std::printf("UI phase: the trigger draw did not start it\n");
        return 1;
    }

    // The same GPU work recorded straight: the UI depth cleared and filled,
    // motion, TAA with sharpen, the blit into the UI image, their barriers.
    VideoCore::Image& ldr_image = parts.texture_cache.GetImage(ldr);
    VideoCore::Image& depth_image = parts.texture_cache.GetImage(depth);
    // The views are fetched once, outside raw_frame, so that no view lookup counts towards the raw
    // time.
    const vk::ImageView color_view =
        upscaler.CachedView(ldr_image, vk::Format::eR8G8B8A8Unorm,
                            vk::ImageAspectFlagBits::eColor);
    const vk::ImageView depth_view =
        upscaler.CachedView(depth_image, vk::Format::eD32SfloatS8Uint,
                            vk::ImageAspectFlagBits::eDepth);
    const vk::Image depth_source = *depth_image.backing->image;
    const auto raw_frame = [&] {
        // Clears, blits and dispatches are not allowed inside a rendering pass, so an open one has
        // to end first.
        parts.scheduler.EndRendering();
        // Fetched anew each frame, since the Finish of the frame before submitted the buffer then
        // in use.
        const vk::CommandBuffer cmd = parts.scheduler.CommandBuffer();
        const vk::ImageAspectFlags both =
            vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
        const vk::Offset3D end{static_cast<s32>(kWidth), static_cast<s32>(kHeight), 1};
        // The guest depth: sampled by the motion pass and blitted, in GENERAL.
        Barrier(cmd, Vulkan::UpscalerImages::Barrier(
                         depth_source, both, StageBit::eAllCommands, AccessBit::eMemoryWrite,
                         StageBit::eTransfer | StageBit::eComputeShader,
                         AccessBit::eTransferRead | AccessBit::eShaderRead, Layout::eGeneral,
                         Layout::eGeneral));
        // The old contents may be dropped with eUndefined, because the clear and the blit write
        // the whole image again.
        Barrier(cmd, Vulkan::UpscalerImages::Barrier(
                         *upscaler.ui_depth_image, both, StageBit::eAllCommands,
                         AccessBit::eMemoryRead | AccessBit::eMemoryWrite, StageBit::eTransfer,
                         AccessBit::eTransferWrite, Layout::eUndefined,
                         Layout::eTransferDstOptimal));
        // Sets depth to 1.0 and stencil to 0. The blit below replaces only the depth, so this
        // clear is what defines the stencil.
        cmd.clearDepthStencilImage(*upscaler.ui_depth_image, Layout::eTransferDstOptimal,
                                   {1.0f, 0}, vk::ImageSubresourceRange{both, 0, 1, 0, 1});
        // The layout stays the same, but the clear and the blit both write depth; without this
        // barrier their writes could land in either order.
        Barrier(cmd, Vulkan::UpscalerImages::Barrier(
                         *upscaler.ui_depth_image, both, StageBit::eTransfer,
                         AccessBit::eTransferWrite, StageBit::eTransfer,
                         AccessBit::eTransferWrite, Layout::eTransferDstOptimal,
                         Layout::eTransferDstOptimal));
        const vk::ImageSubresourceLayers depth_layers{vk::ImageAspectFlagBits::eDepth, 0, 0, 1};
        // Vulkan allows only the nearest filter for depth formats. Source and destination have the
        // same size, so each pixel is copied unchanged.
        cmd.blitImage(depth_source, Layout::eGeneral, *upscaler.ui_depth_image,
                      Layout::eTransferDstOptimal,
                      vk::ImageBlit{depth_layers, {vk::Offset3D{}, end}, depth_layers,
                                    {vk::Offset3D{}, end}},
                      vk::Filter::eNearest);
        // Leaves the UI depth ready for depth tests and writes by the draws that would follow.
        Barrier(cmd, Vulkan::UpscalerImages::Barrier(
                         *upscaler.ui_depth_image, both, StageBit::eTransfer,
                         AccessBit::eTransferWrite,
                         StageBit::eEarlyFragmentTests | StageBit::eLateFragmentTests,
                         AccessBit::eDepthStencilAttachmentRead |
                             AccessBit::eDepthStencilAttachmentWrite,
                         Layout::eTransferDstOptimal, Layout::eGeneral));
        Barrier(cmd, Vulkan::UpscalerImages::ToGeneral(
                         *upscaler.ui_image, StageBit::eAllCommands, AccessBit::eMemoryWrite,
                         StageBit::eAllCommands, AccessBit::eShaderRead | AccessBit::eShaderWrite,
                         Layout::eUndefined));
        Barrier(cmd, Vulkan::UpscalerImages::ToGeneral(
                         *upscaler.motion_image, StageBit::eAllCommands, AccessBit::eMemoryWrite,
                         StageBit::eComputeShader, AccessBit::eShaderWrite, Layout::eUndefined));
        // Takes no command buffer, unlike RecordTaa. The camera was built on the same scheduler,
        // so cmd has to be that scheduler's current buffer for the barriers around this call to
        // order its work.
        parts.camera.RecordMotion(depth_view, *upscaler.motion_view, kWidth, kHeight);
        // Makes the finished motion vectors visible to the shader reads in RecordTaa.
        Barrier(cmd, Vulkan::UpscalerImages::ToGeneral(
                         *upscaler.motion_image, StageBit::eComputeShader,
                         AccessBit::eShaderWrite, StageBit::eAllCommands,
                         AccessBit::eShaderRead));
        Barrier(cmd, Vulkan::UpscalerImages::ToGeneral(
                         *upscaler.output_image, StageBit::eAllCommands, AccessBit::eMemoryWrite,
                         StageBit::eAllCommands, AccessBit::eShaderRead | AccessBit::eShaderWrite,
                         Layout::eUndefined));
        Barrier(cmd, Vulkan::UpscalerImages::ToGeneral(
                         *upscaler.opaque_image, StageBit::eAllCommands,
                         AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
                         StageBit::eComputeShader, AccessBit::eShaderStorageWrite,
                         Layout::eUndefined));
        // Has to come after the motion pass and the barriers that put the output and opaque images
        // in GENERAL.
        upscaler.RecordTaa(cmd, color_view, depth_view);
        // This barrier and the next order the blit after the shaders: the output becomes its
        // source and the UI image its destination, both staying in GENERAL.
        Barrier(cmd, Vulkan::UpscalerImages::ToGeneral(
                         *upscaler.output_image, StageBit::eAllCommands,
                         AccessBit::eShaderRead | AccessBit::eShaderWrite, StageBit::eBlit,
                         AccessBit::eTransferRead));
        Barrier(cmd, Vulkan::UpscalerImages::ToGeneral(
                         *upscaler.ui_image, StageBit::eAllCommands,
                         AccessBit::eShaderRead | AccessBit::eShaderWrite, StageBit::eBlit,
                         AccessBit::eTransferWrite));
        const vk::ImageSubresourceLayers color{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        cmd.blitImage(*upscaler.output_image, Layout::eGeneral, *upscaler.ui_image,
                      Layout::eGeneral,
                      vk::ImageBlit{color, {vk::Offset3D{}, end}, color, {vk::Offset3D{}, end}},
                      vk::Filter::eNearest);
        // Hands the UI image to colour attachment use, as the depth was handed over above, so the
        // raw side ends with both targets ready for drawing.
        Barrier(cmd, Vulkan::UpscalerImages::ToGeneral(
                         *upscaler.ui_image, StageBit::eBlit, AccessBit::eTransferWrite,
                         StageBit::eColorAttachmentOutput,
                         AccessBit::eColorAttachmentRead | AccessBit::eColorAttachmentWrite));
        parts.scheduler.Finish();
    };

    std::vector<double> path;
    std::vector<double> raw;
    const auto Seconds = [](const auto& frame) {
        const auto start = std::chrono::steady_clock::now();
        frame();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // The two sides alternate within each pass of the loop, so a slow change in machine load
    // touches both. Of 17 passes the first 2 are dropped, which leaves kRuns = 15 samples a side.
    for (int i = 0; i < kRuns + 2; ++i) {
        const double ours = Seconds(path_frame);
        const double least = Seconds(raw_frame);
        if (i >= 2) { // the first runs warm up
            path.push_back(ours);
            raw.push_back(least);
        }
    }
    const double ours = BenchReport::Median(path);
    const double least = BenchReport::Median(raw);
    std::printf("UI-phase frame (taa) %ux%u %.2f ms, raw recording %.2f ms (medians of %d)\n",
                kWidth, kHeight, ours * 1e3, least * 1e3, kRuns);
    // Seconds cancel out in the ratio: 11 ms on the path against 10 ms raw gives 1.1, just within
    // the goal.
    BenchReport::PrintLastLine("UI-phase path", ours / least, "at most 1.1");
    return 0;
}
