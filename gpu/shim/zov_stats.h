/*
 * Keeps named atomic totals that any thread can add to directly, and offers two scope objects that
 * add elapsed time to a total passed in by reference. Both take a steady clock reading when
 * constructed and add the difference when destroyed; Timer does so only when the environment
 * switch is on, WaitTimer in every case. The totals are independent of one another, so reading
 * several in a row does not give a picture of a single moment.
 */
#pragma once

// Process-wide counters of the graphics stack. Additions are always made;
// ZOV_FRAME_STATS only switches on the clock reads of Timer and whatever
// extra work the adding code puts behind `enabled`. The video-out frame
// statistics read and reset them.

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "common/types.h"

namespace ZovStats {

// Evaluated once during program start, so changing the variable later has no effect. Only the
// first character is tested: "1" and "10" switch it on, "true" does not.
inline const bool enabled = [] {
    const char* value = std::getenv("ZOV_FRAME_STATS");
    return value != nullptr && value[0] == '1';
}();

// The GPU command thread's CPU clock (ZovPlatform::ThreadCpuClock); -1
// until that thread sets it.
inline std::atomic<int> gpu_thread_clock{-1};

// These are inline so that all source files including the header share one object per counter. A
// 64-bit total of nanoseconds takes about 584 years to wrap around.
inline std::atomic<u64> asc_submits{0};
inline std::atomic<u64> bound_in_place_bytes{0};
inline std::atomic<u64> bound_in_place_written_bytes{0};
inline std::atomic<u64> bound_vram_bytes{0};
inline std::atomic<u64> buffer_upload_bytes{0};
inline std::atomic<u64> coarse_second{0};
inline std::atomic<u64> copied_back_blocks{0};
inline std::atomic<u64> copy_threads_wait_ns{0};
inline std::atomic<u64> cpu_write_note_bytes{0};
inline std::atomic<u64> cpu_write_notes{0};
inline std::atomic<u64> device_alloc_bytes{0};
inline std::atomic<u64> device_free_bytes{0};
inline std::atomic<u64> dispatches{0};
inline std::atomic<u64> draws{0};
inline std::atomic<u64> eop_decoded{0};
inline std::atomic<u64> eop_written{0};
inline std::atomic<u64> evac_kept_gpu{0};
inline std::atomic<u64> evac_kept_other{0};
inline std::atomic<u64> evacuations{0};
inline std::atomic<u64> frame_number{0};
inline std::atomic<u64> gc_freed_images{0};
inline std::atomic<u64> gc_kept_images{0};
inline std::atomic<u64> gnm_frame_wait_ns{0};
inline std::atomic<u64> gnm_frame_waits{0};
inline std::atomic<u64> gpu_data_updates{0};
inline std::atomic<u64> gpu_frames{0};
inline std::atomic<u64> gpu_idle_ns{0};
inline std::atomic<u64> gpu_invol_switches{0};
inline std::atomic<u64> gpu_minor_faults{0};
inline std::atomic<u64> gpu_range_alloc_bytes{0};
inline std::atomic<u64> gpu_range_allocs{0};
inline std::atomic<u64> gpu_signal_faults{0};
inline std::atomic<u64> gpu_sys_us{0};
inline std::atomic<u64> gpu_user_us{0};
inline std::atomic<u64> gpu_vol_switches{0};
inline std::atomic<u64> host_copies_wait_ns{0};
inline std::atomic<u64> host_copy_waits{0};
inline std::atomic<u64> host_copy_waits_skipped{0};
inline std::atomic<u64> hot_pages{0};
inline std::atomic<u64> idle_flushes{0};
inline std::atomic<u64> image_upload_bytes{0};
inline std::atomic<u64> images_registered{0};
inline std::atomic<u64> late_vram_writes{0};
inline std::atomic<u64> live_image_bytes{0};
inline std::atomic<u64> live_images{0};
inline std::atomic<u64> present_wait_ns{0};
inline std::atomic<u64> preupload_bytes{0};
inline std::atomic<u64> protect_calls{0};
inline std::atomic<u64> protect_pages{0};
inline std::atomic<u64> protect_revoke_calls{0};
inline std::atomic<u64> protect_revoke_pages{0};
inline std::atomic<u64> read_faults{0};
inline std::atomic<u64> readbacks{0};
inline std::atomic<u64> reduced_draws{0};
inline std::atomic<u64> residency_alloc_bytes{0};
inline std::atomic<u64> scene_draws{0};
inline std::atomic<u64> shadow_bytes{0};
inline std::atomic<u64> shadow_copies{0};
inline std::atomic<u64> submissions{0};
inline std::atomic<u64> submit_done_calls{0};
inline std::atomic<u64> submits_allowed_queries{0};
inline std::atomic<u64> submits_refused{0};
inline std::atomic<u64> sync_recording_ns{0};
inline std::atomic<u64> t_image_create{0};
inline std::atomic<u64> t_protect{0};
inline std::atomic<u64> t_read_faults{0};
inline std::atomic<u64> t_refresh{0};
inline std::atomic<u64> t_resident{0};
inline std::atomic<u64> t_write_faults{0};
inline std::atomic<u64> tick_wait_ns{0};
inline std::atomic<u64> tracker_faults{0};
inline std::atomic<u64> vk_image_bytes{0};
inline std::atomic<u64> vram_chunks_freed_bytes{0};
inline std::atomic<u64> vram_unmapped_bytes{0};

// Adds the nanoseconds of its scope to total, only while enabled.
class Timer {
public:
    // Keeps a reference, so the counter must outlive the timer; the globals above do. While
    // disabled, start stays at its default and is never read.
    explicit Timer(std::atomic<u64>& total_) : total{total_} {
        if (enabled) {
            start = std::chrono::steady_clock::now();
        }
    }
    // Runs on every way out of the scope, early returns included. Because enabled is constant, it
    // agrees with what the constructor saw.
    ~Timer() {
        if (enabled) {
            // The addition is atomic, so overlapping timers on one counter sum up: two threads
            // spending 3 ms each add 6,000,000, even if they ran side by side. The steady clock
            // does not run backwards, so the cast to unsigned never meets a negative span.
            total += static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
        }
    }
    // A copy would have a destructor of its own and add the same span a second time.
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    std::atomic<u64>& total;
    std::chrono::steady_clock::time_point start{};
};

// Around a blocking wait: always timed, also when the wait ends by an
// exception.
class WaitTimer {
public:
    // Members are initialised in the order they are declared, so the clock is read last, right
    // before the wait begins.
    explicit WaitTimer(std::atomic<u64>& total_)
        : total{total_}, start{std::chrono::steady_clock::now()} {}
    // Does not look at enabled, so these totals can be used without ZOV_FRAME_STATS, at the price
    // of two clock reads per wait.
    ~WaitTimer() {
        total += static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
    }
    WaitTimer(const WaitTimer&) = delete;
    WaitTimer& operator=(const WaitTimer&) = delete;

private:
    std::atomic<u64>& total;
    // Needs no default, unlike the one in Timer, because the constructor sets it in every case.
    std::chrono::steady_clock::time_point start;
};

} // namespace ZovStats
