/*
 * Turns the emulator's running counters into frame statistics: a report on each long frame, an
 * optional CSV row per recorded flip and a summary about every five seconds. OnFlip samples the
 * GPU thread's CPU clock and the process's page faults and hands them to Record, which takes a
 * snapshot of the shared counters and compares it with the one before. Counters are used in two
 * ways: snapshots only read them and work with differences, while the summary sets many of them
 * back to zero, and Delta makes the two fit together. The object's own fields have no lock, so
 * flips must be recorded by one thread at a time.
 */
#include "core/libraries/videoout/frame_stats.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "core/emulator_settings.h"
#include "core/libraries/kernel/equeue/equeue.h"
#include "video_core/renderer_vulkan/vk_compile_stats.h"
#include "zov_platform.h"
#include "zov_stats.h"

// Services of other subsystems, reached by symbol so that this library links
// without them; absent (null) where they are not linked.
void runtime_sleep_stats(uint64_t* calls, uint64_t* ns) __attribute__((weak));
// The quoted symbol has to equal the linker name of the definition. If that changes, this still
// links, but as null, and the figure built on it silently becomes 0.
extern std::atomic<u64> sched_direct_recordings
    __asm__("_ZN6Vulkan9Scheduler17direct_recordingsE") __attribute__((weak));
extern std::atomic<u64> sched_recorded_submissions
    __asm__("_ZN6Vulkan9Scheduler20recorded_submissionsE") __attribute__((weak));
extern std::atomic<u64> sched_recorded_segments
    __asm__("_ZN6Vulkan9Scheduler17recorded_segmentsE") __attribute__((weak));
void BreadcrumbsPrintProgress() __asm__("_ZN6Vulkan11Breadcrumbs13PrintProgressEv")
    __attribute__((weak));
void PageManagerReportFaultSites() __asm__("_ZN9VideoCore11PageManager16ReportFaultSitesEv")
    __attribute__((weak));
void WaitTraceReport(double window_seconds) __asm__("_ZN12ZovWaitTrace6ReportEd")
    __attribute__((weak));

