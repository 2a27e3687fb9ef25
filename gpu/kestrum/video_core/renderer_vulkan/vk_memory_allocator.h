#pragma once

// The device-memory allocator of the renderer: every buffer and image gets its
// memory here. Small resources are placed inside large blocks of device memory
// (one vkAllocateMemory serves thousands of them); large ones, and those that
// ask or whose driver asks for it, get memory of their own. Blocks are
// persistently mapped once any allocation in them wants a pointer. Failures
// come back as VkResult. The call names and flag values follow the public
// interface of the Vulkan Memory Allocator, which the renderer was written
// against. All calls are thread-safe; no lock is held across a driver call
// except the map lock while memory is mapped for the first time. When a new
// block cannot be had, smaller ones are tried, down to the request's size.

#include <array>

#include <vulkan/vulkan_core.h>

#include "common/types.h"

VK_DEFINE_HANDLE(VmaAllocator)
VK_DEFINE_HANDLE(VmaAllocation)

enum VmaAllocatorCreateFlagBits : u32 {
    // Device memory may back buffers whose device address shaders use.
    VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT = 0x20,
};
using VmaAllocatorCreateFlags = VkFlags;

enum VmaMemoryUsage : u32 {
    // Only requiredFlags and preferredFlags decide.
    VMA_MEMORY_USAGE_UNKNOWN = 0,
    VMA_MEMORY_USAGE_AUTO = 7,
    VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,
    VMA_MEMORY_USAGE_AUTO_PREFER_HOST = 9,
};

enum VmaAllocationCreateFlagBits : u32 {
    VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x1,
    VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x4,
    VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT = 0x100,
    VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x400,
    VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x800,
};
using VmaAllocationCreateFlags = VkFlags;

using PFN_vmaAllocateDeviceMemoryFunction = void (*)(VmaAllocator allocator, u32 memory_type,
                                                     VkDeviceMemory memory, VkDeviceSize size,
                                                     void* user_data);
using PFN_vmaFreeDeviceMemoryFunction = void (*)(VmaAllocator allocator, u32 memory_type,
                                                 VkDeviceMemory memory, VkDeviceSize size,
                                                 void* user_data);

// Called after every vkAllocateMemory and before every vkFreeMemory.
struct VmaDeviceMemoryCallbacks {
    PFN_vmaAllocateDeviceMemoryFunction pfnAllocate;
    PFN_vmaFreeDeviceMemoryFunction pfnFree;
    void* pUserData;
};

// The allocator fetches every other entry point through these two.
struct VmaVulkanFunctions {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr;
};

struct VmaAllocatorCreateInfo {
    VmaAllocatorCreateFlags flags;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    // Block size on heaps above 1 GiB; 0 means 256 MiB. Smaller heaps use 1/8 of their size.
    VkDeviceSize preferredLargeHeapBlockSize;
    const VkAllocationCallbacks* pAllocationCallbacks;
    const VmaDeviceMemoryCallbacks* pDeviceMemoryCallbacks;
    const VkDeviceSize* pHeapSizeLimit;
    const VmaVulkanFunctions* pVulkanFunctions;
    VkInstance instance;
    u32 vulkanApiVersion;
    const VkExternalMemoryHandleTypeFlagsKHR* pTypeExternalMemoryHandleTypes;
};

struct VmaAllocationCreateInfo {
    VmaAllocationCreateFlags flags;
    VmaMemoryUsage usage;
    VkMemoryPropertyFlags requiredFlags;
    VkMemoryPropertyFlags preferredFlags;
    // Memory types allowed; 0 means all.
    u32 memoryTypeBits;
};

struct VmaAllocationInfo {
    u32 memoryType;
    VkDeviceMemory deviceMemory;
    VkDeviceSize offset;
    VkDeviceSize size;
    // Non-null while the allocation is mapped (always, with the MAPPED flag on host-visible memory).
    void* pMappedData;
};

struct VmaStatistics {
    u32 blockCount;      // device memory objects (a dedicated allocation is one block)
    u32 allocationCount; // live allocations
    VkDeviceSize blockBytes;
    VkDeviceSize allocationBytes;
};

