#pragma once

// The rasterizer's part in page tracking until the renderer exists: keeps the
// GPU-mapped ranges of the memory hooks; a write fault does what the buffer
// cache's invalidation will do, minus the readback (tracker invalidation,
// then the 256 KiB write-fault window); a read fault unmarks the range
// GPU-modified without downloading it.

#include <atomic>
#include <map>
#include <shared_mutex>

#include "null_rasterizer.h"
#include "video_core/buffer_cache/memory_tracker.h"

class TrackingRasterizer : public TestSupport::NullRasterizer {
public:
    static constexpr u64 kFaultWindow = 256 << 10;

    VideoCore::MemoryTracker* tracker = nullptr;

    void MapMemory(VAddr address, u64 size) override;
    void UnmapMemory(VAddr address, u64 size) override;
    bool IsMapped(VAddr address, u64 size) override;
    bool IsGpuSideThread() const override {
        return gpu_side_thread;
    }
    bool OnWriteFault(VAddr address, bool assume_locks, u64 guest_rip) override;
    bool ReadMemory(VAddr address, u64 size, bool assume_locks) override;

    // Set on a thread that plays the GPU command thread.
    static thread_local bool gpu_side_thread;

    // What the faults passed in.
    std::atomic<int> write_faults{0};
    std::atomic<int> read_faults{0};
    std::atomic<bool> last_assume_locks{false};

private:
    mutable std::shared_mutex mutex;
    std::map<VAddr, VAddr> mapped; // start -> end, never touching
};
