// Refreshing a CPU-written 2048x2048 32-bit Thin2DThin texture from guest
// memory to GPU completion: the texture cache's UpdateImage (upload of the
// guest bytes, detiling on the GPU, copy into the image) beside a raw upload
// of the same bytes as a linear image (memcpy into a mapped buffer, one
// vkCmdCopyBufferToImage, submit and wait). Run under an X server.

#include <chrono>
#include <cstdio>
#include <cstring>

#include "cache_bench_support.h"
#include "guest_pages.h"
#include "null_rasterizer.h"

namespace {

using CacheBench::Seconds;

constexpr u32 kSide = 2048;
constexpr u64 kBytes = u64{kSide} * kSide * 4;
constexpr VAddr kTexture = GuestPages::kBase;

VideoCore::ImageInfo TextureInfo() {
    VideoCore::ImageInfo info = CacheBench::Rgba8Info(kTexture, kSide, kSide);
    info.tile_mode = AmdGpu::TileMode::Thin2DThin;
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.props.is_tiled = 1;
    info.UpdateSize();
    return info;
}

} // namespace

int main() {
    CacheBench::Setup<TestSupport::NullRasterizer> setup;
    const VideoCore::ImageInfo info = TextureInfo();
    GuestPages::Map(kTexture, info.guest_size);
    u8* guest = reinterpret_cast<u8*>(kTexture);

    VideoCore::TextureCache::ImageDesc desc{};
    desc.info = info;
    const VideoCore::ImageId id = setup.textures.FindImage(desc);
    u8 fill = 0;
    // The game writes the texture: the write reaches the cache as a fault
    // would (the image stops watching its pages), then the bytes change.
    const auto cpu_write = [&] {
        setup.textures.InvalidateMemory(kTexture, info.guest_size);
        std::memset(guest, ++fill, info.guest_size);
    };
    const auto cache_refresh = [&] {
        cpu_write();
        const auto start = std::chrono::steady_clock::now();
        setup.textures.UpdateImage(id);
        setup.scheduler.Finish();
        return Seconds(start);
    };

    const VideoCore::UniqueImage raw_image = CacheBench::RawImage(setup.instance, kSide, kSide);
    VideoCore::Buffer raw_buffer{setup.instance, 0, kBytes, VideoCore::MemoryType::HostUncached};
    const auto raw_upload = [&] {
        cpu_write();
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(raw_buffer.mapped_data.data(), guest, kBytes);
        raw_buffer.Flush(0, kBytes);
        setup.scheduler.Record([image = *raw_image,
                                buffer = raw_buffer.Handle()](vk::CommandBuffer cmd) {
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
        setup.scheduler.Finish();
        return Seconds(start);
    };

    // Warm both (pipelines, staging ring), then take turns.
    cache_refresh();
    raw_upload();
    const auto [cache_seconds, raw_seconds] = CacheBench::MediansInTurns(
        16, [&](int) { return cache_refresh(); }, [&](int) { return raw_upload(); });
    std::printf("2048x2048 32-bit Thin2DThin: texture cache refresh %.2f GiB/s, raw linear "
                "upload %.2f GiB/s\n",
                static_cast<double>(kBytes) / cache_seconds / (1 << 30),
                static_cast<double>(kBytes) / raw_seconds / (1 << 30));
    std::printf("texture cache refresh throughput ratio %.2f (goal at least 0.4)\n",
                raw_seconds / cache_seconds);
    return 0;
}
