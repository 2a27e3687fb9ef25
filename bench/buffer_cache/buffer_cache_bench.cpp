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
#include <vector>

#include "cache_bench_support.h"
#include "guest_pages.h"
#include "tracking_rasterizer.h"

namespace {

using CacheBench::Seconds;

constexpr u64 MiB = 1ULL << 20;
constexpr VAddr kHot = GuestPages::kBase;
constexpr VAddr kUpload = GuestPages::kBase + 64 * MiB;

// Guest direct memory that the rasterizer knows as GPU-mapped, as the memory
// hooks report it in the running system.
void MapForGpu(TrackingRasterizer& rasterizer, VAddr address, u64 size) {
    GuestPages::Map(address, size);
    rasterizer.MapMemory(address, size);
}

} // namespace

int main() {
    CacheBench::Setup<TrackingRasterizer> setup;
    const Vulkan::Instance& instance = setup.instance;
    Vulkan::Scheduler& scheduler = setup.scheduler;
    Vulkan::Runtime& runtime = setup.runtime;
    VideoCore::BufferCache& cache = setup.buffers;
    TrackingRasterizer& rasterizer = setup.rasterizer;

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
    // One upload through the cache: the CPU modifies the pages (outside the
    // timing), then ObtainBuffer + Finish.
    const auto cache_upload = [&](u64 size, int fill) {
        cache.InvalidateMemory(kUpload, size, false);
        std::memset(reinterpret_cast<void*>(kUpload), fill, size);
        const auto start = std::chrono::steady_clock::now();
        cache.ObtainBuffer(kUpload, static_cast<u32>(size), false);
        scheduler.Finish();
        return Seconds(start);
    };
    const auto raw_upload = [&](u64 size) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(raw.mapped_data.data(), source.data(), size);
        const vk::BufferCopy copy{0, 0, size};
        runtime.CopyBuffer(&raw, &target, std::span{&copy, 1});
        scheduler.Finish();
        return Seconds(start);
    };
    double worst_ratio = 1e9;
    for (const u64 size : {1 * MiB, 16 * MiB}) {
        const auto [cache_seconds, raw_seconds] = CacheBench::MediansInTurns(
            size == MiB ? 192 : 24, [&](int i) { return cache_upload(size, i); },
            [&](int) { return raw_upload(size); });
        const double ratio = raw_seconds / cache_seconds;
        std::printf("%6llu KiB: buffer cache %.2f GiB/s, raw mapped buffer %.2f GiB/s, ratio "
                    "%.2f\n",
                    static_cast<unsigned long long>(size >> 10),
                    static_cast<double>(size) / cache_seconds / (1 << 30),
                    static_cast<double>(size) / raw_seconds / (1 << 30), ratio);
        worst_ratio = std::min(worst_ratio, ratio);
    }
    std::printf("buffer cache upload throughput of the slower size ratio %.2f (goal at least "
                "0.7)\n",
                worst_ratio);
    return 0;
}
