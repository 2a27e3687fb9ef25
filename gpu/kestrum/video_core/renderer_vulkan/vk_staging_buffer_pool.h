#pragma once

// Short-lived buffer memory for copies between the host and the GPU and for GPU
// scratch space. Small requests are carved from rings of 16 MiB stream buffers,
// one ring per memory type; large and deferred requests get a dedicated buffer
// that is cached and reused. Memory handed out is tagged with the scheduler's
// current tick and not handed out again before the GPU has passed it; memory
// idle for 3000 frames goes back to the driver. One thread at a time.

#include <array>
#include <memory>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

struct StagingBufferRef {
    VideoCore::Buffer* buffer;
    u64 offset;
    u64 size;
    u8* mapped; // null when the buffer is not host-visible
    VideoCore::MemoryType type;

    // A host writer flushes after writing, a host reader invalidates before reading.
    void Flush() const {
        buffer->Flush(offset, size);
    }
    void Invalidate() const {
        buffer->Invalidate(offset, size);
    }
};

// The blocks that a ring keeps however long they are idle, for a
// ZOV_STAGING_KEEP_MB text (null when unset).
u64 StagingKeepBlocks(const char* keep_mb);

class StagingBufferPool {
public:
    static constexpr u64 BLOCK_SIZE = 16ULL << 20;
    static constexpr std::size_t PREWARM_BLOCKS = 8;
    static constexpr u64 RING_IDLE_FRAMES = 3000;
    static constexpr u64 LARGE_IDLE_FRAMES = 3000;
    static constexpr std::size_t NUM_TYPES = 3;

    struct Block {
        std::unique_ptr<VideoCore::StreamBuffer> buffer;
        u64 last_used_frame;
    };
    struct Ring {
        std::vector<Block> blocks;
        std::size_t current = 0; // the block tried first
    };
    struct LargeBuffer {
        std::unique_ptr<VideoCore::Buffer> buffer;
        u64 tick;
        u64 last_used_frame;
        bool held; // reserved until FreeDeferred
    };

    StagingBufferPool(const Instance& instance, Scheduler& scheduler);
    // Waits for nothing: the owner waits for the GPU first.
    ~StagingBufferPool();

    StagingBufferPool(const StagingBufferPool&) = delete;
    StagingBufferPool& operator=(const StagingBufferPool&) = delete;

    // Up to BLOCK_SIZE bytes, not deferred, from the type's ring; all else dedicated.
    StagingBufferRef Request(u64 size, VideoCore::MemoryType type, u64 alignment = 0,
                             bool deferred = false);
    // Never blocks: a busy block is skipped, and the ring grows when all are.
    StagingBufferRef RequestFromRing(Ring& ring, u64 size, u64 alignment,
                                     VideoCore::MemoryType type);
    // Offset 0; `deferred` holds the buffer until FreeDeferred.
    StagingBufferRef RequestLarge(u64 size, VideoCore::MemoryType type, bool deferred);
    void FreeDeferred(const StagingBufferRef& ref);
    // One frame of the pool: trims rings and dedicated buffers idle long enough.
    void TickFrame();

    Ring& GetRing(VideoCore::MemoryType type) {
        return rings[TypeIndex(type)];
    }
    const std::vector<LargeBuffer>& GetLargeCache(VideoCore::MemoryType type) const {
        return large_caches[TypeIndex(type)];
    }

    // The dedicated size for a request: rounded up to a quarter of its power of two,
    // at least 64 KiB.
    static u64 RoundAllocationSize(u64 size);

private:
    static std::size_t TypeIndex(VideoCore::MemoryType type);
    void TrimRing(Ring& ring);
    void TrimLargeCache(std::vector<LargeBuffer>& cache);

    const Instance& instance;
    Scheduler& scheduler;
    std::array<Ring, NUM_TYPES> rings;
    u64 keep_blocks;
    std::array<std::vector<LargeBuffer>, NUM_TYPES> large_caches;
    u64 frame = 0;
};

} // namespace Vulkan
