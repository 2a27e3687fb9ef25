// The present thread's vblank clock at 60 Hz, with a flip always queued, as
// a game waiting on its flip events sees it; beside it a bare absolute-time
// 60 Hz sleep loop, timed the same way by a waiting thread.
//
// On a busy machine either side's sleeping thread now and then wakes tens of
// milliseconds late, up to a hundred: the host scheduler's doing, not the
// clock's. One such interval among a run's hundreds decides its standard
// deviation, and the load itself comes and goes within seconds, so one run
// of each side after the other measured which side met the stall or the
// busier moment. Both sides now run side by side in short rounds, the bare
// loop half a period off the vblank ticks so that their wakes do not contend;
// the figure is the median of the rounds' ratios: a stalled round is one
// outlier, high or low, and each ratio compares the two under the same load.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "core/libraries/kernel/equeue/equeue.h"
#include "core/libraries/videoout/driver.h"
#include "recording_presenter.h"
#include "core/libraries/videoout/video_out.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Libraries::VideoOut;
// About sixty intervals a side; a stall spoils one round.
constexpr auto kRound = std::chrono::seconds{1};
constexpr int kRounds = 25;
constexpr auto kPeriod = std::chrono::nanoseconds{1'000'000'000 / 60};

struct Spread {
    double mean_ms;
    double stddev_ms;
};

Spread Measure(const std::vector<Clock::time_point>& times) {
    std::vector<double> intervals;
    // The first wake-ups still settle the clock.
    for (std::size_t i = 3; i < times.size(); ++i) {
        intervals.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    double sum = 0.0, squares = 0.0;
    for (const double v : intervals) {
        sum += v;
        squares += v * v;
    }
    const double n = static_cast<double>(intervals.size());
    const double mean = sum / n;
    return {mean, std::sqrt(std::max(0.0, squares / n - mean * mean))};
}

// Ticks at first, first + kPeriod, ... until end, each woken on its absolute
// deadline; returns when a waiting thread saw each tick.
std::vector<Clock::time_point> RawSleepLoop(Clock::time_point first, Clock::time_point end) {
    std::mutex mutex;
    std::condition_variable cv;
    u64 ticks = 0;
    bool done = false;
    std::thread clock{[&] {
        for (auto next = first; next < end; next += kPeriod) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                next.time_since_epoch())
                                .count();
            const timespec at{static_cast<time_t>(ns / 1'000'000'000),
                              static_cast<long>(ns % 1'000'000'000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            std::scoped_lock lock{mutex};
            ++ticks;
            cv.notify_all();
        }
        std::scoped_lock lock{mutex};
        done = true;
        cv.notify_all();
    }};
    std::vector<Clock::time_point> times;
    std::unique_lock lock{mutex};
    for (u64 seen = 0;;) {
        cv.wait(lock, [&] { return ticks != seen || done; });
        if (done) {
            break;
        }
        seen = ticks;
        times.push_back(Clock::now());
    }
    lock.unlock();
    clock.join();
    return times;
}

struct Round {
    Spread present;
    Spread raw;
};

Round RunRound() {
    Vulkan::presenter = std::make_unique<TestSupport::RecordingPresenter>();
    driver = std::make_unique<VideoOutDriver>(1920, 1080, nullptr);
    sceVideoOutOpen(0, 0, 0, nullptr);
    Libraries::Kernel::OrbisKernelEqueue eq = 0;
    Libraries::Kernel::sceKernelCreateEqueue(&eq, "bench");
    sceVideoOutAddFlipEvent(eq, 1, nullptr);
    sceVideoOutSubmitFlip(1, -1, 1, 0);
    // Returns once the first flip was taken, on the clock's first tick.
    sceVideoOutSubmitFlip(1, -1, 1, 1);
    const auto start = Clock::now();
    const auto end = start + kRound;
    std::vector<Clock::time_point> raw_times;
    std::thread raw{[&] { raw_times = RawSleepLoop(start + kPeriod / 2, end); }};
    std::vector<Clock::time_point> times;
    for (s64 arg = 2; Clock::now() < end; ++arg) {
        Libraries::Kernel::OrbisKernelEvent ev{};
        s32 out = 0;
        Libraries::Kernel::sceKernelWaitEqueue(eq, &ev, 1, &out, nullptr);
        times.push_back(Clock::now());
        sceVideoOutSubmitFlip(1, -1, 1, arg);
    }
    raw.join();
    driver.reset();
    Libraries::Kernel::sceKernelDeleteEqueue(eq);
    Vulkan::presenter.reset();
    return {Measure(times), Measure(raw_times)};
}

} // namespace

int main() {
    std::vector<double> present_means, present_stddevs, raw_stddevs, ratios;
    for (int i = 0; i < kRounds; ++i) {
        const Round round = RunRound();
        std::printf("round %d: present thread mean %.4f ms, stddev %.4f ms; raw "
                    "clock_nanosleep loop mean %.4f ms, stddev %.4f ms\n",
                    i + 1, round.present.mean_ms, round.present.stddev_ms, round.raw.mean_ms,
                    round.raw.stddev_ms);
        present_means.push_back(round.present.mean_ms);
        present_stddevs.push_back(round.present.stddev_ms);
        raw_stddevs.push_back(round.raw.stddev_ms);
        ratios.push_back(round.present.stddev_ms / round.raw.stddev_ms);
    }
    const double present_mean = BenchReport::Median(present_means);
    std::printf("medians of %d rounds: present thread stddev %.4f ms, raw clock_nanosleep loop "
                "stddev %.4f ms\n",
                kRounds, BenchReport::Median(present_stddevs), BenchReport::Median(raw_stddevs));
    const double mean_error = std::abs(present_mean - 1000.0 / 60.0) / (1000.0 / 60.0);
    std::printf("60 Hz flip events: mean %.4f ms, off by %.3f%% (goal at most 0.1%%)\n",
                present_mean, mean_error * 100.0);
    BenchReport::PrintLastLine("60 Hz flip event standard deviation beside a bare sleep loop",
                               BenchReport::Median(ratios), "at most 1.5");
    return 0;
}
