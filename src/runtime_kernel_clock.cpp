// Kernel clocks, the time-stamp counter, sleeps and time of day.

#include <atomic>
#include <ctime>
#include <sched.h>
#include <x86intrin.h>

#include "runtime_errno.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime_kernel.h"
#include "runtime_kernel_codes.h"
#include "win32_compat.h"

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
// Long enough for the measured interval to dwarf the cost of reading the two clocks, short enough
// to be a small one-time delay.
constexpr uint64_t kTscMeasureNs = 20'000'000;
constexpr int64_t kClockResolutionNs = 100;

// NONE stands for an id without a host clock, and clock_read also uses it for a null output
// pointer.
enum class HostClock { REALTIME, MONOTONIC, THREAD_CPU, PROCESS_CPU, NONE };

// Written once before main and only read afterwards, so it needs no atomic.
uint64_t process_start = 0;
// 0 means not measured yet.
std::atomic<uint64_t> tsc_hz{0};
std::atomic<uint64_t> sleep_calls{0};
std::atomic<uint64_t> sleep_total_ns{0};

// Runs before main so that process time counts from the start of the process.
__attribute__((constructor)) void remember_start() {
    process_start = host_monotonic_ns();
}

// Guest clock ids 0 to 19; ids 1, 3 and 6 have no host counterpart.
HostClock host_clock(int32_t id) {
    switch (id) {
    case 0: case 9: case 10: case 13:
        return HostClock::REALTIME;
    case 4: case 5: case 7: case 8: case 11: case 12: case 16: case 17: case 18: case 19:
        return HostClock::MONOTONIC;
    case 2: case 15:
        return HostClock::PROCESS_CPU;
    case 14:
        return HostClock::THREAD_CPU;
    default:
        return HostClock::NONE;
    }
}

// The times arrive in microseconds, so the result moves in steps of 1000 ns although its unit is
// nanoseconds.
uint64_t cpu_time_ns(bool thread) {
    uint64_t user_us = 0;
    uint64_t system_us = 0;
    runtime_cpu_times(thread ? 1 : 0, &user_us, &system_us);
    return (user_us + system_us) * 1000;
}

// 0, or the guest errno of the failure.
int32_t clock_read(const char* entry, int32_t id, GuestTimespec* ts) {
    // Folding a null pointer into NONE gives it the same EINVAL as an unknown id. It also means an
    // unknown id is reported as EINVAL even when the pointer is bad, because the pointer check is
    // then skipped.
    const HostClock clock = ts != nullptr ? host_clock(id) : HostClock::NONE;
    if (clock != HostClock::NONE && !runtime_guest_check_out(entry, ts)) {
        return GUEST_EFAULT;
    }
    uint64_t ns = 0;
    switch (clock) {
    case HostClock::REALTIME:
        ns = host_realtime_ns();
        break;
    case HostClock::MONOTONIC:
        ns = host_monotonic_ns();
        break;
    case HostClock::PROCESS_CPU:
        ns = cpu_time_ns(false);
        break;
    case HostClock::THREAD_CPU:
        ns = cpu_time_ns(true);
        break;
    case HostClock::NONE:
        return GUEST_EINVAL;
    }
    ts->sec = int64_t(ns / kNsPerSecond);
    // Id 13 reads the real-time clock in whole seconds: 1,750,000,000 ns gives sec 1 and nsec 0,
    // where id 0 would give nsec 750,000,000.
    ts->nsec = id == 13 ? 0 : int64_t(ns % kNsPerSecond);
    return 0;
}

void sleep_ns(uint64_t ns) {
    const uint64_t start = host_monotonic_ns();
    // A zero-length sleep still gives up the processor, so a guest loop that polls with it lets
    // other threads run.
    if (ns == 0) {
        sched_yield();
    } else {
        host_sleep_until_ns(host_ns_add(start, ns));
    }
    // Adds the time really spent, not the time asked for. The two counters change one after the
    // other, so a reader in between can see a sleep counted before its duration.
    sleep_calls.fetch_add(1);
    sleep_total_ns.fetch_add(host_monotonic_ns() - start);
}

// 0 for a readable request of a sane length and a remainder (when given) the
// host may write; else the guest errno.
int32_t check_request(const char* entry, const GuestTimespec* rq, GuestTimespec* rem) {
    if (rq == nullptr) {
        return GUEST_EINVAL;
    }
    if (!runtime_guest_check_object(entry, rq) ||
        (rem != nullptr && !runtime_guest_check_out(entry, rem))) {
        return GUEST_EFAULT;
    }
    // The cast turns a negative nsec into a huge unsigned number, so one comparison rejects both
    // ends: -1 becomes 2^64 - 1, far above 999,999,999.
    return uint64_t(rq->nsec) <= 999'999'999 && rq->sec >= 0 ? 0 : GUEST_EINVAL;
}

// The sleep is never cut short, so nothing remains.
void sleep_request(const GuestTimespec* rq, GuestTimespec* rem) {
    // The casts to unsigned are sound because check_request has already turned away negative
    // values; call it first.
    sleep_ns(host_ns_of(uint64_t(rq->sec), uint64_t(rq->nsec)));
    if (rem != nullptr) {
        *rem = {0, 0};
    }
}

} // namespace

