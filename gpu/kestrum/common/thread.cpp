/*
 * Names threads, sleeps to precise deadlines and paces repeated work. Naming prefers the runtime's
 * registry and falls back to the system's short names. Sleeping computes an absolute monotonic
 * deadline and waits for it, and the timer builds on that by carrying the time still owed from one
 * round to the next.
 */
#include "common/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

// The guest runtime keeps the one registry of full thread names, which its
// crash reports and thread dumps read; absent when only the graphics
// libraries are linked.
void runtime_win_set_thread_name(const char* name) __attribute__((weak));
// A weak function that is not linked has a null address, so both must be tested before they are
// called.
bool runtime_win_thread_name(pid_t tid, char* out, size_t size) __attribute__((weak));

namespace Common {
namespace {

// Linux limits a thread name to 16 bytes with its NUL, and setting a longer one fails.
constexpr std::size_t kSystemNameBytes = 15;

// Cuts at a character boundary so the system name stays valid UTF-8.
std::string SystemName(std::string_view name) {
    std::size_t length = std::min(name.size(), kSystemNameBytes);
    // Steps back while the first dropped byte is a continuation byte: with 14 ASCII bytes and then
    // a two-byte character, the cut moves from 15 to 14.
    while (length > 0 && length < name.size() &&
           (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
        --length;
    }
    return std::string(name.substr(0, length));
}

timespec ToTimespec(std::chrono::nanoseconds time) {
    return {static_cast<time_t>(time.count() / 1'000'000'000),
            static_cast<long>(time.count() % 1'000'000'000)};
}

std::chrono::nanoseconds MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Sleeps until the monotonic deadline; false when a signal ended an
// interruptible sleep first.
bool SleepUntil(std::chrono::nanoseconds deadline, bool interruptible) {
    const timespec target = ToTimespec(deadline);
    for (;;) {
        // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
        // The error is the return value, not errno.
        const int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr);
        if (result == 0) {
            return true;
        }
        if (result != EINTR || interruptible) {
            return false;
        }
    }
}

} // namespace

void SetCurrentThreadName(const char* name) {
    const char* full = name != nullptr ? name : "";
    if (runtime_win_set_thread_name != nullptr) {
        runtime_win_set_thread_name(full);
        return;
    }
    pthread_setname_np(pthread_self(), SystemName(full).c_str());
}

std::string GetThreadFullName(u32 thread_id) {
    if (runtime_win_thread_name != nullptr) {
        char name[256];
        if (runtime_win_thread_name(static_cast<pid_t>(thread_id), name, sizeof(name))) {
            return name;
        }
    }
    // Reached when the registry is absent or does not know the thread. The name may be a shortened
    // one, and is empty if the thread has gone.
    std::ifstream comm("/proc/self/task/" + std::to_string(thread_id) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

void SetCurrentThreadRealtime(std::chrono::nanoseconds) {}

bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool interruptible) {
    const auto begin = MonotonicNow();
    const bool fired = SleepUntil(begin + duration, interruptible);
    // Measured after the sleep and held at zero or above: a 10 ms sleep interrupted after 4 ms
    // reports 6 ms.
    if (remaining != nullptr) {
        const auto elapsed = MonotonicNow() - begin;
        *remaining = elapsed >= duration ? std::chrono::nanoseconds{0} : duration - elapsed;
    }
    return fired;
}

AccurateTimer::AccurateTimer(std::chrono::nanoseconds target_interval_)
    : target_interval(target_interval_) {}

// Sleeps off a positive balance, then subtracts the time that really passed, so oversleeping
// shortens the next wait. With 6 ms owed and 6.5 ms slept, -0.5 ms is carried over.
void AccurateTimer::Start() {
    const auto before = std::chrono::steady_clock::now();
    if (total_wait.count() > 0) {
        AccurateSleep(total_wait, nullptr, false);
    }
    start_time = std::chrono::steady_clock::now();
    total_wait -= start_time - before;
}

// Adds what the work left of the interval. Work of 20 ms against a 16 ms target adds -4 ms, which
// later rounds make up by waiting less. Needs the start time set by Start.
void AccurateTimer::End() {
    total_wait += target_interval - (std::chrono::steady_clock::now() - start_time);
}

} // namespace Common
