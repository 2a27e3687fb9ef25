#pragma once

// The upscaler's own images: 2D, one level, one layer, optimal tiling, made
// in UNDEFINED; their views cover the whole colour image.

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

class Instance;

namespace UpscalerImages {

VideoCore::UniqueImage Make(const Instance& instance, vk::Format format, u32 width, u32 height,
                            vk::ImageUsageFlags usage);
vk::UniqueImageView View(const Instance& instance, vk::Image image, vk::Format format);

} // namespace UpscalerImages

} // namespace Vulkan
