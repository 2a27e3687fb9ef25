#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_memory_block.h"

namespace {

// A zeroed Vulkan structure of the given type.
template <typename T>
T Make(VkStructureType type) {
    T structure{};
    structure.sType = type;
    return structure;
}

constexpr VkDeviceSize kDefaultLargeHeapBlockSize = 256ull << 20;
constexpr VkDeviceSize kSmallHeapLimit = 1ull << 30;

// Buffers and linear images never share a block with optimal images, so the
// buffer-image granularity never separates neighbours.
enum class ResourceKind : u32 { Linear = 0, Optimal = 1 };

struct DeviceFunctions {
    PFN_vkGetPhysicalDeviceProperties GetPhysicalDeviceProperties;
    PFN_vkGetPhysicalDeviceMemoryProperties GetPhysicalDeviceMemoryProperties;
    PFN_vkAllocateMemory AllocateMemory;
    PFN_vkFreeMemory FreeMemory;
    PFN_vkMapMemory MapMemory;
    PFN_vkUnmapMemory UnmapMemory;
    PFN_vkFlushMappedMemoryRanges FlushMappedMemoryRanges;
    PFN_vkInvalidateMappedMemoryRanges InvalidateMappedMemoryRanges;
    PFN_vkCreateBuffer CreateBuffer;
    PFN_vkDestroyBuffer DestroyBuffer;
    PFN_vkCreateImage CreateImage;
    PFN_vkDestroyImage DestroyImage;
    PFN_vkGetBufferMemoryRequirements2 GetBufferMemoryRequirements2;
    PFN_vkGetImageMemoryRequirements2 GetImageMemoryRequirements2;
    PFN_vkBindBufferMemory BindBufferMemory;
    PFN_vkBindImageMemory BindImageMemory;
};

struct Block {
    VkDeviceMemory memory;
    u32 type;
    ResourceKind kind;
    Vulkan::BlockSpace space;
    void* mapped = nullptr;
    u32 allocations = 0;
};

struct Requirements {
    VkMemoryRequirements memory;
    bool dedicated; // the driver requires or prefers memory of its own
};

// What a buffer or image asks of the memory it is bound to.
struct Resource {
    ResourceKind kind;
    VkBuffer buffer;
    VkImage image;
    bool device_address;
};

} // namespace

struct VmaAllocation_T {
    Block* block; // null for a dedicated allocation
    VkDeviceMemory memory;
    VkDeviceSize offset;
    VkDeviceSize size;
    VkDeviceSize footprint; // bytes taken from the block (size rounded for non-coherent memory)
    u32 type;
    void* mapped; // pointer to the allocation's first byte while mapped
};

struct VmaAllocator_T {
    VkDevice device;
    VkPhysicalDeviceMemoryProperties memory_properties;
    VkDeviceSize non_coherent_atom_size;
    VkDeviceSize large_heap_block_size;
    bool device_address;
    VmaDeviceMemoryCallbacks callbacks{};
    DeviceFunctions vk{};

    std::mutex mutex;
    std::array<std::vector<std::unique_ptr<Block>>, 2 * VK_MAX_MEMORY_TYPES> blocks;
    std::array<VmaStatistics, VK_MAX_MEMORY_TYPES> type_stats{};
    std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> heap_usage{};

