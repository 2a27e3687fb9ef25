// The present thread, which imitates the display's vertical blank and takes
// flips at the ticks the game's flip rate and the frame limit allow, and the
// swap thread, which shows them.

#include <cstdio>
#include <ctime>

#include "common/rdtsc.h"
#include "common/thread.h"
#include "core/emulator_settings.h"
#include "core/libraries/kernel/equeue/equeue.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/presenter_interface.h"
#include "core/libraries/videoout/process_time.h"
#include "frame_pacing/frame_limiter.h"
#include "zov_settings.h"

namespace Libraries::VideoOut {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until deadline on the monotonic clock that steady_clock reads: a
// high-resolution timed sleep to the absolute deadline, so that time lost
// before the call is not slept again, then sleep_for whatever a signal left.
void SleepUntil(Clock::time_point deadline) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    // The call refuses a negative timespec, so a deadline at or before the clock's zero skips it.
    // Otherwise the count is split into whole seconds and the rest: 2'500'000'000 ns becomes 2 s
    // and 500'000'000 ns.
    if (ns > 0) {
        const timespec at{static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    const auto left = deadline - Clock::now();
    if (left.count() > 0) {
        std::this_thread::sleep_for(left);
    }
}

} // namespace

// Turns the flip rate into a target in FPS and divides the vblank rate by it. At 120 Hz, rate 1
// targets 30 and gives 4; rate 2 targets 60 / 3 = 20 and gives 6. The division rounds down, so 60
// Hz with a target of 45 gives 1.
u32 FlipInterval(u32 hz, int flip_rate, bool uncapped, int fps_ingame) {
    // Uncapped ignores hz and fps_ingame: rate 0 gives 1, rate 2 gives 3, and a negative rate is
    // held at 1.
    if (uncapped) {
        return flip_rate + 1 >= 1 ? static_cast<u32>(flip_rate + 1) : 1;
    }
    int target = 0;
    if (flip_rate == 1) {
        target = 30;
    } else if (flip_rate == 0) {
        target = fps_ingame;
    } else if (flip_rate > 0) {
        target = 60 / (flip_rate + 1);
    }
    // Also keeps a zero divisor out of the division below, as when fps_ingame is 0.
    if (target <= 0) {
        return 1;
    }
    const u32 interval = hz / static_cast<u32>(target);
    // A target above hz divides to 0, and PresentThread uses the result as a modulus, so it is
    // raised to 1.
    return interval >= 1 ? interval : 1;
}

bool VideoOutDriver::QueuePresent(Common::UniqueFunction<void> work, bool if_idle) {
    // Here the work runs on the caller's thread, whatever if_idle says and with no lock held;
    // false tells RunPresenter that nobody needs waking.
    if (!separate_swap) {
        work();
        return false;
    }
    std::scoped_lock lock{swap_mutex};
    // swap_busy covers a task already taken off the queue but still running, which the queue alone
    // would not show.
    if (if_idle && (swap_busy || !swap_queue.empty())) {
        return false;
    }
    swap_queue.push_back(std::move(work));
    return true;
}

void VideoOutDriver::RunPresenter(Common::UniqueFunction<void> work, bool if_idle) {
    // QueuePresent has released swap_mutex by now, so the woken thread does not block on it at
    // once.
    if (QueuePresent(std::move(work), if_idle)) {
        swap_cv.notify_one();
    }
}

void VideoOutDriver::DrawBlankFrame() {
    RunPresenter(
        [] {
            auto& presenter = *Vulkan::presenter;
            // No free frame: flips hold them all and will be shown instead.
            if (Vulkan::Frame* frame = presenter.PrepareBlankFrame(true)) {
                presenter.Present(frame, false, false);
            }
        },
        true);
}

void VideoOutDriver::SwapThread(std::stop_token stop) {
    Common::SetCurrentThreadName("zov:Present");
    for (;;) {
        // Declared inside the loop, so a finished task and what it captured are destroyed before
        // the thread counts as idle.
        Common::UniqueFunction<void> task;
        {
            std::unique_lock lock{swap_mutex};
            // Cleared under the same lock that takes the next task, so an if_idle caller cannot
            // slip in between two queued tasks.
            swap_busy = false;
            swap_cv.wait(lock, stop, [this] { return !swap_queue.empty(); });
            // The wait ends with an empty queue only on a stop request; work still queued at a
            // stop is run first, one task per round.
            if (swap_queue.empty()) {
                return;
            }
            task = std::move(swap_queue.front());
            swap_queue.pop_front();
            swap_busy = true;
        }
        task();
    }
}

std::optional<VideoOutDriver::Request> VideoOutDriver::TakeRequest() {
    std::optional<Request> req;
    {
        std::scoped_lock lock{mutex};
        if (requests.empty()) {
            return req;
        }
        req = requests.front();
        requests.pop_front();
    }
    taken_cv.notify_all();
    return req;
}

void VideoOutDriver::Vblank() {
    VideoOutPort& port = main_port;
    // A copy, so that events_mutex is released before vo_mutex is taken and the two are not held
    // together here.
    std::vector<s64> handles;
    {
        std::scoped_lock lock{port.events_mutex};
        handles = port.vblank_events;
    }
    std::scoped_lock lock{port.vo_mutex};
    Kernel::OrbisVideoOutEventHint hint{};
    hint.event_id = static_cast<u64>(OrbisVideoOutInternalEventId::Vblank);
    // The event carries the count from before this vblank. vo_mutex stays held until the count is
    // raised below, so a woken thread that takes it reads the new value.
    hint.flip_arg = port.vblank_status.count;
    for (const s64 eq : handles) {
        if (const auto queue = Kernel::GetEqueue(eq)) {
            queue->TriggerEvent(static_cast<u64>(OrbisVideoOutInternalEventId::Vblank),
                                Kernel::OrbisKernelEvent::VideoOut,
                                reinterpret_cast<void*>(hint.raw));
        }
    }
    ++port.vblank_status.count;
    port.vblank_status.process_time = ProcessTimeUs();
    port.vblank_status.tsc = Common::FencedRDTSC();
    port.vblank_cv.notify_all();
}

void VideoOutDriver::PresentThread(std::stop_token stop) {
    const u32 hz = static_cast<u32>(EmulatorSettingsImpl::GetVblankFrequency());
    const std::chrono::nanoseconds vblank_period{1'000'000'000 / hz};
    Common::SetCurrentThreadName("Kestrum:PresentThread");
    Common::AccurateTimer timer{vblank_period};
    const u32 frame_limit = static_cast<u32>(EmulatorSettingsImpl::GetFrameLimit());
    ZovFramePacing::Limiter vblank_limiter;
    ZovFramePacing::Limiter frame_limiter;
    // One start for both: at equal periods the frame deadlines fall on the
    // vblank ticks, not a start-up delay after them (which would put every
    // flip off its tick into a second sleep).
    const auto start = Clock::now();
    vblank_limiter.Configure(vblank_period, start);
    const auto frame_period = ZovFramePacing::CurrentPeriod(frame_limit);
    std::printf("Frame pacing: effective %.3f FPS\n",
                frame_period.count() > 0 ? 1e9 / static_cast<double>(frame_period.count()) : 0.0);
    frame_limiter.Configure(frame_period, start);
    std::printf("VideoOut: vblank %u Hz, frame limit %u FPS\n", hz, frame_limit);
    const bool uncapped = EmulatorSettingsImpl::IsUncappedVblank();
    const bool timer_pacing = frame_limit == 0 && !uncapped;
    const int fps_ingame = ZovSettings::Get().fps_ingame.load();
    std::printf("VideoOut: gameplay %ld FPS, cutscenes %ld FPS (vblank %u Hz)\n",
                static_cast<long>(fps_ingame), 30L, hz);
    started.release();

    // Takes the next request; true when it had a frame and was flipped.
    const auto flip_next = [this, &frame_limiter](Clock::time_point when) {
        // A request without a frame still leaves the queue, but does not touch the limiter and
        // counts as no flip.
        const auto req = TakeRequest();
        if (!req || req->frame == nullptr) {
            return false;
        }
        frame_limiter.Presented(when);
        Flip(*req);
        return true;
    };

    while (!stop.stop_requested()) {
        timer.Start();
        const auto t = Clock::now();
        vblank_limiter.Presented(t);
        const auto tick_deadline = vblank_limiter.Next();
        const auto t1 = Clock::now();
        // Worked out anew each tick, so a changed flip rate or in-game FPS applies from the next
        // one.
        const u32 interval = FlipInterval(hz, main_port.flip_rate, uncapped,
                                          ZovSettings::Get().fps_ingame.load());
        u64 vblank_count = 0;
        {
            std::scoped_lock lock{main_port.vo_mutex};
            vblank_count = main_port.vblank_status.count;
        }
        // With interval 2, flips are taken here at even counts only; at an odd count a request
        // waits in the queue.
        if (frame_limiter.Due(t1) && vblank_count % interval == 0) {
            if (!flip_next(t1) && timer.TotalWait().count() < 0 && !main_port.is_open) {
                // Noting the blank frame in the limiter holds blanks to the frame limit too.
                frame_limiter.Presented(t1);
                DrawBlankFrame();
            }
        }
        // Comes after the flip because it raises the count that the test above was made on.
        Vblank();
        // In these modes flips are taken at ticks only and the timer sleeps out the rest;
        // otherwise the tick ends at tick_deadline.
        if (interval != 1 || timer_pacing) {
            timer.End();
            continue;
        }
        // Interval 1 under a frame limit: flips are shown as they arrive
        // until the tick's deadline.
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock{mutex};
                // This wait does not watch the stop token, so a stop may go unnoticed until the
                // deadline.
                request_cv.wait_until(lock, tick_deadline, [this] { return !requests.empty(); });
                if (requests.empty()) {
                    break;
                }
            }
            if (Clock::now() >= tick_deadline) {
                break;
            }
            const auto t3 = Clock::now();
            if (frame_limiter.Period().count() > 0 && t3 < frame_limiter.Next()) {
                // A frame slot beyond this tick leaves the request queued for a later one. A
                // nearer slot is slept to, and the round then starts over to test the stop and the
                // deadline again.
                if (frame_limiter.Next() >= tick_deadline) {
                    break;
                }
                SleepUntil(frame_limiter.Next());
                continue;
            }
            flip_next(Clock::now());
        }
        SleepUntil(tick_deadline);
    }
}

} // namespace Libraries::VideoOut