namespace Libraries::VideoOut {

namespace {

using ull = unsigned long long;
using lld = long long;

// The columns must stay in the order of the values in WriteRow's format string; a column added
// here needs its value added at the same place there.
constexpr char kLogHeader[] =
    "t_s,frame_ms,present_wait_ms,tick_wait_ms,stage_a_cpu_ms,images,image_mb,buffer_mb,"
    "protect_ms,resident_ms,create_ms,refresh_ms,write_fault_ms,read_faults,guest_copy_mb,draws,"
    "dispatches,submissions,compiles,preupload_mb,kernel_ms,alloc_mb,free_mb\n";

// Reads and zeroes in one atomic step, so a count added by another thread at that moment falls
// into this window or the next and is not lost. A second call in the same window would find only
// what came since.
u64 Take(std::atomic<u64>& counter) {
    return counter.exchange(0);
}

// The same for a weakly linked counter, whose address is null where its subsystem is absent.
u64 TakeWeak(std::atomic<u64>* counter) {
    return counter != nullptr ? counter->exchange(0) : 0;
}

// Current minus previous; a smaller current value was counted from 0.
u64 Delta(u64 now, u64 before) {
    // From 100 to 130 gives 30. If PrintSummary zeroed the counter after 100 was read and it now
    // stands at 7, the result is 7 and not a huge wrapped number.
    return now >= before ? now - before : now;
}

} // namespace

// Works on a sorted copy, so the caller's list keeps its order. Two intervals or fewer give no
// summary.
std::optional<PacingSummary> SummarizePacing(const std::vector<double>& intervals_ms) {
    if (intervals_ms.size() <= 2) {
        return std::nullopt;
    }
    std::vector<double> sorted = intervals_ms;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    PacingSummary summary{};
    // For an even count this is the upper of the two middle values: with 4 intervals it is
    // sorted[2]. It has to be set before the loop, which measures spikes against it.
    summary.median_ms = sorted[n / 2];
    double sum = 0.0, squares = 0.0;
    for (const double v : sorted) {
        sum += v;
        squares += v * v;
        // With a median of 16 ms an interval must be longer than 24 ms to count; exactly 24 does
        // not.
        if (v > 1.5 * summary.median_ms) {
            ++summary.spikes;
        }
    }
    const double mean = sum / static_cast<double>(n);
    // The variance is the mean of the squares less the square of the mean. For nearly equal
    // intervals rounding can bring that just below 0, and the square root would then be NaN, hence
    // the floor.
    summary.stddev_ms = std::sqrt(std::max(0.0, squares / static_cast<double>(n) - mean * mean));
    // 300 intervals give index 297, so the two longest lie above it. With few intervals it is
    // simply the longest: 3 give index 2.
    summary.p99_ms = sorted[std::min(n * 99 / 100, n - 1)];
    return summary;
}

FrameStats::~FrameStats() {
    if (frame_log != nullptr) {
        std::fclose(frame_log);
    }
}

// Closes a log already open before looking at the new path, so a failed call leaves no log at all.
// An existing file at path is overwritten.
bool FrameStats::OpenLog(const char* path) {
    if (frame_log != nullptr) {
        std::fclose(frame_log);
        frame_log = nullptr;
    }
    // Also the ordinary case of ZOV_FRAME_LOG not being set, for which getenv returns null: the
    // statistics then run without a log.
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    // A C stream, so that the process's exit-time flush of all streams
    // writes the rows still buffered.
    frame_log = std::fopen(path, "w");
    if (frame_log == nullptr) {
        return false;
    }
    std::fputs(kLogHeader, frame_log);
    // The next row sets a new start time, so the t_s column of each file begins at 0.
    log_started = false;
    unflushed = 0;
    return true;
}

void FrameStats::OnFlip() {
    // The setting and the log path are looked up at the first flip only; later changes have no
    // effect on this object.
    if (!checked) {
        checked = true;
        enabled = EmulatorSettingsImpl::Flag("ZOV_FRAME_STATS", false);
        if (enabled) {
            OpenLog(std::getenv("ZOV_FRAME_LOG"));
        }
    }
    if (!enabled) {
        return;
    }
    const int clock = ZovStats::gpu_thread_clock.load();
    // A clock of -1 is not read and gives 0. Record takes a previous value of 0 as nothing to
    // compare with, so stall reports stay off as long as there is no clock.
    const u64 gpu_ns = clock == -1 ? 0 : ZovPlatform::ReadThreadCpuClockNs(clock);
    ZovPlatform::Usage usage;
    const u64 faults = ZovPlatform::GetUsage(false, usage) ? usage.minor_faults : 0;
    Record(Clock::now(), gpu_ns, faults, stdout);
}

// Copies the counters without zeroing them. They are read one after another while other threads
// may be counting, so the values of one snapshot can lie slightly apart in time. The two arguments
// come from the caller because they are sampled from the system and not kept as shared counters.
FrameStats::Snapshot FrameStats::Read(u64 gpu_thread_ns, u64 process_faults) {
    using namespace ZovStats;
    Snapshot s;
    s.read_faults = read_faults;
    s.t_read_faults = t_read_faults;
    s.t_write_faults = t_write_faults;
    s.gpu_ns = gpu_thread_ns;
    s.images_registered = images_registered;
    s.image_upload_bytes = image_upload_bytes;
    s.buffer_upload_bytes = buffer_upload_bytes;
    s.draws = draws;
    s.dispatches = dispatches;
    s.submissions = submissions;
    s.gpu_user_us = gpu_user_us;
    s.gpu_sys_us = gpu_sys_us;
    s.gpu_invol_switches = gpu_invol_switches;
    s.gpu_vol_switches = gpu_vol_switches;
    s.t_resident = t_resident;
    s.t_protect = t_protect;
    s.t_image_create = t_image_create;
    s.t_refresh = t_refresh;
    s.gpu_minor_faults = gpu_minor_faults;
    s.process_faults = process_faults;
    s.gpu_signal_faults = gpu_signal_faults;
    s.protect_calls = protect_calls;
    s.protect_pages = protect_pages;
    s.protect_revoke_calls = protect_revoke_calls;
    s.protect_revoke_pages = protect_revoke_pages;
    s.present_wait_ns = present_wait_ns;
    s.tick_wait_ns = tick_wait_ns;
    s.compiles = Vulkan::g_zov_compiles;
    s.preupload_bytes = preupload_bytes;
    s.device_alloc_bytes = device_alloc_bytes;
    s.device_free_bytes = device_free_bytes;
    return s;
}

void FrameStats::Record(Clock::time_point now, u64 gpu_thread_ns, u64 process_faults,
                        std::FILE* out) {
    // The first flip is measured against itself: its frame time is 0 ms and the first window
    // starts with it.
    const bool first = !started;
    if (first) {
        started = true;
        window_start = now;
        last = now;
    }
    const double frame_ms = std::chrono::duration<double, std::milli>(now - last).count();
    worst_ms = std::max(worst_ms, frame_ms);
    intervals.push_back(frame_ms);
    last = now;

    Snapshot current = Read(gpu_thread_ns, process_faults);
    // 40 ms is more than two periods of a 60 Hz display. Without an earlier reading of the GPU
    // thread's clock, its whole CPU time so far would be reported as spent in this one frame.
    if (frame_ms > 40.0 && prev.gpu_ns != 0) {
        PrintStall(frame_ms, current, out);
    }
    if (frame_log != nullptr) {
        if (first) {
            // Nothing before the first flip to measure against.
            prev.gpu_ns = current.gpu_ns;
            prev.gpu_sys_us = current.gpu_sys_us;
        }
        WriteRow(frame_ms, current, now);
    }
    // Must follow PrintStall and WriteRow, which both compare against the old snapshot.
    // PrintSummary may zero some counters after this, so the next snapshot can hold smaller values
    // than prev; Delta allows for that.
    prev = current;
    ++frames;

    // Tested only when a flip is recorded, so a window can run past 5 s; rates are therefore
    // divided by its measured length and not by 5.
    const double window_s = std::chrono::duration<double>(now - window_start).count();
    if (window_s >= 5.0) {
        PrintSummary(window_s, out);
        // last and prev are kept, so the first interval of the new window still runs from the flip
        // that closed the old one.
        intervals.clear();
        window_start = now;
        frames = 0;
        worst_ms = 0.0;
    }
}

void FrameStats::PrintStall(double frame_ms, const Snapshot& s, std::FILE* out) const {
    const auto d = [](u64 now, u64 before) { return static_cast<ull>(Delta(now, before)); };
    // Serves nanoseconds to milliseconds and bytes to megabytes alike, as both divide by a
    // million: 5'000'000 gives 5.0. The user and kernel times are in microseconds and are divided
    // by 1e3 instead.
    const auto ms = [](u64 now, u64 before) { return static_cast<double>(Delta(now, before)) / 1e6; };
    std::fprintf(out, "       fault handlers: %llu read faults %.1f ms, write faults %.1f ms\n",
                 d(s.read_faults, prev.read_faults), ms(s.t_read_faults, prev.t_read_faults),
                 ms(s.t_write_faults, prev.t_write_faults));
    std::fprintf(out,
                 "Stall: %.1f ms frame; GPU thread on CPU %.1f ms; %llu images registered, %.1f MB "
                 "image uploads, %.1f MB buffer uploads\n",
                 frame_ms, ms(s.gpu_ns, prev.gpu_ns),
                 d(s.images_registered, prev.images_registered),
                 ms(s.image_upload_bytes, prev.image_upload_bytes),
                 ms(s.buffer_upload_bytes, prev.buffer_upload_bytes));
    std::fprintf(out,
                 "       %llu draws, %llu dispatches, %llu submissions; GPU thread user %.1f ms, "
                 "kernel %.1f ms, %llu preempted, %llu waits\n",
                 d(s.draws, prev.draws), d(s.dispatches, prev.dispatches),
                 d(s.submissions, prev.submissions),
                 static_cast<double>(Delta(s.gpu_user_us, prev.gpu_user_us)) / 1e3,
                 static_cast<double>(Delta(s.gpu_sys_us, prev.gpu_sys_us)) / 1e3,
                 d(s.gpu_invol_switches, prev.gpu_invol_switches),
                 d(s.gpu_vol_switches, prev.gpu_vol_switches));
    std::fprintf(out,
                 "       ms in: resident %.1f, protect %.1f, image create %.1f, image refresh "
                 "%.1f, staging %.1f, waiting for host copies %.1f\n",
                 ms(s.t_resident, prev.t_resident), ms(s.t_protect, prev.t_protect),
                 ms(s.t_image_create, prev.t_image_create), ms(s.t_refresh, prev.t_refresh), 0.0,
                 0.0);
    std::fprintf(out,
                 "       GPU thread page faults %llu (process %llu), protection faults %llu; "
                 "protect calls %llu (%llu pages), of which write-revoking %llu (%llu pages)\n",
                 d(s.gpu_minor_faults, prev.gpu_minor_faults),
                 d(s.process_faults, prev.process_faults),
                 d(s.gpu_signal_faults, prev.gpu_signal_faults),
                 d(s.protect_calls, prev.protect_calls), d(s.protect_pages, prev.protect_pages),
                 d(s.protect_revoke_calls, prev.protect_revoke_calls),
                 d(s.protect_revoke_pages, prev.protect_revoke_pages));
}

// Expects an open log; Record tests frame_log before calling. The time of the first row becomes
// the zero of the t_s column.
void FrameStats::WriteRow(double frame_ms, const Snapshot& s, Clock::time_point time) {
    if (!log_started) {
        log_started = true;
        log_start = time;
    }
    const auto d = [](u64 now, u64 before) { return static_cast<ull>(Delta(now, before)); };
    const auto mb = [](u64 now, u64 before) { return static_cast<double>(Delta(now, before)) / 1e6; };
    // Differences are taken against prev, the last recorded flip, or prev_row, the last row
    // written. Record updates prev only after this returns, so it still holds the earlier flip
    // here.
    std::fprintf(frame_log,
                 "%.4f,%.2f,%.2f,%.2f,%.2f,%llu,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%llu,%.2f,%llu,"
                 "%llu,%llu,%llu,%.2f,%.2f,%.1f,%.1f\n",
                 std::chrono::duration<double>(time - log_start).count(), frame_ms,
                 mb(s.present_wait_ns, prev_row.present_wait_ns),
                 mb(s.tick_wait_ns, prev_row.tick_wait_ns), mb(s.gpu_ns, prev.gpu_ns),
                 d(s.images_registered, prev.images_registered),
                 mb(s.image_upload_bytes, prev.image_upload_bytes),
                 mb(s.buffer_upload_bytes, prev.buffer_upload_bytes),
                 mb(s.t_protect, prev.t_protect), mb(s.t_resident, prev.t_resident),
                 mb(s.t_image_create, prev.t_image_create), mb(s.t_refresh, prev.t_refresh),
                 mb(s.t_write_faults, prev_row.t_write_faults),
                 d(s.read_faults, prev_row.read_faults), 0.0, d(s.draws, prev.draws),
                 d(s.dispatches, prev.dispatches), d(s.submissions, prev.submissions),
                 d(s.compiles, prev_row.compiles),
                 mb(s.preupload_bytes, prev_row.preupload_bytes),
                 static_cast<double>(Delta(s.gpu_sys_us, prev.gpu_sys_us)) / 1e3,
                 mb(s.device_alloc_bytes, prev_row.device_alloc_bytes),
                 mb(s.device_free_bytes, prev_row.device_free_bytes));
    prev_row = s;
    // Flushing every 120 rows, about 2 s at 60 FPS, avoids a write to disk per frame; a process
    // killed without its exit-time flush loses fewer than 120 finished rows.
    if (++unflushed >= 120) {
        std::fflush(frame_log);
        unflushed = 0;
    }
}

// Prints one window of w seconds and starts the next by zeroing the counters it takes. It must run
// once per window: a second call would report on almost nothing.
void FrameStats::PrintSummary(double w, std::FILE* out) {
    using namespace ZovStats;
    // Record raises frames before it calls this, so f is at least 1 on that path. Several lines
    // below divide by f without a test and rely on it.
    const double f = frames;
    // Share of the window in percent, ns / (w * 1e9) * 100 in one step: 250'000'000 ns in a 5 s
    // window is 5%. Time added up over several threads can pass 100%.
    const auto pct = [w](u64 ns) { return static_cast<double>(ns) / (w * 1e7); };
    const auto per_frame = [f](u64 v) { return f != 0 ? static_cast<double>(v) / f : 0.0; };

    const u64 compiles = Vulkan::g_zov_compiles.exchange(0);
    const u64 compile_ns = Vulkan::g_zov_compile_ns.exchange(0);
    const u64 direct = TakeWeak(&sched_direct_recordings);
    const u64 tracker = Take(tracker_faults);
    // These totals are not zeroed; the window's share is the difference from the values saved at
    // the last summary. The GPU thread's user and kernel times are added because the cost per draw
    // covers both.
    const u64 draws_now = draws, gpu_us_now = gpu_user_us + gpu_sys_us;
    const u64 window_draw_count = Delta(draws_now, window_draws);
    // 600'000 us over 300'000 draws is 2 us per draw. Without new draws the result is 0, which
    // also avoids dividing by zero.
    const double us_per_draw =
        draws_now > window_draws
            ? static_cast<double>(Delta(gpu_us_now, window_gpu_us)) / window_draw_count
            : 0.0;
    const double draws_per_frame = per_frame(window_draw_count);
    window_draws = draws_now;
    window_gpu_us = gpu_us_now;
    const u64 idle = Take(gpu_idle_ns), sync = Take(sync_recording_ns);
    const u64 host_wait = Take(host_copies_wait_ns);
    const u64 waits = frames != 0 ? Take(host_copy_waits) : 0;
    const u64 skipped = frames != 0 ? Take(host_copy_waits_skipped) : 0;
    // tick_wait_ns is also part of the snapshots, so zeroing it here is one of the cases in which
    // Delta meets a value below the previous one.
    const u64 copy_wait = Take(copy_threads_wait_ns), tick_wait = Take(tick_wait_ns);
    const u64 reduced = frames != 0 ? Take(reduced_draws) : 0;
    const u64 scene = frames != 0 ? Take(scene_draws) : 0;
    // hot_pages is loaded and not zeroed, being a current level and not a sum over the window. It
    // passes through s64 so that a level below 0 prints as a negative number.
    std::fprintf(out,
                 "Frame stats: %.1f FPS, worst frame %.1f ms (vblank %u Hz); %u shader/pipeline "
                 "compiles, %.1f ms; %llu recorder syncs; %.0f write faults/s, %lld hot pages; GPU "
                 "thread %.2f us/draw, %.0f draws/frame, idle %.1f%%; blocked: recorder %.1f%%, "
                 "host copies %.1f%% (%.0f/frame, %.0f/frame not needed), copy threads %.1f%%, GPU "
                 "ticks %.1f%%; reduced-size draws %.0f/frame of %.0f in the scene\n",
                 f / w, worst_ms, static_cast<unsigned>(EmulatorSettingsImpl::GetVblankFrequency()),
                 static_cast<unsigned>(compiles), static_cast<double>(compile_ns) / 1e6,
                 static_cast<ull>(direct), static_cast<double>(tracker) / w,
                 static_cast<lld>(static_cast<s64>(hot_pages.load())), us_per_draw,
                 draws_per_frame, pct(idle), pct(sync), pct(host_wait), per_frame(waits),
                 per_frame(skipped), pct(copy_wait), pct(tick_wait), per_frame(reduced),
                 per_frame(scene));

    if (PageManagerReportFaultSites != nullptr) {
        PageManagerReportFaultSites();
    }
    // Taken inside the condition, so a window without notices prints no line.
    if (const u64 notes = Take(cpu_write_notes); notes != 0) {
        std::fprintf(out,
                     "Write notices: %.0f/s, %.2f MB/s (libc copies over pages the GPU side "
                     "watches)\n",
                     static_cast<double>(notes) / w,
                     static_cast<double>(Take(cpu_write_note_bytes)) / (w * 1e6));
    }
    if (BreadcrumbsPrintProgress != nullptr) {
        BreadcrumbsPrintProgress();
    }
    if (const u64 in_place = Take(bound_in_place_bytes); in_place != 0) {
        const u64 written = Take(bound_in_place_written_bytes), vram = Take(bound_vram_bytes);
        std::fprintf(out,
                     "Buffer bindings: %.1f MB/frame in place (%.1f GPU-written), %.1f MB/frame "
                     "VRAM copies\n",
                     static_cast<double>(in_place) / (f * 1e6),
                     static_cast<double>(written) / (f * 1e6),
                     static_cast<double>(vram) / (f * 1e6));
    }
    {
        const u64 updates = Take(gpu_data_updates), copied = Take(copied_back_blocks);
        const u64 reads = Take(readbacks), late = Take(late_vram_writes);
        // The four counters are taken before this test, so each starts the next window at 0
        // whether or not the line is printed. One nonzero value is enough to print it.
        if (updates + copied + reads + late != 0) {
            std::fprintf(out,
                         "GPU data in VRAM: %.1f command writes/s put into it, %.1f exact "
                         "writes/s (labels, CPU bytes beside GPU data), %.1f blocks/s copied back, "
                         "%.1f readbacks/s\n",
                         static_cast<double>(updates) / w, static_cast<double>(late) / w,
                         static_cast<double>(copied) / w, static_cast<double>(reads) / w);
        }
    }
    Kernel::ReportEqueueWaits(f);
    {
        // Unlike most of the lines around it, this one is printed even when everything is 0. The
        // wait is nanoseconds per frame in ms: 600'000'000 ns over 300 frames is 2 ms.
        const u64 done = Take(submit_done_calls), allowed = Take(submits_allowed_queries);
        const u64 refused = Take(submits_refused), frame_waits = Take(gnm_frame_waits);
        const u64 wait_ns = Take(gnm_frame_wait_ns), asc = Take(asc_submits);
        std::fprintf(out,
                     "Gnm: %.1f sceGnmSubmitDone/frame, %.1f sceGnmAreSubmitsAllowed/frame, %.1f "
                     "refused/frame; guest waited for the previous frame %.1fx %.2f ms/frame; "
                     "%.1f compute queue submissions/frame\n",
                     static_cast<double>(done) / f, static_cast<double>(allowed) / f,
                     static_cast<double>(refused) / f, static_cast<double>(frame_waits) / f,
                     static_cast<double>(wait_ns) / (f * 1e6), static_cast<double>(asc) / f);
    }
    {
        // Running totals that are not zeroed, as the pending count is their difference. A label
        // written between the two reads can make written the larger one, and the signed cast then
        // shows a small negative number and not a huge one.
        const u64 decoded = eop_decoded, written = eop_written;
        std::fprintf(out, "EOP fences: %llu decoded, %llu labels written, %lld pending\n",
                     static_cast<ull>(decoded), static_cast<ull>(written),
                     static_cast<lld>(decoded - written));
    }
    if (const u64 flushes = Take(idle_flushes); flushes != 0) {
        std::fprintf(out, "Honest labels: %.1f submissions/frame sent early (GPU idle)\n",
                     static_cast<double>(flushes) / f);
    }
    if (runtime_sleep_stats != nullptr) {
        uint64_t calls = 0, ns = 0;
        runtime_sleep_stats(&calls, &ns);
        // calls and ns start at 0, so a function that reports nothing leads to no line.
        if (calls != 0 && frames != 0) {
            std::fprintf(out, "Guest sleeps per frame: %.1f, %.2f ms\n",
                         static_cast<double>(calls) / f, static_cast<double>(ns) / (f * 1e6));
        }
    }
    if (const u64 copies = Take(shadow_copies); copies != 0) {
        std::fprintf(out,
                     "Shadow copies: %.0f/frame, %.1f MB/frame (in-place data the CPU writes, "
                     "copied into VRAM for reading)\n",
                     static_cast<double>(copies) / f,
                     static_cast<double>(Take(shadow_bytes)) / (f * 1e6));
    }
    if (const u64 ranges = Take(gpu_range_allocs); ranges != 0) {
        std::fprintf(out, "Guest GPU memory: %.0f ranges/s handed out, %.2f MB/s\n",
                     static_cast<double>(ranges) / w,
                     static_cast<double>(Take(gpu_range_alloc_bytes)) / (w * 1e6));
    }
    // The nonzero test also guards the division by recorded: 600 segments in 300 submissions print
    // as 2.00 command buffers each.
    if (const u64 recorded = TakeWeak(&sched_recorded_submissions); recorded != 0) {
        const u64 segments = TakeWeak(&sched_recorded_segments);
        std::fprintf(out, "Recording: %.1f submissions/frame, %.2f command buffers each\n",
                     per_frame(recorded),
                     static_cast<double>(segments) / static_cast<double>(recorded));
    }
    if (WaitTraceReport != nullptr) {
        WaitTraceReport(w);
    }
    // Covers just this window's frame times, since Record clears intervals only after this
    // returns. At 60 FPS that is about 300 of them; with two or fewer the line is left out.
    if (const auto pacing = SummarizePacing(intervals)) {
        std::fprintf(out,
                     "Frame pacing: median %.2f ms, stddev %.2f ms, p99 %.2f ms, %u frames over "
                     "1.5x median\n",
                     pacing->median_ms, pacing->stddev_ms, pacing->p99_ms, pacing->spikes);
    }
}

} // namespace Libraries::VideoOut
