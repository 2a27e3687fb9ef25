#pragma once

// Gives the GPU access to guest memory below 1 TiB: arenas (Vulkan buffers
// mirroring whole stretches of guest space) into which CPU-modified pages are
// uploaded before GPU use and from which GPU-written pages are read back when
// the CPU touches them; small read-only ranges are snapshots in a stream
// buffer. Owns the memory tracker over the page manager, the fault manager
// and the BDA page table; owns no images.
//
// Where the device offers sparse binding, arenas are sparse buffers over 4 GiB
// pages with memory bound per block on first use. Elsewhere (lavapipe) each
// 64 MiB window of guest space gets a dense device-local arena, resident as a
// whole; a request spanning windows merges their arenas into one.
//
// Threads: the lookups, the arena operations and SubmitPendingArenaBinds run
// on one thread at a time (the rasterizer serialises them). InvalidateMemory
// and ReadMemory run on faulting threads; readbacks run on the GPU command
// thread, or the caller's with assume_locks.

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/buffer_cache/tracked_interval_list.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "zov_copy.h"

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
class StagingBufferPool;
struct SubmitInfo;
} // namespace Vulkan

namespace AmdGpu {
class Liverpool;
}

namespace Core {
class MemoryManager;
}

namespace VideoCore {

class TextureCache;

namespace Detail {
// 0 undecided, 1 on, 2 off.
extern std::atomic<u8> guest_in_place;
extern std::atomic<u8> write_tracking;

bool ComputeGuestInPlace();
bool ComputeWriteTracking();

inline bool GuestInPlace() {
    const u8 mode = guest_in_place.load(std::memory_order_relaxed);
    return mode == 0 ? ComputeGuestInPlace() : mode == 1;
}
inline bool WriteTracking() {
    const u8 mode = write_tracking.load(std::memory_order_relaxed);
    return mode == 0 ? ComputeWriteTracking() : mode == 1;
}
} // namespace Detail

void DisableGuestInPlace();

// ZOV_BUFFER_STATS=1: the buffer cache's binding statistics and the rasterizer's GPU lag lines.
bool BufferStatsEnabled();

// The device calls of the sparse path; tests replace them with a recording fake.
class SparseDevice {
public:
    virtual ~SparseDevice() = default;
    // The requirements of a sparse buffer made from info, which is not created.
    virtual vk::MemoryRequirements Requirements(const vk::BufferCreateInfo& info) = 0;
    // A sparse arena of size bytes mirroring guest memory from cpu_addr.
    virtual std::unique_ptr<Buffer> CreateArena(u64 cpu_addr, u64 size) = 0;
    // Called on the cache's thread and on the spare-chunk thread.
    virtual vk::DeviceMemory Allocate(u64 size, u32 memory_type) = 0;
    virtual void Free(vk::DeviceMemory memory) = 0;
    // On the graphics queue, under the scheduler's submit lock.
    virtual vk::Result BindSparse(const vk::BindSparseInfo& info) = 0;
};

class BufferCache {
public:
    static constexpr u64 kGuestSpace = u64{1} << 40;
    // Whether the range lies below 1 TiB, the space this cache backs.
    static constexpr bool InGuestSpace(VAddr address, u64 size) {
        return address < kGuestSpace && size <= kGuestSpace - address;
    }
    static constexpr u64 kArenaPageBits = 32;
    static constexpr u64 kArenaPages = kGuestSpace >> kArenaPageBits;
    static constexpr u64 kStreamBufferSize = u64{128} << 20;
    static constexpr u64 kGdsBufferSize = u64{64} << 10;
    // Reads up to this size of data no GPU work wrote are stream snapshots.
    static constexpr u32 kMaxStreamSize = 16384;
    // The dense fallback's block and window.
    static constexpr u32 kDenseBlockBits = 16;
    static constexpr u64 kWindowBits = 26;
    static constexpr u64 kResidencyChunk = u64{64} << 20;
    static constexpr u64 kMaxRingStaging = u64{16} << 20;
    static constexpr u64 kWrittenBindings = 4096;

    // A null sparse device picks by the device's features: the sparse path
    // when it has sparse binding, sparse buffer residency and a queue family
    // that binds sparse memory, else the dense fallback.
    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool,
                TextureCache& texture_cache, PageManager& page_manager,
                std::unique_ptr<SparseDevice> sparse_device = nullptr);
    ~BufferCache();
    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // The buffer through which a shader reaches [device_addr, + size) and the
    // range's offset in it. Ranges reaching 1 TiB are the assertion stop.
    std::pair<const Buffer*, u64> ObtainBuffer(VAddr device_addr, u32 size, bool is_written,
                                               bool is_texel_buffer = false);
    // A buffer holding the range's bytes for an image upload.
    std::pair<const Buffer*, u64> ObtainBufferForImage(VAddr device_addr, u32 size);
    // Empty: guest memory is never used in place.
    std::optional<std::pair<const Buffer*, u64>> CommandWriteTarget(VAddr, u32) {
        return std::nullopt;
    }
    bool IsInPlace(VAddr, u64 size) const {
        return size != 0 && Detail::GuestInPlace();
    }
    bool IsRegionGpuModified(VAddr addr, u64 size) {
        return size != 0 && memory_tracker->IsRegionGpuModified(addr, size);
    }
    void DropTwins(VAddr addr, u64 size);