struct VmaTotalStatistics {
    VmaStatistics memoryType[VK_MAX_MEMORY_TYPES];
    VmaStatistics memoryHeap[VK_MAX_MEMORY_HEAPS];
    VmaStatistics total;
};

struct VmaBudget {
    VmaStatistics statistics;
    VkDeviceSize usage;  // bytes of device memory this allocator holds on the heap
    VkDeviceSize budget; // 80% of the heap: the WITHIN_BUDGET limit
};

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* create_info, VmaAllocator* allocator);
// Every allocation should be freed before: each one still live is reported (size, usage,
// name) and its memory released with the blocks.
void vmaDestroyAllocator(VmaAllocator allocator);

// Memory for a resource the caller creates and binds itself: a buffer or a linearly tiled
// image (optimally tiled images go through vmaCreateImage, which keeps them apart).
VkResult vmaAllocateMemory(VmaAllocator allocator, const VkMemoryRequirements* requirements,
                           const VmaAllocationCreateInfo* alloc_info, VmaAllocation* allocation,
                           VmaAllocationInfo* allocation_info);
void vmaFreeMemory(VmaAllocator allocator, VmaAllocation allocation);
// Copies the name; it appears in the report of leaked allocations.
void vmaSetAllocationName(VmaAllocator allocator, VmaAllocation allocation, const char* name);

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* alloc_info, VkBuffer* buffer,
                         VmaAllocation* allocation, VmaAllocationInfo* allocation_info);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* image_info,
                        const VmaAllocationCreateInfo* alloc_info, VkImage* image,
                        VmaAllocation* allocation, VmaAllocationInfo* allocation_info);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation,
                          VmaAllocationInfo* allocation_info);
void vmaGetAllocationMemoryProperties(VmaAllocator allocator, VmaAllocation allocation,
                                      VkMemoryPropertyFlags* flags);
VkResult vmaMapMemory(VmaAllocator allocator, VmaAllocation allocation, void** data);
void vmaUnmapMemory(VmaAllocator allocator, VmaAllocation allocation);
// Offsets are relative to the allocation; VK_WHOLE_SIZE reaches its end. The range is
// widened to nonCoherentAtomSize; on host-coherent memory nothing is done. Memory that was
// never mapped is mapped first, as Vulkan only flushes mapped memory.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size);
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation,
                                 VkDeviceSize offset, VkDeviceSize size);

void vmaCalculateStatistics(VmaAllocator allocator, VmaTotalStatistics* stats);
// One entry per memory heap.
void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* budgets);

namespace Vulkan {

// The memory types an allocation may use, best first: every required property present,
// then fewest missing preferred properties and fewest unwanted ones (lowest index on ties).
// The AUTO usages add their preferences: host access requires host-visible memory, random
// access prefers cached memory, sequential writes avoid it, and device-only resources
// avoid host-visible memory so that mappable device memory stays free.
struct MemoryTypeOrder {
    std::array<u32, VK_MAX_MEMORY_TYPES> types;
    u32 count;

    const u32* begin() const {
        return types.data();
    }
    const u32* end() const {
        return types.data() + count;
    }
};

MemoryTypeOrder RankMemoryTypes(const VkPhysicalDeviceMemoryProperties& properties,
                                u32 memory_type_bits, const VmaAllocationCreateInfo& info);

struct MemoryRange {
    VkDeviceSize offset;
    VkDeviceSize size;
};

// The bytes of the memory object that flushing or invalidating [offset, offset + size) of an
// allocation covers: widened to whole atoms, never past the memory object's end.
// `size` may be VK_WHOLE_SIZE; `offset` lies inside the allocation.
MemoryRange NonCoherentRange(VkDeviceSize allocation_offset, VkDeviceSize allocation_size,
                             VkDeviceSize memory_size, VkDeviceSize atom, VkDeviceSize offset,
                             VkDeviceSize size);

} // namespace Vulkan
