// The rasterizer's passes redirected into host images at the output size: the
// UI targets into the UI composition images while the UI phase runs, the
// display pass after it into a host display image per display buffer, and
// that pass's read of the UI target into a read of the UI image.

#include <cstdio>

#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_images.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

using StageBit = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;
using Usage = vk::ImageUsageFlagBits;

} // namespace

// On true, `target` is filled and the pass draws into a host image; on false, `target` is left
// untouched and the pass keeps its own colour image.
bool TemporalUpscaler::RedirectColor(VideoCore::ImageId color,
                                     const VideoCore::ImageViewInfo& info, Target& target) {
    // The UI case comes first and returns before any texture cache lookup. An attachment view must
    // have the identity swizzle, hence the empty mapping.
    if (ui_phase && color == ui_color) {
        target = {Mirror(*ui_image, ui_views, info.format, {}), vk::ImageLayout::eGeneral,
                  ui_width, ui_height, true};
        return true;
    }
    VideoCore::Image& image = texture_cache.GetImage(color);
    texture_cache.TouchImage(image);
    // A pass to any other colour image ends the display redirect, so a display pass after it is no
    // longer redirected.
    if (!FrameCapture::IsDisplayBuffer(image.info.guest_address)) {
        display_redirect = false;
        return false;
    }

    std::scoped_lock lock{display_mutex};
    // The first use of an address creates an empty entry, which has no image yet and so fails the
    // checks below and gets one.
    DisplayImage& display = displays[image.info.guest_address];
    if (!display_redirect) {
        // The pass now draws into the guest's own buffer, so the host image for this address would
        // be out of date.
        display.valid = false;
        return false;
    }
    const vk::Format format = image.info.pixel_format;
    // The host image is kept across frames and remade only when it is missing or when the format
    // or UI size has changed.
    if (!*display.image || display.format != format || display.width != ui_width ||
        display.height != ui_height) {
        // The presenter may still show the old image.
        scheduler.Finish();
        // The views refer to the image destroyed a few lines below, so they go first.
        display.views.clear();
        std::printf("Display: host buffer %ux%u (live)\n", ui_width, ui_height);
        display.format = format;
        display.width = ui_width;
        display.height = ui_height;
        display.image.Destroy();
        // The pass may ask for a view format other than the image's own, which requires the
        // mutable-format flag.
        display.image = UpscalerImages::Make(instance, format, ui_width, ui_height,
                                             Usage::eTransferSrc | Usage::eSampled |
                                                 Usage::eColorAttachment,
                                             vk::ImageCreateFlagBits::eMutableFormat);
    }
    // The layout transition below cannot be recorded inside a render pass.
    scheduler.EndRendering();
    // The display pass draws the whole picture: the old contents are discarded.
    scheduler.Record([image = *display.image](vk::CommandBuffer cmd) {
        const auto barrier = UpscalerImages::Barrier(
            image, vk::ImageAspectFlagBits::eColor, StageBit::eAllCommands, AccessBit::eNone,
            StageBit::eColorAttachmentOutput, AccessBit::eColorAttachmentWrite,
            vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
    });
    display.valid = true;
    target = {Mirror(*display.image, display.views, info.format, {}), vk::ImageLayout::eGeneral,
              ui_width, ui_height, false};
    return true;
}

bool TemporalUpscaler::RedirectDepth(VideoCore::ImageId depth, Target& target) {
    if (!ui_phase || depth != ui_depth) {
        return false;
    }
    target = {*ui_depth_view, vk::ImageLayout::eGeneral, ui_width, ui_height, true};
    return true;
}

// Replaces the display pass's read of the UI target with the host UI image. On false, `view` and
// `layout` are untouched.
bool TemporalUpscaler::RedirectSampled(VideoCore::ImageId image,
                                       const VideoCore::ImageViewInfo& info, vk::ImageView& view,
                                       vk::ImageLayout& layout) {
    if (!display_redirect || image != ui_color) {
        return false;
    }
    // One barrier is enough for all reads until the flag is cleared. It makes the UI's colour
    // writes visible to shaders and keeps the layout GENERAL.
    if (!ui_read_barrier) {
        ui_read_barrier = true;
        scheduler.EndRendering();
        scheduler.Record([ui = *ui_image](vk::CommandBuffer cmd) {
            const auto barrier = UpscalerImages::Barrier(
                ui, vk::ImageAspectFlagBits::eColor, StageBit::eColorAttachmentOutput,
                AccessBit::eColorAttachmentWrite, StageBit::eAllCommands, AccessBit::eShaderRead,
                vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
        });
    }
    // Unlike an attachment, a sampled view may swizzle, so the guest's component mapping is kept.
    view = Mirror(*ui_image, ui_views, info.format, info.mapping);
    layout = vk::ImageLayout::eGeneral;
    return true;
}

// Packs the state the redirects depend on into one comparable value: flags in bits 0 to 2, the
// colour id from bit 8, the depth id from bit 36. ui_phase and done_this_frame set with colour id
// 3 give 1 + 4 + 768 = 773, plus the depth part. The ids stay apart while the colour id is below
// 2^28.
u64 TemporalUpscaler::RedirectState() const {
    return u64{ui_phase} | u64{display_redirect} << 1 | u64{done_this_frame} << 2 |
           u64{ui_color} << 8 | u64{ui_depth} << 36;
}

} // namespace Vulkan
