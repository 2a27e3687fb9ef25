#include "video_core/renderer_vulkan/vk_scene_targets.h"

#include "common/assert.h"

namespace Vulkan {

void SceneTargets::NativeAccess(VideoCore::Image&, vk::AccessFlags2) {
    // No image has a proxy yet: the full-size image is always current.
}

SceneTargets::Target SceneTargets::Read(u32, const VideoCore::ImageViewInfo&,
                                       vk::PipelineStageFlags2, vk::AccessFlags2) {
    UNREACHABLE_MSG("no image has a proxy to read");
}

} // namespace Vulkan
