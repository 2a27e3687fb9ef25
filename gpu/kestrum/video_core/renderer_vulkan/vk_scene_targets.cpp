#include "video_core/renderer_vulkan/vk_scene_targets.h"

namespace Vulkan {

void SceneTargets::NativeAccess(VideoCore::Image&, vk::AccessFlags2) {
    // No image has a proxy yet: the full-size image is always current.
}

} // namespace Vulkan
