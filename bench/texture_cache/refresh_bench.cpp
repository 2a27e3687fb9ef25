// Refreshing a CPU-written 2048x2048 32-bit Thin2DThin texture from guest
// memory to GPU completion: the texture cache's UpdateImage (upload of the
// guest bytes, detiling on the GPU, copy into the image) beside a raw upload
// of the same bytes as a linear image (memcpy into a mapped buffer, one
// vkCmdCopyBufferToImage, submit and wait). Run under an X server.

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

constexpr u32 kSide = 2048;
constexpr u64 kBytes = u64{kSide} * kSide * 4;
constexpr VAddr kTexture = GuestPages::kBase;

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

VideoCore::ImageInfo TextureInfo() {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.num_bits = 32;
    info.size = {kSide, kSide, 1};
    info.pitch = kSide;
    info.tile_mode = AmdGpu::TileMode::Thin2DThin;
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.props.is_tiled = 1;
    info.guest_address = kTexture;
    info.UpdateSize();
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
    const VideoCore::ImageInfo info = TextureInfo();
    GuestPages::Map(kTexture, info.guest_size);
    u8* guest = reinterpret_cast<u8*>(kTexture);

    VideoCore::TextureCache::ImageDesc desc{};
    desc.info = info;
    const VideoCore::ImageId id = cache.FindImage(desc);
    u8 fill = 0;
    // The game writes the texture: the write reaches the cache as a fault
    // would (the image stops watching its pages), then the bytes change.
    const auto cpu_write = [&] {
        cache.InvalidateMemory(kTexture, info.guest_size);
        std::memset(guest, ++fill, info.guest_size);
    };
    const auto cache_refresh = [&] {
        cpu_write();
        const auto start = std::chrono::steady_clock::now();
        cache.UpdateImage(id);
        scheduler.Finish();
        return Seconds(start);
    };

    VideoCore::UniqueImage raw_image{instance.GetDevice(), instance.GetAllocator()};
    raw_image.Create(vk::ImageCreateInfo{
        {}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm, {kSide, kSide, 1}, 1, 1,
        vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
            vk::ImageUsageFlagBits::eSampled});
    VideoCore::Buffer raw_buffer{instance, 0, kBytes, VideoCore::MemoryType::HostUncached};
    const auto raw_upload = [&] {
        cpu_write();
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(raw_buffer.mapped_data.data(), guest, kBytes);
        raw_buffer.Flush(0, kBytes);
        scheduler.Record([image = *raw_image, buffer = raw_buffer.Handle()](vk::CommandBuffer cmd) {
            using Stage = vk::PipelineStageFlagBits2;
            using Access = vk::AccessFlagBits2;
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            const vk::ImageMemoryBarrier2 to_copy{
                Stage::eCopy, Access::eTransferWrite, Stage::eCopy, Access::eTransferWrite,
                vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image, range};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_copy});
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {kSide, kSide, 1}};
            cmd.copyBufferToImage(buffer, image, vk::ImageLayout::eTransferDstOptimal, region);
        });
        scheduler.Finish();
        return Seconds(start);
    };

    // Warm both (pipelines, staging ring), then take turns, each going first
    // every other time; the medians drop runs another process interrupted.
    cache_refresh();
    raw_upload();
    std::vector<double> cache_times;
    std::vector<double> raw_times;
    for (int i = 0; i < 16; ++i) {
        if (i % 2 == 0) {
            cache_times.push_back(cache_refresh());
            raw_times.push_back(raw_upload());
        } else {
            raw_times.push_back(raw_upload());
            cache_times.push_back(cache_refresh());
        }
    }
    const double cache_seconds = Median(cache_times);
    const double raw_seconds = Median(raw_times);
    std::printf("2048x2048 32-bit Thin2DThin: texture cache refresh %.2f GiB/s, raw linear "
                "upload %.2f GiB/s\n",
                static_cast<double>(kBytes) / cache_seconds / (1 << 30),
                static_cast<double>(kBytes) / raw_seconds / (1 << 30));
    std::printf("texture cache refresh throughput ratio %.2f (goal at least 0.4)\n",
                raw_seconds / cache_seconds);
    return 0;
}
