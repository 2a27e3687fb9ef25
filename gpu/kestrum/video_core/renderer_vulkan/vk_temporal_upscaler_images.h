#pragma once

// The upscaler's own images: 2D, one level, one layer, optimal tiling, made
// in UNDEFINED; their views and barriers cover the whole colour image.

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

class Instance;

namespace UpscalerImages {

VideoCore::UniqueImage Make(const Instance& instance, vk::Format format, u32 width, u32 height,
                            vk::ImageUsageFlags usage, vk::ImageCreateFlags flags = {});
vk::UniqueImageView View(const Instance& instance, vk::Image image, vk::Format format);
// A barrier on level 0, layer 0 of `image`, with no change of queue family.
vk::ImageMemoryBarrier2 Barrier(vk::Image image, vk::ImageAspectFlags aspect,
                                vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                                vk::ImageLayout old_layout, vk::ImageLayout new_layout);
// A barrier into GENERAL on colour level 0, layer 0.
vk::ImageMemoryBarrier2 ToGeneral(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                  vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                  vk::AccessFlags2 dst_access,
                                  vk::ImageLayout old_layout = vk::ImageLayout::eGeneral);

} // namespace UpscalerImages

} // namespace Vulkan
