/*
 * Creates Vulkan buffers through VMA, or without memory for sparse use, and runs a ring of stream
 * space on top of them. A reservation aligns the offset, wraps to 0 when the end is reached and
 * waits for the previous lap's ticks where its space is still in use. Committing flushes or
 * invalidates the reserved bytes, moves the offset on and records a watch, a tick with the offset
 * it covers. On a wrap the two watch lists change places, so the lap just finished becomes the one
 * to wait on. A reservation has to be committed before the next one is made, since both work on
 * the same offset and mapped size.
 */
#include "video_core/buffer_cache/buffer.h"

#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <utility>

#include <sys/mman.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

namespace {

// Stream buffers grow their watch lists by this many entries.
constexpr std::size_t WatchesReserveChunk = 256;

// A stream ring's mapped pages are new on its first lap, and each first
// write to one traps into the kernel. The stretch ahead of the writes is
// filled in one call instead; memory the kernel cannot fill this way (a
// device's aperture, an older kernel) refuses it, and then the writes fault
// as before.
constexpr u64 PopulateStretch = u64{2} << 20;
// madvise takes a page-aligned start, so FillStretch rounds its address down to this size.
constexpr u64 HostPage = 4096;

// Sparse has no case here and ends in the default, because sparse buffers are made by CreateSparse
// and get no allocation.
VmaAllocationCreateInfo MemoryTypeAllocation(MemoryType type) {
    constexpr VmaAllocationCreateFlags host_writes =
        VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT |
        VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
        VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    // Random access asks VMA for memory that the host can read at a fair speed; the
    // sequential-write flag above promises that the host just writes, and may yield write-combined
    // memory.
    constexpr VmaAllocationCreateFlags host_reads =
        VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT |
        VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    switch (type) {
    case MemoryType::DeviceLocal:
        return {VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT |
                    VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
                VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    case MemoryType::HostUncached:
        // Host coherence stands in the preferred flags, not the required ones, so the allocation
        // may come back without it. The Buffer constructor therefore asks what it really got.
        return {host_writes, VMA_MEMORY_USAGE_AUTO_PREFER_HOST, 0,
                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0};
    case MemoryType::HostCached:
        return {host_reads, VMA_MEMORY_USAGE_AUTO_PREFER_HOST, 0,
                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0};
    case MemoryType::Stream:
        // Differs from HostUncached in the usage alone: the ring prefers memory on the device
        // side, while still being mapped for host writes.
        return {host_writes, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0,
                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0};
    default:
        UNREACHABLE_MSG("No memory of type {} for a buffer", MemoryTypeName(type));
    }
}

// Vulkan's alignments are powers of two and take a mask; any other takes a division.
u64 AlignUp(u64 value, u64 alignment) {
    if (std::has_single_bit(alignment)) {
        // With an alignment of 0x100, 0x1234 becomes 0x1333 and the mask cuts it to 0x1300. A
        // value that is already aligned stays as it is.
        return (value + alignment - 1) & ~(alignment - 1);
    }
    // With an alignment of 48, 100 becomes 147 / 48 * 48 = 144. An alignment of 0 would divide by
    // zero here, so callers must rule it out first.
    return (value + alignment - 1) / alignment * alignment;
}

} // namespace

std::string_view MemoryTypeName(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return "DeviceLocal";
    case MemoryType::HostUncached:
        return "HostUncached";
    case MemoryType::HostCached:
        return "HostCached";
    case MemoryType::Stream:
        return "Stream";
    case MemoryType::Sparse:
        return "Sparse";
    }
    return "Invalid";
}

UniqueBuffer::UniqueBuffer(vk::Device device_, VmaAllocator allocator_)
    : device{device_}, allocator{allocator_} {}

UniqueBuffer::~UniqueBuffer() {
    Destroy();
}

// The source is left with null handles, so its destructor frees nothing. The device and allocator
// are plain copies, as this class does not own them.
UniqueBuffer::UniqueBuffer(UniqueBuffer&& other) noexcept
    : device{other.device}, buffer{std::exchange(other.buffer, {})},
      bda_addr{std::exchange(other.bda_addr, 0)}, allocator{other.allocator},
      allocation{std::exchange(other.allocation, VK_NULL_HANDLE)} {}

