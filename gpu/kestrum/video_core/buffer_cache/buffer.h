#pragma once

// Vulkan buffers with their memory, and the stream buffer: a ring that hands
// out space reused only once the GPU has passed the tick at which it was
// committed. Neither class locks: one thread at a time.

#include <bit>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

enum class MemoryType : u8 {
    DeviceLocal = 0,
    HostUncached = 1, // host-visible, written by the host
    HostCached = 2,   // host-visible and cached, read by the host
    Stream = 3,
    Sparse = 4,
};

std::string_view MemoryTypeName(MemoryType type);

// Transfer source and destination, uniform, storage, index, vertex and indirect
// buffer, shader device address: what every cache buffer allows.
inline constexpr vk::BufferUsageFlags kAllBufferUsage{0x201F3};

// Owns one buffer handle and its allocation. Move-only.
class UniqueBuffer {
public:
    UniqueBuffer(vk::Device device, VmaAllocator allocator);
    ~UniqueBuffer();

    UniqueBuffer(const UniqueBuffer&) = delete;
    UniqueBuffer& operator=(const UniqueBuffer&) = delete;
    UniqueBuffer(UniqueBuffer&& other) noexcept;
    UniqueBuffer& operator=(UniqueBuffer&& other) noexcept;

    // Fatal on failure; returns the allocation's details.
    VmaAllocationInfo Create(const vk::BufferCreateInfo& buffer_info, MemoryType type);
    // Without memory, shared between the given queue families.
    void CreateSparse(vk::BufferCreateInfo buffer_info, std::span<const u32> queue_families);
    void Destroy();

    vk::Buffer operator*() const {
        return buffer;
    }

    vk::Device device;
    vk::Buffer buffer;
    vk::DeviceAddress bda_addr = 0;
    VmaAllocator allocator;
    VmaAllocation allocation = VK_NULL_HANDLE;
};

class Buffer {
public:
    // Sparse buffers get no memory: their pages are bound later.
    Buffer(const Vulkan::Instance& instance, u64 cpu_addr, u64 size_bytes, MemoryType type,
           std::string_view name = {});

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    vk::Buffer Handle() const {
        return *buffer;
    }
    vk::DeviceAddress BufferDeviceAddress() const {
        return buffer.bda_addr;
    }
    u64 SizeBytes() const {
        return size_bytes;
    }
    // The buffer offset of a guest address.
    u64 Offset(u64 address) const {
        return address - cpu_addr;
    }

    // Make host writes visible to the device, or device writes to the host; nothing
    // unless the buffer is mapped and not host-coherent.
    void Flush(u64 offset, u64 size) const {
        if (!mapped_data.empty() && !is_coherent) {
            FlushMapped(offset, size);
        }
    }
    void Invalidate(u64 offset, u64 size) const;

    u64 cpu_addr;
    u64 size_bytes;
    std::span<u8> mapped_data;
    bool is_coherent = false;
    MemoryType mem_type;
    UniqueBuffer buffer;

private:
    void FlushMapped(u64 offset, u64 size) const;
};

class StreamBuffer : public Buffer {
public:
    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryType type,
                 u64 size);

    // Reserves `size` bytes at the next offset aligned to `alignment` (0 = none),
    // wrapping to 0 at the end. False when the size exceeds the buffer, or when the
    // space is still in use by the GPU and waiting is not allowed.
    // Inline for the common case, every stream copy of a draw: a coherent or
    // unmapped ring whose next power-of-two-aligned space is free without a
    // wrap or a wait.
    bool PrepareMap(u64 size, u64 alignment, bool allow_wait) {
        if ((mapped_data.empty() || is_coherent) &&
            (alignment == 0 || std::has_single_bit(alignment)) && alignment <= size_bytes &&
            size <= size_bytes) {
            const u64 start = alignment == 0 ? offset : (offset + alignment - 1) & ~(alignment - 1);
            const u64 end = start + size;
            if (end <= size_bytes && (!invalidation_mark || end <= wait_bound)) {
                offset = start;
                mapped_size = size;
                return true;
            }
        }
        return PrepareMapSlow(size, alignment, allow_wait);
    }
    // PrepareMap, then the host pointer at the reserved offset (null for an unmapped
    // buffer) and the offset; (null, 0) on failure.
    std::pair<u8*, u64> Map(u64 size, u64 alignment = 0, bool allow_wait = true);
    // Ends the reservation: flushes it where needed (invalidates for HostCached),
    // advances `offset` and tags the space with the scheduler's current tick.
    void Commit();
    // Space the GPU alone writes: reserved and tagged without any flush.
    // Inline: an optional returned from another unit comes back through
    // memory, a byte written and a word read, which stalls the caller.
    std::optional<u64> Reserve(u64 size, u64 alignment = 0, bool allow_wait = true) {
        if (!PrepareMap(size, alignment, allow_wait)) {
            return std::nullopt;
        }
        const u64 reserved = offset;
        AdvanceAndWatch(mapped_size);
        return reserved;
    }
    // Copies `size` bytes in and returns their offset; fatal when they do not fit.
    u64 Copy(const void* data, u64 size, u64 alignment = 0);

    u64 LastTick() const {
        return last_tick;
    }

    struct Watch {
        u64 tick;
        u64 upper_bound; // ring offset up to which the tick covers
    };

    Vulkan::Scheduler& scheduler;
    vk::DeviceSize non_coherent_atom_size;
    u64 offset = 0;
    u64 mapped_size = 0;
    u64 last_tick = 0;

    // The watches of the current lap: one per tick, in commit order.
    std::vector<Watch> current_watches;
    std::size_t current_watch_cursor = 0;

    // The stretches [0, filled_stretches) were filled ahead of the writes;
    // stretch_fills counts the fills made.
    u64 filled_stretches = 0;
    u64 stretch_fills = 0;

private:
    bool PrepareMapSlow(u64 size, u64 alignment, bool allow_wait);
    bool WaitPendingOperations(u64 upper_bound, bool allow_wait);
    // Fills the stretch's pages ahead of the writes, once per ring.
    void FillStretch(u64 stretch);
    void AdvanceAndWatch(u64 size);

    std::optional<std::size_t> invalidation_mark;
    std::vector<Watch> previous_watches;
    std::size_t wait_cursor = 0;
    u64 wait_bound = 0;
};

} // namespace VideoCore
