#pragma once

// Small images for running a presentation pass offscreen: made, filled from
// half-float texels, and read back after the pass, all in one submission.

#include <functional>
#include <vector>

#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace PassTest {

constexpr vk::ImageSubresourceRange kColor{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

struct TestImage {
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
    u32 width;
    u32 height;
};

TestImage MakeImage(const Vulkan::Instance& instance, vk::Format format, u32 width, u32 height,
                    vk::ImageUsageFlags usage);

void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::PipelineStageFlags2 src,
             vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst, vk::AccessFlags2 dst_access,
             vk::ImageLayout from, vk::ImageLayout to);

// Uploads `input` (RGBA half floats) into an RGBA16F image left in
// SHADER_READ_ONLY_OPTIMAL for fragment and compute reads, records `pass`,
// then copies `output` (in `output_layout` after the pass) to the host. The
// output's bytes.
std::vector<u8> RunPass(Vulkan::Scheduler& scheduler, const Vulkan::Instance& instance,
                        const std::vector<_Float16>& input, TestImage& input_image,
                        TestImage& output, u32 output_texel_bytes, vk::ImageLayout output_layout,
                        const std::function<void(vk::CommandBuffer)>& pass);

} // namespace PassTest
