/*
 * Stands in for the real rasterizer by recording GPU-mapped ranges and serving faults through the
 * tracker. The ranges are kept as start to end, merged and disjoint, under one shared mutex. Both
 * fault handlers count the call first, then refuse addresses outside the ranges, and otherwise
 * update the tracker, which has to be set by then.
 */
#include "tracking_rasterizer.h"

#include <iterator>
#include <mutex>

thread_local bool TrackingRasterizer::gpu_side_thread = false;

void TrackingRasterizer::MapMemory(VAddr address, u64 size) {
    std::unique_lock lock{mutex};
    VAddr start = address;
    VAddr end = address + size;
    // Merge with touching or overlapping ranges.
    auto it = mapped.upper_bound(start);
    // Steps back to a range that reaches start: with 0x1000-0x3000 recorded, adding 0x3000-0x4000
    // gives one range, 0x1000-0x4000.
    if (it != mapped.begin() && std::prev(it)->second >= start) {
        --it;
    }
    while (it != mapped.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = mapped.erase(it);
    }
    mapped[start] = end;
}

void TrackingRasterizer::UnmapMemory(VAddr address, u64 size) {
    std::unique_lock lock{mutex};
    const VAddr end = address + size;
    auto it = mapped.upper_bound(address);
    if (it != mapped.begin()) {
        --it;
    }
    while (it != mapped.end() && it->first < end) {
        const VAddr start = it->first;
        const VAddr stop = it->second;
        if (stop <= address) {
            ++it;
            continue;
        }
        // Erased first, then the parts outside the hole are put back: removing 0x2000-0x3000 from
        // 0x1000-0x4000 leaves 0x1000-0x2000 and 0x3000-0x4000.
        it = mapped.erase(it);
        if (start < address) {
            mapped[start] = address;
        }
        if (stop > end) {
            mapped[end] = stop;
        }
    }
}

bool TrackingRasterizer::IsMapped(VAddr address, u64 size) {
    // Also refuses a range whose end wraps past zero.
    if (size == 0 || address + size < address) {
        return false;
    }
    std::shared_lock lock{mutex};
    auto it = mapped.upper_bound(address);
    if (it == mapped.begin()) {
        return false;
    }
    --it;
    // Touching ranges are merged, so a fully mapped span always lies in a single entry.
    return address >= it->first && address + size <= it->second;
}

bool TrackingRasterizer::OnWriteFault(VAddr address, bool assume_locks, u64) {
    write_faults++;
    last_assume_locks = assume_locks;
    if (!IsMapped(address, 8)) {
        return false;
    }
    tracker->InvalidateRegion(address, 8, [&] {
        tracker->UnmarkRegionAsGpuModified(address, 8);
        tracker->MarkRegionAsCpuModified(address, 8);
    });
    // Opens the rest of the aligned window, except pages the GPU has written.
    tracker->ExtendWriteFault(address - address % kFaultWindow, kFaultWindow);
    return true;
}

bool TrackingRasterizer::ReadMemory(VAddr address, u64 size, bool assume_locks) {
    read_faults++;
    last_assume_locks = assume_locks;
    if (!IsMapped(address, size)) {
        return false;
    }
    // No data is copied back; only the GPU mark is cleared.
    tracker->UnmarkRegionAsGpuModified(address, size);
    return true;
}