    u32 HeapOf(u32 type) const {
        return memory_properties.memoryTypes[type].heapIndex;
    }
    VkMemoryPropertyFlags FlagsOf(u32 type) const {
        return memory_properties.memoryTypes[type].propertyFlags;
    }
    bool IsNonCoherentHostMemory(u32 type) const {
        const VkMemoryPropertyFlags flags = FlagsOf(type);
        return (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
               !(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    }
    VkDeviceSize HeapBudget(u32 heap) const {
        return memory_properties.memoryHeaps[heap].size / 10 * 8;
    }
    VkDeviceSize BlockSizeFor(u32 type) const {
        const VkDeviceSize heap_size = memory_properties.memoryHeaps[HeapOf(type)].size;
        return heap_size <= kSmallHeapLimit ? heap_size / 8 : large_heap_block_size;
    }
    std::vector<std::unique_ptr<Block>>& BlocksOf(u32 type, ResourceKind kind) {
        return blocks[type * 2 + static_cast<u32>(kind)];
    }
};

namespace {

template <typename T>
T Load(PFN_vkGetDeviceProcAddr get, VkDevice device, const char* name) {
    return reinterpret_cast<T>(get(device, name));
}

bool LoadFunctions(const VmaAllocatorCreateInfo& info, DeviceFunctions& vk) {
    const PFN_vkGetInstanceProcAddr gipa = info.pVulkanFunctions->vkGetInstanceProcAddr;
    const PFN_vkGetDeviceProcAddr gdpa = info.pVulkanFunctions->vkGetDeviceProcAddr;
    vk.GetPhysicalDeviceProperties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        gipa(info.instance, "vkGetPhysicalDeviceProperties"));
    vk.GetPhysicalDeviceMemoryProperties =
        reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
            gipa(info.instance, "vkGetPhysicalDeviceMemoryProperties"));
    const VkDevice d = info.device;
    vk.AllocateMemory = Load<PFN_vkAllocateMemory>(gdpa, d, "vkAllocateMemory");
    vk.FreeMemory = Load<PFN_vkFreeMemory>(gdpa, d, "vkFreeMemory");
    vk.MapMemory = Load<PFN_vkMapMemory>(gdpa, d, "vkMapMemory");
    vk.UnmapMemory = Load<PFN_vkUnmapMemory>(gdpa, d, "vkUnmapMemory");
    vk.FlushMappedMemoryRanges =
        Load<PFN_vkFlushMappedMemoryRanges>(gdpa, d, "vkFlushMappedMemoryRanges");
    vk.InvalidateMappedMemoryRanges =
        Load<PFN_vkInvalidateMappedMemoryRanges>(gdpa, d, "vkInvalidateMappedMemoryRanges");
    vk.CreateBuffer = Load<PFN_vkCreateBuffer>(gdpa, d, "vkCreateBuffer");
    vk.DestroyBuffer = Load<PFN_vkDestroyBuffer>(gdpa, d, "vkDestroyBuffer");
    vk.CreateImage = Load<PFN_vkCreateImage>(gdpa, d, "vkCreateImage");
    vk.DestroyImage = Load<PFN_vkDestroyImage>(gdpa, d, "vkDestroyImage");
    vk.GetBufferMemoryRequirements2 =
        Load<PFN_vkGetBufferMemoryRequirements2>(gdpa, d, "vkGetBufferMemoryRequirements2");
    vk.GetImageMemoryRequirements2 =
        Load<PFN_vkGetImageMemoryRequirements2>(gdpa, d, "vkGetImageMemoryRequirements2");
    vk.BindBufferMemory = Load<PFN_vkBindBufferMemory>(gdpa, d, "vkBindBufferMemory");
    vk.BindImageMemory = Load<PFN_vkBindImageMemory>(gdpa, d, "vkBindImageMemory");
    const void* const all[] = {
        reinterpret_cast<void*>(vk.GetPhysicalDeviceProperties),
        reinterpret_cast<void*>(vk.GetPhysicalDeviceMemoryProperties),
        reinterpret_cast<void*>(vk.AllocateMemory),
        reinterpret_cast<void*>(vk.FreeMemory),
        reinterpret_cast<void*>(vk.MapMemory),
        reinterpret_cast<void*>(vk.UnmapMemory),
        reinterpret_cast<void*>(vk.FlushMappedMemoryRanges),
        reinterpret_cast<void*>(vk.InvalidateMappedMemoryRanges),
        reinterpret_cast<void*>(vk.CreateBuffer),
        reinterpret_cast<void*>(vk.DestroyBuffer),
        reinterpret_cast<void*>(vk.CreateImage),
        reinterpret_cast<void*>(vk.DestroyImage),
        reinterpret_cast<void*>(vk.GetBufferMemoryRequirements2),
        reinterpret_cast<void*>(vk.GetImageMemoryRequirements2),
        reinterpret_cast<void*>(vk.BindBufferMemory),
        reinterpret_cast<void*>(vk.BindImageMemory),
    };
    return std::none_of(std::begin(all), std::end(all), [](const void* f) { return f == nullptr; });
}

void AddStats(VmaStatistics& into, const VmaStatistics& from) {
    into.blockCount += from.blockCount;
    into.allocationCount += from.allocationCount;
    into.blockBytes += from.blockBytes;
    into.allocationBytes += from.allocationBytes;
}

VkResult AllocateDeviceMemory(VmaAllocator a, u32 type, VkDeviceSize size, const Resource* dedicated,
                              VkDeviceMemory* memory) {
    auto flags_info = Make<VkMemoryAllocateFlagsInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO);
    auto dedicated_info = Make<VkMemoryDedicatedAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
    auto info = Make<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    info.allocationSize = size;
    info.memoryTypeIndex = type;
    const void* chain = nullptr;
    // Blocks may back any buffer, so they all carry the address bit when it is in use.
    if (a->device_address && (dedicated == nullptr || dedicated->device_address)) {
        flags_info.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        chain = &flags_info;
    }
    if (dedicated != nullptr) {
        dedicated_info.pNext = chain;
        dedicated_info.buffer = dedicated->buffer;
        dedicated_info.image = dedicated->image;
        chain = &dedicated_info;
    }
    info.pNext = chain;
    const u32 heap = a->HeapOf(type);
    const VkResult result = a->vk.AllocateMemory(a->device, &info, nullptr, memory);
    if (result != VK_SUCCESS) {
        return result;
    }
    a->heap_usage[heap] += size;
    a->type_stats[type].blockCount++;
    a->type_stats[type].blockBytes += size;
    if (a->callbacks.pfnAllocate != nullptr) {
        a->callbacks.pfnAllocate(a, type, *memory, size, a->callbacks.pUserData);
    }
    return VK_SUCCESS;
}

