/*
 * Answers the guest's sceRtc calls from the host's clock and time zone. Times travel as ticks,
 * microseconds since 0001-01-01 00:00, and to_tick and from_tick convert between these and
 * calendar fields. The exported functions check their pointers first, then any date or time they
 * were given, and write the output only once those checks pass. Local times are ordinary ticks
 * shifted by local_offset, so the same calendar code serves both.
 */
#include "runtime_rtc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime.h"

namespace {

constexpr int32_t kErrNull = int32_t(0x80B50002);
constexpr int32_t kErrNegativeTime = int32_t(0x80B50003);
constexpr int32_t kErrYear = int32_t(0x80B50008);
constexpr int32_t kErrMonth = int32_t(0x80B50009);
constexpr int32_t kErrDay = int32_t(0x80B5000A);
constexpr int32_t kErrHour = int32_t(0x80B5000B);
constexpr int32_t kErrMinute = int32_t(0x80B5000C);
constexpr int32_t kErrSecond = int32_t(0x80B5000D);
constexpr int32_t kErrMicrosecond = int32_t(0x80B5000E);

constexpr uint64_t kTicksPerSecond = 1'000'000;
constexpr uint64_t kTicksPerDay = 86'400 * kTicksPerSecond;
// The guest's output buffer is only promised to hold this many bytes.
constexpr size_t kRfc2822Capacity = 32;

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_leap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int64_t month_length(int64_t year, int64_t month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Indexes the table with month - 1, so the month must already be known to be 1..12.
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

int32_t validate_date(int64_t year, int64_t month, int64_t day) {
    if (year < 1 || year > 9999) {
        return kErrYear;
    }
    if (month < 1 || month > 12) {
        return kErrMonth;
    }
    // Relies on the month check above, since month_length would otherwise read outside its table.
    if (day < 1 || day > month_length(year, month)) {
        return kErrDay;
    }
    return 0;
}

// Checks from the year down to the microsecond and returns the error of the first bad field.
int32_t validate(const rtc_date_time& t) {
    if (int32_t result = validate_date(t.year, t.month, t.day)) {
        return result;
    }
    if (t.hour > 23) {
        return kErrHour;
    }
    if (t.minute > 59) {
        return kErrMinute;
    }
    if (t.second > 59) {
        return kErrSecond;
    }
    if (t.microsecond > 999'999) {
        return kErrMicrosecond;
    }
    return 0;
}

// Days since 0001-01-01 of a valid date (Hinnant's civil-date algorithm,
// shifted so that the era count stays non-negative for years >= 1).
uint64_t days_from_civil(uint64_t year, uint64_t month, uint64_t day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    const uint64_t y = month <= 2 ? year - 1 : year;
    // The calendar repeats every 400 years, which is 146097 days.
    const uint64_t era = y / 400;
    const uint64_t yoe = y - era * 400;
    const uint64_t mp = month <= 2 ? month + 9 : month - 3;
    // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 155 /
    // 5 = 31.
    const uint64_t doy = (153 * mp + 2) / 5 + day - 1;
    // 306 days separate 0000-03-01 from 0001-01-01, so the latter becomes day 0. For 1970-01-01, y
    // is 1969, era 4, yoe 369 and doy 306, which gives day 719162.
    return era * 146097 + 365 * yoe + yoe / 4 - yoe / 100 + doy - 306;
}

// The date must be valid; callers run validate first.
uint64_t to_tick(const rtc_date_time& t) {
    const uint64_t seconds = uint64_t(t.hour) * 3600 + uint64_t(t.minute) * 60 + t.second;
    return days_from_civil(t.year, t.month, t.day) * kTicksPerDay + seconds * kTicksPerSecond +
           t.microsecond;
}

rtc_date_time from_tick(uint64_t tick) {
    // Undoes days_from_civil, first adding the 306 days back to count from 0000-03-01. Tick 0
    // gives z = 306, yoe 0, doy 306 and mp 10, which is 0001-01-01.
    const uint64_t z = tick / kTicksPerDay + 306;
    const uint64_t era = z / 146097;
    const uint64_t doe = z - era * 146097;
    // The corrections take out leap days so that the division by 365 does not run into the next
    // year early. Day 1460 is a 29 February: 1459 / 365 gives year 3, where 1460 / 365 would give
    // 4.
    const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint64_t mp = (5 * doy + 2) / 153;
    const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February return to the calendar year that days_from_civil took them from.
    const uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
    const uint64_t r = tick % kTicksPerDay;
    rtc_date_time t{};
    t.year = uint16_t(year);
    t.month = uint16_t(month);
    t.day = uint16_t(doy - (153 * mp + 2) / 5 + 1);
    t.hour = uint16_t(r / 3'600'000'000ull);
    t.minute = uint16_t(r / 60'000'000 % 60);
    t.second = uint16_t(r / 1'000'000 % 60);
    t.microsecond = uint32_t(r % 1'000'000);
    return t;
}

uint64_t now_utc() {
    // The host clock counts nanoseconds from 1970, so it is cut to microseconds and moved to the
    // year 1 epoch.
    return uint64_t(host_realtime_ns()) / 1000 + rtc_unix_epoch_tick;
}

// Seconds east of UTC of the host's local time at a UTC tick, daylight
// saving included; 0 when the host cannot convert.
int64_t local_offset(uint64_t utc) {
    // Signed, because a tick before 1970 gives negative Unix seconds.
    const int64_t seconds = (int64_t(utc) - int64_t(rtc_unix_epoch_tick)) / int64_t(kTicksPerSecond);
    const time_t unix_seconds = time_t(seconds);
    tm local{};
    if (localtime_r(&unix_seconds, &local) == nullptr) {
        return 0;
    }
    // Reading the local fields as if they were UTC makes the difference the offset. Two hours east
    // at Unix time 0, the local clock shows 02:00, timegm returns 7200 and the offset is 7200.
    const time_t as_utc = timegm(&local);
    if (as_utc == time_t(-1)) {
        return 0;
    }
    return int64_t(as_utc) - seconds;
}

int32_t day_of_week_from_days(uint64_t days) {
    // Day 0 was a Monday and Sunday is 0, hence the added 1. For 1970-01-01, 719163 % 7 is 4, a
    // Thursday.
    return int32_t((days + 1) % 7);
}

// Both the current tick and the network tick use rtc_current_tick, so the guest gets the host's
// clock for either.
const runtime_export exports[] = {
    {"sceRtcGetCurrentClockLocalTime", runtime_export_address(&rtc_current_local)},
    {"sceRtcGetCurrentClock", runtime_export_address(&rtc_current_clock)},
    {"sceRtcGetCurrentTick", runtime_export_address(&rtc_current_tick)},
    {"sceRtcGetCurrentNetworkTick", runtime_export_address(&rtc_current_tick)},
    {"sceRtcConvertUtcToLocalTime", runtime_export_address(&rtc_utc_to_local)},
    {"sceRtcConvertLocalTimeToUtc", runtime_export_address(&rtc_local_to_utc)},
    {"sceRtcGetDayOfWeek", runtime_export_address(&rtc_day_of_week)},
    {"sceRtcGetTick", runtime_export_address(&rtc_get_tick)},
    {"sceRtcSetTick", runtime_export_address(&rtc_set_tick)},
    {"sceRtcGetTickResolution", runtime_export_address(&rtc_tick_resolution)},
    {"sceRtcSetTime_t", runtime_export_address(&rtc_set_time_t)},
    {"sceRtcGetTime_t", runtime_export_address(&rtc_get_time_t)},
    {"sceRtcFormatRFC2822LocalTime", runtime_export_address(&rtc_rfc2822_local)},
};

} // namespace

void* runtime_rtc_resolve(const char* import_name) {
    return runtime_lookup(exports, import_name);
}

int32_t rtc_current_local(rtc_date_time* t) {
    if (t == nullptr || !runtime_guest_check_out("sceRtcGetCurrentClockLocalTime", t)) {
        return kErrNull;
    }
    // Read once, so the offset belongs to the same instant it is added to. A negative offset wraps
    // when cast to unsigned, and the addition wraps back, which subtracts it.
    const uint64_t utc = now_utc();
    *t = from_tick(utc + uint64_t(local_offset(utc) * int64_t(kTicksPerSecond)));
    return 0;
}

// `minutes` is the caller's own offset from UTC; the host's time zone plays no part.
int32_t rtc_current_clock(rtc_date_time* t, int32_t minutes) {
    if (t == nullptr || !runtime_guest_check_out("sceRtcGetCurrentClock", t)) {
        return kErrNull;
    }
    *t = from_tick(now_utc() + uint64_t(int64_t(minutes) * 60 * int64_t(kTicksPerSecond)));
    return 0;
}

int32_t rtc_current_tick(uint64_t* tick) {
    if (tick == nullptr || !runtime_guest_check_out("sceRtcGetCurrentTick", tick)) {
        return kErrNull;
    }
    *tick = now_utc();
    return 0;
}

int32_t rtc_utc_to_local(const uint64_t* utc, uint64_t* local) {
    if (utc == nullptr || local == nullptr ||
        !runtime_guest_check_object("sceRtcConvertUtcToLocalTime", utc) ||
        !runtime_guest_check_out("sceRtcConvertUtcToLocalTime", local)) {
        return kErrNull;
    }
    *local = *utc + uint64_t(local_offset(*utc) * int64_t(kTicksPerSecond));
    return 0;
}

int32_t rtc_local_to_utc(const uint64_t* local, uint64_t* utc) {
    if (local == nullptr || utc == nullptr ||
        !runtime_guest_check_object("sceRtcConvertLocalTimeToUtc", local) ||
        !runtime_guest_check_out("sceRtcConvertLocalTimeToUtc", utc)) {
        return kErrNull;
    }
    *utc = *local - uint64_t(local_offset(*local) * int64_t(kTicksPerSecond));
    return 0;
}

// Returns 0 for Sunday to 6 for Saturday. Error codes are negative as int32_t, so the two cannot
// be confused.
int32_t rtc_day_of_week(int32_t year, int32_t month, int32_t day) {
    if (int32_t result = validate_date(year, month, day)) {
        return result;
    }
    return day_of_week_from_days(days_from_civil(year, month, day));
}

int32_t rtc_get_tick(const rtc_date_time* t, uint64_t* tick) {
    if (t == nullptr || tick == nullptr || !runtime_guest_check_object("sceRtcGetTick", t) ||
        !runtime_guest_check_out("sceRtcGetTick", tick)) {
        return kErrNull;
    }
    if (int32_t result = validate(*t)) {
        return result;
    }
    *tick = to_tick(*t);
    return 0;
}

int32_t rtc_set_tick(rtc_date_time* t, const uint64_t* tick) {
    if (t == nullptr || tick == nullptr || !runtime_guest_check_out("sceRtcSetTick", t) ||
        !runtime_guest_check_object("sceRtcSetTick", tick)) {
        return kErrNull;
    }
    *t = from_tick(*tick);
    return 0;
}

int32_t rtc_tick_resolution() {
    return int32_t(kTicksPerSecond);
}

int32_t rtc_set_time_t(rtc_date_time* t, int64_t seconds) {
    if (t == nullptr || !runtime_guest_check_out("sceRtcSetTime_t", t)) {
        return kErrNull;
    }
    // Checked before the cast below, which would turn a negative time into a huge tick. 0 gives
    // 1970-01-01 00:00:00.
    if (seconds < 0) {
        return kErrNegativeTime;
    }
    *t = from_tick(uint64_t(seconds) * kTicksPerSecond + rtc_unix_epoch_tick);
    return 0;
}

int32_t rtc_get_time_t(const rtc_date_time* t, int64_t* seconds) {
    if (t == nullptr || seconds == nullptr || !runtime_guest_check_object("sceRtcGetTime_t", t) ||
        !runtime_guest_check_out("sceRtcGetTime_t", seconds)) {
        return kErrNull;
    }
    if (int32_t result = validate(*t)) {
        return result;
    }
    // Times before 1970 give 0 and not an error, which also keeps the unsigned subtraction from
    // wrapping. Fractions of a second are dropped.
    const uint64_t tick = to_tick(*t);
    *seconds = tick < rtc_unix_epoch_tick ? 0 : int64_t((tick - rtc_unix_epoch_tick) / kTicksPerSecond);
    return 0;
}

int32_t rtc_rfc2822_local(char* out, const uint64_t* utc_tick) {
    if (out == nullptr ||
        !runtime_guest_check("sceRtcFormatRFC2822LocalTime", out, kRfc2822Capacity,
                             GuestAccess::Write) ||
        (utc_tick != nullptr &&
         !runtime_guest_check_object("sceRtcFormatRFC2822LocalTime", utc_tick))) {
        return kErrNull;
    }
    // A null tick means the current time, so only `out` is required.
    const uint64_t utc = utc_tick != nullptr ? *utc_tick : now_utc();
    const int64_t offset = local_offset(utc);
    const uint64_t local = utc + uint64_t(offset * int64_t(kTicksPerSecond));
    const rtc_date_time t = from_tick(local);
    const int64_t offset_minutes = offset / 60;
    // An offset of less than a minute prints as +0000, so the minus sign starts at -60 seconds.
    // For -12600 the minutes are -210, m is 210 and the text is "-0330".
    const char sign = offset < -59 ? '-' : '+';
    const int64_t m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    // Month and day are always in range here; only dates past year 9999 can
    // make the line longer than the caller's buffer, and those are cut.
    char line[64];
    std::snprintf(line, sizeof(line), "%s, %02u %s %04u %02u:%02u:%02u %c%02d%02d",
                  kDayNames[day_of_week_from_days(local / kTicksPerDay)], unsigned(t.day),
                  kMonthNames[t.month - 1], unsigned(t.year), unsigned(t.hour), unsigned(t.minute),
                  unsigned(t.second), sign, int(m / 60), int(m % 60));
    // A line with a four-digit year has 31 characters, such as "Thu, 01 Jan 1970 00:00:00 +0000",
    // and fills the 32 bytes exactly with its terminator.
    const size_t length = std::min(std::strlen(line), kRfc2822Capacity - 1);
    std::memcpy(out, line, length);
    out[length] = '\0';
    return 0;
}
