#pragma once

// What a buffer cache on lavapipe is built over when the test needs no fault
// path: the device, its scheduler and transfer runtime, a page manager over a
// rasterizer that does nothing. The buffer and texture caches refer to each
// other; a test declares the two after these (neither uses the other while
// being built).

#include "lavapipe_device.h"
#include "null_rasterizer.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/texture_cache/texture_cache.h"

namespace BufferCacheSupport {

struct CacheParts {
    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    TestSupport::NullRasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
};

} // namespace BufferCacheSupport

