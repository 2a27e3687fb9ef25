/*
 * Tests the optimisation switches and the timing counters. Both live in global atomics, so the
 * tests set a known value before each check, and the mask is put back to zero at the end for
 * whatever runs next.
 */
#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "zov_stats.h"
#include "zov_toggles.h"

// The guest runtime's mask, which this test program stands in for.
std::atomic<u64> runtime_disabled_optimizations{0};

namespace {

TEST(ToggleTest, DisabledTestsTheCurrentMask) {
    // Pins flags to their bit positions, for example 0x20000 is bit 17. Flags from bit 32 up need
    // the 64-bit type.
    EXPECT_EQ(ZovToggle::RegionCache, 1u);
    EXPECT_EQ(ZovToggle::ParallelCopies, 0x20000u);
    EXPECT_EQ(ZovToggle::PoolSmallCopies, 0x80000u);
    EXPECT_EQ(ZovToggle::UpdateImageFastPath, u64{1} << 30);
    EXPECT_EQ(ZovToggle::RecordPrefetch, u64{1} << 32);
    EXPECT_EQ(ZovToggle::Fsr4EncodedInput, u64{1} << 63);
    const struct {
        u64 mask;
        u64 flag;
        bool disabled;
    } rows[] = {
        {0, ZovToggle::DrawPipeline, false},
        {ZovToggle::DrawPipeline, ZovToggle::DrawPipeline, true},
        {ZovToggle::DrawPipeline, ZovToggle::PipelinedTasks, false},
        // Any common bit counts, so a caller may test several at once.
        {ZovToggle::AccessMemo, ZovToggle::AccessMemo | ZovToggle::HotPages, true},
        {u64{1} << 24, u64{1} << 24, true},
        {~u64{0}, ZovToggle::Fsr4EncodedInput, true},
    };
    for (const auto& row : rows) {
        // The mask changes between rows, so a cached copy of an earlier value would fail here.
        runtime_disabled_optimizations = row.mask;
        EXPECT_EQ(ZovToggle::Disabled(row.flag), row.disabled) << std::hex << row.mask;
    }
    runtime_disabled_optimizations = 0;
}

TEST(StatsTest, WaitTimerCountsEvenWhenTheWaitThrows) {
    ZovStats::tick_wait_ns = 0;
    try {
        ZovStats::WaitTimer timer{ZovStats::tick_wait_ns};
        // Unwinding destroys the timer before the handler runs, and its destructor adds the
        // elapsed time.
        throw std::runtime_error("device lost");
    } catch (const std::runtime_error&) {
    }
    EXPECT_GT(ZovStats::tick_wait_ns.load(), 0u);

    // Without ZOV_FRAME_STATS the scoped timer reads no clock.
    ASSERT_FALSE(ZovStats::enabled);
    ZovStats::t_protect = 0;
    { ZovStats::Timer timer{ZovStats::t_protect}; }
    EXPECT_EQ(ZovStats::t_protect.load(), 0u);
    EXPECT_EQ(ZovStats::gpu_thread_clock.load(), -1);
}

} // namespace