uint64_t runtime_tsc_frequency() {
    uint64_t hz = tsc_hz.load();
    if (hz != 0) {
        return hz;
    }
    // Two threads measuring at once both store a sound value.
    const uint64_t t0 = host_monotonic_ns();
    const uint64_t c0 = __rdtsc();
    host_sleep_until_ns(host_monotonic_ns() + kTscMeasureNs);
    const uint64_t t1 = host_monotonic_ns();
    const uint64_t c1 = __rdtsc();
    // Keeps the division below from dividing by zero if the clock did not advance.
    const uint64_t elapsed = t1 == t0 ? 1 : t1 - t0;
    // A 60,000,000-tick difference over 20,000,000 ns gives 3,000,000,000 Hz. The product is taken
    // in 128 bits because 64 would overflow beyond about 18 billion ticks, which a long-delayed
    // thread could reach.
    hz = uint64_t((unsigned __int128)(c1 - c0) * kNsPerSecond / elapsed);
    tsc_hz.store(hz);
    return hz;
}

uint64_t runtime_process_time_us() {
    return process_time_counter() / 1000;
}

void runtime_sleep_stats(uint64_t* calls, uint64_t* ns) {
    *calls = sleep_calls.exchange(0);
    *ns = sleep_total_ns.exchange(0);
}

void runtime_wait_note(int, uint64_t) {}

void runtime_wait_report(uint64_t) {}

void runtime_guest_call_sites(uint64_t out[3]) {
    out[0] = out[1] = out[2] = 0;
}

// Returns the error as a kernel code, such as 0x80020016 for EINVAL, and leaves errno alone;
// posix_clock_gettime reports the same failure through errno and -1.
int32_t kernel_clock_gettime(int32_t id, GuestTimespec* ts) {
    const int32_t error = clock_read("sceKernelClockGettime", id, ts);
    return error == 0 ? 0 : kernel_code(error);
}

int32_t posix_clock_gettime(int32_t id, GuestTimespec* ts) {
    if (int32_t error = clock_read("clock_gettime", id, ts)) {
        *runtime_errno() = error;
        return -1;
    }
    return 0;
}

int32_t posix_clock_getres(int32_t id, GuestTimespec* ts) {
    // The id is judged before the pointer, and a null pointer is allowed: the call then just tells
    // whether the clock exists.
    if (host_clock(id) == HostClock::NONE) {
        *runtime_errno() = GUEST_EINVAL;
        return -1;
    }
    if (ts != nullptr && !runtime_guest_check_out("clock_getres", ts)) {
        *runtime_errno() = GUEST_EFAULT;
        return -1;
    }
    if (ts != nullptr) {
        *ts = {0, kClockResolutionNs};
    }
    return 0;
}

uint64_t process_time() {
    return runtime_process_time_us();
}

uint64_t process_time_counter() {
    return host_monotonic_ns() - process_start;
}

// Must match the unit of process_time_counter, which counts nanoseconds.
uint64_t process_time_frequency() {
    return kNsPerSecond;
}

uint64_t read_tsc() {
    return __rdtsc();
}

uint64_t tsc_frequency() {
    return runtime_tsc_frequency();
}

int32_t kernel_usleep(uint32_t usec) {
    // Widened before multiplying: 5,000,000 us is 5,000,000,000 ns, more than 32 bits hold.
    sleep_ns(uint64_t(usec) * 1000);
    return 0;
}

int32_t posix_usleep(uint32_t usec) {
    return kernel_usleep(usec);
}

int32_t posix_sleep(uint32_t seconds) {
    sleep_ns(uint64_t(seconds) * kNsPerSecond);
    // 0 means no seconds were left unslept, which holds because sleeps are not interrupted.
    return 0;
}

int32_t posix_nanosleep(const GuestTimespec* rq, GuestTimespec* rem) {
    if (const int32_t error = check_request("nanosleep", rq, rem)) {
        *runtime_errno() = error;
        return -1;
    }
    sleep_request(rq, rem);
    return 0;
}

int32_t kernel_nanosleep(const GuestTimespec* rq, GuestTimespec* rem) {
    // Unlike kernel_clock_gettime, a failure here sets the guest errno as well as returning the
    // kernel code.
    if (const int32_t error = check_request("sceKernelNanosleep", rq, rem)) {
        *runtime_errno() = error;
        return kernel_code(error);
    }
    sleep_request(rq, rem);
    return 0;
}

int32_t kernel_gettimezone(GuestTimezone* tz) {
    if (tz == nullptr) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("sceKernelGettimezone", tz)) {
        return KERNEL_EFAULT;
    }
    runtime_time_zone(tz);
    return 0;
}

int32_t kernel_gettimeofday(GuestTimeval* tv) {
    if (tv == nullptr) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("sceKernelGettimeofday", tv)) {
        return KERNEL_EFAULT;
    }
    runtime_time_of_day(tv);
    return 0;
}

int64_t posix_time(int64_t* out) {
    const int64_t seconds = int64_t(host_realtime_ns() / kNsPerSecond);
    if (out != nullptr) {
        // A refused pointer makes the whole call fail with -1, although the time has already been
        // read.
        if (!runtime_guest_check_out("time", out)) {
            *runtime_errno() = GUEST_EFAULT;
            return -1;
        }
        *out = seconds;
    }
    return seconds;
}

int32_t yield() {
    sched_yield();
    return 0;
}
