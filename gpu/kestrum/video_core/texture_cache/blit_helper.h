#pragma once

// Shader-based blits of the texture cache that the transfer runtime calls:
// moving content between multisampled and single-sampled images, and drawing
// colour values into a multisampled depth image. Until their pipelines exist
// both record nothing and log a warning.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BlitHelper {
public:
    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    ~BlitHelper();

    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    // Samples `src` (shader-read-only) into every sample of `dst` (colour attachment).
    void CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format format,
                             bool src_msaa, vk::Image src, vk::Image dst);
    // Draws level 0, layer 0 of a single-sampled colour image into a multisampled depth image.
    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples, vk::Format src_format,
                                   vk::Format dst_format, vk::Image src, vk::Image dst);

private:
    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
};

} // namespace VideoCore
