#pragma once

// The reduced-size proxies of guest render targets kept for temporal
// upscaling. The transfer runtime calls NativeAccess before it touches a guest
// image, so that a dirty proxy is copied back first. No image has a proxy
// until the upscaler builds them.

#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
struct Image;
}

namespace Vulkan {

class SceneTargets {
public:
    void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access);
};

} // namespace Vulkan
