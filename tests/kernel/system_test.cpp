/*
 * Pins down the smaller kernel services: name lookup, signal handlers and masks, CPU times, sysctl
 * queries, process exit, and calls with fixed answers. Failures come in two styles: POSIX-like
 * calls return -1 and leave the guest's number in runtime_errno(), which the tests that check it
 * reset to 0 first, while kernel-style calls return the error itself. Output buffers are often
 * filled with odd values beforehand to show which bytes a call writes. Calls that end the process
 * run as death tests in a child process, so the runner survives them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>

#include "runtime.h"
#include "runtime_errno.h"
#include "runtime_kernel.h"
#include "runtime_kernel_codes.h"

namespace {

TEST(KernelResolveTest, ImportNamesReachTheirEntries) {
    const struct {
        const char* import_name;
        void* function;
    } rows[] = {
        {"QBi7HCK03hw#p#J", reinterpret_cast<void*>(&kernel_clock_gettime)},
        {"lLMT9vJAck0#N#D", reinterpret_cast<void*>(&posix_clock_gettime)},
        {"JTvBflhYazQ#3#D", reinterpret_cast<void*>(&kernel_wait_event_flag)},
        {"n88vx3C5nW8#p#J", reinterpret_cast<void*>(&guest_gettimeofday)},
        {"mqULNdimTn0#N#D", reinterpret_cast<void*>(&posix_key_create)},
        {"aPcyptbOiZs#p#J", reinterpret_cast<void*>(&guest_sigprocmask)},
        {"6xVpy0Fdq+I#p#J", reinterpret_cast<void*>(&guest_sigprocmask)},
        {"DFmMT80xcNI#p#J", reinterpret_cast<void*>(&guest_sysctl)},
        {"zE-wXIZjLoM#p#J", reinterpret_cast<void*>(&raise_exception)},
        {"Fjc4-n1+y2g#3#D", reinterpret_cast<void*>(&kernel_module_not_found)},
        {"wLlFkwG9UcQ#q#q", reinterpret_cast<void*>(&posix_time)},
        // Names the table lacks, and table names this module does not serve.
        {"", nullptr},
        {"QBi7HCK03hw#p#", nullptr},
        {"bzQExy189ZI#q#q", nullptr},
    };
    for (const auto& row : rows) {
        // The whole string has to match: the first name without its last character finds nothing.
        // Two names may lead to the same entry, as both guest_sigprocmask rows do.
        EXPECT_EQ(runtime_kernel_resolve(row.import_name), row.function) << row.import_name;
    }
    // The import binder's chain reaches both modules.
    runtime_start(RUNTIME_HOST_SERVICES);
    EXPECT_EQ(runtime_resolve("QBi7HCK03hw#p#J", false), reinterpret_cast<void*>(&kernel_clock_gettime));
    EXPECT_EQ(runtime_resolve("n88vx3C5nW8#I#J", false), reinterpret_cast<void*>(&guest_gettimeofday));
    // Starting again with 0 drops the host services flag for the tests that follow.
    runtime_start(0);
}

// The two addresses are only stored and handed back, never called. Each accepted call returns the
// handler it replaces, so the null results need signals 127 and 1 to be untouched before this
// test.
TEST(SignalTest, HandlersAreRecordedForSignalsOneTo127) {
    void* const first = reinterpret_cast<void*>(0x1000);
    void* const second = reinterpret_cast<void*>(0x2000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(guest_signal(127, first), nullptr);
    EXPECT_EQ(guest_signal(127, second), first);
    EXPECT_EQ(guest_signal(1, first), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: guest signal(127) handler recorded (host signals are not forwarded)\n"
              "Runtime: guest signal(127) handler recorded (host signals are not forwarded)\n"
              "Runtime: guest signal(1) handler recorded (host signals are not forwarded)\n");
    // 0 and 128 sit just outside the valid range. Refusal comes back as the pointer value -1,
    // since null already means that there was no earlier handler.
    for (const int32_t sig : {0, 128, -1}) {
        *runtime_errno() = 0;
        EXPECT_EQ(guest_signal(sig, first), reinterpret_cast<void*>(intptr_t(-1))) << sig;
        EXPECT_EQ(*runtime_errno(), 22);
    }
}

TEST(SignalTest, MaskChangesByHow) {
    GuestSigset full{};
    GuestSigset empty{};
    ASSERT_EQ(guest_sigfillset(&full), 0);
    ASSERT_EQ(guest_sigemptyset(&empty), 0);
    EXPECT_THAT(full.bits, testing::Each(0xFFFFFFFFu));
    EXPECT_THAT(empty.bits, testing::Each(0u));
    *runtime_errno() = 0;
    EXPECT_EQ(guest_sigfillset(nullptr), -1);
    EXPECT_EQ(guest_sigemptyset(nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22);

    const GuestSigset low{{0x0000FFFF, 1, 0, 0x80000000}};
    const GuestSigset mid{{0x00FF00FF, 0, 2, 0}};
    // The mask stays with the thread, so it is emptied first to give the rows a known start.
    ASSERT_EQ(guest_sigprocmask(3, &empty, nullptr), 0);
    // For `how`, 1 adds bits, 2 removes them and 3 replaces the mask. In the first word,
    // 0x0000FFFF | 0x00FF00FF = 0x00FFFFFF, and removing 0x0000FFFF leaves 0x00FF0000. The rows
    // build on each other and must keep their order.
    const struct {
        int32_t how;
        const GuestSigset* set;
        int32_t result;
        GuestSigset after;
    } rows[] = {
        {1, &low, 0, {{0x0000FFFF, 1, 0, 0x80000000}}},
        {1, &mid, 0, {{0x00FFFFFF, 1, 2, 0x80000000}}},
        {2, &low, 0, {{0x00FF0000, 0, 2, 0}}},
        {3, &low, 0, low},
        // No set: only the old mask is reported, whatever `how` says.
        {99, nullptr, 0, low},
        {0, &mid, -1, low},
        {4, &mid, -1, low},
        {3, &full, 0, full},
    };
    // The old mask is reported in the refused rows as well, and those leave the mask as the row
    // before set it.
    GuestSigset expected_old = empty;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.how);
        GuestSigset old{{7, 7, 7, 7}};
        EXPECT_EQ(guest_sigprocmask(row.how, row.set, &old), row.result);
        EXPECT_EQ(std::memcmp(&old, &expected_old, sizeof(old)), 0);
        GuestSigset now{};
        ASSERT_EQ(guest_sigprocmask(1, nullptr, &now), 0);
        EXPECT_EQ(std::memcmp(&now, &row.after, sizeof(now)), 0);
        expected_old = row.after;
    }
    // Each thread has its own mask.
    std::thread([] {
        // The main thread's mask is full by now, so an empty one here shows that a new thread does
        // not inherit it.
        GuestSigset now{{7, 7, 7, 7}};
        EXPECT_EQ(guest_sigprocmask(1, nullptr, &now), 0);
        EXPECT_THAT(now.bits, testing::Each(0u));
    }).join();
}

TEST(ResourceUseTest, ProcessAndThreadTimesInWholeMicroseconds) {
    // The kernel may account CPU time by scheduler ticks: spin until the
    // host itself reports user time for this thread (bounded), so the guest
    // call has something to show.
    volatile uint64_t spin = 0;
    // At most 2,000 * 100,000 additions; the volatile counter keeps the compiler from dropping the
    // loop.
    for (int round = 0; round < 2'000; round++) {
        rusage host{};
        getrusage(RUSAGE_THREAD, &host);
        if (host.ru_utime.tv_sec > 0 || host.ru_utime.tv_usec > 0) {
            break;
        }
        for (int i = 0; i < 100'000; i++) {
            spin = spin + i;
        }
    }
    for (const int32_t who : {0, 1}) {
        SCOPED_TRACE(who);
        GuestRusage usage;
        // Filled with non-zero bytes so that the zeros expected in `rest` must come from the call.
        std::memset(&usage, 0x5A, sizeof(usage));
        ASSERT_EQ(guest_getrusage(who, &usage), 0);
        // Seconds and microseconds are summed because exactly one second of use would leave the
        // microseconds at 0. System time may be zero, so its seconds are only checked for not
        // being negative.
        EXPECT_GT(usage.utime.seconds * 1'000'000 + usage.utime.microseconds, 0);
        EXPECT_LT(usage.utime.microseconds, 1'000'000);
        EXPECT_GE(usage.stime.seconds, 0);
        EXPECT_LT(usage.stime.microseconds, 1'000'000);
        EXPECT_THAT(usage.rest, testing::Each(0));
    }
    GuestRusage usage{};
    for (const int32_t who : {-1, 2}) {
        *runtime_errno() = 0;
        EXPECT_EQ(guest_getrusage(who, &usage), -1) << who;
        EXPECT_EQ(*runtime_errno(), 22);
    }
    EXPECT_EQ(guest_getrusage(0, nullptr), -1);
}

TEST(SysctlTest, IntegerQueries) {
    const int32_t cpus[] = {6, 3};
    const int32_t page[] = {6, 7};
    const int32_t value = 1;
    // A stored value of -1 means the output was left alone. The length is both input and output:
    // the page size query offers 8 and gets back 4, the size of the answer, and `out` has room for
    // just those 4 bytes. Without an output buffer the needed size is reported even when the
    // length passed in is too small, while a short buffer fails with 12 and keeps its length.
    const struct {
        const char* what;
        const int32_t* name;
        uint32_t namelen;
        bool with_old;
        bool with_length;
        size_t length;
        const void* new_value;
        int32_t result;
        int32_t error;
        int32_t stored;
        size_t length_after;
    } rows[] = {
        {"processors", cpus, 2, true, true, 4, nullptr, 0, 0, 7, 4},
        {"page size", page, 2, true, true, 8, nullptr, 0, 0, 16384, 4},
        {"name longer than needed", page, 3, true, true, 4, nullptr, 0, 0, 16384, 4},
        {"length probe", cpus, 2, false, true, 2, nullptr, 0, 0, -1, 4},
        {"short buffer", cpus, 2, true, true, 2, nullptr, -1, 12, -1, 2},
        {"no length", cpus, 2, true, false, 0, nullptr, -1, 22, -1, 0},
        {"short name", cpus, 1, true, true, 4, nullptr, -1, 22, -1, 4},
        {"null name", nullptr, 2, true, true, 4, nullptr, -1, 22, -1, 4},
        {"new value", cpus, 2, true, true, 4, &value, -1, 22, -1, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        int32_t out = -1;
        size_t length = row.length;
        *runtime_errno() = 0;
        EXPECT_EQ(guest_sysctl(row.name, row.namelen, row.with_old ? &out : nullptr,
                               row.with_length ? &length : nullptr, row.new_value, 4),
                  row.result);
        EXPECT_EQ(*runtime_errno(), row.error);
        EXPECT_EQ(out, row.stored);
        if (row.with_length) {
            EXPECT_EQ(length, row.length_after);
        }
    }
}

TEST(SysctlTest, RandomBytesFillExactlyTheAskedLength) {
    const int32_t name[] = {1, 37};
    unsigned char first[16];
    unsigned char second[16];
    std::memset(first, 0xEE, sizeof(first));
    std::memset(second, 0xEE, sizeof(second));
    size_t length = 7;
    ASSERT_EQ(guest_sysctl(name, 2, first, &length, nullptr, 0), 0);
    ASSERT_EQ(guest_sysctl(name, 2, second, &length, nullptr, 0), 0);
    EXPECT_EQ(length, 7u);
    // Two random runs of 7 bytes agree by chance only once in 2^56 draws.
    EXPECT_NE(std::memcmp(first, second, 7), 0);
    EXPECT_THAT(std::vector<unsigned char>(first + 7, first + 16), testing::Each(0xEE));
    *runtime_errno() = 0;
    // Unlike the integer queries, random bytes have no length probe: a null buffer is an error.
    EXPECT_EQ(guest_sysctl(name, 2, nullptr, &length, nullptr, 0), -1);
    EXPECT_EQ(guest_sysctl(name, 2, first, nullptr, nullptr, 0), -1);
    EXPECT_EQ(*runtime_errno(), 22);
}

TEST(SysctlDeathTest, UnknownNamesStopWithTheirFirstEightNumbers) {
    const int32_t name[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Nine numbers go in and eight come out; the shorter name below prints just the two it has.
    EXPECT_EXIT(guest_sysctl(name, 9, nullptr, nullptr, nullptr, 0), testing::ExitedWithCode(21),
                "STOP: unsupported sysctl mib 1 2 3 4 5 6 7 8\n");
    const int32_t short_name[] = {6, 99};
    EXPECT_EXIT(guest_sysctl(short_name, 2, nullptr, nullptr, nullptr, 0),
                testing::ExitedWithCode(21), "STOP: unsupported sysctl mib 6 99\n");
}

TEST(ExitDeathTest, ExitAndDebugExceptionEndTheProcess) {
    EXPECT_EXIT(hard_exit(7), testing::ExitedWithCode(7), "");
    // The argument needs more than 32 bits, so its full value in the message shows that it was not
    // cut.
    EXPECT_EXIT(raise_exception(0xC0DE, 0x123456789ull), testing::ExitedWithCode(23),
                "STOP: guest raised debug exception code=0xc0de argument=0x123456789\n");
}

TEST(FixedAnswerTest, UuidsCountUpWithVersionAndVariantBits) {
    uint8_t first[16];
    uint8_t second[16];
    ASSERT_EQ(kernel_uuid_create(first), 0);
    ASSERT_EQ(kernel_uuid_create(second), 0);
    // The starting count depends on earlier calls, so it is read from the first four bytes instead
    // of assumed. If it is 5, the second id must hold 6, with byte 6 at 0x40, byte 8 at 0x80 and
    // the rest zero.
    uint32_t counter = 0;
    std::memcpy(&counter, first, 4);
    uint8_t expected[16] = {};
    expected[6] = 0x40;
    expected[8] = 0x80;
    std::memcpy(expected, &counter, 4);
    EXPECT_EQ(std::memcmp(first, expected, 16), 0);
    counter++;
    std::memcpy(expected, &counter, 4);
    EXPECT_EQ(std::memcmp(second, expected, 16), 0);
    EXPECT_EQ(kernel_uuid_create(nullptr), KERNEL_EINVAL);
}

TEST(FixedAnswerTest, LocalTimeConversionsAreTheIdentity) {
    int64_t out = 0;
    // Preset to 5 so that the zeros checked below must have been written by the call.
    GuestTimezone zone{5, 5};
    int32_t dst = 5;
    EXPECT_EQ(kernel_utc_to_local(1'700'000'000, &out, &zone, &dst), 0);
    EXPECT_EQ(out, 1'700'000'000);
    EXPECT_EQ(zone.minuteswest, 0);
    EXPECT_EQ(zone.dsttime, 0);
    EXPECT_EQ(dst, 0);
    EXPECT_EQ(kernel_local_to_utc(-5, 0, &out, nullptr, nullptr), 0);
    EXPECT_EQ(out, -5);
    EXPECT_EQ(kernel_utc_to_local(1, nullptr, nullptr, nullptr), 0);
}

TEST(FixedAnswerTest, Constants) {
    EXPECT_EQ(kernel_mlock(), 0);
    EXPECT_EQ(posix_msync(), 0);
    EXPECT_EQ(kernel_is_neo_mode(), 0);
    EXPECT_EQ(kernel_module_not_found(), KERNEL_ESRCH);
    EXPECT_EQ(libc_pthread_cxa_finalize(), 0);
    EXPECT_EQ(libc_is_signal_return(), 0);
    EXPECT_EQ(libc_sigreturn(), -1);
    // The same number as the page size in the sysctl table; a change to one has to reach the
    // other.
    EXPECT_EQ(get_pagesize(), 16384);
    EXPECT_EQ(get_pid(), 1000);
    EXPECT_EQ(yield(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(print_backtrace(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Runtime: guest requested a backtrace (not available)\n");
}

} // namespace
