#pragma once

// The slot filler of draw preparation's workers: the pipeline cache works
// out each draw's pipeline key, stages and vertex inputs.

#include <memory>

#include "video_core/renderer_vulkan/vk_draw_prep.h"

namespace Vulkan {

class PipelineCache;

std::unique_ptr<SlotFiller> MakePipelineSlotFiller(PipelineCache& cache);

} // namespace Vulkan
