// The buffer cache on lavapipe: ObtainBuffer calls per second on a hot,
// unmodified 64 KiB range, and the upload of 1 MiB and 16 MiB of
// CPU-modified guest pages through ObtainBuffer + Finish beside memcpy into
// a mapped buffer + a copy command + submit and wait of the same sizes.
// Each size must reach the goal, so the last line gives the lower of the
// two ratios. Run under an X server.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "guest_pages.h"
#include "tracking_rasterizer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

constexpr u64 MiB = 1ULL << 20;
constexpr VAddr kHot = GuestPages::kBase;
constexpr VAddr kUpload = GuestPages::kBase + 64 * MiB;

Frontend::WindowSystemInfo X11WithoutWindow() {
    Frontend::WindowSystemInfo info;
    info.type = Frontend::WindowSystemType::X11;
    return info;
}

// Guest direct memory that the rasterizer knows as GPU-mapped, as the memory
// hooks report it in the running system.
void MapForGpu(TrackingRasterizer& rasterizer, VAddr address, u64 size) {
    GuestPages::Map(address, size);
    rasterizer.MapMemory(address, size);
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    Vulkan::Instance instance{X11WithoutWindow(), -1, false, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    TrackingRasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    VideoCore::TextureCache texture_cache{runtime};
    VideoCore::BufferCache cache{instance, scheduler, runtime, nullptr, texture_cache,
                                 page_manager};

    // Hot range: uploaded once, then only looked up.
    MapForGpu(rasterizer, kHot, 64 << 10);
    cache.ObtainBuffer(kHot, 64 << 10, false);
    scheduler.Finish();
    constexpr int kCalls = 2'000'000;
    double best_hot = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) {
            cache.ObtainBuffer(kHot, 64 << 10, false);
        }
        best_hot = std::min(best_hot, Seconds(start));
    }
    std::printf("ObtainBuffer on a hot 64 KiB range: %.1f million calls per second (goal at "
                "least 10)\n",
                kCalls / best_hot / 1e6);

    MapForGpu(rasterizer, kUpload, 16 * MiB);
    VideoCore::Buffer raw{instance, 0, 16 * MiB, VideoCore::MemoryType::HostUncached};
    VideoCore::Buffer target{instance, 0, 16 * MiB, VideoCore::MemoryType::DeviceLocal};
    std::vector<u8> source(16 * MiB, 0x5A);
    double worst_ratio = 1e9;
    for (const u64 size : {1 * MiB, 16 * MiB}) {
        const int count = size == MiB ? 64 : 8;
        double best_cache = 1e9;
        double best_raw = 1e9;
        for (int round = 0; round < 3; ++round) {
            double total = 0;
            for (int i = 0; i < count; ++i) {
                // The CPU modifies the pages (outside the timing).
                cache.InvalidateMemory(kUpload, size, false);
                std::memset(reinterpret_cast<void*>(kUpload), i, size);
                const auto start = std::chrono::steady_clock::now();
                cache.ObtainBuffer(kUpload, static_cast<u32>(size), false);
                scheduler.Finish();
                total += Seconds(start);
            }
            best_cache = std::min(best_cache, total);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < count; ++i) {
                std::memcpy(raw.mapped_data.data(), source.data(), size);
                const vk::BufferCopy copy{0, 0, size};
                runtime.CopyBuffer(&raw, &target, std::span{&copy, 1});
                scheduler.Finish();
            }
            best_raw = std::min(best_raw, Seconds(start));
        }
        const double bytes = static_cast<double>(size) * count;
        const double ratio = best_raw / best_cache;
        std::printf("%6llu KiB: buffer cache %.2f GiB/s, raw mapped buffer %.2f GiB/s, ratio %.2f\n",
                    static_cast<unsigned long long>(size >> 10), bytes / best_cache / (1 << 30),
                    bytes / best_raw / (1 << 30), ratio);
        worst_ratio = std::min(worst_ratio, ratio);
    }
    std::printf("buffer cache upload throughput of the slower size ratio %.2f (goal at least "
                "0.7)\n",
                worst_ratio);
    return 0;
}
