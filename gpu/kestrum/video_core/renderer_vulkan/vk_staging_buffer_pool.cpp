/*
 * Hands out staging memory for transfers between host and GPU. Requests that fit a block come from
 * a ring of stream buffers kept for each memory type, while larger or deferred ones get a
 * dedicated buffer from a cache for each type. Scheduler ticks decide when the GPU is done with
 * memory and it may be reused or released. TickFrame advances the frame counter by which idle time
 * is measured and then trims both stores. A deferred buffer stays out of reuse and trimming until
 * FreeDeferred returns it.
 */
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

constexpr u64 DefaultKeepBlocks = 32; // 512 MiB
constexpr u64 MinDedicatedGranule = 64ULL << 10;

u64 KeepBlocksFromEnvironment() {
    static const u64 keep = StagingKeepBlocks(std::getenv("ZOV_STAGING_KEEP_MB"));
    return keep;
}

// A ring hands out a fresh part of a block with every request, so each upload
// of a MiB would begin with hundreds of TLB misses, on the host writing it and
// on the driver reading it, with 4 KiB pages. Asked before the first touch, the
// kernel backs the block's whole 2 MiB spans with huge pages where it can; a
// hint only, and memory it cannot back so stays as it is.
std::unique_ptr<VideoCore::StreamBuffer> NewBlock(const Instance& instance, Scheduler& scheduler,
                                                  VideoCore::MemoryType type) {
    auto block = std::make_unique<VideoCore::StreamBuffer>(instance, scheduler, type,
                                                           StagingBufferPool::BLOCK_SIZE);
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<uintptr_t>(block->mapped_data.data());
    // Start is rounded up and end down, so that only whole 2 MiB spans inside the mapping are
    // named. A 16 MiB block mapped at an address 1 MiB past such a boundary yields 14 MiB. The
    // result of madvise is ignored because the block works either way.
    const uintptr_t start = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (begin + block->mapped_data.size()) & ~(kHugePage - 1);
    if (!block->mapped_data.empty() && start < end) {
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
    return block;
}

} // namespace

// Rounds down to whole blocks of 16 MiB: "100" keeps 6. Text that is not a number, or a value
// below 16, gives 0, so a ring may then shrink to nothing once idle.
u64 StagingKeepBlocks(const char* keep_mb) {
    if (keep_mb == nullptr) {
        return DefaultKeepBlocks;
    }
    const u64 mebibytes = std::strtoull(keep_mb, nullptr, 10);
    return mebibytes / (StagingBufferPool::BLOCK_SIZE >> 20);
}

StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, keep_blocks{KeepBlocksFromEnvironment()} {
    // Prewarmed so that the first uploads allocate nothing.
    Ring& ring = GetRing(VideoCore::MemoryType::HostUncached);
    for (std::size_t i = 0; i < PREWARM_BLOCKS; ++i) {
        auto buffer = NewBlock(instance, scheduler, VideoCore::MemoryType::HostUncached);
        // Writing each byte makes the kernel supply the pages now instead of during the first
        // uploads. It comes after the huge page hint in NewBlock, which must precede the first
        // touch.
        std::memset(buffer->mapped_data.data(), 0, buffer->mapped_data.size());
        ring.blocks.push_back({std::move(buffer), 0});
    }
}

StagingBufferPool::~StagingBufferPool() = default;

std::size_t StagingBufferPool::TypeIndex(VideoCore::MemoryType type) {
    const auto index = static_cast<std::size_t>(type);
    ASSERT_MSG(index < NUM_TYPES, "No staging memory of type {}", VideoCore::MemoryTypeName(type));
    return index;
}

// The granule is a quarter of the largest power of two not above the size, and at least 64 KiB, so
// waste stays bounded while similar sizes share a buffer: 21 MiB has a granule of 4 MiB and
// becomes 24 MiB, 100 bytes become 64 KiB.
u64 StagingBufferPool::RoundAllocationSize(u64 size) {
    const u64 granule = std::max(std::bit_floor(size) / 4, MinDedicatedGranule);
    // At least one granule: Vulkan has no empty buffers.
    return std::max((size + granule - 1) / granule * granule, granule);
}

StagingBufferRef StagingBufferPool::Request(u64 size, VideoCore::MemoryType type, u64 alignment,
                                            bool deferred) {
    // Even a small deferred request gets a dedicated buffer, because only those carry the held
    // flag.
    if (size <= BLOCK_SIZE && !deferred) {
        return RequestFromRing(GetRing(type), size, alignment, type);
    }
    return RequestLarge(size, type, deferred);
}

