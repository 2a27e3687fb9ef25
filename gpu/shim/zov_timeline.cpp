/*
 * Keeps timestamped events in a fixed array and dumps them once as text. The first Note builds the
 * state from the environment. Each call is then held against the time of the first one plus the
 * start delay, and takes a slot by an atomic counter. The call that takes the last slot writes the
 * file on its own thread, so a run with fewer events leaves no file.
 */
#include "zov_timeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace ZovTimeline {
namespace {

constexpr u64 kCapacity = 400'000;

struct Entry {
    u64 ns;
    u32 event;
    u32 arg;
    u64 arg2;
};

struct State {
    std::string path;
    bool on = false;
    // 30 seconds, used when ZOV_TIMELINE_START is not set.
    u64 start_ns = 30'000'000'000;
    std::atomic<u64> first_ns{0};
    std::atomic<u64> next{0};
    std::atomic<bool> written{false};
    std::unique_ptr<Entry[]> entries;

    State() {
        const char* value = std::getenv("ZOV_TIMELINE");
        if (value == nullptr) {
            return;
        }
        on = true;
        path = value;
        if (const char* start = std::getenv("ZOV_TIMELINE_START")) {
            // Negative, NaN or absurd delays are clamped rather than wrapped.
            const double seconds = std::atof(start);
            // 2.5 becomes 2,500,000,000 ns. NaN fails the test and gives 0, and the cap of 1e9
            // seconds gives 1e18 ns, which still fits in u64.
            start_ns = seconds > 0 ? static_cast<u64>(std::min(seconds, 1e9) * 1e9) : 0;
        }
        entries = std::make_unique<Entry[]>(kCapacity);
    }
};

State& TheState() {
    static State state;
    return state;
}

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

void WriteFile(const State& state) {
    std::FILE* file = std::fopen(state.path.c_str(), "w");
    if (file == nullptr) {
        return;
    }
    for (u64 i = 0; i < kCapacity; ++i) {
        const Entry& entry = state.entries[i];
        std::fprintf(file, "%llu %u %u %llu\n", static_cast<unsigned long long>(entry.ns),
                     entry.event, entry.arg, static_cast<unsigned long long>(entry.arg2));
    }
    std::fclose(file);
    std::printf("Timeline: %llu events written to %s\n", static_cast<unsigned long long>(kCapacity),
                state.path.c_str());
}

} // namespace

void Note(Event event, u64 arg, u64 arg2) {
    State& state = TheState();
    if (!state.on) {
        return;
    }
    const u64 now = NowNs();
    u64 expected = 0;
    // Succeeds only while first_ns is 0, so the first call fixes the origin of the delay and later
    // calls leave it alone.
    state.first_ns.compare_exchange_strong(expected, now);
    if (now < state.first_ns.load() + state.start_ns) {
        return;
    }
    // The counter keeps growing once the array is full; slots from 400,000 up are dropped.
    const u64 slot = state.next.fetch_add(1);
    if (slot >= kCapacity) {
        return;
    }
    state.entries[slot] = {now, static_cast<u32>(event), static_cast<u32>(arg), arg2};
    if (slot == kCapacity - 1 && !state.written.exchange(true)) {
        WriteFile(state);
    }
}

} // namespace ZovTimeline
