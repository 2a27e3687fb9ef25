// The kernel's clocks, sleeps, time of day, signals, system queries, keys
// and event flags write their answers through the game's pointers and read
// its requests. A pointer the host may not touch (read-only, without access,
// or running off the end of a mapping) is the kernel's bad-address error
// (EFAULT) with one log line, never a host crash; null keeps its meaning.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "guest_pages.h"
#include "runtime_errno.h"
#include "runtime_kernel.h"
#include "runtime_kernel_codes.h"
#include "runtime_time.h"

namespace {

using TestSupport::GuestPages;

struct Row {
    const char* entry;  // as the log line names it
    int64_t refused;
    std::function<int64_t(void*)> call;
};

constexpr int64_t kFailed = -1;

uint32_t FlagWithPattern(uint64_t pattern) {
    uint64_t id = 0;
    EXPECT_EQ(kernel_create_event_flag(&id, "flag", 0, pattern, nullptr), 0);
    return uint32_t(id);
}

// Entries that write through the pointer: refused on the read-only page, on
// the page without access, and straddling into the read-only page.
std::vector<Row> WriteRows(uint32_t flag) {
    using P = void*;
    static const GuestTimespec kNoSleep{0, 0};
    static const int32_t kProcessors[2] = {6, 3};
    static const int32_t kRandom[2] = {1, 37};
    return {
        {"sceKernelClockGettime", KERNEL_EFAULT,
         [](P p) { return kernel_clock_gettime(0, static_cast<GuestTimespec*>(p)); }},
        {"clock_gettime", kFailed,
         [](P p) { return posix_clock_gettime(4, static_cast<GuestTimespec*>(p)); }},
        {"clock_getres", kFailed,
         [](P p) { return posix_clock_getres(4, static_cast<GuestTimespec*>(p)); }},
        {"sceKernelNanosleep", KERNEL_EFAULT,
         [](P p) { return kernel_nanosleep(&kNoSleep, static_cast<GuestTimespec*>(p)); }},
        {"nanosleep", kFailed,
         [](P p) { return posix_nanosleep(&kNoSleep, static_cast<GuestTimespec*>(p)); }},
        {"sceKernelGettimezone", KERNEL_EFAULT,
         [](P p) { return kernel_gettimezone(static_cast<GuestTimezone*>(p)); }},
        {"sceKernelGettimeofday", KERNEL_EFAULT,
         [](P p) { return kernel_gettimeofday(static_cast<GuestTimeval*>(p)); }},
        {"gettimeofday", kFailed,
         [](P p) { return guest_gettimeofday(static_cast<GuestTimeval*>(p), nullptr); }},
        {"gettimeofday", kFailed,
         [](P p) { return guest_gettimeofday(nullptr, static_cast<GuestTimezone*>(p)); }},
        {"time", kFailed, [](P p) { return posix_time(static_cast<int64_t*>(p)); }},
        {"sceKernelUuidCreate", KERNEL_EFAULT,
         [](P p) { return kernel_uuid_create(static_cast<uint8_t*>(p)); }},
        {"sceKernelConvertUtcToLocaltime", KERNEL_EFAULT,
         [](P p) { return kernel_utc_to_local(0, static_cast<int64_t*>(p), nullptr, nullptr); }},
        {"sceKernelConvertUtcToLocaltime", KERNEL_EFAULT,
         [](P p) {
             int64_t local = 0;
             return kernel_utc_to_local(0, &local, static_cast<GuestTimezone*>(p), nullptr);
         }},
        {"sceKernelConvertLocaltimeToUtc", KERNEL_EFAULT,
         [](P p) { return kernel_local_to_utc(0, 0, nullptr, nullptr, static_cast<int32_t*>(p)); }},
        {"sigprocmask", kFailed,
         [](P p) { return guest_sigprocmask(1, nullptr, static_cast<GuestSigset*>(p)); }},
        {"sigfillset", kFailed, [](P p) { return guest_sigfillset(static_cast<GuestSigset*>(p)); }},
        {"sigemptyset", kFailed,
         [](P p) { return guest_sigemptyset(static_cast<GuestSigset*>(p)); }},
        {"getrusage", kFailed, [](P p) { return guest_getrusage(0, static_cast<GuestRusage*>(p)); }},
        {"sysctl", kFailed,
         [](P p) {
             size_t length = 4;
             return guest_sysctl(kProcessors, 2, p, &length, nullptr, 0);
         }},
        {"sysctl", kFailed,
         [](P p) { return guest_sysctl(kProcessors, 2, nullptr, static_cast<size_t*>(p), nullptr, 0); }},
        {"sysctl", kFailed,
         [](P p) {
             size_t length = 16;
             return guest_sysctl(kRandom, 2, p, &length, nullptr, 0);
         }},
        {"scePthreadKeyCreate", KERNEL_EFAULT,
         [](P p) { return key_create(static_cast<int32_t*>(p), nullptr); }},
        {"scePthreadKeyCreate", posix_code(KERNEL_EFAULT),
         [](P p) { return posix_key_create(static_cast<int32_t*>(p), nullptr); }},
        {"sceKernelCreateEventFlag", KERNEL_EFAULT,
         [](P p) { return kernel_create_event_flag(static_cast<uint64_t*>(p), "x", 0, 0, nullptr); }},
        // The flag's pattern meets the wait at once: its result goes out.
        {"sceKernelWaitEventFlag", KERNEL_EFAULT,
         [flag](P p) {
             return kernel_wait_event_flag(flag, 1, 0, static_cast<uint64_t*>(p), nullptr);
         }},
        {"sceKernelPollEventFlag", KERNEL_EFAULT,
         [flag](P p) { return kernel_poll_event_flag(flag, 2, 0, static_cast<uint64_t*>(p)); }},
    };
}

// Entries that read through the pointer: refused without access, and when
// what they read runs off the readable page.
std::vector<Row> ReadRows(uint32_t flag) {
    using P = void*;
    return {
        {"sceKernelNanosleep", KERNEL_EFAULT,
         [](P p) { return kernel_nanosleep(static_cast<const GuestTimespec*>(p), nullptr); }},
        {"nanosleep", kFailed,
         [](P p) { return posix_nanosleep(static_cast<const GuestTimespec*>(p), nullptr); }},
        {"sigprocmask", kFailed,
         [](P p) { return guest_sigprocmask(1, static_cast<const GuestSigset*>(p), nullptr); }},
        {"sysctl", kFailed,
         [](P p) {
             size_t length = 4;
             int32_t answer = 0;
             return guest_sysctl(static_cast<const int32_t*>(p), 2, &answer, &length, nullptr, 0);
         }},
        {"sceKernelCreateEventFlag", KERNEL_EFAULT,
         [](P p) {
             uint64_t id = 0;
             return kernel_create_event_flag(&id, static_cast<const char*>(p), 0, 0, nullptr);
         }},
        {"sceKernelWaitEventFlag", KERNEL_EFAULT,
         [flag](P p) {
             uint64_t result = 0;
             return kernel_wait_event_flag(flag, 1, 0, &result, static_cast<const uint32_t*>(p));
         }},
    };
}

// A POSIX-named entry fails with -1 and errno 14.
std::string Check(const Row& row, void* pointer, const char* kind) {
    *runtime_errno() = 0;
    const int64_t result = row.call(pointer);
    const bool refused =
        result == row.refused && (row.refused != kFailed || *runtime_errno() == GUEST_EFAULT);
    return refused ? ""
                   : std::string(row.entry) + " " + kind + ": " + std::to_string(result) +
                         " errno " + std::to_string(*runtime_errno()) + "\n";
}

TEST(KernelGuestPointers, BadPointersAreFaultsOfTheEntry) {
    const GuestPages pages{0x41};
    const uint32_t flag = FlagWithPattern(1);
    std::string wrong;
    testing::internal::CaptureStderr();
    for (const Row& row : WriteRows(flag)) {
        wrong += Check(row, pages.NoAccess(), "no access");
        wrong += Check(row, pages.ReadOnly(), "read-only");
        wrong += Check(row, pages.ReadOnly() - 2, "straddling");
    }
    for (const Row& row : ReadRows(flag)) {
        wrong += Check(row, pages.NoAccess(), "no access");
        wrong += Check(row, pages.NoAccess() - 2, "straddling");
    }
    // The once word is written as well as read; a read-only word holding
    // 0x41414141 would be waited on for ever, so only the unreadable one.
    const Row once{"scePthreadOnce", KERNEL_EFAULT,
                   [](void* p) { return thread_once(static_cast<int32_t*>(p), [] {}); }};
    wrong += Check(once, pages.NoAccess(), "no access");
    const std::string err = testing::internal::GetCapturedStderr();
    for (const auto& rows : {WriteRows(flag), ReadRows(flag)}) {
        for (const Row& row : rows) {
            if (err.find(std::string(row.entry) + ": bad guest pointer") == std::string::npos) {
                wrong += std::string(row.entry) + " logged nothing\n";
            }
        }
    }
    EXPECT_EQ(wrong, "");
    // The refusals took nothing: the flag still holds its bit.
    uint64_t result = 0;
    EXPECT_EQ(kernel_poll_event_flag(flag, 1, 0, &result), 0);
    EXPECT_EQ(result, 1u);
}

TEST(KernelGuestPointers, NullKeepsItsMeaning) {
    EXPECT_EQ(kernel_clock_gettime(0, nullptr), KERNEL_EINVAL);
    EXPECT_EQ(posix_clock_getres(4, nullptr), 0);
    EXPECT_EQ(guest_gettimeofday(nullptr, nullptr), 0);
    EXPECT_GT(posix_time(nullptr), 0);
    EXPECT_EQ(kernel_utc_to_local(5, nullptr, nullptr, nullptr), 0);
    const GuestTimespec no_sleep{0, 0};
    EXPECT_EQ(kernel_nanosleep(&no_sleep, nullptr), 0);
    EXPECT_EQ(guest_sigprocmask(1, nullptr, nullptr), 0);
    uint64_t id = 0;
    EXPECT_EQ(kernel_create_event_flag(&id, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(kernel_poll_event_flag(uint32_t(id), 1, 0, nullptr), KERNEL_EBUSY);
}

TEST(KernelGuestPointers, AnEventFlagNameIsReadOnlyUpToWhatIsKept) {
    // 31 characters then an unreadable page: the name is kept whole, and no
    // byte past the 31st is read.
    const GuestPages pages{'n'};
    const char* name = reinterpret_cast<const char*>(pages.NoAccess()) - 31;
    uint64_t id = 0;
    EXPECT_EQ(kernel_create_event_flag(&id, name, 0, 0, nullptr), 0);
}

} // namespace
