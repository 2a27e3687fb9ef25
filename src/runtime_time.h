#pragma once

#include <cstdint>

// The guest's time records, time of day and time zone, and the one-entry
// module that serves gettimeofday under the libc import name the kernel
// module does not answer.

struct GuestTimespec {
    int64_t sec;
    int64_t nsec;
};
static_assert(sizeof(GuestTimespec) == 16);

struct GuestTimeval {
    int64_t seconds;
    int64_t microseconds;
};
static_assert(sizeof(GuestTimeval) == 16);

struct GuestTimezone {
    int32_t minuteswest;
    int32_t dsttime;
};
static_assert(sizeof(GuestTimezone) == 8);

// The host function serving an import name, or null.
void* runtime_time_resolve(const char* import_name);

// Seconds and microseconds since 1970-01-01 UTC.
void runtime_time_of_day(GuestTimeval* value);
// Minutes west of UTC of the host's local time now (0 when the host cannot
// convert); never daylight saving.
void runtime_time_zone(GuestTimezone* zone);

// Fills each non-null argument; 0.
int32_t guest_gettimeofday(GuestTimeval* value, GuestTimezone* zone);
