// The present thread's vblank clock at 60 Hz, with a flip always queued, as
// a game waiting on its flip events sees it; beside it a bare absolute-time
// 60 Hz sleep loop, timed the same way by a waiting thread.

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
constexpr auto kRun = std::chrono::seconds{3};
constexpr long kPeriodNs = 1'000'000'000 / 60;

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

std::vector<Clock::time_point> PresentThreadFlips() {
    Vulkan::presenter = std::make_unique<TestSupport::RecordingPresenter>();
    driver = std::make_unique<VideoOutDriver>(1920, 1080, nullptr);
    sceVideoOutOpen(0, 0, 0, nullptr);
    Libraries::Kernel::OrbisKernelEqueue eq = 0;
    Libraries::Kernel::sceKernelCreateEqueue(&eq, "bench");
    sceVideoOutAddFlipEvent(eq, 1, nullptr);
    sceVideoOutSubmitFlip(1, -1, 1, 0);
    sceVideoOutSubmitFlip(1, -1, 1, 1);
    std::vector<Clock::time_point> times;
    const auto end = Clock::now() + kRun;
    for (s64 arg = 2; Clock::now() < end; ++arg) {
        Libraries::Kernel::OrbisKernelEvent ev{};
        s32 out = 0;
        Libraries::Kernel::sceKernelWaitEqueue(eq, &ev, 1, &out, nullptr);
        times.push_back(Clock::now());
        sceVideoOutSubmitFlip(1, -1, 1, arg);
    }
    driver.reset();
    Libraries::Kernel::sceKernelDeleteEqueue(eq);
    Vulkan::presenter.reset();
    return times;
}

std::vector<Clock::time_point> RawSleepLoop() {
    std::mutex mutex;
    std::condition_variable cv;
    u64 ticks = 0;
    bool done = false;
    std::thread clock{[&] {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const auto end = Clock::now() + kRun;
        while (Clock::now() < end) {
            next.tv_nsec += kPeriodNs;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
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

} // namespace

int main() {
    const Spread present = Measure(PresentThreadFlips());
    const Spread raw = Measure(RawSleepLoop());
    std::printf("present thread: mean %.4f ms, stddev %.4f ms\n", present.mean_ms,
                present.stddev_ms);
    std::printf("raw clock_nanosleep loop: mean %.4f ms, stddev %.4f ms\n", raw.mean_ms,
                raw.stddev_ms);
    const double mean_error = std::abs(present.mean_ms - 1000.0 / 60.0) / (1000.0 / 60.0);
    std::printf("60 Hz flip events: mean %.4f ms, off by %.3f%% (goal at most 0.1%%)\n",
                present.mean_ms, mean_error * 100.0);
    BenchReport::PrintLastLine("60 Hz flip event standard deviation beside a bare sleep loop",
                               present.stddev_ms / raw.stddev_ms, "at most 1.5");
    return 0;
}
