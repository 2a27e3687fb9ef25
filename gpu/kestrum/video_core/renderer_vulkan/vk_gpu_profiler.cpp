/*
 * Measures GPU time per label by writing timestamps into a query pool split into four slices, used
 * by the frames in turn. WriteTimestamp adds a mark to the current slice; BeginFrame closes that
 * slice, moves to the next, reads what the GPU wrote there earlier and frees its queries for new
 * marks. AddFrame turns neighbouring timestamps into time per key, and Report prints and clears
 * the sums. BeginFrame must therefore run once per frame, on the thread that makes the marks.
 */
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

constexpr auto ReportWindow = std::chrono::seconds{5};

} // namespace

GpuProfiler* GpuProfiler::instance_ptr = nullptr;

void GpuProfiler::Init(const Instance& instance, Scheduler& scheduler) {
    const char* value = std::getenv("ZOV_GPU_PROFILE");
    // A second call keeps the first profiler.
    if (value == nullptr || value[0] != '1' || instance_ptr != nullptr) {
        return;
    }
    // Lives to the end of the process.
    instance_ptr = new GpuProfiler(instance, scheduler);
}

GpuProfiler::GpuProfiler(const Instance& instance, Scheduler& scheduler_)
    : device{instance.GetDevice()}, scheduler{scheduler_},
      window{std::chrono::steady_clock::now()} {
    const vk::QueryPoolCreateInfo pool_info{{}, vk::QueryType::eTimestamp,
                                            NumSlices * SliceQueries};
    pool = Check(device.createQueryPool(pool_info));
    // Queries have to be reset before their first write.
    device.resetQueryPool(pool, 0, NumSlices * SliceQueries);
    period_ns = instance.TimestampPeriod();
    for (std::vector<u64>& slice_keys : keys) {
        slice_keys.reserve(SliceQueries);
    }
    std::printf("GPU profile: on (timestamp period %.2f ns)\n", period_ns);
}

GpuProfiler::~GpuProfiler() {
    device.destroyQueryPool(pool);
}

void GpuProfiler::RecordTimestamp(u32 query) {
    scheduler.Record([pool = pool, query](vk::CommandBuffer cmd) {
        cmd.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, pool, query);
    });
}

void GpuProfiler::WriteTimestamp(u64 key) {
    if (used[slice] >= MaxMarks) {
        return;
    }
    scheduler.EndRendering();
    // In slice 2 with 5 marks made, this is query 2 * 4096 + 5 = 8197.
    const u32 query = slice * SliceQueries + used[slice]++;
    keys[slice].push_back(key);
    current = key;
    RecordTimestamp(query);
}

void GpuProfiler::BeginFrame() {
    // A frame without marks gets no closing timestamp and stays out of the results.
    if (used[slice] >= 1 && used[slice] <= MaxMarks) {
        scheduler.EndRendering();
        RecordTimestamp(slice * SliceQueries + used[slice]++);
        pending[slice] = true;
    }
    slice = (slice + 1) % NumSlices;
    const u32 count = used[slice];
    if (pending[slice]) {
        std::vector<u64> timestamps(count);
        // The count includes the closing timestamp. The wait flag blocks until the GPU has written
        // them all.
        const vk::Result result = device.getQueryPoolResults(
            pool, slice * SliceQueries, count, count * sizeof(u64), timestamps.data(),
            sizeof(u64), vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait);
        if (result == vk::Result::eSuccess) {
            AddFrame(keys[slice], timestamps);
        }
    }
    if (count != 0) {
        // Done even when the read failed, since a query can't be written again before its reset.
        device.resetQueryPool(pool, slice * SliceQueries, count);
    }
    used[slice] = 0;
    keys[slice].clear();
    pending[slice] = false;

    const auto now = std::chrono::steady_clock::now();
    // Report divides by frames, so a window without any is left open.
    if (now - window >= ReportWindow && frames != 0) {
        Report();
    }
}

void GpuProfiler::AddFrame(std::span<const u64> frame_keys, std::span<const u64> timestamps) {
    // With timestamps 100, 400 and 1000, a period of 10 ns and keys A and B, A gains 0.003 ms and
    // B 0.006 ms.
    for (std::size_t i = 0; i + 1 < timestamps.size() && i < frame_keys.size(); ++i) {
        Total& total = totals[frame_keys[i]];
        total.ms += period_ns * static_cast<double>(timestamps[i + 1] - timestamps[i]) / 1000000.0;
        ++total.segments;
    }
    ++frames;
}

void GpuProfiler::Report() {
    window = std::chrono::steady_clock::now();
    std::vector<std::pair<u64, Total>> sorted(totals.begin(), totals.end());
    std::ranges::sort(sorted, [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
    double sum = 0.0;
    for (const auto& [key, total] : sorted) {
        sum += total.ms;
    }
    const double per_frame = static_cast<double>(frames);
    std::printf("GPU profile: %.2f ms/frame over %llu frames, %zu labels\n", sum / per_frame,
                static_cast<unsigned long long>(frames), sorted.size());
    const std::size_t lines = std::min<std::size_t>(MaxReportLines, sorted.size());
    for (std::size_t i = 0; i < lines; ++i) {
        const auto& [key, total] = sorted[i];
        std::printf("  %6.3f ms/frame %5.1f/frame  %s\n", total.ms / per_frame,
                    static_cast<double>(total.segments) / per_frame, described[key].c_str());
    }
    std::fflush(stdout);
    // The descriptions stay, as later windows need them for the same keys.
    totals.clear();
    frames = 0;
}

} // namespace Vulkan
