#pragma once

// Kernel services of the guest: clocks, sleeps, event flags, signals, keys,
// system queries, and the translation of host error numbers to the guest's.
// Every entry below is called directly by guest code. PS4-named entries
// return 0 or a kernel code; libc-named entries set the guest errno and
// return -1 on failure.

#include <cstddef>
#include <cstdint>

#include "runtime_time.h"

struct GuestRusage {
    GuestTimeval utime;
    GuestTimeval stime;
    int64_t rest[14];
};
static_assert(sizeof(GuestRusage) == 144);

struct GuestSigset {
    uint32_t bits[4];
};
static_assert(sizeof(GuestSigset) == 16);

using KeyDestructor = void (*)(void*);

// The guest's (BSD) error number for a host errno; 5 (EIO) for anything the
// guest has no number for.
int runtime_guest_errno(int host_errno);

// The host function serving an import name, or null.
void* runtime_kernel_resolve(const char* import_name);

// Time-stamp counter rate in Hz, measured once over 20 ms.
uint64_t runtime_tsc_frequency();
uint64_t runtime_process_time_us();
// Takes the count and total duration of the sleeps since the last call.
void runtime_sleep_stats(uint64_t* calls, uint64_t* ns);
// Runs the calling thread's key destructors; called as a guest thread ends.
void runtime_thread_keys_cleanup();
// Wait and call-site statistics the graphics libraries report; this host
// keeps none: the notes are dropped, the report prints nothing and the
// three call-site counters read 0.
void runtime_wait_note(int kind, uint64_t ns);
void runtime_wait_report(uint64_t frames);
void runtime_guest_call_sites(uint64_t out[3]);

// Clocks and counters.
int32_t kernel_clock_gettime(int32_t id, GuestTimespec* ts);
int32_t posix_clock_gettime(int32_t id, GuestTimespec* ts);
int32_t posix_clock_getres(int32_t id, GuestTimespec* ts);
uint64_t process_time();
uint64_t process_time_counter();
uint64_t process_time_frequency();
uint64_t read_tsc();
uint64_t tsc_frequency();

// Sleeps and time of day.
int32_t kernel_usleep(uint32_t usec);
int32_t posix_usleep(uint32_t usec);
int32_t posix_sleep(uint32_t seconds);
int32_t posix_nanosleep(const GuestTimespec* rq, GuestTimespec* rem);
int32_t kernel_nanosleep(const GuestTimespec* rq, GuestTimespec* rem);
int32_t kernel_gettimezone(GuestTimezone* tz);
int32_t kernel_gettimeofday(GuestTimeval* tv);
int64_t posix_time(int64_t* out);
int32_t yield();

// Event flags. Handles are 64-bit in the guest; the id fills the low half.
int32_t kernel_create_event_flag(uint64_t* out, const char* name, uint32_t attr,
                                 uint64_t init_pattern, const void* opt);
int32_t kernel_delete_event_flag(uint32_t id);
int32_t kernel_set_event_flag(uint32_t id, uint64_t bit_pattern);
int32_t kernel_clear_event_flag(uint32_t id, uint64_t bit_pattern);
int32_t kernel_wait_event_flag(uint32_t id, uint64_t bit_pattern, uint32_t wait_mode,
                               uint64_t* result_pattern, const uint32_t* timeout_us);
int32_t kernel_poll_event_flag(uint32_t id, uint64_t bit_pattern, uint32_t wait_mode,
                               uint64_t* result_pattern);

// Once and thread-specific keys.
int32_t thread_once(int32_t* once, void (*routine)());
int32_t posix_once(int32_t* once, void (*routine)());
int32_t key_create(int32_t* key, KeyDestructor destructor);
int32_t key_delete(int32_t key);
int32_t key_set(int32_t key, const void* value);
void* key_get(int32_t key);
int32_t posix_key_create(int32_t* key, KeyDestructor destructor);
int32_t posix_key_delete(int32_t key);
int32_t posix_key_set(int32_t key, const void* value);

// Signals (recorded, never delivered), resource use and system queries.
void* guest_signal(int32_t sig, void* handler);
int32_t guest_sigprocmask(int32_t how, const GuestSigset* set, GuestSigset* old);
int32_t guest_sigfillset(GuestSigset* set);
int32_t guest_sigemptyset(GuestSigset* set);
int32_t guest_getrusage(int32_t who, GuestRusage* out);
int32_t guest_sysctl(const int32_t* name, uint32_t namelen, void* old, size_t* oldlen,
                     const void* new_value, size_t newlen);

// Leaving the process.
[[noreturn]] void hard_exit(int32_t status);
[[noreturn]] void raise_exception(uint32_t code, uint64_t argument);

// Fixed answers.
int32_t kernel_mlock();
int32_t posix_msync();
int32_t kernel_is_neo_mode();
int32_t kernel_uuid_create(uint8_t* uuid);
int32_t kernel_utc_to_local(int64_t utc, int64_t* local, GuestTimezone* zone,
                            int32_t* dst_seconds);
int32_t kernel_local_to_utc(int64_t local, int64_t flags, int64_t* utc, GuestTimezone* zone,
                            int32_t* dst_seconds);
int32_t kernel_module_not_found();
int32_t libc_pthread_cxa_finalize();
int32_t libc_is_signal_return();
int32_t libc_sigreturn();
int32_t get_pagesize();
int32_t get_pid();
int32_t print_backtrace();
