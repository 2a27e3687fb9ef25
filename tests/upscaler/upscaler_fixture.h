#pragma once

// An upscaler on lavapipe over the collaborators the rasterizer would give
// it: a texture cache over a page manager that does nothing, the camera
// motion with two fixed cameras and the scene targets. The settings record is
// put back to its start values around each test, and standard output is
// captured so the status lines can be compared.

#include <array>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "null_rasterizer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"
#include "scheduler_fixture.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "zov_settings.h"

namespace UpscalerTest {

// The settings fields the upscaler reads, at the values a fresh record has.
void ResetSettings();

// A linear one-level 2D guest image of `bytes` per texel at `address`; a
// depth format makes it a depth buffer.
VideoCore::ImageInfo LinearInfo(vk::Format format, u32 bytes, VAddr address, u32 width,
                                u32 height);

// The validation messages since the last call, without the performance hints
// about the GENERAL layout, which the upscaler's passes keep on purpose.
std::string ValidationMessages();

// With workers, recorded commands run later on recorder threads.
struct Parts {
    explicit Parts(bool workers = false) : scheduler{instance, workers} {
        // One fixed perspective camera at the origin, this frame and the last.
        constexpr std::array<float, 12> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        camera.current = {identity, identity, {1.0f, 1.0f, 1.0f, -0.1f}, true};
        camera.previous = camera.current;
    }

    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime{instance, scheduler};
    TestSupport::NullRasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    VideoCore::BufferCache cache{instance, scheduler, runtime, nullptr, texture_cache,
                                 page_manager};
    VideoCore::TextureCache texture_cache{instance, scheduler, runtime, nullptr, cache,
                                          page_manager};
    Vulkan::CameraMotion camera{instance, scheduler, texture_cache, runtime};
    Vulkan::SceneTargets scene_targets{instance, scheduler, runtime, texture_cache};
};

// Clears a depth buffer of the texture cache to `depth` (its stencil, if any,
// to `stencil`), recorded on the parts' scheduler.
void ClearDepth(Parts& parts, VideoCore::ImageId id, float depth, u32 stencil = 0);

class Fixture : public testing::Test {
protected:
    explicit Fixture(bool workers = false) : parts{workers} {}

    void SetUp() override {
        ResetSettings();
    }
    void TearDown() override {
        upscaler.reset();
        parts.scheduler.Finish();
        EXPECT_EQ(ValidationMessages(), "");
        ResetSettings();
    }

    // Builds the upscaler with the device's own answers, or the given ones;
    // returns what it printed.
    std::string Build();
    std::string Build(const Vulkan::UpscalerSupport& support);

    // Runs `count` frame starts; the standard output they printed.
    std::string FrameStarts(int count = 1);

    ZovSettings::Values& settings = ZovSettings::Get();
    Parts parts;
    std::unique_ptr<Vulkan::TemporalUpscaler> upscaler;
};

} // namespace UpscalerTest
