/*
 * Two independent calculations behind memory allocation. One orders the device's memory types from
 * best to worst for a request: it turns usage and flags into required, preferred and unwanted
 * property bits, drops types that miss a required one and sorts the rest by mismatches. The other
 * widens part of an allocation to whole atoms of the memory it lies in. Neither keeps state.
 */
#include <algorithm>
#include <array>
#include <bit>

#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {

MemoryTypeOrder RankMemoryTypes(const VkPhysicalDeviceMemoryProperties& properties,
                                u32 memory_type_bits, const VmaAllocationCreateInfo& info) {
    VkMemoryPropertyFlags required = info.requiredFlags;
    VkMemoryPropertyFlags preferred = info.preferredFlags;
    VkMemoryPropertyFlags unwanted = 0;

    const bool is_auto = info.usage == VMA_MEMORY_USAGE_AUTO ||
                         info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE ||
                         info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    if (is_auto) {
        const bool sequential = info.flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        const bool random = info.flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        const bool host_access = sequential || random;
        if (host_access) {
            required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        }
        // Random access wins when both host flags are set.
        if (random) {
            preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        } else if (sequential) {
            // Write-combined memory is the fast path for streaming writes.
            unwanted |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        }
        const bool prefer_device = info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE ||
                                   (info.usage == VMA_MEMORY_USAGE_AUTO && !host_access);
        if (prefer_device) {
            preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        } else {
            unwanted |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        }
        if (!host_access) {
            unwanted |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        }
    }
    // Special-purpose memory is only ever taken when asked for.
    const VkMemoryPropertyFlags special =
        VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT |
        VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD | VK_MEMORY_PROPERTY_DEVICE_UNCACHED_BIT_AMD;

    struct Candidate {
        u32 index;
        int cost;
    };
    std::array<Candidate, VK_MAX_MEMORY_TYPES> candidates;
    u32 count = 0;
    // A zero info.memoryTypeBits means no restriction, so only the memory_type_bits argument
    // applies.
    const u32 allowed = memory_type_bits & (info.memoryTypeBits ? info.memoryTypeBits : ~0u);
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        const VkMemoryPropertyFlags flags = properties.memoryTypes[i].propertyFlags;
        if (!(allowed & (1u << i)) || (flags & required) != required ||
            (flags & special & ~required) != 0) {
            continue;
        }
        // One point per preferred bit missing and per unwanted bit present. Under AUTO without
        // host access, a purely device-local type costs 0, one that is also host-visible 1, and a
        // host-visible type outside device memory 2. A bit in both sets costs one point either
        // way, so it cancels out.
        const int cost = std::popcount(preferred & ~flags) + std::popcount(unwanted & flags);
        candidates[count++] = {i, cost};
    }
    // Insertion sort: stable, and for at most 32 entries cheaper than a general sort
    // (which would take a heap buffer on every allocation).
    for (u32 i = 1; i < count; ++i) {
        const Candidate moving = candidates[i];
        u32 j = i;
        for (; j > 0 && candidates[j - 1].cost > moving.cost; --j) {
            candidates[j] = candidates[j - 1];
        }
        candidates[j] = moving;
    }
    // With no eligible type, count is 0; entries past count are not filled here.
    MemoryTypeOrder ranked;
    ranked.count = count;
    for (u32 i = 0; i < count; ++i) {
        ranked.types[i] = candidates[i].index;
    }
    return ranked;
}

// The offset is relative to the allocation and must not exceed its size, as the subtraction is
// unsigned. With allocation_offset 100, allocation_size 50, offset 10, size 20 and atom 64, bytes
// 110 to 130 widen to 64 to 192, giving {64, 128}.
MemoryRange NonCoherentRange(VkDeviceSize allocation_offset, VkDeviceSize allocation_size,
                             VkDeviceSize memory_size, VkDeviceSize atom, VkDeviceSize offset,
                             VkDeviceSize size) {
    // A size past the allocation's end (VK_WHOLE_SIZE among them) reaches the end.
    const VkDeviceSize end = size >= allocation_size - offset ? allocation_size : offset + size;
    const VkDeviceSize begin = (allocation_offset + offset) / atom * atom;
    // Rounding up could run past the memory's end when memory_size is no multiple of the atom.
    const VkDeviceSize last =
        std::min(memory_size, (allocation_offset + end + atom - 1) / atom * atom);
    return {begin, last - begin};
}

} // namespace Vulkan
