#pragma once

// Dumps of GPU images to raw files while the game runs, armed by trigger
// files: the presentation frame after post-processing, as "final".

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

// Records into cmdbuf the dump of the frame image (in GENERAL) as "final"
// when the final-dump trigger file has been found; the file is written once
// the scheduler's GPU work has passed it.
void DumpFinalFrameIfDue(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                         vk::Image image, u32 width, u32 height, vk::Format format);

} // namespace Vulkan
