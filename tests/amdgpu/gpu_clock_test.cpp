/*
 * Checks the 64-bit multiply-and-divide against 128-bit arithmetic, and the GPU clocks against the
 * host's monotonic clock. The arithmetic test is repeatable, as its random engine has a fixed
 * seed. The clock test measures real time, so it checks bounds instead of exact values.
 */
#include <ctime>
#include <random>

#include <gtest/gtest.h>

#include "video_core/amdgpu/gpu_clock.h"

namespace AmdGpu {
namespace {

// The 128-bit product cannot overflow, and the division truncates. c must not be zero, and a
// quotient wider than 64 bits would lose its high part in the cast.
u64 Reference(u64 a, u64 b, u64 c) {
    return static_cast<u64>(static_cast<unsigned __int128>(a) * b / c);
}

TEST(GpuClock, MultiplyAndDivideMatchesWideArithmetic) {
    struct Case {
        u64 a, b, c;
    };
    const Case edges[] = {
        {0, kGpuCoreClockHz, 3'000'000'000}, {1, 1, 1},
        {~u64{0} / kGpuCoreClockHz, kGpuCoreClockHz, 1},
        {123'456'789'012'345, kGpuCoreClockHz, 2'893'000'000},
        {2'893'000'000 - 1, kGpuCoreClockHz, 2'893'000'000},
        {u64{1} << 62, kGpuCoreClockHz, 3'600'000'000},
    };
    for (const Case& c : edges) {
        EXPECT_EQ(MultiplyAndDivide64(c.a, c.b, c.c), Reference(c.a, c.b, c.c));
    }
    std::mt19937_64 rng{5};
    for (int i = 0; i < 10000; ++i) {
        const u64 frequency = 1'000'000'000 + rng() % 4'000'000'000;
        // Shifting by 0 to 15 bits spreads the samples over different magnitudes.
        const u64 tsc = rng() >> (rng() % 16);
        if (Reference(tsc, kGpuCoreClockHz, frequency) > ~u64{0} / 2) {
            continue; // the result would not fit
        }
        ASSERT_EQ(MultiplyAndDivide64(tsc, kGpuCoreClockHz, frequency),
                  Reference(tsc, kGpuCoreClockHz, frequency))
            << tsc << " " << frequency;
    }
}

u64 MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1'000'000'000 + static_cast<u64>(now.tv_nsec);
}

TEST(GpuClock, ClocksMoveWithTheHost) {
    // Reading the host clock on both sides brackets the GPU clock, so it must count nanoseconds
    // from the same origin.
    const u64 before = MonotonicNs();
    const u64 clock = GetGpuClock64();
    const u64 after = MonotonicNs();
    EXPECT_LE(before, clock);
    EXPECT_LE(clock, after);

    const u64 first = GetGpuPerfCounter();
    timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
    const u64 ticks = GetGpuPerfCounter() - first;
    // 20 ms at 800 MHz is 16 million ticks; allow a wide margin for a loaded host.
    EXPECT_GT(ticks, 12'000'000u);
    // At 800 MHz the two bounds stand for 15 ms and 500 ms.
    EXPECT_LT(ticks, 400'000'000u);
}

} // namespace
} // namespace AmdGpu