StagingBufferRef StagingBufferPool::RequestFromRing(Ring& ring, u64 size, u64 alignment,
                                                    VideoCore::MemoryType type) {
    const std::size_t count = ring.blocks.size();
    // Equal to count while no block fits, which is also the index a newly added block will have.
    // An empty ring skips the loop, so the modulo never divides by zero.
    std::size_t chosen = count;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index = (ring.current + i) % count;
        if (ring.blocks[index].buffer->PrepareMap(size, alignment, false)) {
            chosen = index;
            break;
        }
    }
    if (chosen == count) {
        ring.blocks.push_back({NewBlock(instance, scheduler, type), frame});
        // Only a request larger than a block can fail on a fresh one.
        ASSERT_MSG(ring.blocks[chosen].buffer->PrepareMap(size, alignment, false),
                   "Staging ring request of {:#x} bytes does not fit a block of {:#x} bytes",
                   size, BLOCK_SIZE);
    }
    ring.current = chosen;
    Block& block = ring.blocks[chosen];
    VideoCore::StreamBuffer& stream = *block.buffer;
    // Read after PrepareMap has settled the place and before Commit closes the request.
    const u64 offset = stream.offset;
    stream.Commit();
    block.last_used_frame = frame;
    // Null if the memory has no host mapping.
    u8* const mapped = stream.mapped_data.empty() ? nullptr : stream.mapped_data.data() + offset;
    return {&stream, offset, size, mapped, type};
}

StagingBufferRef StagingBufferPool::RequestLarge(u64 size, VideoCore::MemoryType type,
                                                 bool deferred) {
    std::vector<LargeBuffer>& cache = large_caches[TypeIndex(type)];
    const u64 rounded = RoundAllocationSize(size);
    // A size near the top of u64 wraps around in the rounding and comes out smaller than
    // requested.
    ASSERT_MSG(rounded >= size, "Staging request of {:#x} bytes is too large", size);
    // Reuse a buffer at most a quarter larger (or up to the rounded size) to keep
    // the number of distinct sizes low.
    const u64 upper = std::max(size + size / 4, rounded);
    // Picks the smallest free buffer within the bounds. A 21 MiB request accepts 21 to 26.25 MiB
    // and creates 24 MiB if none is free.
    LargeBuffer* chosen = nullptr;
    for (LargeBuffer& entry : cache) {
        const u64 entry_size = entry.buffer->size_bytes;
        if (entry_size < size || entry.held || entry_size > upper) {
            continue;
        }
        if (chosen != nullptr && entry_size >= chosen->buffer->size_bytes) {
            continue; // the first of equal sizes wins; no need to ask the GPU
        }
        if (scheduler.IsFree(entry.tick)) {
            chosen = &entry;
        }
    }
    if (chosen == nullptr) {
        cache.push_back({std::make_unique<VideoCore::Buffer>(instance, 0, rounded, type,
                                                            "StagingBufferPool:Dedicated"),
                         0, frame, false});
        // Taken after push_back, which may move the cache's entries.
        chosen = &cache.back();
    }
    // Keeps the buffer from reuse until the GPU has passed the work now being recorded.
    chosen->tick = scheduler.CurrentTick();
    chosen->last_used_frame = frame;
    chosen->held = deferred;
    VideoCore::Buffer& buffer = *chosen->buffer;
    u8* const mapped = buffer.mapped_data.empty() ? nullptr : buffer.mapped_data.data();
    return {&buffer, 0, size, mapped, type};
}

void StagingBufferPool::FreeDeferred(const StagingBufferRef& ref) {
    std::vector<LargeBuffer>& cache = large_caches[TypeIndex(ref.type)];
    const auto it = std::find_if(cache.begin(), cache.end(), [&](const LargeBuffer& entry) {
        return entry.buffer.get() == ref.buffer;
    });
    ASSERT_MSG(it != cache.end() && it->held, "FreeDeferred on an allocation that is not held");
    it->held = false;
    // Work recorded while the buffer was held may still use it, so its wait starts from the
    // current tick and not from that of the request.
    it->tick = scheduler.CurrentTick();
    it->last_used_frame = frame;
}

void StagingBufferPool::TickFrame() {
    ++frame;
    for (Ring& ring : rings) {
        TrimRing(ring);
    }
    for (std::vector<LargeBuffer>& cache : large_caches) {
        TrimLargeCache(cache);
    }
}

void StagingBufferPool::TrimRing(Ring& ring) {
    // Walks backwards so that an erase does not shift blocks still to be visited. The size is
    // checked anew for each block, so trimming ends at keep_blocks.
    for (std::size_t i = ring.blocks.size(); i-- > 0;) {
        const Block& block = ring.blocks[i];
        if (ring.blocks.size() <= keep_blocks ||
            frame - block.last_used_frame < RING_IDLE_FRAMES ||
            !scheduler.IsFree(block.buffer->LastTick())) {
            continue;
        }
        ring.blocks.erase(ring.blocks.begin() + static_cast<std::ptrdiff_t>(i));
        // Keeps current on the same block after the shift: erasing index 2 while current is 5
        // makes it 4.
        if (i < ring.current) {
            --ring.current;
        } else if (i == ring.current) {
            ring.current = 0;
        }
    }
    if (ring.current >= ring.blocks.size()) {
        ring.current = 0;
    }
}

void StagingBufferPool::TrimLargeCache(std::vector<LargeBuffer>& cache) {
    // Unlike the rings, the cache has no minimum to keep; each buffer that is idle, not held and
    // finished on the GPU goes.
    std::erase_if(cache, [this](const LargeBuffer& entry) {
        return !entry.held && frame - entry.last_used_frame >= LARGE_IDLE_FRAMES &&
               scheduler.IsFree(entry.tick);
    });
}

} // namespace Vulkan
