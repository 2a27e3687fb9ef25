// The scene proxies of guest images the texture cache deletes.

#include <cstdio>

#include <gtest/gtest.h>

#include "coherency_fixture.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "zov_stats.h"

namespace {

using CoherencyTest::Fixture;

constexpr VAddr kScene = GuestPages::kBase + 0x7000'0000;

VideoCore::ImageInfo SceneTarget() {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.num_bits = 32;
    info.size = {1920, 1080, 1};
    info.pitch = 1920;
    info.resources = {1, 1};
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.mips_layout[0] = {1920 * 1080 * 4, 1920, 1080, 0};
    info.guest_address = kScene;
    info.guest_size = 1920 * 1080 * 4;
    return info;
}

// A game that makes its render target again at each level load: the proxy
// of the deleted target goes with it, so neither the proxies nor the image
// memory grow with the loads.
TEST_F(Fixture, ADeletedTargetTakesItsProxyAlong) {
    Vulkan::SceneTargets targets{instance, scheduler, runtime, texture_cache};
    testing::internal::CaptureStdout();
    targets.SetSize({1280, 720});
    testing::internal::GetCapturedStdout();
    const VideoCore::ImageInfo info = SceneTarget();
    GuestPages::Map(kScene, info.guest_size);
    u64 first_bytes = 0;
    for (int load = 0; load < 50; ++load) {
        const VideoCore::ImageId id = Bind(info, BindingType::RenderTarget);
        targets.Attachment(id, {});
        ASSERT_EQ(targets.entries.size(), 1u) << "load " << load;
        texture_cache.UnmapMemory(kScene, info.guest_size);
        scheduler.Finish();
        scheduler.PopPendingOperations();
        const u64 bytes = ZovStats::vk_image_bytes.load();
        if (load == 0) {
            first_bytes = bytes;
        }
        ASSERT_LE(bytes, first_bytes) << "load " << load;
    }
}

} // namespace