void FreeDeviceMemory(VmaAllocator a, u32 type, VkDeviceMemory memory, VkDeviceSize size) {
    if (a->callbacks.pfnFree != nullptr) {
        a->callbacks.pfnFree(a, type, memory, size, a->callbacks.pUserData);
    }
    a->vk.FreeMemory(a->device, memory, nullptr);
    a->heap_usage[a->HeapOf(type)] -= size;
    a->type_stats[type].blockCount--;
    a->type_stats[type].blockBytes -= size;
}

bool IsHostVisible(VmaAllocator a, u32 type) {
    return a->FlagsOf(type) & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
}

VkResult MapBlock(VmaAllocator a, Block& block) {
    if (block.mapped == nullptr) {
        return a->vk.MapMemory(a->device, block.memory, 0, VK_WHOLE_SIZE, 0, &block.mapped);
    }
    return VK_SUCCESS;
}

bool FitsBudget(VmaAllocator a, u32 type, VkDeviceSize size) {
    const u32 heap = a->HeapOf(type);
    return a->heap_usage[heap] + size <= a->HeapBudget(heap);
}

// A dedicated allocation: its own device memory, mapped for its whole life when asked.
VkResult AllocateDedicated(VmaAllocator a, u32 type, const Requirements& req,
                           const Resource& resource, bool within_budget, bool map,
                           VmaAllocation* out) {
    const VkDeviceSize size = req.memory.size;
    if (within_budget && !FitsBudget(a, type, size)) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkDeviceMemory memory;
    VkResult result = AllocateDeviceMemory(a, type, size, &resource, &memory);
    if (result != VK_SUCCESS) {
        return result;
    }
    void* mapped = nullptr;
    if (map && IsHostVisible(a, type)) {
        result = a->vk.MapMemory(a->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        if (result != VK_SUCCESS) {
            FreeDeviceMemory(a, type, memory, size);
            return result;
        }
    }
    *out = new VmaAllocation_T{nullptr, memory, 0, size, size, type, mapped};
    return VK_SUCCESS;
}

// A range inside a block of the type, making a new block when none has room.
VkResult AllocateFromBlock(VmaAllocator a, u32 type, const Requirements& req, ResourceKind kind,
                           bool within_budget, bool map, VmaAllocation* out) {
    VkDeviceSize alignment = req.memory.alignment;
    VkDeviceSize footprint = req.memory.size;
    if (a->IsNonCoherentHostMemory(type)) {
        // Flushing or invalidating one allocation must never touch a neighbour's bytes.
        alignment = std::max(alignment, a->non_coherent_atom_size);
        footprint = (footprint + a->non_coherent_atom_size - 1) & ~(a->non_coherent_atom_size - 1);
    }
    auto& list = a->BlocksOf(type, kind);
    Block* chosen = nullptr;
    VkDeviceSize offset = 0;
    for (auto& block : list) {
        if (const auto found = block->space.Allocate(footprint, alignment)) {
            chosen = block.get();
            offset = *found;
            break;
        }
    }
    if (chosen == nullptr) {
        const VkDeviceSize block_size = a->BlockSizeFor(type);
        if (within_budget && !FitsBudget(a, type, block_size)) {
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        VkDeviceMemory memory;
        const VkResult result = AllocateDeviceMemory(a, type, block_size, nullptr, &memory);
        if (result != VK_SUCCESS) {
            return result;
        }
        list.push_back(std::make_unique<Block>(Block{memory, type, kind, Vulkan::BlockSpace{block_size}}));
        chosen = list.back().get();
        offset = *chosen->space.Allocate(footprint, alignment);
    }
    void* mapped = nullptr;
    if (map && IsHostVisible(a, type)) {
        const VkResult result = MapBlock(a, *chosen);
        if (result != VK_SUCCESS) {
            chosen->space.Free(offset, footprint);
            return result;
        }
        mapped = static_cast<u8*>(chosen->mapped) + offset;
    }
    chosen->allocations++;
    *out = new VmaAllocation_T{chosen, chosen->memory, offset, req.memory.size, footprint, type,
                               mapped};
    return VK_SUCCESS;
}

// Keeps one empty block per list for reuse, so that a create-destroy cycle does
// not allocate device memory each time.
void ReleaseEmptyBlocks(VmaAllocator a, std::vector<std::unique_ptr<Block>>& list,
                        const Block* just_emptied) {
    const auto is_empty = [](const std::unique_ptr<Block>& b) { return b->allocations == 0; };
    if (std::count_if(list.begin(), list.end(), is_empty) < 2) {
        return;
    }
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const std::unique_ptr<Block>& b) { return b.get() == just_emptied; });
    Block& block = **it;
    if (block.mapped != nullptr) {
        a->vk.UnmapMemory(a->device, block.memory);
    }
    FreeDeviceMemory(a, block.type, block.memory, block.space.Size());
    list.erase(it);
}

