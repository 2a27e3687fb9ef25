#pragma once

// What the buffer- and texture-cache benchmarks share: a device on the X
// server without a window, both caches built over it, and the timing of a
// cache path beside its raw baseline taken in turns.

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "bench_report.h"
#include "bench_window.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace CacheBench {

inline double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A device on the X server without a window with both caches over it; the
// rasterizer hears of the page manager's faults. The two caches refer to
// each other; neither uses the other while being built.
template <typename Rasterizer>
struct Setup {
    Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    Rasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    VideoCore::BufferCache buffers{instance, scheduler, runtime, nullptr, textures, page_manager};
    VideoCore::TextureCache textures{instance, scheduler, runtime, nullptr, buffers,
                                     page_manager};
};

// A width x height RGBA8 2D surface at address; the caller gives its tiling
// and layout.
inline VideoCore::ImageInfo Rgba8Info(VAddr address, u32 width, u32 height) {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.num_bits = 32;
    info.size = {width, height, 1};
    info.pitch = width;
    info.guest_address = address;
    return info;
}

// The raw way's RGBA8 image, for copies either way.
inline VideoCore::UniqueImage RawImage(const Vulkan::Instance& instance, u32 width, u32 height) {
    VideoCore::UniqueImage image{instance.GetDevice(), instance.GetAllocator()};
    image.Create(vk::ImageCreateInfo{
        {}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm, {width, height, 1}, 1, 1,
        vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst});
    return image;
}

// Median seconds of the cache way and the raw way over runs each: the two
// take turns, each going first every other time, so that both meet the same
// load from other processes; the medians drop the runs another process
// interrupted. Each way returns the seconds of one run.
template <typename CacheWay, typename RawWay>
std::pair<double, double> MediansInTurns(int runs, CacheWay&& cache_way, RawWay&& raw_way) {
    std::vector<double> cache_times;
    std::vector<double> raw_times;
    for (int i = 0; i < runs; ++i) {
        BenchReport::InTurns(
            i, [&] { cache_times.push_back(cache_way(i)); },
            [&] { raw_times.push_back(raw_way(i)); });
    }
    return {BenchReport::Median(std::move(cache_times)), BenchReport::Median(std::move(raw_times))};
}

} // namespace CacheBench
