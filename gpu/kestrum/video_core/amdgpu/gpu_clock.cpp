#include "video_core/amdgpu/gpu_clock.h"

#include <cstdint>
#include <ctime>

#include <x86intrin.h>

// The guest runtime's measured time-stamp-counter rate; absent when only the
// graphics libraries are linked.
uint64_t runtime_tsc_frequency() __attribute__((weak));

namespace AmdGpu {

namespace {

// Without a guest runtime: the counter against the monotonic clock over a
// short interval, once.
u64 MeasureTscFrequency() {
    timespec start_time;
    clock_gettime(CLOCK_MONOTONIC, &start_time);
    const u64 start = __rdtsc();
    timespec pause{0, 10'000'000};
    nanosleep(&pause, nullptr);
    timespec end_time;
    clock_gettime(CLOCK_MONOTONIC, &end_time);
    const u64 end = __rdtsc();
    const u64 ns = static_cast<u64>(end_time.tv_sec - start_time.tv_sec) * 1'000'000'000 +
                   static_cast<u64>(end_time.tv_nsec) - static_cast<u64>(start_time.tv_nsec);
    return MultiplyAndDivide64(end - start, 1'000'000'000, ns);
}

u64 TscFrequency() {
    static const u64 frequency =
        runtime_tsc_frequency != nullptr ? runtime_tsc_frequency() : MeasureTscFrequency();
    return frequency;
}

} // namespace

u64 GetGpuClock64() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1'000'000'000 + static_cast<u64>(now.tv_nsec);
}

u64 GetGpuPerfCounter() {
    _mm_lfence();
    const u64 tsc = __rdtsc();
    _mm_lfence();
    return MultiplyAndDivide64(tsc, kGpuCoreClockHz, TscFrequency());
}

} // namespace AmdGpu
