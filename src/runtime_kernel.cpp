/*
 * Maps guest function names to the host functions that serve them, turns host errno values into
 * the guest's numbers, and answers kernel calls that need little or no state.
 * runtime_kernel_resolve searches the exports table and yields a bare address, which guest code
 * then calls directly, so control reaches the clock, event flag, key and system entries without
 * coming back through the table. Entries that write through guest pointers check them first and
 * report a refusal as a kernel code. The one piece of mutable state is the atomic counter behind
 * the generated UUIDs.
 */
#include "runtime_kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "runtime.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime_kernel_codes.h"

namespace {

// Keyed by symbolic name: Linux numbers differ from the guest's, so the
// translation must never be done by number.
struct errno_pair {
    int host;
    int guest;
};

// Searched front to back by host value, so row order does not matter. On Linux the numbers can
// even cross over: EAGAIN is 11 there and becomes 35, while EDEADLK is 35 and becomes 11.
constexpr errno_pair kGuestErrno[] = {
    {EPERM, 1},   {ENOENT, 2},    {ESRCH, 3},   {EINTR, 4},       {EIO, 5},
    {ENXIO, 6},   {E2BIG, 7},     {ENOEXEC, 8}, {EBADF, 9},       {ECHILD, 10},
    {EDEADLK, 11}, {ENOMEM, 12},  {EACCES, 13}, {EFAULT, 14},     {EBUSY, 16},
    {EEXIST, 17}, {EXDEV, 18},    {ENODEV, 19}, {ENOTDIR, 20},    {EISDIR, 21},
    {EINVAL, 22}, {ENFILE, 23},   {EMFILE, 24}, {ENOTTY, 25},     {EFBIG, 27},
    {ENOSPC, 28}, {ESPIPE, 29},   {EROFS, 30},  {EMLINK, 31},     {EPIPE, 32},
    {ERANGE, 34}, {EAGAIN, 35},   {ELOOP, 62},  {ENAMETOOLONG, 63}, {ENOTEMPTY, 66},
    {ENOSYS, 78}, {EOVERFLOW, 84}, {ECANCELED, 85}, {ETIMEDOUT, 60},
};

constexpr int kGuestEio = 5;
// A fixed exit status, since the guest's exception code may not fit in one; the code itself goes
// to stderr.
constexpr int32_t kExitDebugException = 23;
constexpr int32_t kGuestPageSize = 16384;
constexpr int32_t kGuestPid = 1000;
constexpr uint64_t kUuidBytes = 16;

// Shared by all guest threads. It starts at 1, so the first UUID already has a nonzero counter
// byte.
std::atomic<uint32_t> uuid_counter{1};

// Drops the function's type so that entries with different signatures fit one table. The compiler
// therefore cannot notice a signature that disagrees with what the guest passes; that match has to
// be kept by hand.
template <typename F>
void* address(F* function) {
    return reinterpret_cast<void*>(function);
}

// Keyed by PS4 function name; the import-name table maps import names here.
const runtime_export exports[] = {
    // Clocks and counters.
    {"sceKernelClockGettime", address(kernel_clock_gettime)},
    {"clock_gettime", address(posix_clock_gettime)},
    {"clock_getres", address(posix_clock_getres)},
    {"sceKernelGetProcessTime", address(process_time)},
    {"sceKernelGetProcessTimeCounter", address(process_time_counter)},
    {"sceKernelGetProcessTimeCounterFrequency", address(process_time_frequency)},
    {"sceKernelReadTsc", address(read_tsc)},
    {"sceKernelGetTscFrequency", address(tsc_frequency)},
    // Sleeps and time of day.
    {"sceKernelUsleep", address(kernel_usleep)},
    {"usleep", address(posix_usleep)},
    {"sleep", address(posix_sleep)},
    {"nanosleep", address(posix_nanosleep)},
    {"sceKernelNanosleep", address(kernel_nanosleep)},
    {"sceKernelGettimezone", address(kernel_gettimezone)},
    {"gettimeofday", address(guest_gettimeofday)},
    {"sceKernelGettimeofday", address(kernel_gettimeofday)},
    {"time", address(posix_time)},
    {"sched_yield", address(yield)},
    // Event flags.
    {"sceKernelCreateEventFlag", address(kernel_create_event_flag)},
    {"sceKernelDeleteEventFlag", address(kernel_delete_event_flag)},
    {"sceKernelSetEventFlag", address(kernel_set_event_flag)},
    {"sceKernelClearEventFlag", address(kernel_clear_event_flag)},
    {"sceKernelWaitEventFlag", address(kernel_wait_event_flag)},
    {"sceKernelPollEventFlag", address(kernel_poll_event_flag)},
    // Once and thread-specific keys.
    {"scePthreadOnce", address(thread_once)},
    {"pthread_once", address(posix_once)},
    {"scePthreadKeyCreate", address(key_create)},
    {"scePthreadKeyDelete", address(key_delete)},
    {"scePthreadSetspecific", address(key_set)},
    {"scePthreadGetspecific", address(key_get)},
    {"pthread_getspecific", address(key_get)},
    {"pthread_key_create", address(posix_key_create)},
    {"pthread_key_delete", address(posix_key_delete)},
    {"pthread_setspecific", address(posix_key_set)},
    // Signals, resource use and system queries.
    {"signal", address(guest_signal)},
    {"sigprocmask", address(guest_sigprocmask)},
    {"_sigprocmask", address(guest_sigprocmask)},
    {"sigfillset", address(guest_sigfillset)},
    {"sigemptyset", address(guest_sigemptyset)},
    {"getrusage", address(guest_getrusage)},
    {"sysctl", address(guest_sysctl)},
    // Leaving the process.
    {"_exit", address(hard_exit)},
    {"sceKernelDebugRaiseException", address(raise_exception)},
    {"sceKernelDebugRaiseExceptionOnReleaseMode", address(raise_exception)},
    // Fixed answers.
    {"sceKernelMlock", address(kernel_mlock)},
    {"msync", address(posix_msync)},
    {"sceKernelIsNeoMode", address(kernel_is_neo_mode)},
    {"sceKernelUuidCreate", address(kernel_uuid_create)},
    {"sceKernelConvertUtcToLocaltime", address(kernel_utc_to_local)},
    {"sceKernelConvertLocaltimeToUtc", address(kernel_local_to_utc)},
    {"sceKernelGetModuleInfoForUnwind", address(kernel_module_not_found)},
    {"sceKernelGetModuleInfoFromAddr", address(kernel_module_not_found)},
    {"sceKernelInternalMemoryGetModuleSegmentInfo", address(kernel_module_not_found)},
    {"__elf_phdr_match_addr", address(kernel_module_not_found)},
    {"__pthread_cxa_finalize", address(libc_pthread_cxa_finalize)},
    {"_is_signal_return", address(libc_is_signal_return)},
    {"sigreturn", address(libc_sigreturn)},
    {"getpagesize", address(get_pagesize)},
    {"getpid", address(get_pid)},
    {"sceKernelPrintBacktraceWithModuleInfo", address(print_backtrace)},
};
// Pins the number of rows, so an entry dropped or added by accident stops the build. Change the
// number together with the table.
static_assert(std::size(exports) == 60);

// Whether every output the conversion was given (each may be null) may be
// written.
bool conversion_outputs_writable(const char* entry, int64_t* time, GuestTimezone* zone,
                                 int32_t* dst_seconds) {
    // Null means the caller does not want that output and counts as writable. Both conversions
    // call this before their first write, so a refused pointer leaves the other outputs untouched.
    return (time == nullptr || runtime_guest_check_out(entry, time)) &&
           (zone == nullptr || runtime_guest_check_out(entry, zone)) &&
           (dst_seconds == nullptr || runtime_guest_check_out(entry, dst_seconds));
}

// Zero offset and zero daylight-saving seconds agree with conversions that treat local time as
// UTC.
void zero_zone(GuestTimezone* zone, int32_t* dst_seconds) {
    if (zone != nullptr) {
        *zone = {};
    }
    if (dst_seconds != nullptr) {
        *dst_seconds = 0;
    }
}

} // namespace