VkResult Allocate(VmaAllocator a, const Requirements& req, const Resource& resource,
                  const VmaAllocationCreateInfo& info, VmaAllocation* out) {
    const Vulkan::MemoryTypeOrder types =
        Vulkan::RankMemoryTypes(a->memory_properties, req.memory.memoryTypeBits, info);
    if (types.count == 0) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    const bool within_budget = info.flags & VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    const bool map = info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT;
    std::scoped_lock lock{a->mutex};
    VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (const u32 type : types) {
        // Large resources would waste most of a block and fragment it.
        const bool dedicated = (info.flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) ||
                               req.dedicated || req.memory.size > a->BlockSizeFor(type) / 2;
        result = dedicated
                     ? AllocateDedicated(a, type, req, resource, within_budget, map, out)
                     : AllocateFromBlock(a, type, req, resource.kind, within_budget, map, out);
        if (result == VK_SUCCESS) {
            a->type_stats[type].allocationCount++;
            a->type_stats[type].allocationBytes += (*out)->size;
            return VK_SUCCESS;
        }
    }
    return result;
}

void Free(VmaAllocator a, VmaAllocation allocation) {
    std::scoped_lock lock{a->mutex};
    const u32 type = allocation->type;
    a->type_stats[type].allocationCount--;
    a->type_stats[type].allocationBytes -= allocation->size;
    if (Block* block = allocation->block) {
        block->space.Free(allocation->offset, allocation->footprint);
        if (--block->allocations == 0) {
            ReleaseEmptyBlocks(a, a->BlocksOf(type, block->kind), block);
        }
    } else {
        if (allocation->mapped != nullptr) {
            a->vk.UnmapMemory(a->device, allocation->memory);
        }
        FreeDeviceMemory(a, type, allocation->memory, allocation->size);
    }
    delete allocation;
}

