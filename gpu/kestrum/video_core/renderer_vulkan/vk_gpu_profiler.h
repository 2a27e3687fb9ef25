#pragma once

// Where the GPU's time per frame goes: recording code marks the start of each
// piece of work with a 64-bit label key, the GPU writes a timestamp at every
// mark, and the time up to the next mark counts for the earlier mark's key.
// Every 5 seconds the most expensive labels are printed as milliseconds per
// frame. On with ZOV_GPU_PROFILE=1; absent (one null test per mark) otherwise.
//
// No locks: marks and frame starts come from the thread recording into the
// profiled scheduler.

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

class GpuProfiler {
public:
    static constexpr u32 NumSlices = 4;
    static constexpr u32 SliceQueries = 4096;
    // The last query of a slice stays free for the closing timestamp.
    static constexpr u32 MaxMarks = SliceQueries - 1;
    static constexpr u32 MaxReportLines = 30;

    struct Total {
        double ms = 0.0;
        u64 segments = 0;
    };

    // Creates the one profiler for this scheduler when ZOV_GPU_PROFILE=1.
    static void Init(const Instance& instance, Scheduler& scheduler);
    static GpuProfiler* Get() {
        return instance_ptr;
    }

    GpuProfiler(const Instance& instance, Scheduler& scheduler);
    ~GpuProfiler();
    GpuProfiler(const GpuProfiler&) = delete;
    GpuProfiler& operator=(const GpuProfiler&) = delete;

    bool Records(const Scheduler* other) const {
        return other == &scheduler;
    }
    u64 Current() const {
        return current;
    }
    void Resume(u64 key) {
        if (key != 0) {
            WriteTimestamp(key);
        }
    }
    // A mark: dropped beyond MaxMarks in one frame.
    void WriteTimestamp(u64 key);
    // Closes this frame's slice, collects the one closed three frames ago and
    // reports every 5 seconds.
    void BeginFrame();

    // Adds one frame's segments: timestamps[i] to timestamps[i + 1] for keys[i].
    void AddFrame(std::span<const u64> keys, std::span<const u64> timestamps);
    // Prints the window's totals, largest first, and starts a new window.
    void Report();

    std::unordered_map<u64, std::string> described;
    std::unordered_map<u64, Total> totals;
    u64 frames = 0;

private:
    void RecordTimestamp(u32 query);

    vk::Device device;
    Scheduler& scheduler;
    vk::QueryPool pool;
    double period_ns = 1.0;
    u32 slice = 0;
    std::array<std::vector<u64>, NumSlices> keys;
    std::array<u32, NumSlices> used{};
    std::array<bool, NumSlices> pending{};
    u64 current = 0;
    std::chrono::steady_clock::time_point window;

    static GpuProfiler* instance_ptr;
};

} // namespace Vulkan
