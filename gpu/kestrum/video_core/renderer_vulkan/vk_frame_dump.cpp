#include "video_core/renderer_vulkan/vk_frame_dump.h"

namespace Vulkan {

// No trigger is looked for yet: the readback the dumps share comes with the
// upscaler's frame dumps, and until then no frame is dumped.
void DumpFinalFrameIfDue(const Instance&, Scheduler&, vk::CommandBuffer, vk::Image, u32, u32,
                         vk::Format) {}

} // namespace Vulkan
