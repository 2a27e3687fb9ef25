#pragma once

// The last GPU step of every prepared frame: one full-screen triangle that
// stretches its input over the frame and applies the output colour transfer.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
struct Frame;
}

namespace Vulkan::HostPasses {

class PostProcessingPass {
public:
    // The push constants, laid out as the fragment shader's block.
    struct Settings {
        float gamma = 1.0f;
        u32 hdr = 0;
        u32 srgb_input = 0;
    };
    static_assert(sizeof(Settings) == 12);

    // Every frame rendered into must have surface_format.
    void Create(vk::Device device, vk::Format surface_format);

    // input in SHADER_READ_ONLY_OPTIMAL, the frame image in COLOR_ATTACHMENT_OPTIMAL;
    // leaves the frame image in GENERAL. input_size is not needed: the whole input
    // covers the whole frame.
    void Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                Frame& frame, Settings settings);

private:
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_set_layout;
    vk::UniqueSampler sampler;
};

} // namespace Vulkan::HostPasses
