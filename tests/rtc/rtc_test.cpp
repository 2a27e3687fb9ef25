/*
 * Checks a clock library that converts between calendar dates, microsecond ticks, Unix seconds and
 * RFC 2822 text. Conversions are compared with a reference table in both directions, and the text
 * with what the host's date command prints for the same zone. Further tests fix the order in which
 * bad fields are reported and the error returned for null or untouchable pointers. Local time
 * depends on the process-wide TZ variable, so the tests that set it call tzset before converting
 * and again once they are done.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "guest_pages.h"
#include "runtime_rtc.h"

namespace {

// The rows are filled by position from rtc_reference.inc, so the order of these members must match
// the order of its columns.
struct reference_row {
    uint16_t year, month, day, hour, minute, second;
    uint32_t microsecond;
    uint64_t tick;
    int32_t day_of_week;
};

const reference_row kReference[] = {
#include "rtc_reference.inc"
};

// The literal is above the largest int32_t, so the cast turns it into the negative value that the
// signed return codes hold.
constexpr int32_t kErrNull = int32_t(0x80B50002);

TEST(RtcTest, TicksAndCalendarAgreeWithPythonDatetime) {
    for (const reference_row& row : kReference) {
        const rtc_date_time t{row.year, row.month, row.day, row.hour, row.minute, row.second,
                              row.microsecond};
        uint64_t tick = 0;
        // A failed conversion ends the test here, because the tick compared next would mean
        // nothing.
        ASSERT_EQ(rtc_get_tick(&t, &tick), 0) << row.year << "-" << row.month << "-" << row.day;
        EXPECT_EQ(tick, row.tick) << row.year << "-" << row.month << "-" << row.day;

        rtc_date_time back{};
        ASSERT_EQ(rtc_set_tick(&back, &row.tick), 0);
        // Comparing the whole struct covers every field at once, the microsecond included.
        EXPECT_EQ(std::memcmp(&back, &t, sizeof(t)), 0) << row.tick;

        EXPECT_EQ(rtc_day_of_week(row.year, row.month, row.day), row.day_of_week)
            << row.year << "-" << row.month << "-" << row.day;
    }
}

// Fields are checked from the largest unit down and the first bad one decides the code, from
// 0x80B50008 for the year to 0x80B5000E for the microsecond. The 29 February rows cover the leap
// rule: 2024 divides by 4 and 2000 by 400, so both pass, while 1900 divides by 100 but not by 400
// and fails on the day.
TEST(RtcTest, ValidationCodesInOrder) {
    const struct {
        rtc_date_time t;
        int32_t expected;
    } rows[] = {
        {{2023, 2, 29, 0, 0, 0, 0}, int32_t(0x80B5000A)},
        {{2024, 2, 29, 0, 0, 0, 0}, 0},
        {{2000, 2, 29, 0, 0, 0, 0}, 0},
        {{1900, 2, 29, 0, 0, 0, 0}, int32_t(0x80B5000A)},
        {{0, 1, 1, 0, 0, 0, 0}, int32_t(0x80B50008)},
        {{10000, 1, 1, 0, 0, 0, 0}, int32_t(0x80B50008)},
        {{2024, 13, 1, 0, 0, 0, 0}, int32_t(0x80B50009)},
        {{2024, 0, 40, 99, 0, 0, 0}, int32_t(0x80B50009)}, // month fails before day and hour
        {{2024, 1, 0, 0, 0, 0, 0}, int32_t(0x80B5000A)},
        {{2024, 1, 1, 24, 0, 0, 0}, int32_t(0x80B5000B)},
        {{2024, 1, 1, 0, 60, 0, 0}, int32_t(0x80B5000C)},
        {{2024, 1, 1, 0, 0, 60, 0}, int32_t(0x80B5000D)},
        {{2024, 1, 1, 0, 0, 0, 1'000'000}, int32_t(0x80B5000E)},
    };
    for (const auto& row : rows) {
        uint64_t tick = 0;
        int64_t seconds = 0;
        EXPECT_EQ(rtc_get_tick(&row.t, &tick), row.expected) << row.t.year << "-" << row.t.month;
        // Seconds go through the same validation, so each row expects one code from both
        // functions.
        EXPECT_EQ(rtc_get_time_t(&row.t, &seconds), row.expected) << row.t.year;
    }
    EXPECT_EQ(rtc_day_of_week(2023, 2, 29), int32_t(0x80B5000A));
    // All three fields are bad, and the year's code wins.
    EXPECT_EQ(rtc_day_of_week(0, 13, 0), int32_t(0x80B50008));
    // Monday is 1 and Saturday is 6: 1 January 2024 was a Monday and 1 January 2000 a Saturday.
    EXPECT_EQ(rtc_day_of_week(2024, 1, 1), 1);
    EXPECT_EQ(rtc_day_of_week(2000, 1, 1), 6);
    EXPECT_EQ(rtc_day_of_week(1, 1, 1), 1);
}

TEST(RtcTest, UnixSecondsAndNullPointers) {
    // A value the call could not produce by accident, so the zero expected below proves that the
    // output was written.
    int64_t seconds = -5;
    const rtc_date_time epoch{1970, 1, 1, 0, 0, 0, 0};
    const rtc_date_time before{1969, 12, 31, 23, 59, 59, 0};
    ASSERT_EQ(rtc_get_time_t(&epoch, &seconds), 0);
    EXPECT_EQ(seconds, 0);
    seconds = -5;
    // One second before the epoch succeeds and is clamped to 0 instead of giving -1, whereas
    // rtc_set_time_t refuses a negative input.
    ASSERT_EQ(rtc_get_time_t(&before, &seconds), 0);
    EXPECT_EQ(seconds, 0);

    rtc_date_time t{};
    EXPECT_EQ(rtc_set_time_t(&t, -1), int32_t(0x80B50003));
    ASSERT_EQ(rtc_set_time_t(&t, 1'710'507'909), 0);
    // The cast binds the temporary to a reference so that its address can be taken; it lives until
    // the end of this statement.
    EXPECT_EQ(std::memcmp(&t, &(const rtc_date_time&)rtc_date_time{2024, 3, 15, 13, 5, 9, 0}, sizeof(t)), 0);

    uint64_t tick = 0;
    EXPECT_EQ(rtc_tick_resolution(), 1'000'000);
    EXPECT_EQ(rtc_get_tick(nullptr, &tick), kErrNull);
    EXPECT_EQ(rtc_get_tick(&t, nullptr), kErrNull);
    EXPECT_EQ(rtc_set_tick(&t, nullptr), kErrNull);
    EXPECT_EQ(rtc_set_time_t(nullptr, 0), kErrNull);
    EXPECT_EQ(rtc_get_time_t(&t, nullptr), kErrNull);
    EXPECT_EQ(rtc_current_tick(nullptr), kErrNull);
    EXPECT_EQ(rtc_current_local(nullptr), kErrNull);
    EXPECT_EQ(rtc_current_clock(nullptr, 0), kErrNull);
    EXPECT_EQ(rtc_utc_to_local(&tick, nullptr), kErrNull);
    EXPECT_EQ(rtc_local_to_utc(nullptr, &tick), kErrNull);
    EXPECT_EQ(rtc_rfc2822_local(nullptr, &tick), kErrNull);
}

// The shifted clock is read between two plain readings, so adding the hour back must land between
// them. Sixty minutes are 3,600 seconds of 1,000,000 ticks, hence 3,600,000,000.
TEST(RtcTest, CurrentClockShiftsByMinutes) {
    uint64_t before = 0, after = 0, shifted = 0;
    rtc_date_time t{};
    ASSERT_EQ(rtc_current_tick(&before), 0);
    ASSERT_EQ(rtc_current_clock(&t, -60), 0);
    ASSERT_EQ(rtc_current_tick(&after), 0);
    ASSERT_EQ(rtc_get_tick(&t, &shifted), 0);
    EXPECT_GE(shifted + 3'600'000'000ull, before);
    EXPECT_LE(shifted + 3'600'000'000ull, after);
}

// Returns the line GNU date prints for the moment in the given zone, without its newline. The zone
// is placed inside single quotes for the shell, so it must not contain one. If the command cannot
// be run, a failure is recorded and the zeroed buffer gives an empty line.
std::string date_r(const char* tz, long long seconds) {
    const std::string command = "TZ='" + std::string(tz) + "' date -R -d @" + std::to_string(seconds);
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[128] = {};
    if (pipe == nullptr || std::fgets(buffer, sizeof(buffer), pipe) == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    std::string line{buffer};
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

// Each zone is a POSIX TZ rule, so the test needs no zone database.
TEST(RtcTest, Rfc2822MatchesDateUnderSeveralZones) {
    // POSIX offsets count westward: XXX5:30 is 5 hours 30 minutes behind UTC, printed -0530, and
    // YYY-9:45 is ahead, printed +0945. The CET rule adds summer time between the last Sundays of
    // March and October.
    const char* zones[] = {"UTC0", "XXX5:30", "CET-1CEST,M3.5.0,M10.5.0/3", "YYY-9:45"};
    // In order: the epoch, 15 March 2024, 1 July 2024 for summer time, 29 February 2000, and 1
    // January 2100, which no longer fits signed 32-bit seconds.
    const long long moments[] = {0, 1'710'507'909, 1'719'792'000, 951'782'400, 4'102'444'800};
    const char* saved = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned.
    const std::string saved_tz = saved != nullptr ? saved : "";
    for (const char* zone : zones) {
        setenv("TZ", zone, 1);
        tzset();
        for (long long seconds : moments) {
            const uint64_t tick = uint64_t(seconds) * 1'000'000 + rtc_unix_epoch_tick;
            char out[32];
            // An ordinary result such as "Fri, 15 Mar 2024 13:05:09 +0000" has 31 characters and
            // its terminator fills the last byte, so the buffer starts without any zero that could
            // hide a missing one.
            std::memset(out, 'x', sizeof(out));
            ASSERT_EQ(rtc_rfc2822_local(out, &tick), 0);
            EXPECT_EQ(std::string(out), date_r(zone, seconds)) << zone << " @" << seconds;

            uint64_t local = 0, utc = 0;
            ASSERT_EQ(rtc_utc_to_local(&tick, &local), 0);
            ASSERT_EQ(rtc_local_to_utc(&local, &utc), 0);
            if (std::strcmp(zone, "UTC0") == 0) {
                EXPECT_EQ(local, tick);
            }
        }
    }
    // A variable that was not set is removed again, which is different from setting it to an empty
    // value.
    if (saved != nullptr) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(RtcTest, Rfc2822NeverWritesPastThirtyTwoBytes) {
    setenv("TZ", "UTC0", 1);
    tzset();
    char out[40];
    std::memset(out, '#', sizeof(out));
    // Half the 64-bit range is about 292,000 years of microseconds. A six-digit year makes the
    // text 33 characters long, too much for 32 bytes with a terminator, so it has to be cut.
    const uint64_t far_future = ~uint64_t{0} / 2; // a year far beyond 9999
    ASSERT_EQ(rtc_rfc2822_local(out, &far_future), 0);
    EXPECT_LT(std::strlen(out), 32u);
    // The last eight bytes are a guard that must keep its fill.
    for (size_t i = 32; i < sizeof(out); ++i) {
        EXPECT_EQ(out[i], '#') << i;
    }
    unsetenv("TZ");
    tzset();
}

// A pointer the host may not touch is the library's invalid-pointer error
// with one log line, like null, never a host crash.
TEST(RtcTest, BadPointersAreInvalidPointers) {
    const TestSupport::GuestPages pages{0x41};
    const rtc_date_time valid{2024, 3, 15, 13, 5, 9, 0};
    const uint64_t tick = rtc_unix_epoch_tick;
    using P = void*;
    using Call = std::function<int32_t(P)>;
    // Each call writes its result through p and has valid arguments otherwise, so p alone can
    // cause the error.
    const std::vector<Call> writes = {
        [](P p) { return rtc_current_local(static_cast<rtc_date_time*>(p)); },
        [](P p) { return rtc_current_clock(static_cast<rtc_date_time*>(p), 0); },
        [](P p) { return rtc_current_tick(static_cast<uint64_t*>(p)); },
        [&](P p) { return rtc_utc_to_local(&tick, static_cast<uint64_t*>(p)); },
        [&](P p) { return rtc_local_to_utc(&tick, static_cast<uint64_t*>(p)); },
        [&](P p) { return rtc_get_tick(&valid, static_cast<uint64_t*>(p)); },
        [&](P p) { return rtc_set_tick(static_cast<rtc_date_time*>(p), &tick); },
        [](P p) { return rtc_set_time_t(static_cast<rtc_date_time*>(p), 0); },
        [&](P p) { return rtc_get_time_t(&valid, static_cast<int64_t*>(p)); },
        [&](P p) { return rtc_rfc2822_local(static_cast<char*>(p), &tick); },
    };
    // The same idea for inputs: p is the source, and the output is a valid local.
    const std::vector<Call> reads = {
        [](P p) {
            uint64_t out;
            return rtc_utc_to_local(static_cast<const uint64_t*>(p), &out);
        },
        [](P p) {
            uint64_t out;
            return rtc_local_to_utc(static_cast<const uint64_t*>(p), &out);
        },
        [](P p) {
            uint64_t out;
            return rtc_get_tick(static_cast<const rtc_date_time*>(p), &out);
        },
        [](P p) {
            rtc_date_time out;
            return rtc_set_tick(&out, static_cast<const uint64_t*>(p));
        },
        [](P p) {
            int64_t out;
            return rtc_get_time_t(static_cast<const rtc_date_time*>(p), &out);
        },
        [](P p) {
            char out[32];
            return rtc_rfc2822_local(out, static_cast<const uint64_t*>(p));
        },
    };
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < writes.size(); i++) {
        EXPECT_EQ(writes[i](pages.NoAccess()), kErrNull) << "write " << i;
        EXPECT_EQ(writes[i](pages.ReadOnly()), kErrNull) << "write " << i;
        // Starting two bytes early makes the object run across the page boundary, so checking only
        // its first byte would not be enough.
        EXPECT_EQ(writes[i](pages.ReadOnly() - 2), kErrNull) << "write " << i;
    }
    for (size_t i = 0; i < reads.size(); i++) {
        EXPECT_EQ(reads[i](pages.NoAccess()), kErrNull) << "read " << i;
        EXPECT_EQ(reads[i](pages.NoAccess() - 2), kErrNull) << "read " << i;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // A sample of the entry points; each logs under its own name.
    for (const char* entry : {"sceRtcGetCurrentClockLocalTime", "sceRtcGetTick", "sceRtcSetTick",
                              "sceRtcFormatRFC2822LocalTime"}) {
        EXPECT_NE(err.find(std::string(entry) + ": bad guest pointer"), std::string::npos) << entry;
    }
}

} // namespace
