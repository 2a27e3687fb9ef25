/*
 * Measures how long scopes live and adds the time up by call stack and thread. The Scope
 * constructor keeps the stack and the start time in the object, the destructor turns them into a
 * key and adds to one shared map under a mutex, and Report takes the whole map, sorts it and
 * prints the largest entries. With the trace off, depth stays 0 and the destructor returns at
 * once.
 */
#include "zov_wait_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "zov_platform.h"

namespace ZovWaitTrace {
namespace {

constexpr std::size_t kKeyFrames = 6;
constexpr std::size_t kReportedStacks = 6;

struct Key {
    std::array<void*, kKeyFrames> frames{};
    std::array<char, 16> thread{};
    // std::map orders and matches keys by this, all array elements included, so the unused ones
    // must be zeroed by the initialisers above.
    auto operator<=>(const Key&) const = default;
};

struct Total {
    u64 ns = 0;
    u64 count = 0;
};

struct State {
    std::mutex mutex;
    std::map<Key, Total> totals;
};

State& TheState() {
    static State state;
    return state;
}

bool Enabled() {
    // Read once, at the first call; a later change of the variable has no effect.
    static const bool enabled = [] {
        const char* value = std::getenv("ZOV_WAIT_TRACE");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

} // namespace

Scope::Scope() {
    if (!Enabled()) {
        return;
    }
    depth = static_cast<int>(ZovPlatform::CaptureStack(frames.data(), frames.size()));
    start = std::chrono::steady_clock::now();
}

Scope::~Scope() {
    if (depth == 0) {
        return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    // Frame 0 lies in the capture itself; the key starts one frame out.
    Key key;
    // A depth of 4 puts frames 1 to 3 in the key and leaves the rest null, which Report skips; 7
    // or more fills all six.
    for (std::size_t i = 0; i < kKeyFrames && i + 1 < static_cast<std::size_t>(depth); ++i) {
        key.frames[i] = frames[i + 1];
    }
    std::snprintf(key.thread.data(), key.thread.size(), "tid:%u", ZovPlatform::CurrentThreadId());
    State& state = TheState();
    std::lock_guard lock{state.mutex};
    Total& total = state.totals[key];
    total.ns += static_cast<u64>(elapsed.count());
    ++total.count;
}

void Report(double window_seconds) {
    if (!Enabled()) {
        return;
    }
    std::map<Key, Total> totals;
    {
        State& state = TheState();
        std::lock_guard lock{state.mutex};
        // Leaves an empty map for the next window and keeps the lock short, so scopes that end
        // meanwhile do not wait for the sorting and printing.
        totals.swap(state.totals);
    }
    std::vector<std::pair<Key, Total>> sorted(totals.begin(), totals.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.ns > b.second.ns; });
    // Shares in percent: ns / (seconds x 1e9) x 100.
    const auto share = [&](u64 ns) {
        // Waits of 0.5 s in a window of 2 s give 5e8 / 2e7 = 25. Threads add up, so the sum can
        // pass 100.
        return window_seconds > 0 ? static_cast<double>(ns) / (window_seconds * 1e7) : 0.0;
    };
    u64 sum = 0;
    for (const auto& [key, total] : sorted) {
        // Covers the stacks beyond the six printed ones too.
        sum += total.ns;
    }
    std::printf("GPU tick waits: %.1f%% of the time in all, by stack:\n", share(sum));
    for (std::size_t i = 0; i < std::min(sorted.size(), kReportedStacks); ++i) {
        const auto& [key, total] = sorted[i];
        std::printf("  %5.1f%% %6llu waits, thread %s:", share(total.ns),
                    static_cast<unsigned long long>(total.count), key.thread.data());
        for (void* frame : key.frames) {
            if (frame != nullptr) {
                char text[512];
                ZovPlatform::DescribeAddress(frame, text, sizeof(text));
                std::printf(" <- %s", text);
            }
        }
        std::printf("\n");
    }
}

} // namespace ZovWaitTrace