// Call this after a failure has been seen: a host errno of 0 is not in the table either and would
// come back as 5.
int runtime_guest_errno(int host_errno) {
    for (const errno_pair& pair : kGuestErrno) {
        if (pair.host == host_errno) {
            return pair.guest;
        }
    }
    return kGuestEio;
}

void* runtime_kernel_resolve(const char* import_name) {
    return runtime_lookup(exports, std::size(exports), import_name);
}

void hard_exit(int32_t status) {
    std::printf("Runtime: guest requested _exit(%d)\n", status);
    // The report has to come before host_end_process, because control does not return from there.
    runtime_report();
    // No exit handlers: the guest asked to leave at once.
    host_end_process(status);
}

// Serves both debug-exception names. The code and argument are printed, not acted on, and the
// guest does not get control back.
void raise_exception(uint32_t code, uint64_t argument) {
    std::fprintf(stderr, "STOP: guest raised debug exception code=0x%x argument=0x%llx\n", code,
                 static_cast<unsigned long long>(argument));
    runtime_report();
    host_end_process(kExitDebugException);
}

// Declared without parameters although the guest may pass some: the x86-64 calling convention lets
// a callee ignore argument registers. The other fixed answers without parameters rely on the same
// rule.
int32_t kernel_mlock() {
    return 0;
}

