// Reading a GPU-written 1920x1080 RGBA8 linear target back into guest memory:
// the texture cache's queue (ProcessDownloadImages) beside a raw image copy
// into a host-cached buffer, submit and wait, and memcpy into the same guest
// pages. Both clear the image on the GPU first. Run under an X server.

#include <chrono>
#include <cstdio>
#include <cstring>

#include "cache_bench_support.h"
#include "guest_pages.h"
#include "null_rasterizer.h"

namespace {

using CacheBench::Seconds;

constexpr u32 kWidth = 1920;
constexpr u32 kHeight = 1080;
// 1920 * 1080 * 4 = 8,294,400 bytes; widening the first factor makes the whole product 64-bit.
constexpr u64 kBytes = u64{kWidth} * kHeight * 4;
constexpr VAddr kTarget = GuestPages::kBase;

VideoCore::ImageInfo TargetInfo() {
    VideoCore::ImageInfo info = CacheBench::Rgba8Info(kTarget, kWidth, kHeight);
    info.resources = {1, 1};
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    // The pitch equals the width, so the guest rows are packed without padding and the raw path
    // can fill them with a single memcpy.
    info.mips_layout[0] = {static_cast<u32>(kBytes), kWidth, kHeight, 0};
    info.guest_size = static_cast<u32>(kBytes);
    return info;
}

} // namespace

int main() {
    CacheBench::Setup<TestSupport::NullRasterizer> setup;
    // The pages have to exist before either path writes its result to them.
    GuestPages::Map(kTarget, kBytes);

    // A storage image: queued for read-back at every binding, never watched,
    // so the raw way can write the same pages.
    VideoCore::TextureCache::ImageDesc desc{};
    desc.info = TargetInfo();
    desc.type = VideoCore::TextureCache::BindingType::Storage;
    const VideoCore::ImageId id = setup.textures.FindImage(desc);
    VideoCore::Image& image = setup.textures.GetImage(id);
    // Both ways advance this counter, so successive clears differ in the red channel. A count of 1
    // gives 1/255, 254 gives 254/255, and 255 wraps to 0.
    u32 colour = 0;
    const auto cache_readback = [&] {
        const auto start = std::chrono::steady_clock::now();
        const float value = static_cast<float>(++colour % 255) / 255.0f;
        setup.runtime.ClearImage(&image, {},
                           vk::ClearValue{vk::ClearColorValue{value, 0.0f, 0.0f, 1.0f}});
        // Binding the image again after the clear queues it for the download that the next call
        // processes; without it there would be nothing new to read back.
        setup.textures.FindTexture(id, desc, nullptr, false);
        setup.textures.ProcessDownloadImages();
        return Seconds(start);
    };

    const VideoCore::UniqueImage raw_image = CacheBench::RawImage(setup.instance, kWidth, kHeight);
    // Host-cached memory keeps the CPU's reads in the memcpy fast, where uncached memory would
    // slow them down.
    VideoCore::Buffer raw_buffer{setup.instance, 0, kBytes, VideoCore::MemoryType::HostCached};
    const auto raw_readback = [&] {
        const auto start = std::chrono::steady_clock::now();
        const float value = static_cast<float>(++colour % 255) / 255.0f;
        // The handles and the value are captured by copy, so the recorded commands do not depend
        // on this function's locals.
        setup.scheduler.Record([image = *raw_image, buffer = raw_buffer.Handle(),
                          value](vk::CommandBuffer cmd) {
            using Stage = vk::PipelineStageFlagBits2;
            using Access = vk::AccessFlagBits2;
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            // The old contents may be discarded because the clear overwrites the whole image. The
            // source stage is the previous run's copy, which has to finish reading first.
            const vk::ImageMemoryBarrier2 to_clear{
                Stage::eCopy, Access::eTransferRead, Stage::eClear, Access::eTransferWrite,
                vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image, range};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_clear});
            cmd.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal,
                                vk::ClearColorValue{value, 0.0f, 0.0f, 1.0f}, range);
            // Makes the clear's writes visible to the copy and moves the image into the layout the
            // copy reads from.
            const vk::ImageMemoryBarrier2 to_copy{
                Stage::eClear, Access::eTransferWrite, Stage::eCopy, Access::eTransferRead,
                vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eTransferSrcOptimal,
                VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image, range};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_copy});
            // A row length and height of 0 mean tightly packed rows, the same arrangement as the
            // guest target.
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {kWidth, kHeight, 1}};
            cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
        });
        // The order matters: wait for the GPU's copy, invalidate so the CPU does not read stale
        // cache lines, and only then copy to the guest pages.
        setup.scheduler.Finish();
        raw_buffer.Invalidate(0, kBytes);
        std::memcpy(reinterpret_cast<void*>(kTarget), raw_buffer.mapped_data.data(), kBytes);
        return Seconds(start);
    };

    // Warm both (pipelines, staging ring), then take turns.
    cache_readback();
    raw_readback();
    const auto [cache_seconds, raw_seconds] = CacheBench::MediansInTurns(
        24, [&](int) { return cache_readback(); }, [&](int) { return raw_readback(); });
    // Bytes over seconds over 2^30: one frame in 1 ms comes to about 7.72 GiB/s.
    std::printf("1920x1080 RGBA8: texture cache %.2f GiB/s, raw copy and memcpy %.2f GiB/s\n",
                static_cast<double>(kBytes) / cache_seconds / (1 << 30),
                static_cast<double>(kBytes) / raw_seconds / (1 << 30));
    // Throughput is the inverse of time, so the raw time goes on top. If the cache took 1.25 ms
    // and the raw way 1 ms, the ratio would be 0.80, short of the goal.
    std::printf("texture cache read-back throughput ratio %.2f (goal at least 0.85)\n",
                raw_seconds / cache_seconds);
    return 0;
}
