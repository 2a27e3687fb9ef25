// The upscaler's UI-draw hook, whose work is not written yet: it does
// nothing, so the rasterizer's call already sits where it belongs.

#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace Vulkan {

void TemporalUpscaler::OnDraw(u64, VideoCore::ImageId, VideoCore::ImageId, bool) {}

} // namespace Vulkan
