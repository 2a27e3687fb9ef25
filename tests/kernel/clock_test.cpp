/*
 * Checks the guest's clock, sleep and time-of-day functions against the host clocks, mostly by
 * reading the host before and after and requiring the guest value to lie between. Kernel calls
 * return their error code, while the POSIX ones return -1 and leave the number in the cell behind
 * runtime_errno(). The sleep statistics are reset by reading them, so tests that count sleeps read
 * them once first and need that no other thread sleeps through these functions meanwhile.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "runtime_errno.h"
#include "runtime_host.h"
#include "runtime_kernel.h"
#include "runtime_kernel_codes.h"

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

// What a clock id is expected to read; NONE marks ids that must be refused.
enum class Source { REAL, REAL_WHOLE_SECONDS, MONOTONIC, CPU, NONE };

int64_t total_ns(const GuestTimespec& ts) {
    return ts.sec * kNsPerSecond + ts.nsec;
}

TEST(ClockTest, EveryGuestClockIdReadsItsSource) {
    const struct {
        int32_t id;
        Source source;
    } rows[] = {
        {0, Source::REAL},       {9, Source::REAL},        {10, Source::REAL},
        {13, Source::REAL_WHOLE_SECONDS},
        {4, Source::MONOTONIC},  {5, Source::MONOTONIC},   {7, Source::MONOTONIC},
        {8, Source::MONOTONIC},  {11, Source::MONOTONIC},  {12, Source::MONOTONIC},
        {16, Source::MONOTONIC}, {17, Source::MONOTONIC},  {18, Source::MONOTONIC},
        {19, Source::MONOTONIC},
        {2, Source::CPU},        {14, Source::CPU},        {15, Source::CPU},
        {1, Source::NONE},       {3, Source::NONE},        {6, Source::NONE},
        {20, Source::NONE},      {-1, Source::NONE},       {0x7FFFFFFF, Source::NONE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        // The -1 values make an output that was never written fail the range check on nsec.
        GuestTimespec kernel_ts{-1, -1};
        GuestTimespec posix_ts{-1, -1};
        GuestTimespec resolution{-1, -1};
        *runtime_errno() = 0;
        // Both host clocks are read around the guest calls, so each row has its bounds whatever
        // its source is.
        const int64_t real_before = int64_t(host_realtime_ns());
        const int64_t mono_before = int64_t(host_monotonic_ns());
        const int32_t kernel_result = kernel_clock_gettime(row.id, &kernel_ts);
        const int32_t posix_result = posix_clock_gettime(row.id, &posix_ts);
        const int32_t resolution_result = posix_clock_getres(row.id, &resolution);
        const int64_t real_after = int64_t(host_realtime_ns());
        const int64_t mono_after = int64_t(host_monotonic_ns());
        if (row.source == Source::NONE) {
            EXPECT_EQ(kernel_result, KERNEL_EINVAL);
            EXPECT_EQ(posix_result, -1);
            EXPECT_EQ(resolution_result, -1);
            EXPECT_EQ(*runtime_errno(), 22);
            continue;
        }
        ASSERT_EQ(kernel_result, 0);
        ASSERT_EQ(posix_result, 0);
        EXPECT_EQ(resolution_result, 0);
        EXPECT_EQ(resolution.sec, 0);
        // The reported resolution is 100 ns for all accepted ids, whatever clock lies behind them.
        EXPECT_EQ(resolution.nsec, 100);
        for (const GuestTimespec& ts : {kernel_ts, posix_ts}) {
            EXPECT_GE(ts.nsec, 0);
            EXPECT_LT(ts.nsec, kNsPerSecond);
            switch (row.source) {
            case Source::REAL:
                EXPECT_GE(total_ns(ts), real_before);
                EXPECT_LE(total_ns(ts), real_after);
                break;
            case Source::REAL_WHOLE_SECONDS:
                EXPECT_EQ(ts.nsec, 0);
                // Compared in whole seconds because the fraction is cut off: with a host time of
                // 12.9 s the guest may read 12 s, which would look too early in nanoseconds.
                EXPECT_GE(ts.sec, real_before / kNsPerSecond);
                EXPECT_LE(ts.sec, real_after / kNsPerSecond);
                break;
            case Source::MONOTONIC:
                EXPECT_GE(total_ns(ts), mono_before);
                EXPECT_LE(total_ns(ts), mono_after);
                break;
            case Source::CPU:
                // Built from whole microseconds of user and kernel time.
                EXPECT_GT(total_ns(ts), 0);
                EXPECT_EQ(ts.nsec % 1000, 0);
                break;
            // Not reached, since NONE rows have already continued; it keeps the switch complete
            // over the enum.
            case Source::NONE:
                break;
            }
        }
    }
}

TEST(ClockTest, NullTimespecIsRejectedButResolutionMayBeSkipped) {
    *runtime_errno() = 0;
    EXPECT_EQ(kernel_clock_gettime(0, nullptr), KERNEL_EINVAL);
    EXPECT_EQ(posix_clock_gettime(4, nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22);
    // A null pointer fails for the time itself but is accepted for the resolution.
    EXPECT_EQ(posix_clock_getres(4, nullptr), 0);
}

TEST(ClockTest, ProcessTimeCountsFromProcessStartInNanoseconds) {
    // At this frequency one count is one nanosecond, which the divisions by 1000 below rely on.
    EXPECT_EQ(process_time_frequency(), 1'000'000'000u);
    const uint64_t counter = process_time_counter();
    const uint64_t us = process_time();
    const uint64_t later = process_time_counter();
    EXPECT_GT(counter, 0u);
    // process_time() counts microseconds and is read between two counter reads. Integer division
    // keeps the order: counters of 1,999 and 2,001 allow 1 or 2.
    EXPECT_LE(counter / 1000, us);
    EXPECT_LE(us, later / 1000);
    // The process started before this test and no earlier than the host's boot.
    EXPECT_LT(counter, host_monotonic_ns());
    // Read in order: the operands of one comparison may be evaluated either way round.
    const uint64_t runtime_us = runtime_process_time_us();
    const uint64_t counter_after = process_time_counter();
    EXPECT_LE(runtime_us, counter_after / 1000);
}

TEST(ClockTest, TscFrequencyIsMeasuredOnceAndMatchesTheCounter) {
    const uint64_t hz = tsc_frequency();
    // Must be exactly equal: a second measurement would hardly give the same number again.
    EXPECT_EQ(runtime_tsc_frequency(), hz);
    // Any x86-64 host counts between 100 MHz and 10 GHz.
    EXPECT_GT(hz, 100'000'000u);
    EXPECT_LT(hz, 10'000'000'000u);
    // The counter read directly advances at the measured rate.
    const uint64_t t0 = host_monotonic_ns();
    // The counter reads lie inside the host clock reads, so the host interval is slightly longer
    // than the counted one.
    const uint64_t c0 = read_tsc();
    host_sleep_ns(5'000'000);
    const uint64_t c1 = read_tsc();
    const uint64_t t1 = host_monotonic_ns();
    // Ticks to nanoseconds: 15,000,000 ticks at 3 GHz are 5,000,000 ns. The 20 % tolerance below
    // leaves room for measurement error and interruptions.
    const double counted_ns = double(c1 - c0) * 1e9 / double(hz);
    EXPECT_NEAR(counted_ns, double(t1 - t0), 0.2 * double(t1 - t0));
}

TEST(SleepTest, EverySleepIsCountedWithItsDuration) {
    uint64_t calls = 0;
    uint64_t ns = 0;
    // Discards what earlier tests have counted.
    runtime_sleep_stats(&calls, &ns);
    const GuestTimespec two_ms{0, 2'000'000};
    // Starts non-zero to show that a completed sleep writes a remainder of 0.
    GuestTimespec rem{5, 5};
    // The sleeps run while this array is being initialised, in the order written, so all five are
    // over before the loop starts.
    const struct {
        const char* name;
        int32_t result;
        uint64_t min_ns;
    } rows[] = {
        // A request of 0 only yields, but still counts one sleep.
        {"kernel usleep 0", kernel_usleep(0), 0},
        {"usleep 1000", posix_usleep(1000), 1'000'000},
        {"sleep 0", posix_sleep(0), 0},
        {"nanosleep 2 ms", posix_nanosleep(&two_ms, &rem), 2'000'000},
        {"kernel nanosleep 2 ms", kernel_nanosleep(&two_ms, nullptr), 2'000'000},
    };
    uint64_t expected_ns = 0;
    for (const auto& row : rows) {
        EXPECT_EQ(row.result, 0) << row.name;
        expected_ns += row.min_ns;
    }
    EXPECT_EQ(rem.sec, 0);
    EXPECT_EQ(rem.nsec, 0);
    runtime_sleep_stats(&calls, &ns);
    EXPECT_EQ(calls, std::size(rows));
    // Only a lower bound, here 5,000,000 ns in total, because a sleep may last longer than asked.
    EXPECT_GE(ns, expected_ns);
    // Taking the statistics resets them.
    runtime_sleep_stats(&calls, &ns);
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(ns, 0u);
}

// No wait statistics are kept: a note and a report leave the call-site
// counters at 0, and the counters are always written.
TEST(SleepTest, WaitStatisticsReadZero) {
    runtime_wait_note(1, 5'000'000);
    runtime_wait_report(60);
    // Preset to 7 so that counters left unwritten are noticed.
    uint64_t sites[3] = {7, 7, 7};
    runtime_guest_call_sites(sites);
    EXPECT_EQ(sites[0] | sites[1] | sites[2], 0u);
}

TEST(SleepTest, InvalidRequestsAreRefusedWithoutSleeping) {
    // Nanoseconds must lie in 0 to 999,999,999 and seconds must not be negative. INT64_MIN would
    // overflow if it were converted to nanoseconds before being checked.
    const GuestTimespec requests[] = {
        {0, 1'000'000'000}, {0, -1}, {-1, 0}, {INT64_MIN, 999'999'999},
    };
    uint64_t calls = 0;
    uint64_t ns = 0;
    runtime_sleep_stats(&calls, &ns);
    for (const GuestTimespec& rq : requests) {
        SCOPED_TRACE(testing::Message() << rq.sec << " s " << rq.nsec << " ns");
        *runtime_errno() = 0;
        EXPECT_EQ(posix_nanosleep(&rq, nullptr), -1);
        EXPECT_EQ(*runtime_errno(), 22);
        *runtime_errno() = 0;
        // Unlike a plain kernel error return, this call is expected to set errno to 22 as well.
        EXPECT_EQ(kernel_nanosleep(&rq, nullptr), KERNEL_EINVAL);
        EXPECT_EQ(*runtime_errno(), 22);
    }
    EXPECT_EQ(posix_nanosleep(nullptr, nullptr), -1);
    EXPECT_EQ(kernel_nanosleep(nullptr, nullptr), KERNEL_EINVAL);
    runtime_sleep_stats(&calls, &ns);
    EXPECT_EQ(calls, 0u);
}

TEST(TimeOfDayTest, AllReadersAgreeWithTheHostClock) {
    // Cut to microseconds like the guest values, so a reading within the same microsecond still
    // passes.
    const int64_t before = int64_t(host_realtime_ns() / 1000);
    GuestTimeval kernel_tv{};
    GuestTimeval posix_tv{};
    GuestTimeval libc_tv{};
    GuestTimezone zone{-1, -1};
    int64_t stored = 0;
    ASSERT_EQ(kernel_gettimeofday(&kernel_tv), 0);
    ASSERT_EQ(guest_gettimeofday(&posix_tv, &zone), 0);
    // The libc variant is reached by its import name; the resolver gives an untyped address that
    // has to be cast to the right signature.
    const auto libc_gettimeofday = reinterpret_cast<int32_t (*)(GuestTimeval*, GuestTimezone*)>(
        runtime_time_resolve("n88vx3C5nW8#I#J"));
    ASSERT_NE(libc_gettimeofday, nullptr);
    ASSERT_EQ(libc_gettimeofday(&libc_tv, nullptr), 0);
    const int64_t seconds = posix_time(&stored);
    const int64_t after = int64_t(host_realtime_ns() / 1000);
    for (const GuestTimeval& tv : {kernel_tv, posix_tv, libc_tv}) {
        EXPECT_LT(tv.microseconds, 1'000'000);
        EXPECT_GE(tv.seconds * 1'000'000 + tv.microseconds, before);
        EXPECT_LE(tv.seconds * 1'000'000 + tv.microseconds, after);
    }
    EXPECT_EQ(stored, seconds);
    EXPECT_EQ(seconds, after / 1'000'000);
    EXPECT_GE(posix_time(nullptr), seconds);

    // The host's own conversion, rounded toward zero and negated.
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff counts seconds east and minuteswest counts minutes west: 19800 for UTC+5:30
    // becomes -330.
    EXPECT_EQ(zone.minuteswest, int32_t(-local.tm_gmtoff / 60));
    EXPECT_EQ(zone.dsttime, 0);
    GuestTimezone kernel_zone{-1, -1};
    EXPECT_EQ(kernel_gettimezone(&kernel_zone), 0);
    EXPECT_EQ(kernel_zone.minuteswest, zone.minuteswest);
    EXPECT_EQ(kernel_zone.dsttime, 0);

    EXPECT_EQ(kernel_gettimeofday(nullptr), KERNEL_EINVAL);
    EXPECT_EQ(kernel_gettimezone(nullptr), KERNEL_EINVAL);
    // Here both pointers are optional, whereas the kernel calls above refuse null.
    EXPECT_EQ(guest_gettimeofday(nullptr, nullptr), 0);
    // The whole name counts: the same first part with another suffix finds nothing.
    EXPECT_EQ(runtime_time_resolve("n88vx3C5nW8#p#J"), nullptr);
}

} // namespace
