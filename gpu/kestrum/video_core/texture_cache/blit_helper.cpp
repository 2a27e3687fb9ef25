#include "video_core/texture_cache/blit_helper.h"

#include "common/logging/log.h"

namespace VideoCore {

BlitHelper::BlitHelper(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {}

BlitHelper::~BlitHelper() = default;

void BlitHelper::CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format format,
                                     bool src_msaa, vk::Image, vk::Image) {
    LOG_WARNING("Render.Vulkan",
                "Sample-count copy {}x{} {} to {} samples (source multisampled: {}) not recorded: "
                "no blit pipelines yet",
                width, height, vk::to_string(format), num_samples, src_msaa);
}

void BlitHelper::ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                           vk::Format src_format, vk::Format dst_format, vk::Image,
                                           vk::Image) {
    LOG_WARNING("Render.Vulkan",
                "Colour-as-depth draw {}x{} {} to {} at {} samples not recorded: no blit "
                "pipelines yet",
                width, height, vk::to_string(src_format), vk::to_string(dst_format), num_samples);
}

} // namespace VideoCore