UniqueBuffer& UniqueBuffer::operator=(UniqueBuffer&& other) noexcept {
    // Without this test a self-move would destroy the buffer that it is meant to keep.
    if (this != &other) {
        // Has to run before the members are overwritten, since it frees the old buffer through the
        // old device and allocator.
        Destroy();
        device = other.device;
        buffer = std::exchange(other.buffer, {});
        bda_addr = std::exchange(other.bda_addr, 0);
        allocator = other.allocator;
        allocation = std::exchange(other.allocation, VK_NULL_HANDLE);
    }
    return *this;
}

VmaAllocationInfo UniqueBuffer::Create(const vk::BufferCreateInfo& buffer_info, MemoryType type) {
    const VmaAllocationCreateInfo alloc_info = MemoryTypeAllocation(type);
    const VkBufferCreateInfo& raw_info = buffer_info;
    VkBuffer raw_buffer = VK_NULL_HANDLE;
    VmaAllocationInfo info{};
    const VkResult result =
        vmaCreateBuffer(allocator, &raw_info, &alloc_info, &raw_buffer, &allocation, &info);
    ASSERT_MSG(result == VK_SUCCESS, "Failed allocating buffer with error {}",
               vk::to_string(vk::Result{result}));
    buffer = raw_buffer;
    // A buffer that is not sparse must have its memory bound before its address is asked for;
    // vmaCreateBuffer has done that by now.
    bda_addr = device.getBufferAddress(vk::BufferDeviceAddressInfo{buffer});
    ASSERT_MSG(bda_addr != 0, "Failed to get buffer device address");
    return info;
}

void UniqueBuffer::Destroy() {
    // The allocation tells the two kinds apart: VMA frees the buffer and memory together, while a
    // sparse buffer has just a handle. Both members are cleared afterwards, so a second call does
    // nothing.
    if (allocation != VK_NULL_HANDLE) {
        vmaDestroyBuffer(allocator, buffer, allocation);
    } else if (buffer) {
        device.destroyBuffer(buffer);
    }
    buffer = vk::Buffer{};
    allocation = VK_NULL_HANDLE;
}

void UniqueBuffer::CreateSparse(vk::BufferCreateInfo buffer_info,
                                std::span<const u32> queue_families) {
    buffer_info.flags = vk::BufferCreateFlagBits::eSparseBinding |
                        vk::BufferCreateFlagBits::eSparseResidency;
    // Concurrent sharing needs two distinct families; one family stays exclusive.
    if (queue_families.size() > 1) {
        buffer_info.sharingMode = vk::SharingMode::eConcurrent;
        buffer_info.setQueueFamilyIndices(queue_families);
    }
    buffer = Vulkan::Check(device.createBuffer(buffer_info));
    // Sparse buffers may be asked for their address before any page is bound, so the address is
    // known from the start.
    bda_addr = device.getBufferAddress(vk::BufferDeviceAddressInfo{buffer});
    ASSERT_MSG(bda_addr != 0, "Failed to get buffer device address");
}

