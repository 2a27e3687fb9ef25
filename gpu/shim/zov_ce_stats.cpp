/*
 * Remembers, per writer, when each 4 KiB page was last written, and counts how many checked reads
 * touch a page written within the last 100 ms. NoteWrite stamps pages and Check looks a range up
 * in every writer's map, both on one process-wide State under its mutex. No timer drives the
 * report: NoteWrite prints it once the interval has passed, so the counters keep growing while no
 * writes arrive.
 */
#include "zov_ce_stats.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace ZovCeStats {
namespace {

using Clock = std::chrono::steady_clock;

// Writer and Kind values index the arrays directly, so these counts and the order of the labels
// must follow the two enums.
constexpr std::size_t kWriters = 3;
constexpr std::size_t kKinds = 6;
constexpr u64 kPageShift = 12;
// Caps the map updates of one huge write at 4096 pages, which is 16 MiB. Pages past the cap get no
// stamp, though their bytes still count.
constexpr u64 kMaxStampedPages = 4096;
constexpr u64 kMaxCheckedPages = 64;
constexpr auto kRecent = std::chrono::milliseconds(100);
constexpr auto kReportInterval = std::chrono::seconds(2);

constexpr std::array<const char*, kWriters> kWriterNames{"DumpConstRam", "WriteData", "DmaData"};
constexpr std::array<const char*, kKinds> kKindLabels{
    "user data pointers", "ring constants", "large buffers", "vertex", "index", "dma stages"};

// The page maps are read by the rasterizer's threads while the command
// thread writes them: a map is not safe to share unlocked, so one mutex
// guards the state.
struct State {
    std::mutex mutex;
    std::array<std::unordered_map<u64, Clock::time_point>, kWriters> page_ns;
    std::array<u64, kWriters> writes{};
    std::array<u64, kWriters> bytes{};
    std::array<std::array<u64, kKinds>, kWriters> hits{};
    std::array<u64, kKinds> checks{};
    Clock::time_point last = Clock::now();
};

State& TheState() {
    static State state;
    return state;
}

void ReportAndReset(State& state, Clock::time_point now) {
    // The only caller waits for kReportInterval to pass, so this is at least 2 and the divisions
    // below are by a nonzero value.
    const double seconds = std::chrono::duration<double>(now - state.last).count();
    for (std::size_t w = 0; w < kWriters; ++w) {
        std::printf("CE stats: %s %.0f/s, %.1f KiB/s, %zu pages in all; reads of its pages (per s):",
                    kWriterNames[w], state.writes[w] / seconds,
                    state.bytes[w] / 1024.0 / seconds, state.page_ns[w].size());
        // Each pair reads hits/checks per second. The checks are shared by all writers, so the
        // second number repeats on every writer's line.
        for (std::size_t k = 0; k < kKinds; ++k) {
            std::printf(" %s %.0f/%.0f;", kKindLabels[k], state.hits[w][k] / seconds,
                        state.checks[k] / seconds);
        }
        std::printf("\n");
    }
    // The page maps stay: a page remains known until the process ends.
    state.writes = {};
    state.bytes = {};
    state.hits = {};
    state.checks = {};
    state.last = now;
}

// The caller must hold state.mutex; the lock is not recursive, so this function cannot take it
// itself.
bool RecentLocked(const State& state, Writer writer, u64 address, u64 size) {
    const auto& pages = state.page_ns[static_cast<std::size_t>(writer)];
    if (size == 0 || pages.empty()) {
        return false;
    }
    const Clock::time_point now = Clock::now();
    const u64 first = address >> kPageShift;
    // The last byte, not the end, picks the last page: address 0x1FFF with size 2 covers pages 1
    // and 2, while 0x1000 with size 0x1000 stays on page 1.
    const u64 last = std::min((address + size - 1) >> kPageShift, first + kMaxCheckedPages - 1);
    for (u64 page = first; page <= last; ++page) {
        const auto it = pages.find(page);
        if (it != pages.end() && now - it->second < kRecent) {
            return true;
        }
    }
    return false;
}

} // namespace

bool Enabled() {
    // The environment is read once, at the first call; changing the variable later has no effect.
    static const bool enabled = [] {
        const char* value = std::getenv("ZOV_CE_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

void NoteWrite(Writer writer, u64 address, u64 size) {
    State& state = TheState();
    std::lock_guard lock{state.mutex};
    const auto w = static_cast<std::size_t>(writer);
    ++state.writes[w];
    state.bytes[w] += size;
    const Clock::time_point now = Clock::now();
    if (size > 0) {
        const u64 first = address >> kPageShift;
        const u64 last = std::min((address + size - 1) >> kPageShift, first + kMaxStampedPages - 1);
        for (u64 page = first; page <= last; ++page) {
            state.page_ns[w][page] = now;
        }
    }
    if (now - state.last >= kReportInterval) {
        ReportAndReset(state, now);
    }
}

void Check(Kind kind, u64 address, u64 size) {
    State& state = TheState();
    std::lock_guard lock{state.mutex};
    const auto k = static_cast<std::size_t>(kind);
    ++state.checks[k];
    // One read can hit for several writers, so the hits of a kind summed over the writers may
    // exceed its checks.
    for (std::size_t w = 0; w < kWriters; ++w) {
        if (RecentLocked(state, static_cast<Writer>(w), address, size)) {
            ++state.hits[w][k];
        }
    }
}

bool Recent(Writer writer, u64 address, u64 size) {
    State& state = TheState();
    std::lock_guard lock{state.mutex};
    return RecentLocked(state, writer, address, size);
}

u64 Checks(Kind kind) {
    State& state = TheState();
    std::lock_guard lock{state.mutex};
    return state.checks[static_cast<std::size_t>(kind)];
}

u64 Hits(Writer writer, Kind kind) {
    State& state = TheState();
    std::lock_guard lock{state.mutex};
    return state.hits[static_cast<std::size_t>(writer)][static_cast<std::size_t>(kind)];
}

} // namespace ZovCeStats
