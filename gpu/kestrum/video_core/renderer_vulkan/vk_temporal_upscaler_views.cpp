// The LDR scene target of a frame, and the views of guest images the
// upscaler's own passes read and write.

#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

void TemporalUpscaler::OnColorTarget(VideoCore::ImageId color) {
    if (ui_phase || camera_motion.depth_id == CameraDetection::kNoImage) {
        return;
    }
    const VideoCore::Image& image = texture_cache.GetImage(color);
    const VideoCore::Image& depth = texture_cache.GetImage(camera_motion.depth_id);
    texture_cache.TouchImage(image);
    texture_cache.TouchImage(depth);
    if (image.info.pixel_format == vk::Format::eR8G8B8A8Unorm &&
        image.info.size.width == depth.info.size.width &&
        image.info.size.height == depth.info.size.height) {
        ldr_target = color;
    }
}

vk::ImageView TemporalUpscaler::CachedView(const VideoCore::Image& image, vk::Format format,
                                           vk::ImageAspectFlags aspect) {
    const vk::Image backing = *image.backing->image;
    for (ViewEntry& entry : view_cache) {
        if (entry.view && entry.image == backing && entry.uid == image.image_uid &&
            entry.format == format && entry.aspect == aspect) {
            entry.last_use = ++view_uses;
            return entry.view;
        }
    }
    // The least recently used slot; empty slots (last use 0) first, the
    // lowest index on a tie.
    ViewEntry* victim = &view_cache[0];
    for (ViewEntry& entry : view_cache) {
        if (entry.last_use < victim->last_use) {
            victim = &entry;
        }
    }
    const vk::Device device = instance.GetDevice();
    if (victim->view) {
        // Work recorded up to now may still use the view.
        scheduler.DeferOperation([device, view = victim->view] {
            device.destroyImageView(view);
        });
    }
    const vk::ImageView view = Check<"create upscaler guest view">(device.createImageView(
        {{}, backing, vk::ImageViewType::e2D, format, {}, {aspect, 0, 1, 0, 1}}));
    *victim = {backing, image.image_uid, format, aspect, view, ++view_uses};
    return view;
}

} // namespace Vulkan