int32_t posix_msync() {
    return 0;
}

int32_t kernel_is_neo_mode() {
    return 0;
}

int32_t kernel_uuid_create(uint8_t* uuid) {
    if (uuid == nullptr) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check("sceKernelUuidCreate", uuid, kUuidBytes, GuestAccess::Write)) {
        return KERNEL_EFAULT;
    }
    // The atomic increment gives concurrent callers different values. It comes after the pointer
    // checks, so a refused call uses up no number.
    const uint32_t counter = uuid_counter.fetch_add(1);
    std::memset(uuid, 0, kUuidBytes);
    // Stores the counter lowest byte first: 0x00000102 fills bytes 0 to 3 with 02 01 00 00. The
    // version and variant bytes at 6 and 8 lie outside this range and cannot disturb it.
    for (int i = 0; i < 4; i++) {
        uuid[i] = uint8_t(counter >> (8 * i));
    }
    uuid[6] = 0x40;  // version 4
    uuid[8] = 0x80;  // RFC 4122 variant
    return 0;
}

// Local time is answered as UTC; the real-time clock library is where the
// game gets the host's local time.
int32_t kernel_utc_to_local(int64_t utc, int64_t* local, GuestTimezone* zone,
                            int32_t* dst_seconds) {
    if (!conversion_outputs_writable("sceKernelConvertUtcToLocaltime", local, zone, dst_seconds)) {
        return KERNEL_EFAULT;
    }
    if (local != nullptr) {
        *local = utc;
    }
    zero_zone(zone, dst_seconds);
    return 0;
}

// The unnamed second argument is accepted and ignored, since with local time equal to UTC there is
// no ambiguity for it to settle.
int32_t kernel_local_to_utc(int64_t local, int64_t, int64_t* utc, GuestTimezone* zone,
                            int32_t* dst_seconds) {
    if (!conversion_outputs_writable("sceKernelConvertLocaltimeToUtc", utc, zone, dst_seconds)) {
        return KERNEL_EFAULT;
    }
    if (utc != nullptr) {
        *utc = local;
    }
    zero_zone(zone, dst_seconds);
    return 0;
}

int32_t kernel_module_not_found() {
    return KERNEL_ESRCH;
}

int32_t libc_pthread_cxa_finalize() {
    return 0;
}

int32_t libc_is_signal_return() {
    return 0;
}

int32_t libc_sigreturn() {
    return -1;
}

// Also called by guest_sysctl, so both ways of asking for the page size give the same answer.
int32_t get_pagesize() {
    return kGuestPageSize;
}

int32_t get_pid() {
    return kGuestPid;
}

int32_t print_backtrace() {
    std::fprintf(stderr, "Runtime: guest requested a backtrace (not available)\n");
    return 0;
}
