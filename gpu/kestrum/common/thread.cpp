#include "common/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

// The guest runtime keeps the full names of the threads it starts; absent
// when only the graphics libraries are linked.
bool runtime_win_thread_name(pid_t tid, char* out, size_t size) __attribute__((weak));

namespace Common {
namespace {

constexpr std::size_t kSystemNameBytes = 15;

struct NameRegistry {
    std::mutex mutex;
    std::unordered_map<u32, std::string> names;
};

NameRegistry& Registry() {
    static NameRegistry registry;
    return registry;
}

// Cuts at a character boundary so the system name stays valid UTF-8.
std::string SystemName(std::string_view name) {
    std::size_t length = std::min(name.size(), kSystemNameBytes);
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
        const int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr);
        if (result == 0) {
            return true;
        }
        if (result != EINTR || interruptible) {
            return false;
        }
    }
}

// Drops the thread's entry when it ends, so a reused thread id never shows a
// dead thread's name.
struct RegistryEntryOwner {
    u32 thread_id = 0;
    ~RegistryEntryOwner() {
        if (thread_id != 0) {
            auto& registry = Registry();
            std::lock_guard lock{registry.mutex};
            registry.names.erase(thread_id);
        }
    }
};

} // namespace

void SetCurrentThreadName(const char* name) {
    const std::string_view full = name != nullptr ? name : "";
    pthread_setname_np(pthread_self(), SystemName(full).c_str());
    static thread_local RegistryEntryOwner owner;
    owner.thread_id = static_cast<u32>(gettid());
    auto& registry = Registry();
    std::lock_guard lock{registry.mutex};
    registry.names.insert_or_assign(owner.thread_id, std::string(full));
}

std::string GetThreadFullName(u32 thread_id) {
    {
        auto& registry = Registry();
        std::lock_guard lock{registry.mutex};
        if (const auto it = registry.names.find(thread_id); it != registry.names.end()) {
            return it->second;
        }
    }
    if (runtime_win_thread_name != nullptr) {
        char name[256];
        if (runtime_win_thread_name(static_cast<pid_t>(thread_id), name, sizeof(name))) {
            return name;
        }
    }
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
    if (remaining != nullptr) {
        const auto elapsed = MonotonicNow() - begin;
        *remaining = elapsed >= duration ? std::chrono::nanoseconds{0} : duration - elapsed;
    }
    return fired;
}

AccurateTimer::AccurateTimer(std::chrono::nanoseconds target_interval_)
    : target_interval(target_interval_) {}

void AccurateTimer::Start() {
    const auto before = std::chrono::steady_clock::now();
    if (total_wait.count() > 0) {
        AccurateSleep(total_wait, nullptr, false);
    }
    start_time = std::chrono::steady_clock::now();
    total_wait -= start_time - before;
}

void AccurateTimer::End() {
    total_wait += target_interval - (std::chrono::steady_clock::now() - start_time);
}

} // namespace Common