Buffer::Buffer(const Vulkan::Instance& instance, u64 cpu_addr_, u64 size_bytes_, MemoryType type,
               std::string_view name)
    : cpu_addr{cpu_addr_}, size_bytes{size_bytes_}, mem_type{type},
      buffer{instance.GetDevice(), instance.GetAllocator()} {
    const vk::BufferCreateInfo buffer_info{{}, size_bytes, kAllBufferUsage,
                                         vk::SharingMode::eExclusive};
    // Stays zeroed for a sparse buffer, whose mapped pointer is then null and whose mapped_data
    // remains empty.
    VmaAllocationInfo info{};
    if (type == MemoryType::Sparse) {
        const u32 graphics = instance.GetGraphicsQueueFamilyIndex();
        const u32 readback = instance.GetReadbackQueueFamilyIndex();
        // Both families are listed only when a readback queue exists in a family other than the
        // graphics one; otherwise the span below holds one entry and sharing stays exclusive.
        const bool two = instance.GetReadbackQueue() && readback != graphics;
        const std::array<u32, 2> families{graphics, readback};
        buffer.CreateSparse(buffer_info, std::span{families}.first(two ? 2 : 1));
    } else {
        info = buffer.Create(buffer_info, type);
    }
    if (name.empty()) {
        Vulkan::SetObjectName(instance.GetDevice(), *buffer, "Buffer {:#x}:{:#x}", cpu_addr,
                              size_bytes);
    } else {
        Vulkan::SetObjectName(instance.GetDevice(), *buffer, name);
    }
    if (info.pMappedData != nullptr) {
        mapped_data = {static_cast<u8*>(info.pMappedData), size_bytes};
        VkMemoryPropertyFlags flags = 0;
        vmaGetAllocationMemoryProperties(buffer.allocator, buffer.allocation, &flags);
        is_coherent = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    }
}

void Buffer::FlushMapped(u64 offset, u64 size) const {
    vmaFlushAllocation(buffer.allocator, buffer.allocation, offset, size);
}

void Buffer::Invalidate(u64 offset, u64 size) const {
    // Unmapped buffers have no host view to refresh, and coherent memory shows device writes
    // without this call.
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    vmaInvalidateAllocation(buffer.allocator, buffer.allocation, offset, size);
}

StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           MemoryType type, u64 size)
    : Buffer{instance, 0, size, type}, scheduler{scheduler_},
      non_coherent_atom_size{instance.NonCoherentAtomSize()},
      current_watches(WatchesReserveChunk), previous_watches(WatchesReserveChunk) {
    // Replaces the generic name that the Buffer constructor gave, as no name was passed to it.
    Vulkan::SetObjectName(instance.GetDevice(), Handle(), "StreamBuffer({}):{:#x}",
                          MemoryTypeName(type), size);
    // The first two stretches, 4 MiB, are filled up front. From then on AdvanceAndWatch fills the
    // stretch after the one it enters.
    FillStretch(0);
    FillStretch(1);
}

// Handles what the inline PrepareMap leaves over: non-coherent memory, odd alignments, wraps and
// waits. It may move the offset even when it returns false, so a later call goes on from the
// aligned or wrapped position.
bool StreamBuffer::PrepareMapSlow(u64 size, u64 alignment, bool allow_wait) {
    if (!mapped_data.empty() && !is_coherent) {
        // Flushes work on whole atoms, so start and size are both rounded to them and neighbouring
        // reservations share none. The lcm keeps the caller's alignment too: 48 with an atom of 64
        // gives 192.
        size = AlignUp(size, non_coherent_atom_size);
        alignment = alignment == 0 ? non_coherent_atom_size
                                   : std::lcm(alignment, non_coherent_atom_size);
    }
    if (size > size_bytes) {
        return false;
    }
    if (alignment != 0) {
        // Aligning may carry the offset past the end of the buffer; the end test below then sends
        // it round to 0.
        offset = AlignUp(offset, alignment);
    }
    u64 end = offset + size;
    if (end > size_bytes) {
        // A new lap: the previous one's watches say how far the GPU has let go.
        invalidation_mark = current_watch_cursor;
        current_watch_cursor = 0;
        offset = 0;
        // Puts the finished lap's watches in previous_watches, where entries below
        // invalidation_mark are valid. The other vector is reused without clearing, because the
        // cursor restarts at 0 and entries are overwritten before they are read.
        std::swap(current_watches, previous_watches);
        wait_cursor = 0;
        wait_bound = 0;
        if (size == 0) {
            mapped_size = 0;
            return true;
        }
        end = size;
    } else if (!invalidation_mark || end <= wait_bound) {
        // Nothing to wait for: either the ring has not wrapped yet, or an earlier wait already
        // released the space up to this end.
        mapped_size = size;
        return true;
    }
    if (!WaitPendingOperations(end, allow_wait)) {
        return false;
    }
    mapped_size = size;
    return true;
}

