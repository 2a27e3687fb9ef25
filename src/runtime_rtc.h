#pragma once

#include <cstdint>

// The console's real-time clock library: ticks (microseconds since
// 0001-01-01 in the proleptic Gregorian calendar), calendar records, Unix
// seconds, local time and RFC 2822 lines. Stateless; every entry is called
// directly by guest code.

struct rtc_date_time {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t microsecond;
};
static_assert(sizeof(rtc_date_time) == 16);

inline constexpr uint64_t rtc_unix_epoch_tick = 62'135'596'800'000'000ull;

// The host function serving an import name, or null.
void* runtime_rtc_resolve(const char* import_name);

int32_t rtc_current_local(rtc_date_time* t);
int32_t rtc_current_clock(rtc_date_time* t, int32_t minutes);
int32_t rtc_current_tick(uint64_t* tick);
int32_t rtc_utc_to_local(const uint64_t* utc, uint64_t* local);
int32_t rtc_local_to_utc(const uint64_t* local, uint64_t* utc);
int32_t rtc_day_of_week(int32_t year, int32_t month, int32_t day);
int32_t rtc_get_tick(const rtc_date_time* t, uint64_t* tick);
int32_t rtc_set_tick(rtc_date_time* t, const uint64_t* tick);
int32_t rtc_tick_resolution();
int32_t rtc_set_time_t(rtc_date_time* t, int64_t seconds);
int32_t rtc_get_time_t(const rtc_date_time* t, int64_t* seconds);
int32_t rtc_rfc2822_local(char* out, const uint64_t* utc_tick);
