#pragma once

// What the rasterizer would give the upscaler, for the upscaler's benchmarks;
// the two caches refer to each other and neither uses the other while being
// built. One fixed perspective camera at the origin, this frame and the last.

#include <array>

#include "bench_window.h"
#include "null_rasterizer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

struct UpscalerParts {
    UpscalerParts() {
        constexpr std::array<float, 12> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        camera.current = {identity, identity, {1.0f, 1.0f, 1.0f, -0.1f}, true};
        camera.previous = camera.current;
    }

    Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    TestSupport::NullRasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    VideoCore::BufferCache buffer_cache{instance, scheduler, runtime, nullptr, texture_cache,
                                        page_manager};
    VideoCore::TextureCache texture_cache{instance, scheduler, runtime, nullptr, buffer_cache,
                                          page_manager};
    Vulkan::CameraMotion camera{instance, scheduler, texture_cache, runtime};
    Vulkan::SceneTargets scene_targets{instance, scheduler, runtime, texture_cache};
};
