// Reading a GPU-written 1920x1080 RGBA8 linear target back into guest memory:
// the texture cache's queue (ProcessDownloadImages) beside a raw image copy
// into a host-cached buffer, submit and wait, and memcpy into the same guest
// pages. Both clear the image on the GPU first. Run under an X server.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest_pages.h"
#include "null_rasterizer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

constexpr u32 kWidth = 1920;
constexpr u32 kHeight = 1080;
constexpr u64 kBytes = u64{kWidth} * kHeight * 4;
constexpr VAddr kTarget = GuestPages::kBase;

Frontend::WindowSystemInfo X11WithoutWindow() {
    Frontend::WindowSystemInfo info;
    info.type = Frontend::WindowSystemType::X11;
    return info;
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

VideoCore::ImageInfo TargetInfo() {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.num_bits = 32;
    info.size = {kWidth, kHeight, 1};
    info.pitch = kWidth;
    info.resources = {1, 1};
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.mips_layout[0] = {static_cast<u32>(kBytes), kWidth, kHeight, 0};
    info.guest_address = kTarget;
    info.guest_size = static_cast<u32>(kBytes);
    return info;
}

// The two caches refer to each other; neither uses the other while being built.
struct Caches {
    Caches(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
           Vulkan::Runtime& runtime, VideoCore::PageManager& page_manager)
        : buffers{instance, scheduler, runtime, nullptr, textures, page_manager},
          textures{instance, scheduler, runtime, nullptr, buffers, page_manager} {}
    VideoCore::BufferCache buffers;
    VideoCore::TextureCache textures;
};

} // namespace

int main() {
    Vulkan::Instance instance{X11WithoutWindow(), -1, false, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    TestSupport::NullRasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    Caches caches{instance, scheduler, runtime, page_manager};
    VideoCore::TextureCache& cache = caches.textures;
    GuestPages::Map(kTarget, kBytes);

    // A storage image: queued for read-back at every binding, never watched,
    // so the raw way can write the same pages.
    VideoCore::TextureCache::ImageDesc desc{};
    desc.info = TargetInfo();
    desc.type = VideoCore::TextureCache::BindingType::Storage;
    const VideoCore::ImageId id = cache.FindImage(desc);
    VideoCore::Image& image = cache.GetImage(id);
    u32 colour = 0;
    const auto cache_readback = [&] {
        const auto start = std::chrono::steady_clock::now();
        const float value = static_cast<float>(++colour % 255) / 255.0f;
        runtime.ClearImage(&image, {},
                           vk::ClearValue{vk::ClearColorValue{value, 0.0f, 0.0f, 1.0f}});
        cache.FindTexture(id, desc, nullptr, false);
        cache.ProcessDownloadImages();
        return Seconds(start);
    };

    VideoCore::UniqueImage raw_image{instance.GetDevice(), instance.GetAllocator()};
    raw_image.Create(vk::ImageCreateInfo{
        {}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm, {kWidth, kHeight, 1}, 1, 1,
        vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst});
    VideoCore::Buffer raw_buffer{instance, 0, kBytes, VideoCore::MemoryType::HostCached};
    const auto raw_readback = [&] {
        const auto start = std::chrono::steady_clock::now();
        const float value = static_cast<float>(++colour % 255) / 255.0f;
        scheduler.Record([image = *raw_image, buffer = raw_buffer.Handle(),
                          value](vk::CommandBuffer cmd) {
            using Stage = vk::PipelineStageFlagBits2;
            using Access = vk::AccessFlagBits2;
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            const vk::ImageMemoryBarrier2 to_clear{
                Stage::eCopy, Access::eTransferRead, Stage::eClear, Access::eTransferWrite,
                vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image, range};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_clear});
            cmd.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal,
                                vk::ClearColorValue{value, 0.0f, 0.0f, 1.0f}, range);
            const vk::ImageMemoryBarrier2 to_copy{
                Stage::eClear, Access::eTransferWrite, Stage::eCopy, Access::eTransferRead,
                vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eTransferSrcOptimal,
                VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image, range};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_copy});
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {kWidth, kHeight, 1}};
            cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
        });
        scheduler.Finish();
        raw_buffer.Invalidate(0, kBytes);
        std::memcpy(reinterpret_cast<void*>(kTarget), raw_buffer.mapped_data.data(), kBytes);
        return Seconds(start);
    };

    // Warm both (pipelines, staging ring), then take turns, each going first
    // every other time; the medians drop runs another process interrupted.
    cache_readback();
    raw_readback();
    std::vector<double> cache_times;
    std::vector<double> raw_times;
    for (int i = 0; i < 24; ++i) {
        if (i % 2 == 0) {
            cache_times.push_back(cache_readback());
            raw_times.push_back(raw_readback());
        } else {
            raw_times.push_back(raw_readback());
            cache_times.push_back(cache_readback());
        }
    }
    const double cache_seconds = Median(cache_times);
    const double raw_seconds = Median(raw_times);
    std::printf("1920x1080 RGBA8: texture cache %.2f GiB/s, raw copy and memcpy %.2f GiB/s\n",
                static_cast<double>(kBytes) / cache_seconds / (1 << 30),
                static_cast<double>(kBytes) / raw_seconds / (1 << 30));
    std::printf("texture cache read-back throughput ratio %.2f (goal at least 0.85)\n",
                raw_seconds / cache_seconds);
    return 0;
}