    // Arenas and residency.
    const Buffer* GetArena(u64 first_block, u64 last_block);
    void EnsureResident(const Buffer* arena, u64 first_block, u64 last_block, bool in_place);
    std::pair<vk::DeviceMemory, u64> AllocateResidency(u64 bytes);
    void SubmitPendingArenaBinds(Vulkan::SubmitInfo& info);
    void UnmapInPlace(VAddr, u64) {}

    // Uploads.
    bool SynchronizeMemory(const Buffer* arena, VAddr device_addr, u32 size, bool is_written,
                           bool is_texel_buffer);
    // Fills the range from the HTile surface or the image at device_addr;
    // whether it did.
    bool SynchronizeMemoryFromImage(const Buffer* arena, VAddr device_addr, u32 size);
    // How an upload's host copies run: one small copy per page run, copies
    // on the calling thread (or spread over the copy pool from 2 MiB and two
    // runs) when the deferred-uploads switch is set, else batches of at
    // least 1 MiB on the copy pool.
    enum class UploadWay { Small, Serial, Parallel, Batched };
    static UploadWay ChooseUploadWay(u64 total, std::size_t entries, bool deferred_uploads);
    // The number of page runs in each batch, in order.
    static std::vector<u32> BatchSizes(std::span<const vk::BufferCopy> copies);
    void SynchronizeDmaBuffers();
    void ProcessFaultBuffer();
    static void RunGuestCopy(const ZovCopy::Item& item);
    // Copies guest bytes into a mapped staging range: now when recording is
    // direct, else when the recorded work runs. Inline, since stream bindings
    // take it on every draw.
    void SmallGuestCopy(VAddr source, u8* destination, u64 size, const Buffer* staging) {
        const ZovCopy::Item item{&RunGuestCopy, this, source, reinterpret_cast<u64>(destination),
                                 size, reinterpret_cast<u64>(staging)};
        if (!scheduler.IsRecordingDeferred()) {
            // Copied already: a guest write to the source has nothing to wait for.
            RunGuestCopy(item);
            return;
        }
        SmallGuestCopyDeferred(item);
    }

    // Readbacks: makes GPU-written bytes of the range visible in guest memory,
    // on the GPU command thread unless assume_locks (or without one).
    void ReadMemory(VAddr address, u64 size, bool is_write, bool assume_locks);
    // The 512 KiB-aligned window a readback downloads, clipped to the arena
    // and reaching at least to the request's end.
    static std::pair<VAddr, VAddr> ReadbackWindow(VAddr arena_start, VAddr arena_end,
                                                  VAddr device_addr, u64 size);
    // Downloads the GPU-modified bytes of the window and unmarks it.
    void DownloadMemory(const Buffer* arena, VAddr addr, u64 size);
    // ZOV_READBACK_LOG names a CSV file, which is truncated when opened.
    static bool ReadbackLogOpen();

    // Invalidation: a CPU write of the range.
    void InvalidateMemory(VAddr address, u64 size, bool assume_locks);
    void ExtendWriteFault(VAddr address, u64 guest_rip);
    // The block size for a sparse buffer's alignment: at least 16 KiB, a
    // multiple of the alignment.
    static u64 SparseBlockSize(u64 alignment);
    // The write-fault window for a ZOV_FAULT_WINDOW value in KiB.
    static u64 FaultWindowBytes(u64 kib);

    // Pre-upload of GPU-accessible direct memory: ZOV_PREUPLOAD mode 0 (off),
    // 1 (resident blocks only) or 2 (made resident first).
    static int PreuploadMode();
    void NotePreuploadMapping(VAddr addr, u64 size, bool mapped);
    void Preupload(u64 budget);
    // f(step_start, step_end) for the 4 MiB steps of one sweep from cursor,
    // wrapping around, at most 256; cursor follows; f returning false stops.
    static void ForEachPreuploadStep(const std::vector<std::pair<VAddr, VAddr>>& ranges,
                                     VAddr& cursor, const std::function<bool(VAddr, VAddr)>& f);

    // The cache keeps its own copies of guest memory: these notes change nothing.
    void NoteCpuWriteRange(VAddr, u64) {}
    void NoteAssetWrite(VAddr, u64) {}
    void NoteLateCommandWrite(VAddr, const void*, u64) {}
    void NotePreciseUpload(VAddr, u64) {}
    bool UpdateGpuWritten(VAddr, std::span<const u8>) {
        return false;
    }

