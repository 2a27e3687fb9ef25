// Pre-upload: CPU-modified pages of GPU-accessible direct memory uploaded
// once per frame ahead of the draws that need them, within a byte budget.

#include <cstdio>
#include <cstdlib>

#include "runtime_memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/write_twins.h"
#include "zov_stats.h"

namespace VideoCore {

namespace {

// Keeps an ordered map of GPU-accessible guest ranges and, on each Preupload call, walks it in 4
// MiB steps to upload what the memory tracker names as a candidate. Mapping changes edit the map
// under preupload_mutex, while the upload pass works on a copy of it. A cursor carries the
// position from one call to the next, so a pass cut short by its budget goes on where it stopped.
// With the mode at 0, both the bookkeeping and the uploads return at once.
constexpr u64 kStep = u64{4} << 20;
// 256 steps of at most 4 MiB bound one walk to 1 GiB of address space, even when no step uses any
// budget.
constexpr u32 kMaxSteps = 256;
constexpr u32 kStatsFrames = 600;
constexpr int kGpuDirectMemory = 3;
constexpr int kGpuAccess = 0x10 | 0x20;

u64 frame_of_last_line = 0;

} // namespace

// The environment is read once, and just the first character counts: "1" gives 1, "2" gives 2, and
// an unset or different value gives 0.
int BufferCache::PreuploadMode() {
    static const int mode = [] {
        const char* value = std::getenv("ZOV_PREUPLOAD");
        return value == nullptr ? 0 : value[0] == '1' ? 1 : value[0] == '2' ? 2 : 0;
    }();
    return mode;
}

void BufferCache::NotePreuploadMapping(VAddr addr, u64 size, bool mapped) {
    if (PreuploadMode() == 0 || size == 0) {
        return;
    }
    // An unmapping skips this query and always cuts its range out of the map.
    if (mapped) {
        int prot = 0;
        int type = -1;
        uint64_t end = 0;
        if (!runtime_memory_vma_info(addr, &prot, &type, &end) || type != kGpuDirectMemory ||
            (prot & kGpuAccess) == 0) {
            return;
        }
    }
    std::scoped_lock lock{preupload_mutex};
    const VAddr new_end = addr + size;
    // upper_bound finds the first range starting after addr, so the one before it must be looked
    // at too, since it may reach over addr.
    auto it = preupload_ranges.upper_bound(addr);
    if (it != preupload_ranges.begin()) {
        --it;
    }
    while (it != preupload_ranges.end() && it->first < new_end) {
        const auto [start, stop] = *it;
        if (stop <= addr) {
            ++it;
            continue;
        }
        // The overlap is cut out and the ends are put back. With 0x1000..0x5000 stored, a change
        // to 0x2000..0x3000 leaves 0x1000..0x2000 and 0x3000..0x5000.
        it = preupload_ranges.erase(it);
        if (start < addr) {
            preupload_ranges[start] = addr;
        }
        if (stop > new_end) {
            preupload_ranges[new_end] = stop;
        }
    }
    if (mapped) {
        // The loop has cleared this span, so stored ranges never overlap. Ranges that merely touch
        // stay separate entries.
        preupload_ranges[addr] = new_end;
    }
}

void BufferCache::ForEachPreuploadStep(const std::vector<std::pair<VAddr, VAddr>>& ranges,
                                       VAddr& cursor, const std::function<bool(VAddr, VAddr)>& f) {
    if (ranges.empty()) {
        return;
    }
    std::size_t first = 0;
    while (first < ranges.size() && ranges[first].second <= cursor) {
        ++first;
    }
    // The cursor is past the last range, so the walk wraps round to the first.
    if (first == ranges.size()) {
        first = 0;
    }
    u32 steps = 0;
    for (std::size_t n = 0; n < ranges.size(); ++n) {
        const auto [start, end] = ranges[(first + n) % ranges.size()];
        VAddr d = n == 0 && cursor > start && cursor < end ? cursor : start;
        while (d < end) {
            if (steps++ == kMaxSteps) {
                return;
            }
            // Steps end on 4 MiB boundaries: from 5 MiB the step runs to 8 MiB, and later ones are
            // whole until the range ends.
            const VAddr step_end = std::min(end, (d / kStep + 1) * kStep);
            // The cursor moves before the callback runs, so a step that stops the walk is not
            // repeated by the next call.
            cursor = step_end;
            if (!f(d, step_end)) {
                return;
            }
            d = step_end;
        }
    }
}

void BufferCache::Preupload(u64 budget) {
    const int mode = PreuploadMode();
    if (mode == 0) {
        return;
    }
    const u64 frame = ZovStats::frame_number.load();
    if (ZovStats::enabled && frame - frame_of_last_line >= kStatsFrames) {
        std::printf("Pre-upload: %.1f MB first, %.1f MB again in 600 frames; GPU write twins: "
                    "%llu writes without waiting, %.1f KB kept for the GPU, %.1f KB written by "
                    "the game\n",
                    static_cast<double>(preupload_first_bytes) / 1e6,
                    static_cast<double>(preupload_again_bytes) / 1e6,
                    static_cast<unsigned long long>(twin_faults.exchange(0)),
                    static_cast<double>(twin_kept_bytes.exchange(0)) / 1e3,
                    static_cast<double>(twin_guest_bytes.exchange(0)) / 1e3);
        preupload_first_bytes = 0;
        preupload_again_bytes = 0;
        frame_of_last_line = frame;
    }
    std::vector<std::pair<VAddr, VAddr>> ranges;
    {
        // The lock covers just the copy, so mapping changes need not wait for the uploads.
        std::scoped_lock lock{preupload_mutex};
        ranges.assign(preupload_ranges.begin(), preupload_ranges.end());
    }
    if (ranges.empty()) {
        return;
    }
    const u32 frame32 = static_cast<u32>(frame);
    const u64 start_bytes = ZovStats::buffer_upload_bytes.load();
    ForEachPreuploadStep(ranges, preupload_cursor, [&](VAddr d, VAddr step_end) {
        // Passing over a step costs no budget, but it still counts towards kMaxSteps.
        if (!memory_tracker->PreuploadCandidate(d, frame32, mode)) {
            return true;
        }
        const u64 before = ZovStats::buffer_upload_bytes.load();
        const u64 first = d >> block_shift;
        const u64 last = (step_end - 1) >> block_shift;
        const Buffer* arena = GetArena(first, last);
        // Mode 2 calls EnsureResident on the step's blocks and synchronizes the whole step; mode 1
        // synchronizes just the parts already in resident_ranges.
        if (mode == 2) {
            EnsureResident(arena, first, last, false);
            SynchronizeMemory(arena, d, static_cast<u32>(step_end - d), false, false);
        } else {
            resident_ranges.ForEachInRange(first, last + 1, [&](const Backing& run) {
                // Whole blocks can reach past the step, so each run is clipped to it.
                const VAddr s = std::max(d, run.start << block_shift);
                const VAddr e = std::min(step_end, run.end << block_shift);
                SynchronizeMemory(arena, s, static_cast<u32>(e - s), false, false);
            });
        }
        const u64 uploaded = ZovStats::buffer_upload_bytes.load() - before;
        (memory_tracker->NotePreuploaded(d, frame32) == 0 ? preupload_first_bytes
                                                          : preupload_again_bytes) += uploaded;
        // The budget is checked after the upload, so the last step may overshoot it.
        return ZovStats::buffer_upload_bytes.load() - start_bytes < budget;
    });
    ZovStats::preupload_bytes += ZovStats::buffer_upload_bytes.load() - start_bytes;
}

} // namespace VideoCore
