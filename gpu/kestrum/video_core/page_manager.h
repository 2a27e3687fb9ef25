#pragma once

// Decides the host protection of every 4 KiB guest page the GPU caches hold a
// copy of, from per-page counts of write and read watchers, and routes the
// access faults that protection causes to the rasterizer. Knows nothing of
// what the caches keep; the memory tracker and the texture cache add and
// remove the watchers.
//
// Threads: watcher updates run on any thread under the page's 4 MiB granule
// lock (taken after any region lock of the memory tracker); the fault handler
// runs on the faulting thread and takes none of these locks.

#include <algorithm>
#include <memory>

#include "common/bit_array.h"
#include "common/types.h"

namespace VideoCore {

class RasterizerInterface;

class PageManager {
public:
    static constexpr u64 kPageBits = 12;
    static constexpr u64 kPageSize = u64{1} << kPageBits;
    // The tracked guest space, [0, 1 TiB).
    static constexpr u64 kTrackedSpace = u64{1} << 40;
    static constexpr u64 kNumPages = kTrackedSpace >> kPageBits;
    // One lock, and one region of the memory tracker, per 4 MiB.
    static constexpr u64 kRegionBits = 22;
    static constexpr u64 kRegionSize = u64{1} << kRegionBits;
    static constexpr u64 kPagesPerRegion = kRegionSize >> kPageBits;
    static constexpr u64 kNumRegions = kTrackedSpace >> kRegionBits;
    using RegionBits = Common::BitArray<kPagesPerRegion>;

    // Builds the page state and registers the access-fault handler at
    // priority 0 (once per process). The rasterizer serves the faults.
    explicit PageManager(RasterizerInterface* rasterizer);
    ~PageManager();
    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    // Adds (track) or removes one write watcher on every page the range
    // touches.
    template <bool track>
    void UpdatePageWatchers(VAddr address, u64 size) const;

    // Adds or removes one write (or read) watcher on the pages of the 4 MiB
    // region at base whose mask bit is set. More than one run of set bits
    // needs a 4 MiB-aligned base.
    template <bool track, bool is_read = false>
    void UpdatePageWatchersForRegion(VAddr base, const RegionBits& mask) const;

    // Guest memory became GPU-mapped: nothing to do until a watcher is added.
    void OnGpuMap(VAddr, u64) {}

    static constexpr VAddr GetPageAddr(VAddr address) {
        return address & ~(kPageSize - 1);
    }
    static constexpr VAddr GetNextPageAddr(VAddr address) {
        return GetPageAddr(address) + kPageSize;
    }

    // The part of [address, address + size) inside the tracked space; the
    // first range that reaches past it logs one warning. Inline: every
    // buffer binding asks, through the GPU-modified check.
    static u64 ClipToTrackedSpace(VAddr address, u64 size) {
        const u64 inside = address >= kTrackedSpace ? 0 : std::min(size, kTrackedSpace - address);
        if (inside != size) {
            WarnOutsideTrackedSpace(address, size, inside);
        }
        return inside;
    }

    // Diagnostics: an image that the fault this thread is handling wrote.
    static void NoteImageFault(VAddr image, u64 size, u32 width, u32 height, u32 format,
                               u32 tiling);
    // Prints this window's fault sites on standard output and resets them.
    static void ReportFaultSites();

    class Impl;

private:
    static void WarnOutsideTrackedSpace(VAddr address, u64 size, u64 inside);
    std::unique_ptr<Impl> impl;
};

} // namespace VideoCore
