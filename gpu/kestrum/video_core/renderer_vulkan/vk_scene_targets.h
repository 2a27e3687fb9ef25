#pragma once

// The reduced-size proxies of guest render targets kept for temporal
// upscaling. The transfer runtime calls NativeAccess before it touches a guest
// image, so that a dirty proxy is copied back first. No image has a proxy
// until the proxies are built; until then the size the upscaler asks for is
// only stored.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
struct Image;
struct ImageViewInfo;
} // namespace VideoCore

namespace Vulkan {

class SceneTargets {
public:
    // A proxy level handed to a reader, in GENERAL.
    struct Target {
        vk::Image image;
        vk::ImageView view;
    };

    void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access);

    // Whether the image gets a proxy: none does yet.
    bool Eligible(const VideoCore::Image&) const {
        return false;
    }
    // The level-0 proxy of an eligible image, ready for the stage and access;
    // not reached while no image is eligible.
    Target Read(u32 image_id, const VideoCore::ImageViewInfo& view_info,
                vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);

    // The render size of the scene from the next frame on.
    void SetSize(u32 width_, u32 height_) {
        width = width_;
        height = height_;
    }
    u32 Width() const {
        return width;
    }
    u32 Height() const {
        return height;
    }

private:
    u32 width = 1920;
    u32 height = 1080;
};

} // namespace Vulkan