std::pair<u8*, u64> StreamBuffer::Map(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return {nullptr, 0};
    }
    // An unmapped buffer gives a null pointer with a valid offset, so null alone does not mean
    // failure for it.
    u8* const pointer = mapped_data.empty() ? nullptr : mapped_data.data() + offset;
    return {pointer, offset};
}

u64 StreamBuffer::Copy(const void* data, u64 size, u64 alignment) {
    const auto [pointer, reserved] = Map(size, alignment, true);
    ASSERT_MSG(pointer != nullptr, "Failed to copy {:#x} bytes", size);
    std::memcpy(pointer, data, size);
    Commit();
    return reserved;
}

// Walks the previous lap's watches from where the last call stopped until the released space
// reaches upper_bound. With watches ending at 100 and 300 and a bound of 150, both are needed and
// wait_bound becomes 300, so later requests up to 300 need no wait.
bool StreamBuffer::WaitPendingOperations(u64 upper_bound, bool allow_wait) {
    while (wait_cursor < *invalidation_mark) {
        const Watch& watch = previous_watches[wait_cursor];
        if (!scheduler.IsFree(watch.tick)) {
            if (!allow_wait) {
                return false;
            }
            scheduler.Wait(watch.tick);
        }
        wait_bound = watch.upper_bound;
        ++wait_cursor;
        if (upper_bound <= wait_bound) {
            break;
        }
    }
    // Running out of watches is success as well: the previous lap tagged no space beyond its last
    // one.
    return true;
}

void StreamBuffer::Commit() {
    if (!mapped_data.empty() && !is_coherent) {
        // HostCached memory is read by the host, so its cached view is refreshed instead of
        // written out. Either call must come before AdvanceAndWatch, which moves the offset off
        // the reservation.
        if (mem_type == MemoryType::HostCached) {
            Invalidate(offset, mapped_size);
        } else {
            Flush(offset, mapped_size);
        }
    }
    AdvanceAndWatch(mapped_size);
}

void StreamBuffer::FillStretch(u64 stretch) {
    const u64 start = stretch * PopulateStretch;
    // A stretch filled on an earlier lap keeps its pages: filling it again
    // would only walk them in the kernel.
    if (start >= mapped_data.size() || stretch < filled_stretches) {
        // An unmapped buffer leaves here as well, since its mapped size is 0.
        return;
    }
    filled_stretches = stretch + 1;
    ++stretch_fills;
    const auto first = reinterpret_cast<uintptr_t>(mapped_data.data() + start);
    // Rounding down can start before the stretch, so the same distance is added to the length to
    // keep the end in place.
    const uintptr_t page = first & ~uintptr_t{HostPage - 1};
    const u64 length = std::min(PopulateStretch, mapped_data.size() - start) + (first - page);
    madvise(reinterpret_cast<void*>(page), length, MADV_POPULATE_WRITE);
}

void StreamBuffer::AdvanceAndWatch(u64 size) {
    const u64 stretch = offset / PopulateStretch;
    offset += size;
    // A ring offset going from 0x1FFF00 to 0x200100 enters stretch 1, so stretch 2 is filled.
    if (offset / PopulateStretch != stretch) {
        // Entering a stretch: the one after it is filled ahead.
        FillStretch(offset / PopulateStretch + 1);
    }
    last_tick = scheduler.CurrentTick();
    // Commits under the same tick share one watch, whose bound simply moves up. This keeps the
    // list to one entry per tick however many small copies a submission makes.
    if (current_watch_cursor > 0 && current_watches[current_watch_cursor - 1].tick == last_tick) {
        current_watches[current_watch_cursor - 1].upper_bound = offset;
        return;
    }
    if (current_watch_cursor == current_watches.size()) {
        current_watches.resize(current_watches.size() + WatchesReserveChunk);
    }
    current_watches[current_watch_cursor++] = {last_tick, offset};
}

} // namespace VideoCore
