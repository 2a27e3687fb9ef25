#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "runtime_host.h"

namespace {

struct Probe {
    std::atomic<bool> ran{false};
    pthread_t self{};
    size_t stack = 0;
};

void probe_entry(void* argument) {
    auto* probe = static_cast<Probe*>(argument);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &probe->stack);
    pthread_attr_destroy(&attr);
    probe->self = pthread_self();
    probe->ran = true;
}

TEST(HostThreadTest, RunsTheEntryWithItsArgumentAndAtLeastTheStackAsked) {
    const size_t sizes[] = {0x4000 + 1, 0x10000 + 0x40000, 2 * 1024 * 1024 + 0x40000};
    for (size_t size : sizes) {
        Probe probe;
        HostThread thread;
        ASSERT_EQ(host_thread_start(&thread, size, probe_entry, &probe), 0);
        EXPECT_EQ(host_thread_join(thread), 0);
        EXPECT_TRUE(probe.ran);
        EXPECT_TRUE(pthread_equal(probe.self, thread));
        EXPECT_GE(probe.stack, size) << size;
    }
}

TEST(HostThreadTest, DetachedThreadRunsToItsEnd) {
    Probe probe;
    HostThread thread;
    ASSERT_EQ(host_thread_start(&thread, 0, probe_entry, &probe), 0);
    host_thread_detach(thread);
    while (!probe.ran) {
        host_sleep_ns(0);
    }
}

TEST(HostThreadTest, RefusedThreadReportsEleven) {
    HostThread thread;
    EXPECT_EQ(host_thread_start(&thread, ~size_t{0} / 2, probe_entry, nullptr), 11);
}

uint64_t realtime_reference_ns() {
    // time() reads the tick-updated coarse clock, which can lag the precise one
    // across a second boundary; compare against the precise clock instead.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec);
}

TEST(HostClockTest, RealTimeCountsFromTheUnixEpoch) {
    const uint64_t before = realtime_reference_ns();
    const uint64_t ns = host_realtime_ns();
    const uint64_t after = realtime_reference_ns();
    EXPECT_GE(ns, before);
    EXPECT_LE(ns, after);
}

TEST(HostClockTest, SleepUntilReturnsOnlyOnceTheDeadlineIsReached) {
    // Relative deadlines: in the past, now, inside the spin, and past it.
    const int64_t offsets[] = {-1000000, 0, 100000, 500000, 2000000};
    for (int64_t offset : offsets) {
        const uint64_t deadline = host_monotonic_ns() + offset;
        host_sleep_until_ns(deadline);
        EXPECT_GE(host_monotonic_ns(), deadline) << offset;
    }
    const uint64_t start = host_monotonic_ns();
    host_sleep_ns(3000000);
    EXPECT_GE(host_monotonic_ns() - start, 3000000u);
    host_sleep_ns(0);
}

}  // namespace

namespace {

struct StaticWithDestructor {
    ~StaticWithDestructor() { std::fputs("destructor ran\n", stdout); }
};

TEST(HostExitTest, EndingFlushesOutputAndSkipsExitHandlersAndDestructors) {
    // Guest threads may still run when the process ends: nothing may be torn
    // down under them, yet buffered output must not be lost.
    // A child whose standard output is a pipe, to see what it wrote.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        static StaticWithDestructor object;
        (void)object;
        std::atexit([] { std::fputs("exit handler ran\n", stdout); });
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::fputs("buffered", stdout);
        host_stop("STOP: line\n", 21);
    }
    close(pipe_ends[1]);
    std::string out;
    char chunk[256];
    for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) {
        out.append(chunk, size_t(n));
    }
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 21);
    EXPECT_EQ(out, "buffered");
}

}  // namespace

namespace {

TEST(HostClockTest, DeadlineArithmeticSaturates) {
    // A far deadline ("wait forever") must stay far; wrapping would make the
    // wait end at once and the caller spin.
    constexpr uint64_t kMax = UINT64_MAX;
    const struct {
        uint64_t seconds, nanoseconds, expected;
    } from_parts[] = {
        {0, 0, 0},
        {1, 5, 1'000'000'005},
        {18'446'744'073, 709'551'615, kMax},  // exactly the largest value
        {18'446'744'073, 709'551'616, kMax},
        {uint64_t(1) << 62, 0, kMax},  // wraps to 0 without saturation
        {kMax, 999'999'999, kMax},
    };
    for (const auto& row : from_parts) {
        EXPECT_EQ(host_ns_of(row.seconds, row.nanoseconds), row.expected)
            << row.seconds << " s " << row.nanoseconds << " ns";
    }
    EXPECT_EQ(host_ns_add(5, 7), 12u);
    EXPECT_EQ(host_ns_add(kMax - 1, 1), kMax);
    EXPECT_EQ(host_ns_add(kMax - 1, 2), kMax);
    EXPECT_EQ(host_ns_add(host_monotonic_ns(), kMax), kMax);
}

}  // namespace
