#pragma once

// The texture cache's refresh of a tiled surface done in raw Vulkan: the
// guest bytes memcpy'd into a mapped buffer, one dispatch of the tile
// manager's detile shader into a device-local buffer, one copy of that buffer
// into the image, recorded into one command buffer, submitted on the
// graphics queue and waited for on a timeline semaphore.

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
}

class RawDetileUpload {
public:
    // For a one-level tiled surface and an image of its size and format in
    // any layout; the shader's pipeline is made here.
    RawDetileUpload(const Vulkan::Instance& instance, const VideoCore::ImageInfo& info,
                    vk::Image image);

    // Copies the surface's guest bytes into the mapped buffer.
    void Stage(const u8* guest);
    // Detiles the staged bytes into the image; returns once the GPU is done.
    void Transfer();

private:
    void Record(vk::CommandBuffer cmd) const;
    void SubmitAndWait(vk::CommandBuffer cmd);

    const Vulkan::Instance& instance;
    const VideoCore::ImageInfo info;
    const vk::Image image;
    VideoCore::Buffer tiled;
    VideoCore::Buffer linear;
    VideoCore::Buffer params;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline pipeline;
    vk::UniqueCommandPool pool;
    vk::CommandBuffer cmdbuf;
    vk::UniqueSemaphore done;
    u64 tick = 0;
};
