/*
 * Answers the guest's request for the time of day from the host's realtime clock. Import lookup
 * hands out guest_gettimeofday, which checks both pointers and then lets the two helpers fill
 * whichever records were passed.
 */
#include "runtime_time.h"

#include <cstring>

#include "runtime_errno.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime_kernel_codes.h"
#include "win32_compat.h"

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;

} // namespace

void* runtime_time_resolve(const char* import_name) {
    // Only the libc library's name; the kernel library's gettimeofday is
    // answered by the kernel module through the import-name table.
    if (std::strcmp(import_name, "n88vx3C5nW8#I#J") == 0) {
        return reinterpret_cast<void*>(&guest_gettimeofday);
    }
    return nullptr;
}

void runtime_time_of_day(GuestTimeval* value) {
    const uint64_t now = host_realtime_ns();
    value->seconds = int64_t(now / kNsPerSecond);
    // The remainder is the nanoseconds inside the current second, so 1500000000 ns gives 1 second
    // and 500000 microseconds.
    value->microseconds = int64_t(now % kNsPerSecond / 1000);
}

void runtime_time_zone(GuestTimezone* zone) {
    const int64_t now = int64_t(host_realtime_ns() / kNsPerSecond);
    // The sign flips because the field counts minutes west: an offset of 7200 gives -120.
    zone->minuteswest = int32_t(-runtime_utc_offset(now) / 60);
    zone->dsttime = 0;
}

int32_t guest_gettimeofday(GuestTimeval* value, GuestTimezone* zone) {
    // Both pointers are checked before either is written, so a failed call leaves both records
    // untouched.
    if ((value != nullptr && !runtime_guest_check_out("gettimeofday", value)) ||
        (zone != nullptr && !runtime_guest_check_out("gettimeofday", zone))) {
        *runtime_errno() = GUEST_EFAULT;
        return -1;
    }
    if (value != nullptr) {
        runtime_time_of_day(value);
    }
    if (zone != nullptr) {
        runtime_time_zone(zone);
    }
    return 0;
}
