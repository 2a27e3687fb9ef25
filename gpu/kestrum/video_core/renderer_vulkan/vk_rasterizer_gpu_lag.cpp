/*
 * Measures at each frame start how many frames the GPU is behind, and prints the distribution at
 * intervals. NoteGpuLag compares the GPU's tick with the ticks stored at earlier frame starts,
 * then records the result with the current tick. Lag must run before Record, because Record
 * advances the frame count and stores the new tick in the ring.
 */
#include "video_core/renderer_vulkan/vk_rasterizer_gpu_lag.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {

u32 GpuLagStats::Lag(u64 gpu_tick) const {
    // frames counts the starts recorded so far; this one is number frames + 1.
    const u64 earlier = std::min<u64>(frames, kRing - 1);
    u32 lag = 0;
    // Scans from the newest start backwards without stopping, so the farthest unfinished one wins.
    // After 20 frames it checks starts 20 down to 6.
    for (u64 back = 0; back < earlier; ++back) {
        if (frame_ticks[(frames - back) % kRing] > gpu_tick) {
            lag = static_cast<u32>(back + 1);
        }
    }
    return lag;
}

std::string GpuLagStats::Record(u32 lag, u64 tick) {
    ++frames;
    // Lag returns at most 15; the clamp keeps larger values from a caller inside the array.
    ++lag_histogram[std::min(lag, kBuckets - 1)];
    frame_ticks[frames % kRing] = tick;
    if (frames % kReportFrames != 0) {
        return {};
    }
    std::string line = "GPU lag at frame start (frames not finished: count):";
    for (u32 bucket = 0; bucket < kBuckets; ++bucket) {
        if (lag_histogram[bucket] != 0) {
            line += fmt::format(" {}:{}", bucket, lag_histogram[bucket]);
        }
    }
    line += '\n';
    lag_histogram = {};
    return line;
}

void Rasterizer::NoteGpuLag() {
    if (!VideoCore::BufferStatsEnabled()) {
        return;
    }
    // The known GPU tick first; the device is asked once, only when that
    // leaves frames unfinished.
    Semaphore& clock = *scheduler.GetWorkSemaphore();
    u32 lag = gpu_lag.Lag(clock.KnownGpuTick());
    if (lag != 0) {
        clock.Refresh();
        lag = gpu_lag.Lag(clock.KnownGpuTick());
    }
    const std::string line = gpu_lag.Record(lag, scheduler.CurrentTick());
    if (!line.empty()) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

} // namespace Vulkan
