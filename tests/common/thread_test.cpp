/*
 * Checks thread naming, sleeping and interval timing on real threads. Two functions defined here
 * keep a map of names by thread id, which the naming tests read back both directly and through the
 * library's lookup. The sleep test sends signals from a second thread, and the timer test measures
 * elapsed time.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/thread.h"

// Stands in for the guest runtime's registry of full thread names.
std::mutex g_runtime_names_lock;
std::map<pid_t, std::string> g_runtime_names;
void runtime_win_set_thread_name(const char* name) {
    std::lock_guard lock{g_runtime_names_lock};
    g_runtime_names[gettid()] = name;
}
// Cuts the name to fit size and ends it with a null; an unknown tid leaves out untouched.
bool runtime_win_thread_name(pid_t tid, char* out, size_t size) {
    std::lock_guard lock{g_runtime_names_lock};
    const auto found = g_runtime_names.find(tid);
    if (found == g_runtime_names.end()) {
        return false;
    }
    std::snprintf(out, size, "%s", found->second.c_str());
    return true;
}

namespace {

using namespace std::chrono_literals;

// Names go to the runtime's registry, the one that crash reports read.
TEST(ThreadTest, NamesGoToTheRuntimeRegistry) {
    // The second name is longer than the 15 characters Linux keeps for a thread, and the empty one
    // must still count as known.
    for (const char* name : {"zov:window", "GpuCommandProcessor", ""}) {
        std::thread([&] {
            Common::SetCurrentThreadName(name);
            char full[64] = "?";
            ASSERT_TRUE(runtime_win_thread_name(gettid(), full, sizeof(full))) << name;
            EXPECT_STREQ(full, name);
            EXPECT_EQ(Common::GetThreadFullName(static_cast<u32>(gettid())), name);
        }).join();
    }
}

TEST(ThreadTest, ThreadsTheRuntimeDoesNotKnowReportTheSystemName) {
    std::thread([&] {
        pthread_setname_np(pthread_self(), "plain-name");
        EXPECT_EQ(Common::GetThreadFullName(static_cast<u32>(gettid())), "plain-name");
    }).join();
    // No Linux thread id is this high, so there is no name to find.
    EXPECT_EQ(Common::GetThreadFullName(0x7FFFFFFF), "");
}

// A handler that returns is needed: by default SIGUSR1 ends the process, and an ignored signal
// would not interrupt a sleep.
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
        // Signals repeat because one that lands before the sleep starts would not interrupt it.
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
    // Set only after the uninterruptible sleep, so that signals keep arriving during it.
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
    // Only a lower bound, so a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 8ms);
}

} // namespace
