#pragma once

// One presentation frame: a host image of the window's aspect into which a
// guest flip is drawn before it is copied to a swapchain image.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {

struct Frame {
    u32 width = 0; // 0 until the image is first created
    u32 height = 0;
    VmaAllocation allocation = VK_NULL_HANDLE;
    vk::Image image;
    vk::ImageView image_view;
    vk::Fence present_done; // signalled once the present that last read the frame is done
    vk::Semaphore ready_semaphore; // the timeline of the scheduler that drew the frame
    u64 ready_tick = 0;
    bool is_hdr = false; // the swapchain's HDR state when the image was made
    u8 id = 0;
};

} // namespace Vulkan
