// Costs of the host layer's hot paths: the clock every timed service reads,
// an uncontended lock, and how late a precise sleep wakes.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "host_lock.h"
#include "runtime_host.h"
#include "bench_report.h"

namespace {

void BM_MonotonicClock(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(host_monotonic_ns());
    }
}
BENCHMARK(BM_MonotonicClock);

void BM_UncontendedLock(benchmark::State& state) {
    HostLock lock;
    for (auto _ : state) {
        host_lock(&lock);
        host_unlock(&lock);
    }
}
BENCHMARK(BM_UncontendedLock);

void BM_UncontendedExclusiveRwlock(benchmark::State& state) {
    HostRwlock lock;
    for (auto _ : state) {
        host_rwlock_lock(&lock);
        host_rwlock_unlock(&lock);
    }
}
BENCHMARK(BM_UncontendedExclusiveRwlock);

void BM_UncontendedSharedLock(benchmark::State& state) {
    HostRwlock lock;
    for (auto _ : state) {
        host_rwlock_lock_shared(&lock);
        host_rwlock_unlock_shared(&lock);
    }
}
BENCHMARK(BM_UncontendedSharedLock);

// Mean lateness past the deadline in nanoseconds of `sleep_until` over
// deadlines `length` ahead, measured after it returns by one more clock read.
template <typename SleepUntil>
void MeasureLateness(benchmark::State& state, SleepUntil sleep_until) {
    const uint64_t length = static_cast<uint64_t>(state.range(0));
    uint64_t late = 0;
    for (auto _ : state) {
        const uint64_t deadline = host_monotonic_ns() + length;
        sleep_until(deadline);
        late += host_monotonic_ns() - deadline;
    }
    state.counters["late_ns"] =
        benchmark::Counter(static_cast<double>(late), benchmark::Counter::kAvgIterations);
}

// The precise sleep: timer, then a spin through the last stretch.
void BM_SleepLateness(benchmark::State& state) {
    MeasureLateness(state, host_sleep_until_ns);
}

// The raw peer: the system's absolute-deadline sleep on the same clock.
void BM_RawSleepLateness(benchmark::State& state) {
    MeasureLateness(state, [](uint64_t deadline) {
        const timespec until{static_cast<time_t>(deadline / 1'000'000'000),
                             static_cast<long>(deadline % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    });
}

// One length within the spin stretch, two beyond it.
constexpr int64_t kSleepLengths[] = {500'000, 2'000'000, 10'000'000};
constexpr int kSleeps = 50;
BENCHMARK(BM_SleepLateness)->Arg(kSleepLengths[0])->Arg(kSleepLengths[1])
    ->Arg(kSleepLengths[2])->Iterations(kSleeps);
BENCHMARK(BM_RawSleepLateness)->Arg(kSleepLengths[0])->Arg(kSleepLengths[1])
    ->Arg(kSleepLengths[2])->Iterations(kSleeps);

}  // namespace

int main(int argc, char** argv) {
    const auto results = BenchReport::RunRegistered(argc, argv);
    // Total lateness over the same deadlines, ours against the raw call's.
    double late = 0;
    double raw_late = 0;
    for (const int64_t length : kSleepLengths) {
        const std::string args = BenchReport::Text("/%lld/iterations:%d",
                                                   static_cast<long long>(length), kSleeps);
        late += BenchReport::Get(results, "BM_SleepLateness" + args).counters.at("late_ns");
        raw_late += BenchReport::Get(results, "BM_RawSleepLateness" + args).counters.at("late_ns");
    }
    const double count = static_cast<double>(std::size(kSleepLengths));
    std::printf("precise sleep mean lateness %.1f ns, clock_nanosleep %.1f ns\n", late / count,
                raw_late / count);
    BenchReport::PrintLastLine("precise sleep lateness against clock_nanosleep", late / raw_late,
                               "at most 0.01");
    return 0;
}