    // ZOV_TRACE_SIZE: counts the bindings of GPU-written buffers of that size.
    // Checked inline: every binding passes here with tracing off.
    void TraceBinding(VAddr address, u64 size, bool is_written, int kind) {
        if (traced_size != 0) {
            CountTracedBinding(address, size, is_written, kind);
        }
    }

    bool IsDense() const {
        return sparse_device == nullptr;
    }
    const Buffer& PageTable() const {
        return *bda_pagetable_buffer;
    }
    const Buffer& GdsBuffer() const {
        return gds_buffer;
    }

    struct ImageMiss {
        VAddr address = 0;
        u32 size = 0;
        u64 generation = ~u64{0};
    };
    struct ResidentBind {
        u64 start;
        u64 end;
        vk::DeviceMemory memory;
        u64 offset;
    };
    struct ResidencyChunk {
        u64 size;
        u64 used;
    };
    struct ArenaBinds {
        const Buffer* arena;
        boost::container::small_vector<vk::SparseMemoryBind, 32> binds;
    };
    struct WrittenBinding {
        VAddr address;
        u64 size;
        u64 tick;
    };

    // State, in the order it is built; tests and diagnostics read it.
    u64 packet_epoch = 1;
    std::vector<std::pair<VAddr, u64>> traced_ranges;
    std::array<u64, 10> trace_counts{};
    u64 trace_min = ~u64{0};
    u64 trace_max = 0;
    std::chrono::steady_clock::time_point trace_report;
    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    std::array<ImageMiss, 256> image_miss_cache{};
    Vulkan::Runtime& runtime;
    Vulkan::StagingBufferPool& staging_pool;
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory;
    TextureCache& texture_cache;
    std::unique_ptr<SparseDevice> sparse_device;
    std::unique_ptr<MemoryTracker> memory_tracker;
    StreamBuffer stream_buffer;
    Buffer gds_buffer;
    RangeSet gpu_modified_ranges;
    std::unique_ptr<FaultManager> fault_manager;
    std::unique_ptr<Buffer> bda_pagetable_buffer;
    // Sparse: one entry per 4 GiB arena page. Dense: one per 64 MiB window.
    std::vector<const Buffer*> address_space;
    std::deque<std::unique_ptr<Buffer>> arenas;
    std::vector<ArenaBinds> pending_binds;
    std::mutex preupload_mutex;
    std::map<VAddr, VAddr> preupload_ranges;
    VAddr preupload_cursor = 0;
    u64 preupload_first_bytes = 0;
    u64 preupload_again_bytes = 0;
    Vulkan::Semaphore memory_semaphore;
    TrackedIntervalList<Backing> resident_ranges;
    u32 arena_memory_type_index = 0;
    vk::DeviceMemory residency_memory{};
    u64 residency_size = 0;
    u64 residency_used = 0;
    std::future<vk::DeviceMemory> spare_residency;
    std::map<VkDeviceMemory, ResidencyChunk> residency_chunks;
    u32 block_size = 0;
    u32 block_shift = 0;
    u32 blocks_per_arena_page = 0;
    u32 blocks_per_arena_page_shift = 0;
    std::array<WrittenBinding, kWrittenBindings> written_bindings{};
    std::atomic<u64> written_head{0};

private:
    void SmallGuestCopyDeferred(const ZovCopy::Item& item);
    void CountTracedBinding(VAddr address, u64 size, bool is_written, int kind);
    static const u64 traced_size;
    // Read once: ObtainBuffer tests it on every call.
    const bool stats_enabled = BufferStatsEnabled();

    void ChooseBlockSize();
    // Inline: every binding passes here; the report is out of line.
    void CheckRange(const char* what, VAddr address, u64 size) const {
        if (!InGuestSpace(address, size)) [[unlikely]] {
            ReportBadRange(what, address, size);
        }
    }
    [[noreturn]] static void ReportBadRange(const char* what, VAddr address, u64 size);
    ArenaBinds& BindsForArena(const Buffer* arena);
    const Buffer* GetSparseArena(u64 first_block, u64 last_block);
    const Buffer* GetDenseArena(u64 first_block, u64 last_block);
    // Dense: every block of the arena resident in its own memory, its
    // page-table entries in one staging copy.
    void ResideWholeArena(const Buffer* arena);
    void WritePageTable(std::span<const ResidentBind> runs, const Buffer* arena);
    vk::DeviceMemory AllocateChunk(u64 size);
    u64 MaxArenaSize() const;
    void RunReadback(VAddr device_addr, u64 size, bool is_write, const char* requester);
    void DownloadCopies(const Buffer* arena, VAddr window, u64 window_size,
                        std::span<vk::BufferCopy> copies, u64 total);
    std::pair<const Buffer*, u64> ObtainStream(VAddr device_addr, u32 size);
    std::pair<const Buffer*, u64> StageForImage(VAddr device_addr, u32 size);
};

} // namespace VideoCore
