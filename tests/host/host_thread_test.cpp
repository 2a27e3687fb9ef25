#include <gtest/gtest.h>

#include <atomic>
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

TEST(HostClockTest, RealTimeCountsFromTheUnixEpoch) {
    const uint64_t before = static_cast<uint64_t>(time(nullptr));
    const uint64_t ns = host_realtime_ns();
    const uint64_t after = static_cast<uint64_t>(time(nullptr));
    EXPECT_GE(ns / 1000000000, before);
    EXPECT_LE(ns / 1000000000, after);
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
