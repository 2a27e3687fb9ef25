// Costs of the host layer's hot paths: the clock every timed service reads,
// an uncontended lock, and how late a precise sleep wakes.
#include <algorithm>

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

// Reports the mean lateness past the deadline in nanoseconds; the goal is a
// wake-up within one clock read of it, whatever the timer's granularity (the
// figure allows two: the sleeper's last read and the benchmark's own).
void BM_SleepLateness(benchmark::State& state) {
    const uint64_t length = static_cast<uint64_t>(state.range(0));
    uint64_t late = 0;
    for (auto _ : state) {
        const uint64_t deadline = host_monotonic_ns() + length;
        host_sleep_until_ns(deadline);
        late += host_monotonic_ns() - deadline;
    }
    state.counters["late_ns"] =
        benchmark::Counter(static_cast<double>(late), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SleepLateness)->Arg(500'000)->Arg(2'000'000)->Arg(10'000'000)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
    const auto results = BenchReport::RunRegistered(argc, argv);
    const double clock = BenchReport::Get(results, "BM_MonotonicClock").cpu_ns;
    double late = 0;
    for (const char* name : {"BM_SleepLateness/500000/iterations:50",
                             "BM_SleepLateness/2000000/iterations:50",
                             "BM_SleepLateness/10000000/iterations:50"}) {
        late = std::max(late, BenchReport::Get(results, name).counters.at("late_ns"));
    }
    BenchReport::PrintLastLine(
        BenchReport::Text("precise sleep: worst mean lateness %.1f ns, one clock read %.1f ns",
                          late, clock),
        late / clock, "at most 2");
    return 0;
}
