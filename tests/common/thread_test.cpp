#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/thread.h"

// Stands in for the guest runtime's registry of the threads it names.
std::atomic<pid_t> g_runtime_named_thread{0};
bool runtime_win_thread_name(pid_t tid, char* out, size_t size) {
    if (tid != g_runtime_named_thread) {
        return false;
    }
    std::snprintf(out, size, "game:main (guest main thread)");
    return true;
}

namespace {

using namespace std::chrono_literals;

std::string SystemName() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(ThreadTest, LongNamesKeepTheirFullFormInTheRegistry) {
    const struct {
        const char* name;
        const char* system_name;
    } rows[] = {
        {"zov:window", "zov:window"},
        {"GpuCommandProcessor", "GpuCommandProce"},
        {"zov:Copy12345678", "zov:Copy1234567"},
        // A two-byte character across the 15-byte limit is dropped whole.
        {"abcdefghijklmn\xc3\xa9z", "abcdefghijklmn"},
        {"", ""},
    };
    for (const auto& row : rows) {
        std::thread([&] {
            Common::SetCurrentThreadName(row.name);
            EXPECT_EQ(SystemName(), row.system_name);
            EXPECT_EQ(Common::GetThreadFullName(static_cast<u32>(gettid())), row.name);
        }).join();
    }
}

TEST(ThreadTest, OtherThreadsReportTheRuntimeOrSystemName) {
    u32 tid = 0;
    std::thread([&] {
        pthread_setname_np(pthread_self(), "plain-name");
        tid = static_cast<u32>(gettid());
        EXPECT_EQ(Common::GetThreadFullName(tid), "plain-name");
    }).join();
    std::thread([&] {
        pthread_setname_np(pthread_self(), "game:main (gues");
        g_runtime_named_thread = gettid();
        EXPECT_EQ(Common::GetThreadFullName(static_cast<u32>(gettid())),
                  "game:main (guest main thread)");
        g_runtime_named_thread = 0;
    }).join();
    // A thread that has ended leaves no entry behind.
    std::thread([&] {
        Common::SetCurrentThreadName("short-lived worker");
        tid = static_cast<u32>(gettid());
    }).join();
    EXPECT_EQ(Common::GetThreadFullName(tid), "");
}

void IgnoreSignal(int) {}

TEST(ThreadTest, InterruptibleSleepEndsAtSignal) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    sigaction(SIGUSR1, &action, nullptr);

    std::chrono::nanoseconds remaining{-1};
    EXPECT_TRUE(Common::AccurateSleep(1ms, &remaining, true));
    EXPECT_EQ(remaining, 0ns);

    const pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_FALSE(Common::AccurateSleep(10s, &remaining, true));
    EXPECT_GT(remaining, 0ns);
    // Not interruptible: signals are slept through.
    EXPECT_TRUE(Common::AccurateSleep(5ms, &remaining, false));
    EXPECT_EQ(remaining, 0ns);
    done = true;
    signaller.join();
}

TEST(ThreadTest, TimerSleepsWhatEachIntervalLeftUnused) {
    // Five intervals of 2 ms whose work takes no time: the four later starts
    // sleep off what the earlier intervals left.
    Common::AccurateTimer timer{2ms};
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        timer.Start();
        timer.End();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 8ms);
}

} // namespace
