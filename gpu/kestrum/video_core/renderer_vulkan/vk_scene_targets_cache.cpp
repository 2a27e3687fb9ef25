// The scene targets over the texture cache, which is built above the Vulkan
// library: its images are found by slot and uid.

#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

SceneTargets::SceneTargets(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                           VideoCore::TextureCache& texture_cache)
    : SceneTargets(instance_, scheduler_, runtime_,
                   [&texture_cache](VideoCore::ImageId id, u64 uid) {
                       return texture_cache.TryGetImage(id, uid);
                   }) {}

} // namespace Vulkan