Requirements ReadRequirements(const VkMemoryRequirements2& req2,
                              const VkMemoryDedicatedRequirements& dedicated) {
    return {req2.memoryRequirements,
            dedicated.requiresDedicatedAllocation == VK_TRUE ||
                dedicated.prefersDedicatedAllocation == VK_TRUE};
}

void FillInfo(VmaAllocation allocation, VmaAllocationInfo* info) {
    if (info != nullptr) {
        *info = {allocation->type, allocation->memory, allocation->offset, allocation->size,
                 allocation->mapped};
    }
}

VkResult FlushOrInvalidate(VmaAllocator a, VmaAllocation allocation, VkDeviceSize offset,
                           VkDeviceSize size, bool flush) {
    if (!a->IsNonCoherentHostMemory(allocation->type) || offset >= allocation->size) {
        return VK_SUCCESS;
    }
    const VkDeviceSize memory_size =
        allocation->block != nullptr ? allocation->block->space.Size() : allocation->size;
    const Vulkan::MemoryRange widened =
        Vulkan::NonCoherentRange(allocation->offset, allocation->size, memory_size,
                                 a->non_coherent_atom_size, offset, size);
    auto range = Make<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
    range.memory = allocation->memory;
    range.offset = widened.offset;
    range.size = widened.size;
    return flush ? a->vk.FlushMappedMemoryRanges(a->device, 1, &range)
                 : a->vk.InvalidateMappedMemoryRanges(a->device, 1, &range);
}

// The memory needs of a new buffer or image, with the driver's advice on
// dedicated memory.
template <typename Info, typename Handle, typename GetFn>
Requirements QueryRequirements(VmaAllocator a, VkStructureType info_type, Handle Info::*target,
                               Handle handle, GetFn get) {
    auto dedicated = Make<VkMemoryDedicatedRequirements>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS);
    auto req2 = Make<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2);
    req2.pNext = &dedicated;
    auto info = Make<Info>(info_type);
    info.*target = handle;
    get(a->device, &info, &req2);
    return ReadRequirements(req2, dedicated);
}

