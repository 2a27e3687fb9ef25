#pragma once

// What a buffer cache on lavapipe is built over when the test needs no fault
// path: the device, its scheduler and transfer runtime, a page manager over a
// rasterizer that does nothing, and the texture cache.

#include "lavapipe_device.h"
#include "null_rasterizer.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace BufferCacheSupport {

struct CacheParts {
    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    TestSupport::NullRasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    VideoCore::TextureCache texture_cache{runtime};
};

} // namespace BufferCacheSupport
