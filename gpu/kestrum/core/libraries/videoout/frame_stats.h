#pragma once

// Per-flip performance diagnostics: frame intervals, stall reports, the CSV
// frame log and a summary of the graphics stack's counters every 5 seconds.
// Only the present thread uses it.

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/types.h"

namespace Libraries::VideoOut {

struct PacingSummary {
    double median_ms;
    double stddev_ms;
    double p99_ms;
    u32 spikes; // intervals over 1.5x the median
};
// None for two intervals or fewer.
std::optional<PacingSummary> SummarizePacing(const std::vector<double>& intervals_ms);

class FrameStats {
public:
    using Clock = std::chrono::steady_clock;

    FrameStats() = default;
    ~FrameStats();
    FrameStats(const FrameStats&) = delete;
    FrameStats& operator=(const FrameStats&) = delete;

    // Per presented flip; ZOV_FRAME_STATS and ZOV_FRAME_LOG are read on the first.
    void OnFlip();
    // One statistics step with these readings; lines go to out.
    void Record(Clock::time_point now, u64 gpu_thread_ns, u64 process_faults, std::FILE* out);
    // Starts the frame log at path with its header; false when it cannot be opened.
    bool OpenLog(const char* path);

private:
    // Counter values at the previous flip (or row); the delta rule treats a
    // smaller current value as counted from 0 (a summary took the counter).
    struct Snapshot {
        u64 read_faults = 0, t_read_faults = 0, t_write_faults = 0, gpu_ns = 0;
        u64 images_registered = 0, image_upload_bytes = 0, buffer_upload_bytes = 0;
        u64 draws = 0, dispatches = 0, submissions = 0, gpu_user_us = 0, gpu_sys_us = 0;
        u64 gpu_invol_switches = 0, gpu_vol_switches = 0;
        u64 t_resident = 0, t_protect = 0, t_image_create = 0, t_refresh = 0;
        u64 gpu_minor_faults = 0, process_faults = 0, gpu_signal_faults = 0;
        u64 protect_calls = 0, protect_pages = 0, protect_revoke_calls = 0;
        u64 protect_revoke_pages = 0;
        u64 present_wait_ns = 0, tick_wait_ns = 0, compiles = 0, preupload_bytes = 0;
        u64 device_alloc_bytes = 0, device_free_bytes = 0;
    };
    static Snapshot Read(u64 gpu_thread_ns, u64 process_faults);
    void PrintStall(double frame_ms, const Snapshot& now, std::FILE* out) const;
    void WriteRow(double frame_ms, const Snapshot& now, Clock::time_point time);
    void PrintSummary(double window_s, std::FILE* out);

    bool checked = false;
    bool enabled = false;
    bool started = false;
    std::FILE* frame_log = nullptr;
    Clock::time_point window_start{}, last{}, log_start{};
    bool log_started = false;
    u32 frames = 0;
    u32 unflushed = 0;
    double worst_ms = 0.0;
    std::vector<double> intervals;
    Snapshot prev{};
    Snapshot prev_row{};
    u64 window_draws = 0;
    u64 window_gpu_us = 0;
};

} // namespace Libraries::VideoOut
