#pragma once

// Write twins: snapshots of guest bytes taken when the game writes a page
// whose GPU write has not finished. The game's write goes ahead at once; the
// two are merged later byte by byte: a byte the game changed since the
// snapshot keeps the game's value, one it left alone takes the GPU's.
// Process-wide, shared by every buffer cache. Reads guest memory in place
// (the callers have checked the range lies in guest memory).
//
// Threads: every access to the map and every comparison with guest bytes
// holds twins_mutex; the counters are atomic.

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "common/types.h"

namespace VideoCore {

enum class TwinRun { None = 0, Unchanged = 1, Changed = 2 };

// Guest start address to the snapshot of [start, start + size); never overlapping.
using TwinMap = std::map<u64, std::vector<u8>>;

extern TwinMap twins;
extern std::mutex twins_mutex;
// Write faults answered with twins instead of a readback.
extern std::atomic<u64> twin_faults;
// Upload bytes left to a pending GPU write because the game kept them.
extern std::atomic<u64> twin_kept_bytes;
// Twin bytes the game changed, uploaded.
extern std::atomic<u64> twin_guest_bytes;

// ZOV_GPU_WRITE_TWINS begins with '1'; read once.
bool TwinsEnabled();
// ZOV_GPU_WRITE_TWINS_MAX (default 1024): the GPU-modified bytes one write
// fault may cover with twins; read once.
u64 TwinsMaxBytes();

// f(run_start, run_end, kind) in address order for runs covering [from, to)
// exactly. Caller holds twins_mutex.
template <typename F>
void ForEachTwinRun(u64 from, u64 to, F&& f) {
    u64 cursor = from;
    auto it = twins.upper_bound(from);
    if (it != twins.begin()) {
        --it;
    }
    for (; it != twins.end() && cursor < to && it->first < to; ++it) {
        const u64 start = it->first;
        const u64 stop = start + it->second.size();
        if (stop <= cursor) {
            continue;
        }
        if (start > cursor) {
            f(cursor, start, TwinRun::None);
            cursor = start;
        }
        const u64 end = std::min(stop, to);
        const u8* guest = reinterpret_cast<const u8*>(cursor);
        const u8* twin = it->second.data() + (cursor - start);
        u64 run_start = cursor;
        bool changed = guest[0] != twin[0];
        for (u64 a = cursor; a < end; ++a) {
            const bool now = guest[a - cursor] != twin[a - cursor];
            if (now != changed) {
                f(run_start, a, changed ? TwinRun::Changed : TwinRun::Unchanged);
                run_start = a;
                changed = now;
            }
        }
        f(run_start, end, changed ? TwinRun::Changed : TwinRun::Unchanged);
        cursor = end;
    }
    if (cursor < to) {
        f(cursor, to, TwinRun::None);
    }
}

// Removes twin bytes in [begin, end). Caller holds twins_mutex.
void EraseTwins(u64 begin, u64 end);

// A twin of the guest bytes [from, to), replacing one stored at from.
// Caller holds twins_mutex.
void MakeTwin(u64 from, u64 to);

} // namespace VideoCore
