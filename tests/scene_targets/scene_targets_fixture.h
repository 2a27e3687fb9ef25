#pragma once

// Scene targets on lavapipe over guest images made directly (slot = index),
// with transfers through host buffers and a CPU nearest pick to compare with.

#include <deque>
#include <string>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lavapipe_device.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace SceneTest {

VideoCore::ImageInfo ColorInfo(u32 width, u32 height, u32 levels = 1,
                               vk::Format format = vk::Format::eR8G8B8A8Unorm);
VideoCore::ImageInfo DepthInfo(u32 width, u32 height, vk::Format format);

// Texel (x, y) of a destination of dw x dh from a source of sw x sh: source
// texel floor((x + 0.5) * sw / dw), clamped, in both axes.
template <typename T>
std::vector<T> NearestPick(const std::vector<T>& src, u32 sw, u32 sh, u32 dw, u32 dh) {
    std::vector<T> dst(std::size_t{dw} * dh);
    for (u32 y = 0; y < dh; ++y) {
        const u32 sy = std::min<u32>(static_cast<u32>((u64{2} * y + 1) * sh / (u64{2} * dh)), sh - 1);
        for (u32 x = 0; x < dw; ++x) {
            const u32 sx =
                std::min<u32>(static_cast<u32>((u64{2} * x + 1) * sw / (u64{2} * dw)), sw - 1);
            dst[std::size_t{y} * dw + x] = src[std::size_t{sy} * sw + sx];
        }
    }
    return dst;
}

// Where a blit's sample position falls exactly on a source texel edge, the
// driver's float arithmetic may land on either side (lavapipe picks the
// lower one): there either neighbour is the nearest pick. Returns the first
// texel that is neither, or an empty text.
template <typename T>
std::string BlitPickMismatch(const std::vector<T>& dst, const std::vector<T>& src, u32 sw, u32 sh,
                             u32 dw, u32 dh) {
    const auto picks = [](u32 i, u32 s, u32 d) {
        const u64 scaled = (u64{2} * i + 1) * s;
        const u32 pick = std::min<u32>(static_cast<u32>(scaled / (u64{2} * d)), s - 1);
        const bool edge = scaled % (u64{2} * d) == 0 && pick > 0;
        return std::pair{pick, edge ? pick - 1 : pick};
    };
    for (u32 y = 0; y < dh; ++y) {
        const auto [sy, sy_low] = picks(y, sh, dh);
        for (u32 x = 0; x < dw; ++x) {
            const auto [sx, sx_low] = picks(x, sw, dw);
            const T value = dst[std::size_t{y} * dw + x];
            bool found = false;
            for (const u32 py : {sy, sy_low}) {
                for (const u32 px : {sx, sx_low}) {
                    found = found || value == src[std::size_t{py} * sw + px];
                }
            }
            if (!found) {
                return "texel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
            }
        }
    }
    return "";
}

class Fixture : public testing::Test {
protected:
    Fixture();
    void TearDown() override;

    // The scene targets at a raster size (its line not kept).
    void Build(Vulkan::SceneResolution::Size raster, bool stencil_bits = false);
    VideoCore::ImageId Make(const VideoCore::ImageInfo& info);
    VideoCore::Image& Image(VideoCore::ImageId id) {
        return *slots[id];
    }

    // One aspect of one guest level, `bytes` per texel.
    void UploadGuest(VideoCore::ImageId id, u32 level, vk::ImageAspectFlagBits aspect,
                     const void* data, u32 bytes);
    std::vector<u8> DownloadGuest(VideoCore::ImageId id, u32 level, vk::ImageAspectFlagBits aspect,
                                  u32 bytes);
    std::vector<u8> DownloadProxy(Vulkan::SceneTargets::Entry& entry,
                                  vk::ImageAspectFlagBits aspect, u32 bytes);

    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    Common::SlotVector<VideoCore::ImageView> views;
    std::deque<VideoCore::Image> images;
    std::vector<VideoCore::Image*> slots;
    VideoCore::Buffer upload{instance, 0, 4u << 20, VideoCore::MemoryType::HostUncached};
    VideoCore::Buffer download{instance, 0, 4u << 20, VideoCore::MemoryType::HostCached};
    VideoCore::Buffer proxy_download{instance, 0, 4u << 20, VideoCore::MemoryType::HostCached};
    std::unique_ptr<Vulkan::SceneTargets> targets;
};

using Size = Vulkan::SceneResolution::Size;

} // namespace SceneTest