// Gives a freshly created buffer or image its memory and binds it; on any
// failure both the memory and the resource are released again.
template <typename Handle, typename BindFn, typename DestroyFn>
VkResult AllocateAndBind(VmaAllocator a, Handle* handle, const Requirements& req,
                         const Resource& resource, const VmaAllocationCreateInfo& alloc_info,
                         VmaAllocation* allocation, VmaAllocationInfo* allocation_info, BindFn bind,
                         DestroyFn destroy) {
    VkResult result = Allocate(a, req, resource, alloc_info, allocation);
    if (result == VK_SUCCESS) {
        result = bind(a->device, *handle, (*allocation)->memory, (*allocation)->offset);
        if (result != VK_SUCCESS) {
            Free(a, *allocation);
            *allocation = VK_NULL_HANDLE;
        }
    }
    if (result != VK_SUCCESS) {
        destroy(a->device, *handle, nullptr);
        *handle = VK_NULL_HANDLE;
        return result;
    }
    FillInfo(*allocation, allocation_info);
    return VK_SUCCESS;
}

} // namespace

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* info, VmaAllocator* allocator) {
    *allocator = VK_NULL_HANDLE;
    if (info == nullptr || info->device == VK_NULL_HANDLE || info->pVulkanFunctions == nullptr ||
        info->pVulkanFunctions->vkGetInstanceProcAddr == nullptr ||
        info->pVulkanFunctions->vkGetDeviceProcAddr == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    auto a = std::make_unique<VmaAllocator_T>();
    if (!LoadFunctions(*info, a->vk)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    a->device = info->device;
    a->device_address = info->flags & VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
    a->large_heap_block_size = info->preferredLargeHeapBlockSize != 0
                                   ? info->preferredLargeHeapBlockSize
                                   : kDefaultLargeHeapBlockSize;
    if (info->pDeviceMemoryCallbacks != nullptr) {
        a->callbacks = *info->pDeviceMemoryCallbacks;
    }
    VkPhysicalDeviceProperties properties;
    a->vk.GetPhysicalDeviceProperties(info->physicalDevice, &properties);
    a->non_coherent_atom_size = std::max<VkDeviceSize>(properties.limits.nonCoherentAtomSize, 1);
    a->vk.GetPhysicalDeviceMemoryProperties(info->physicalDevice, &a->memory_properties);
    *allocator = a.release();
    return VK_SUCCESS;
}

void vmaDestroyAllocator(VmaAllocator allocator) {
    if (allocator == VK_NULL_HANDLE) {
        return;
    }
    for (auto& list : allocator->blocks) {
        for (auto& block : list) {
            if (block->mapped != nullptr) {
                allocator->vk.UnmapMemory(allocator->device, block->memory);
            }
            FreeDeviceMemory(allocator, block->type, block->memory, block->space.Size());
        }
    }
    delete allocator;
}

VkResult vmaCreateBuffer(VmaAllocator a, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* alloc_info, VkBuffer* buffer,
                         VmaAllocation* allocation, VmaAllocationInfo* allocation_info) {
    *buffer = VK_NULL_HANDLE;
    *allocation = VK_NULL_HANDLE;
    VkResult result = a->vk.CreateBuffer(a->device, buffer_info, nullptr, buffer);
    if (result != VK_SUCCESS) {
        return result;
    }
    const Requirements req = QueryRequirements(
        a, VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2, &VkBufferMemoryRequirementsInfo2::buffer,
        *buffer, a->vk.GetBufferMemoryRequirements2);
    const bool device_address =
        buffer_info->usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    const Resource resource{ResourceKind::Linear, *buffer, VK_NULL_HANDLE, device_address};
    return AllocateAndBind(a, buffer, req, resource, *alloc_info,
                           allocation, allocation_info, a->vk.BindBufferMemory,
                           a->vk.DestroyBuffer);
}

void vmaDestroyBuffer(VmaAllocator a, VkBuffer buffer, VmaAllocation allocation) {
    if (buffer != VK_NULL_HANDLE) {
        a->vk.DestroyBuffer(a->device, buffer, nullptr);
    }
    if (allocation != VK_NULL_HANDLE) {
        Free(a, allocation);
    }
}

VkResult vmaCreateImage(VmaAllocator a, const VkImageCreateInfo* image_info,
                        const VmaAllocationCreateInfo* alloc_info, VkImage* image,
                        VmaAllocation* allocation, VmaAllocationInfo* allocation_info) {
    *image = VK_NULL_HANDLE;
    *allocation = VK_NULL_HANDLE;
    VkResult result = a->vk.CreateImage(a->device, image_info, nullptr, image);
    if (result != VK_SUCCESS) {
        return result;
    }
    const Requirements req = QueryRequirements(
        a, VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, &VkImageMemoryRequirementsInfo2::image,
        *image, a->vk.GetImageMemoryRequirements2);
    const ResourceKind kind = image_info->tiling == VK_IMAGE_TILING_OPTIMAL
                                  ? ResourceKind::Optimal
                                  : ResourceKind::Linear;
    const Resource resource{kind, VK_NULL_HANDLE, *image, false};
    return AllocateAndBind(a, image, req, resource, *alloc_info,
                           allocation, allocation_info, a->vk.BindImageMemory,
                           a->vk.DestroyImage);
}

void vmaDestroyImage(VmaAllocator a, VkImage image, VmaAllocation allocation) {
    if (image != VK_NULL_HANDLE) {
        a->vk.DestroyImage(a->device, image, nullptr);
    }
    if (allocation != VK_NULL_HANDLE) {
        Free(a, allocation);
    }
}

void vmaGetAllocationInfo(VmaAllocator a, VmaAllocation allocation, VmaAllocationInfo* info) {
    std::scoped_lock lock{a->mutex};
    FillInfo(allocation, info);
}

void vmaGetAllocationMemoryProperties(VmaAllocator a, VmaAllocation allocation,
                                      VkMemoryPropertyFlags* flags) {
    *flags = a->FlagsOf(allocation->type);
}

VkResult vmaMapMemory(VmaAllocator a, VmaAllocation allocation, void** data) {
    *data = nullptr;
    if (!IsHostVisible(a, allocation->type)) {
        return VK_ERROR_MEMORY_MAP_FAILED;
    }
    std::scoped_lock lock{a->mutex};
    if (allocation->mapped == nullptr) {
        if (Block* block = allocation->block) {
            const VkResult result = MapBlock(a, *block);
            if (result != VK_SUCCESS) {
                return result;
            }
            allocation->mapped = static_cast<u8*>(block->mapped) + allocation->offset;
        } else {
            const VkResult result = a->vk.MapMemory(a->device, allocation->memory, 0, VK_WHOLE_SIZE,
                                                    0, &allocation->mapped);
            if (result != VK_SUCCESS) {
                return result;
            }
        }
    }
    *data = allocation->mapped;
    return VK_SUCCESS;
}

void vmaUnmapMemory(VmaAllocator, VmaAllocation) {
    // Mappings stay until the allocation (or its block) is freed: mapping is not free on
    // every driver, and the renderer maps the same memory again and again.
}

VkResult vmaFlushAllocation(VmaAllocator a, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size) {
    return FlushOrInvalidate(a, allocation, offset, size, true);
}

VkResult vmaInvalidateAllocation(VmaAllocator a, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size) {
    return FlushOrInvalidate(a, allocation, offset, size, false);
}

void vmaCalculateStatistics(VmaAllocator a, VmaTotalStatistics* stats) {
    *stats = {};
    std::scoped_lock lock{a->mutex};
    for (u32 type = 0; type < a->memory_properties.memoryTypeCount; ++type) {
        stats->memoryType[type] = a->type_stats[type];
        AddStats(stats->memoryHeap[a->HeapOf(type)], a->type_stats[type]);
        AddStats(stats->total, a->type_stats[type]);
    }
}

void vmaGetHeapBudgets(VmaAllocator a, VmaBudget* budgets) {
    std::scoped_lock lock{a->mutex};
    for (u32 heap = 0; heap < a->memory_properties.memoryHeapCount; ++heap) {
        budgets[heap] = {};
        budgets[heap].usage = a->heap_usage[heap];
        budgets[heap].budget = a->HeapBudget(heap);
    }
    for (u32 type = 0; type < a->memory_properties.memoryTypeCount; ++type) {
        AddStats(budgets[a->HeapOf(type)].statistics, a->type_stats[type]);
    }
}
