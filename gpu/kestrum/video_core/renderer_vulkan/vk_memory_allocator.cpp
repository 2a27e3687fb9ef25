/*
 * Hands out Vulkan device memory behind the vma* functions, either as a range of a larger shared
 * block or as a memory object of its own. A request ranks the memory types, tries them in order
 * until one serves it, then maps the memory if asked and, for buffers and images, binds it. Blocks
 * and allocation records belong to a stripe and change under its lock, while memory totals are
 * atomics kept by the allocator. Every record remembers its stripe, so a free returns there
 * whichever thread makes it. Destroying the allocator reports what is still live and releases it,
 * and must come after all other use.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/log.h"
#include "common/spin_lock.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_memory_block.h"

namespace {

// A zeroed Vulkan structure of the given type.
template <typename T>
T Make(VkStructureType type) {
    // Value initialisation leaves pNext null and the other fields zero, so callers set only what
    // differs.
    T structure{};
    structure.sType = type;
    return structure;
}

// 256 MiB, taken when the create info gives 0 as its preferred block size.
constexpr VkDeviceSize kDefaultLargeHeapBlockSize = 256ull << 20;
// Heaps of up to 1 GiB use an eighth of their size per block instead, see BlockSizeFor.
constexpr VkDeviceSize kSmallHeapLimit = 1ull << 30;

// Threads that allocate at the same time spread over this many independent sets
// of blocks, each under its own lock.
constexpr u32 kStripes = 8;

// Buffers and linear images never share a block with optimal images, so the
// buffer-image granularity never separates neighbours.
enum class ResourceKind : u32 { Linear = 0, Optimal = 1 };

// Filled once by LoadFunctions. Creating the allocator fails when one of these is null, so the
// rest of the code calls them unchecked.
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

// Aligned so that blocks of different stripes, used by different threads at once, never
// share a cache line.
struct alignas(64) Block {
    using Range = Vulkan::BlockSpace::Range;

    // CreateBlock initialises the first five members by position, so their order here must match
    // its argument list.
    VkDeviceMemory memory;
    u32 type;
    ResourceKind kind;
    u32 stripe;
    Vulkan::BlockSpace space;
    std::atomic<void*> mapped{nullptr}; // the whole block, once anything wanted a pointer
    // Live allocations in this block. A parked range does not count, so a block at 0 can still
    // hold one.
    u32 allocations = 0;
    // The range freed last stays out of the free space: the next request of the same
    // footprint takes it back at once, as create-and-destroy cycles of equal resources do.
    std::optional<Range> parked;
    // Bytes the parked range covers; it means something only while `parked` is set.
    VkDeviceSize parked_footprint = 0;

    // Finds room in three steps: the parked range if it matches exactly, then the free space, then
    // the free space again with the parked range returned to it. The alignment must be a power of
    // two for the mask test: with 256, a parked offset of 0x1300 passes, but 0x1340 leaves 0x40
    // and is refused. The stripe must be locked.
    std::optional<Range> Allocate(VkDeviceSize footprint, VkDeviceSize alignment) {
        if (parked && parked_footprint == footprint && (parked->offset & (alignment - 1)) == 0) {
            // The exchange empties `parked` in the same step, so the range cannot be handed out
            // twice.
            return std::exchange(parked, std::nullopt);
        }
        if (std::optional<Range> range = space.Allocate(footprint, alignment)) {
            return range;
        }
        // The parked range may be what keeps the request from fitting.
        if (parked) {
            // Clearing `parked` here also keeps a later Free from returning the same range a
            // second time.
            space.Free(std::exchange(parked, std::nullopt)->id);
            return space.Allocate(footprint, alignment);
        }
        // Tells AllocateFromBlock to look at the next block.
        return std::nullopt;
    }
    // Only one range is parked at a time, so the one parked before goes back to the free space
    // first. Freeing A and then B leaves A in the free space and B parked. The footprint must be
    // the one the range was allocated with, as the next Allocate compares against it.
    void Free(Range range, VkDeviceSize footprint) {
        if (parked) {
            space.Free(parked->id);
        }
        parked = range;
        parked_footprint = footprint;
    }
};

// The answer of the driver for one resource, with its two dedicated-memory hints merged into one
// flag by ReadRequirements.
struct Requirements {
    VkMemoryRequirements memory;
    bool dedicated; // the driver requires or prefers memory of its own
};

// Memory stands for a bare vmaAllocateMemory request, which has no handle to name in a dedicated
// allocation.
enum class ResourceType : u8 { Memory, Buffer, Image };

// What a buffer or image asks of the memory it is bound to.
struct Resource {
    ResourceKind kind;
    ResourceType type;
    VkFlags usage; // buffer or image usage, for the leak report
    // At most one of `buffer` and `image` is set. Both are copied into
    // VkMemoryDedicatedAllocateInfo, where Vulkan allows only one handle that is not null.
    VkBuffer buffer;
    VkImage image;
    // Decides whether dedicated memory gets the device address flag; blocks do not look at it.
    bool device_address;
};

// Live allocations of one memory type in one stripe. The bytes are requested sizes, not rounded
// footprints.
struct AllocationCounts {
    u32 count;
    VkDeviceSize bytes;
};

} // namespace

// The record behind a VmaAllocation handle. Records of block allocations are recycled after a
// free, so a handle kept past vmaFreeMemory may come to describe some other allocation.
struct VmaAllocation_T {
    Block* block; // null for a dedicated allocation
    // The block's memory object or the allocation's own. Only in the second case does freeing the
    // allocation always free this too.
    VkDeviceMemory memory;
    // Counted from the start of `memory`, and 0 for a dedicated allocation.
    VkDeviceSize offset;
    // Bytes the resource asked for. The statistics and the flush limits use this, not the
    // footprint.
    VkDeviceSize size;
    VkDeviceSize footprint; // bytes taken from the block (size rounded for non-coherent memory)
    u32 type;
    u32 range; // the block's id of the range
    // The stripe that tracks this record. Its lock must be held to link or unlink it, and
    // vmaFreeMemory goes by this index, not by the calling thread's current stripe.
    u32 stripe;
    // Dedicated memory once mapped (blocks keep their own pointer).
    std::atomic<void*> dedicated_mapped{nullptr};
    // Pointer to the allocation's first byte once the caller asked for it.
    std::atomic<void*> mapped{nullptr};
    // For the leak report.
    ResourceType resource_type;
    VkFlags resource_usage;
    VmaMemoryUsage usage;
    std::string name;
    // The stripe's list of live allocations.
    VmaAllocation_T* prev_live = nullptr;
    // Also links the record into the stripe's spare chain once it is freed; a record is never on
    // both lists at once.
    VmaAllocation_T* next_live = nullptr;
};

namespace {

// One set of blocks with its lock, and the allocations made through it. The lock
// guards a few hundred instructions at most and never a driver call, so it spins.
struct alignas(64) Stripe {
    Common::SpinLock mutex;
    // Two lists for each memory type, one per resource kind, indexed by BlocksOf.
    std::array<std::vector<std::unique_ptr<Block>>, 2 * VK_MAX_MEMORY_TYPES> blocks;
    std::array<AllocationCounts, VK_MAX_MEMORY_TYPES> counts{};
    VmaAllocation_T* live = nullptr;
    // Freed allocation records kept for reuse, chained through next_live.
    VmaAllocation_T* spare = nullptr;

    // Frees spare records only. Live ones are deleted by vmaDestroyAllocator before the stripes
    // go. The exchange reads next_live before the record is deleted.
    ~Stripe() {
        while (spare != nullptr) {
            delete std::exchange(spare, spare->next_live);
        }
    }

    // Linear and optimal lists of a type lie side by side: type 3 has its linear blocks at index 6
    // and its optimal ones at 7.
    std::vector<std::unique_ptr<Block>>& BlocksOf(u32 type, ResourceKind kind) {
        return blocks[type * 2 + static_cast<u32>(kind)];
    }
    // Pushes the record at the head of the live list. Its prev_live must already be null, as
    // NewAllocation leaves it, and its type and size must be set because they feed the counts. The
    // stripe must be locked.
    void Track(VmaAllocation_T* allocation) {
        allocation->next_live = live;
        if (live != nullptr) {
            live->prev_live = allocation;
        }
        live = allocation;
        counts[allocation->type].count++;
        counts[allocation->type].bytes += allocation->size;
    }
    // Type and size must be unchanged since Track, or the counts would drift and could wrap below
    // zero. The stripe must be locked.
    void Untrack(VmaAllocation_T* allocation) {
        if (allocation->prev_live != nullptr) {
            allocation->prev_live->next_live = allocation->next_live;
        } else {
            // A record without a predecessor is the head, so the list itself has to move on.
            live = allocation->next_live;
        }
        if (allocation->next_live != nullptr) {
            allocation->next_live->prev_live = allocation->prev_live;
        }
        counts[allocation->type].count--;
        counts[allocation->type].bytes -= allocation->size;
    }
};

// What each thread keeps between its allocations.
struct ThreadState {
    // The stripe this thread allocates through; it moves on whenever it finds its
    // stripe busy, so threads that allocate together end up on different stripes.
    u32 stripe = 0;
    // The memory types ranked for this thread's last request: the same kind of request
    // comes many times in a row. `allocator` is the serial number of the allocator.
    u64 allocator = 0;
    // This, `info` and `allocator` form the key under which `types` was ranked.
    u32 memory_type_bits = 0;
    VmaAllocationCreateInfo info{};
    Vulkan::MemoryTypeOrder types{};
};
// One state per thread, shared by all allocators the thread uses; the serial number tells their
// rankings apart.
thread_local ThreadState t_state;

// Starts at 1 so that the 0 in a new ThreadState matches no allocator. Unlike an address, a serial
// does not come back when an allocator is destroyed and another takes its place in memory.
std::atomic<u64> g_next_allocator_serial{1};

} // namespace

struct VmaAllocator_T {
    // Relaxed order is enough, since the number only has to be unique.
    u64 serial = g_next_allocator_serial.fetch_add(1, std::memory_order_relaxed);
    VkDevice device;
    VkPhysicalDeviceMemoryProperties memory_properties;
    VkDeviceSize non_coherent_atom_size;
    VkDeviceSize large_heap_block_size;
    bool device_address;
    // Function pointers stay null unless the creator passed callbacks, and are tested before each
    // call.
    VmaDeviceMemoryCallbacks callbacks{};
    DeviceFunctions vk{};

    std::array<Stripe, kStripes> stripes;
    // Serialises first mappings only, so that no memory is mapped twice.
    std::mutex map_mutex;
    // These totals change while no stripe is locked, hence the atomics. They count whole memory
    // objects, blocks and dedicated memory alike.
    std::array<std::atomic<u32>, VK_MAX_MEMORY_TYPES> memory_objects{};
    std::array<std::atomic<VkDeviceSize>, VK_MAX_MEMORY_TYPES> memory_bytes{};
    // Bytes of device memory held in each heap, including the unused space inside blocks.
    std::array<std::atomic<VkDeviceSize>, VK_MAX_MEMORY_HEAPS> heap_usage{};

    u32 HeapOf(u32 type) const {
        return memory_properties.memoryTypes[type].heapIndex;
    }
    VkMemoryPropertyFlags FlagsOf(u32 type) const {
        return memory_properties.memoryTypes[type].propertyFlags;
    }
    bool IsHostVisible(u32 type) const {
        return FlagsOf(type) & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    }
    // Host-visible memory where writes reach the device only after a flush, and device writes
    // reach the host only after an invalidate.
    bool IsNonCoherentHostMemory(u32 type) const {
        const VkMemoryPropertyFlags flags = FlagsOf(type);
        return (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
               !(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    }
    // Four fifths of the heap. Dividing first keeps the product below the heap size, so it cannot
    // overflow: a heap of 1000 MiB gives 800 MiB.
    VkDeviceSize HeapBudget(u32 heap) const {
        return memory_properties.memoryHeaps[heap].size / 10 * 8;
    }
    // A heap of 512 MiB gets blocks of 64 MiB; one of 8 GiB gets the configured large size, 256
    // MiB by default.
    VkDeviceSize BlockSizeFor(u32 type) const {
        const VkDeviceSize heap_size = memory_properties.memoryHeaps[HeapOf(type)].size;
        return heap_size <= kSmallHeapLimit ? heap_size / 8 : large_heap_block_size;
    }
    // Usage counts whole blocks, so free room inside them weighs against the budget too. With a
    // budget of 800 MiB and 700 MiB in use, 100 MiB still fits and one byte more does not.
    bool FitsBudget(u32 type, VkDeviceSize size) const {
        const u32 heap = HeapOf(type);
        return heap_usage[heap].load(std::memory_order_relaxed) + size <= HeapBudget(heap);
    }
    // Locks this thread's stripe, moving the thread on when another holds it.
    std::unique_lock<Common::SpinLock> LockStripe(u32* index) {
        // Tries the thread's usual stripe without waiting. `index` tells the caller which stripe
        // it got, and two calls in a row may give different ones.
        u32 i = t_state.stripe;
        std::unique_lock lock{stripes[i].mutex, std::try_to_lock};
        if (!lock.owns_lock()) {
            // The thread keeps the new stripe for later requests too; after stripe 7 comes stripe
            // 0.
            i = t_state.stripe = (i + 1) % kStripes;
            // This one waits, so the search ends after a single move. The first lock was not
            // obtained, so the thread never holds two stripes here.
            lock = std::unique_lock{stripes[i].mutex};
        }
        *index = i;
        return lock;
    }
    const Vulkan::MemoryTypeOrder& RankedTypes(u32 memory_type_bits,
                                               const VmaAllocationCreateInfo& info) const {
        // The result refers to this thread's own state and changes when the thread asks with
        // another key. Nothing that runs while Allocate loops over it may rank types again.
        ThreadState& t = t_state;
        // The key has to cover every field of `info` that RankMemoryTypes reads; one left out here
        // would let a stale order be returned.
        if (t.allocator != serial || t.memory_type_bits != memory_type_bits ||
            t.info.flags != info.flags || t.info.usage != info.usage ||
            t.info.requiredFlags != info.requiredFlags ||
            t.info.preferredFlags != info.preferredFlags ||
            t.info.memoryTypeBits != info.memoryTypeBits) {
            t.types = Vulkan::RankMemoryTypes(memory_properties, memory_type_bits, info);
            t.allocator = serial;
            t.memory_type_bits = memory_type_bits;
            t.info = info;
        }
        return t.types;
    }
};

namespace {

template <typename T>
T Load(PFN_vkGetDeviceProcAddr get, VkDevice device, const char* name) {
    return reinterpret_cast<T>(get(device, name));
}

// Physical-device functions must come from the instance getter, because vkGetDeviceProcAddr serves
// device-level functions only. Returns false when one of them is missing.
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
    // These two are asked for by their core names, which exist from Vulkan 1.1 on.
    vk.GetBufferMemoryRequirements2 =
        Load<PFN_vkGetBufferMemoryRequirements2>(gdpa, d, "vkGetBufferMemoryRequirements2");
    vk.GetImageMemoryRequirements2 =
        Load<PFN_vkGetImageMemoryRequirements2>(gdpa, d, "vkGetImageMemoryRequirements2");
    vk.BindBufferMemory = Load<PFN_vkBindBufferMemory>(gdpa, d, "vkBindBufferMemory");
    vk.BindImageMemory = Load<PFN_vkBindImageMemory>(gdpa, d, "vkBindImageMemory");
    // A function added to DeviceFunctions needs an entry here as well, or its absence shows only
    // when it is called.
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

// Each block and dedicated allocation gets its memory here, and FreeDeviceMemory undoes it.
// `dedicated` is null for a block. It calls the driver and the user's callback, so no stripe may
// be locked.
VkResult AllocateDeviceMemory(VmaAllocator a, u32 type, VkDeviceSize size, const Resource* dedicated,
                              VkDeviceMemory* memory) {
    // The structures live at function scope because `chain` points to them until the driver call
    // returns.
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
    // A bare memory request has neither buffer nor image, so it goes without this structure. When
    // both extensions apply, the chain runs from info to dedicated_info to flags_info.
    if (dedicated != nullptr && dedicated->type != ResourceType::Memory) {
        dedicated_info.pNext = chain;
        dedicated_info.buffer = dedicated->buffer;
        dedicated_info.image = dedicated->image;
        chain = &dedicated_info;
    }
    info.pNext = chain;
    const VkResult result = a->vk.AllocateMemory(a->device, &info, nullptr, memory);
    if (result != VK_SUCCESS) {
        return result;
    }
    // Counted only after success, so a refused allocation has nothing to undo.
    a->heap_usage[a->HeapOf(type)] += size;
    a->memory_objects[type]++;
    a->memory_bytes[type] += size;
    if (a->callbacks.pfnAllocate != nullptr) {
        a->callbacks.pfnAllocate(a, type, *memory, size, a->callbacks.pUserData);
    }
    return VK_SUCCESS;
}

// Type and size must be those given to AllocateDeviceMemory, since the totals are unsigned and
// lowered by the same amounts. The callback runs first, while the handle is still valid; the
// totals drop last, once the driver has the memory back.
void FreeDeviceMemory(VmaAllocator a, u32 type, VkDeviceMemory memory, VkDeviceSize size,
                      bool mapped) {
    if (a->callbacks.pfnFree != nullptr) {
        a->callbacks.pfnFree(a, type, memory, size, a->callbacks.pUserData);
    }
    if (mapped) {
        a->vk.UnmapMemory(a->device, memory);
    }
    a->vk.FreeMemory(a->device, memory, nullptr);
    a->heap_usage[a->HeapOf(type)] -= size;
    a->memory_objects[type]--;
    a->memory_bytes[type] -= size;
}

// Maps the whole memory object on first use; later calls only read the pointer.
VkResult MapOnce(VmaAllocator a, VkDeviceMemory memory, std::atomic<void*>& mapped, void** out) {
    // The acquire load pairs with the release store below, so a thread that sees the pointer needs
    // no lock.
    void* pointer = mapped.load(std::memory_order_acquire);
    if (pointer == nullptr) {
        std::scoped_lock lock{a->map_mutex};
        // Another thread may have mapped the memory while this one waited. The mutex already
        // orders the two, so a relaxed load is enough.
        pointer = mapped.load(std::memory_order_relaxed);
        if (pointer == nullptr) {
            // The whole object is mapped because Vulkan forbids mapping it again while it is
            // mapped, and all allocations in a block have to share the one pointer.
            const VkResult result = a->vk.MapMemory(a->device, memory, 0, VK_WHOLE_SIZE, 0, &pointer);
            if (result != VK_SUCCESS) {
                return result;
            }
            mapped.store(pointer, std::memory_order_release);
        }
    }
    *out = pointer;
    return VK_SUCCESS;
}

// Maps the memory object the allocation lies in.
VkResult MapMemoryOf(VmaAllocator a, VmaAllocation allocation, void** base) {
    // A block's pointer is shared by its allocations, so `base` is the start of the memory object
    // and the offset is still to be added.
    return allocation->block != nullptr
               ? MapOnce(a, allocation->memory, allocation->block->mapped, base)
               : MapOnce(a, allocation->memory, allocation->dedicated_mapped, base);
}

// The caller's pointer to the allocation's first byte, mapping its memory when needed.
VkResult MapAllocation(VmaAllocator a, VmaAllocation allocation, void** out) {
    void* base = nullptr;
    if (const VkResult result = MapMemoryOf(a, allocation, &base); result != VK_SUCCESS) {
        return result;
    }
    *out = static_cast<u8*>(base) + allocation->offset;
    // Makes the pointer visible to FillInfo. Mapping again stores the same value.
    // FlushOrInvalidate goes through MapMemoryOf instead, so a flush alone does not make an
    // allocation report a pointer.
    allocation->mapped.store(*out, std::memory_order_release);
    return VK_SUCCESS;
}

// A record for a new allocation of the stripe, reused when one is spare. Called with
// the stripe locked.
VmaAllocation NewAllocation(Stripe& stripe, Block* block, VkDeviceMemory memory,
                            VkDeviceSize offset, VkDeviceSize size, VkDeviceSize footprint,
                            u32 type, u32 range, const Resource& resource,
                            const VmaAllocationCreateInfo& info) {
    // A reused record still holds its former values. The branch resets the members that the shared
    // assignments below do not set, so a new member with a default needs a reset there too. The
    // caller sets `stripe` and then calls Track.
    VmaAllocation allocation = stripe.spare;
    if (allocation != nullptr) {
        // In a spare record next_live is the chain of spares, so it must be read before it is
        // cleared.
        stripe.spare = allocation->next_live;
        allocation->dedicated_mapped.store(nullptr, std::memory_order_relaxed);
        allocation->mapped.store(nullptr, std::memory_order_relaxed);
        allocation->name.clear();
        allocation->prev_live = nullptr;
        allocation->next_live = nullptr;
    } else {
        allocation = new VmaAllocation_T{};
    }
    allocation->block = block;
    allocation->memory = memory;
    allocation->offset = offset;
    allocation->size = size;
    allocation->footprint = footprint;
    allocation->type = type;
    allocation->range = range;
    // Field by field: a copy of the whole record would stall on the caller's fresh stores.
    allocation->resource_type = resource.type;
    allocation->resource_usage = resource.usage;
    allocation->usage = info.usage;
    return allocation;
}

// A dedicated allocation: its own device memory.
VkResult AllocateDedicated(VmaAllocator a, u32 type, const VkMemoryRequirements& req,
                           const Resource& resource, const VmaAllocationCreateInfo& info,
                           bool within_budget, VmaAllocation* out) {
    // The size is not rounded for non-coherent memory, as no neighbour shares the memory object.
    const VkDeviceSize size = req.size;
    // Running over the budget looks like a refusal by the driver, so Allocate goes on to the next
    // memory type.
    if (within_budget && !a->FitsBudget(type, size)) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkDeviceMemory memory;
    const VkResult result = AllocateDeviceMemory(a, type, size, &resource, &memory);
    if (result != VK_SUCCESS) {
        return result;
    }
    u32 stripe;
    // Locked only now, after the driver call, and just for the record and the list.
    const auto lock = a->LockStripe(&stripe);
    // The null block is what marks the allocation as dedicated everywhere else; the range id 0 is
    // then not used.
    VmaAllocation allocation = NewAllocation(a->stripes[stripe], nullptr, memory, 0, size, size,
                                             type, 0, resource, info);
    allocation->stripe = stripe;
    a->stripes[stripe].Track(allocation);
    *out = allocation;
    return VK_SUCCESS;
}

// The failures for which a smaller block is worth a try. CreateBlock returns others at once.
bool IsOutOfMemory(VkResult result) {
    return result == VK_ERROR_OUT_OF_DEVICE_MEMORY || result == VK_ERROR_OUT_OF_HOST_MEMORY;
}

// A new block for at least `needed` bytes: the usual size, halved on each refusal
// down to the needed size, so that a tight heap still serves small requests.
VkResult CreateBlock(VmaAllocator a, u32 type, ResourceKind kind, VkDeviceSize needed,
                     bool within_budget, std::unique_ptr<Block>* out) {
    // With a usual size of 256 MiB and 100 MiB needed, the attempts are 256, 128 and 100 MiB. The
    // result is never smaller than `needed`, which AllocateFromBlock relies on.
    VkDeviceSize size = std::max(a->BlockSizeFor(type), needed);
    for (;;) {
        // Stays in place when the budget forbids the attempt, so that case halves the size just
        // like a refusal by the driver.
        VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        if (!within_budget || a->FitsBudget(type, size)) {
            result = AllocateDeviceMemory(a, type, size, nullptr, &memory);
        }
        if (result == VK_SUCCESS) {
            *out = std::make_unique<Block>(memory, type, kind, 0, Vulkan::BlockSpace{size});
            return VK_SUCCESS;
        }
        // At the needed size nothing smaller would help, and this test is also what ends the loop.
        if (!IsOutOfMemory(result) || size == needed) {
            return result;
        }
        size = std::max(size / 2, needed);
    }
}

// A range inside a block of the type, making a new block when none has room.
VkResult AllocateFromBlock(VmaAllocator a, u32 type, const VkMemoryRequirements& req,
                           const Resource& resource, const VmaAllocationCreateInfo& info,
                           bool within_budget, VmaAllocation* out) {
    // Looks through the stripe's blocks of this type and kind, and makes a new block only when
    // none has room.
    VkDeviceSize alignment = req.alignment;
    VkDeviceSize footprint = req.size;
    if (a->IsNonCoherentHostMemory(type)) {
        // Flushing or invalidating one allocation must never touch a neighbour's bytes.
        alignment = std::max(alignment, a->non_coherent_atom_size);
        // Rounds up to a multiple of the atom size, which Vulkan guarantees to be a power of two.
        // With 64, a size of 100 becomes 163 & ~63 = 128.
        footprint = (footprint + a->non_coherent_atom_size - 1) & ~(a->non_coherent_atom_size - 1);
    }
    u32 stripe;
    std::unique_lock lock = a->LockStripe(&stripe);
    auto* list = &a->stripes[stripe].BlocksOf(type, resource.kind);
    Block* chosen = nullptr;
    std::optional<Vulkan::BlockSpace::Range> range;
    // First fit, oldest block first, because new blocks are added at the end.
    for (auto& block : *list) {
        if ((range = block->Allocate(footprint, alignment))) {
            chosen = block.get();
            break;
        }
    }
    if (chosen == nullptr) {
        // Device memory is allocated without the lock; other threads go on meanwhile.
        lock.unlock();
        std::unique_ptr<Block> fresh;
        const VkResult result = CreateBlock(a, type, resource.kind, footprint, within_budget, &fresh);
        if (result != VK_SUCCESS) {
            return result;
        }
        // The thread may come back to a different stripe, so `stripe` and `list` are both taken
        // anew. The fresh block is used even if an older one has gained room in the meantime.
        lock = a->LockStripe(&stripe);
        list = &a->stripes[stripe].BlocksOf(type, resource.kind);
        fresh->stripe = stripe;
        // The block is still empty and at least `footprint` bytes large, so the range is read
        // below without a test.
        range = fresh->Allocate(footprint, alignment); // offset 0 suits any alignment
        // Taken before the move empties `fresh`. The list holds pointers, so the Block keeps its
        // address when the vector grows and allocation->block stays valid.
        chosen = fresh.get();
        list->push_back(std::move(fresh));
    }
    // Raised under the lock, so the block cannot be taken for empty before the new record is
    // tracked.
    chosen->allocations++;
    VmaAllocation allocation =
        NewAllocation(a->stripes[stripe], chosen, chosen->memory, range->offset, req.size,
                      footprint, type, range->id, resource, info);
    allocation->stripe = stripe;
    a->stripes[stripe].Track(allocation);
    *out = allocation;
    return VK_SUCCESS;
}

// Takes an emptied block out of its list unless it is the list's only empty one,
// which stays for reuse so that a create-destroy cycle does not allocate device
// memory each time. Called with the stripe locked.
std::unique_ptr<Block> TakeSurplusBlock(std::vector<std::unique_ptr<Block>>& list,
                                        const Block* emptied) {
    // `emptied` must be in `list` with its count already at 0, because the search below
    // dereferences its result unchecked.
    const auto is_empty = [](const std::unique_ptr<Block>& b) { return b->allocations == 0; };
    // The count includes the block just emptied: 1 means it is the only empty one and stays, 2
    // means an older empty one stays in its place.
    if (std::count_if(list.begin(), list.end(), is_empty) < 2) {
        return nullptr;
    }
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const std::unique_ptr<Block>& b) { return b.get() == emptied; });
    // Moving the block out lets the caller release its memory after unlocking, when no other
    // thread can find it any more.
    std::unique_ptr<Block> block = std::move(*it);
    list.erase(it);
    return block;
}

// A range still parked needs no free of its own, since the block's bookkeeping goes away with the
// Block.
void ReleaseBlock(VmaAllocator a, const Block& block) {
    FreeDeviceMemory(a, block.type, block.memory, block.space.Size(),
                     block.mapped.load(std::memory_order_acquire) != nullptr);
}

// Frees the memory but not the record, which both callers delete themselves afterwards.
void ReleaseDedicated(VmaAllocator a, VmaAllocation allocation) {
    FreeDeviceMemory(a, allocation->type, allocation->memory, allocation->size,
                     allocation->dedicated_mapped.load(std::memory_order_acquire) != nullptr);
}

// `driver_dedicated`: the driver requires or prefers memory of the resource's own. The
// requirements come by reference: a copy would stall on the caller's fresh stores.
VkResult Allocate(VmaAllocator a, const VkMemoryRequirements& req, bool driver_dedicated,
                  const Resource& resource, const VmaAllocationCreateInfo& info,
                  VmaAllocation* out) {
    // Tries the ranked types in order, each with either a dedicated allocation or a block.
    // Whatever error one type gives, the next is tried, and the last error is returned if all
    // fail. On failure no allocation is left behind.
    const Vulkan::MemoryTypeOrder& types = a->RankedTypes(req.memoryTypeBits, info);
    // No memory type meets the request, which is a different matter from memory running out.
    if (types.count == 0) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    const bool within_budget = info.flags & VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (const u32 type : types) {
        // Large resources would waste most of a block and fragment it.
        const bool dedicated = (info.flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) ||
                               driver_dedicated || req.size > a->BlockSizeFor(type) / 2;
        // With blocks of 256 MiB, a request of 128 MiB still goes into a block and one byte more
        // gets its own memory. The limit is worked out per type, so the same request may be
        // dedicated in one heap and not in another.
        result = dedicated ? AllocateDedicated(a, type, req, resource, info, within_budget, out)
                           : AllocateFromBlock(a, type, req, resource, info, within_budget, out);
        if (result == VK_SUCCESS) {
            break;
        }
    }
    // On memory the host cannot see, the mapped flag is passed over: the call succeeds and the
    // reported pointer stays null.
    if (result == VK_SUCCESS && (info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) &&
        a->IsHostVisible((*out)->type)) {
        void* data;
        result = MapAllocation(a, *out, &data);
        if (result != VK_SUCCESS) {
            // The exchange nulls the caller's handle before the record is freed. Other memory
            // types are not tried after a failed mapping.
            vmaFreeMemory(a, std::exchange(*out, VK_NULL_HANDLE));
        }
    }
    return result;
}

// A mere preference of the driver counts as much as a requirement.
Requirements ReadRequirements(const VkMemoryRequirements2& req2,
                              const VkMemoryDedicatedRequirements& dedicated) {
    return {req2.memoryRequirements,
            dedicated.requiresDedicatedAllocation == VK_TRUE ||
                dedicated.prefersDedicatedAllocation == VK_TRUE};
}

// `info` may be null when the caller wants no details. The pointer in it stays null until the
// allocation has been mapped for the caller.
void FillInfo(VmaAllocation allocation, VmaAllocationInfo* info) {
    if (info != nullptr) {
        *info = {allocation->type, allocation->memory, allocation->offset, allocation->size,
                 allocation->mapped.load(std::memory_order_acquire)};
    }
}

VkResult FlushOrInvalidate(VmaAllocator a, VmaAllocation allocation, VkDeviceSize offset,
                           VkDeviceSize size, bool flush) {
    // Coherent memory, memory the host cannot see and an offset at or past the end all succeed
    // with nothing done.
    if (!a->IsNonCoherentHostMemory(allocation->type) || offset >= allocation->size) {
        return VK_SUCCESS;
    }
    // Vulkan flushes and invalidates mapped memory only.
    void* base;
    // Only the mapping matters here; `base` itself is not used.
    if (const VkResult result = MapMemoryOf(a, allocation, &base); result != VK_SUCCESS) {
        return result;
    }
    // Vulkan wants the range in multiples of the atom size unless it ends with the memory object,
    // so NonCoherentRange needs the object's full size along with that of the allocation.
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
    // The buffer and image queries differ only in the info structure and the member that takes the
    // handle, which `target` names. Through pNext the driver fills both result structures in one
    // call.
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
    // Relies on the callers having set *allocation to null: Allocate leaves it null when it fails,
    // so only a failed bind has memory to free.
    VkResult result = Allocate(a, req.memory, req.dedicated, resource, alloc_info, allocation);
    if (result == VK_SUCCESS) {
        result = bind(a->device, *handle, (*allocation)->memory, (*allocation)->offset);
        if (result != VK_SUCCESS) {
            vmaFreeMemory(a, *allocation);
            *allocation = VK_NULL_HANDLE;
        }
    }
    if (result != VK_SUCCESS) {
        // Reached after either failure. Both handles end up null, and allocation_info is left as
        // it was.
        destroy(a->device, *handle, nullptr);
        *handle = VK_NULL_HANDLE;
        return result;
    }
    FillInfo(*allocation, allocation_info);
    return VK_SUCCESS;
}

const char* UsageName(VmaMemoryUsage usage) {
    switch (usage) {
    case VMA_MEMORY_USAGE_UNKNOWN:
        return "unknown";
    case VMA_MEMORY_USAGE_AUTO:
        return "auto";
    case VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE:
        return "auto, prefer device";
    case VMA_MEMORY_USAGE_AUTO_PREFER_HOST:
        return "auto, prefer host";
    }
    return "other";
}

const char* ResourceTypeName(ResourceType type) {
    switch (type) {
    case ResourceType::Buffer:
        return "buffer";
    case ResourceType::Image:
        return "image";
    case ResourceType::Memory:
        break;
    }
    return "memory";
}

void ReportLeak(const VmaAllocation_T& allocation) {
    LOG_ERROR("Render.Vulkan",
              "Allocation still live when the allocator is destroyed: {} bytes, {} usage {:#x}, "
              "memory usage {} ({}), memory type {}, {}, name \"{}\"",
              allocation.size, ResourceTypeName(allocation.resource_type),
              allocation.resource_usage, static_cast<u32>(allocation.usage),
              UsageName(allocation.usage), allocation.type,
              allocation.block != nullptr ? "in a block" : "dedicated", allocation.name);
}

} // namespace

// On failure the caller's handle is null, and the unique_ptr deletes a half-built allocator on an
// early return.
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
        // The structure is copied, so it may go after this call, but what pUserData points to must
        // last as long as the allocator.
        a->callbacks = *info->pDeviceMemoryCallbacks;
    }
    VkPhysicalDeviceProperties properties;
    a->vk.GetPhysicalDeviceProperties(info->physicalDevice, &properties);
    // At least 1, because the rounding in AllocateFromBlock masks with the size minus one. An atom
    // of 0 would turn every footprint into 0, while 1 leaves it unchanged.
    a->non_coherent_atom_size = std::max<VkDeviceSize>(properties.limits.nonCoherentAtomSize, 1);
    a->vk.GetPhysicalDeviceMemoryProperties(info->physicalDevice, &a->memory_properties);
    *allocator = a.release();
    return VK_SUCCESS;
}

// Takes no locks, so no other thread may still be using the allocator. Null is accepted.
void vmaDestroyAllocator(VmaAllocator allocator) {
    if (allocator == VK_NULL_HANDLE) {
        return;
    }
    for (Stripe& stripe : allocator->stripes) {
        for (VmaAllocation_T* leaked = stripe.live; leaked != nullptr;) {
            ReportLeak(*leaked);
            // Leaked block allocations own no memory; theirs goes with the block in the loop
            // below.
            if (leaked->block == nullptr) {
                ReleaseDedicated(allocator, leaked);
            }
            delete std::exchange(leaked, leaked->next_live);
        }
        for (auto& list : stripe.blocks) {
            for (auto& block : list) {
                // Releases blocks whether or not they still had live allocations; the Block
                // objects themselves are deleted with the allocator.
                ReleaseBlock(allocator, *block);
            }
        }
    }
    delete allocator;
}

VkResult vmaAllocateMemory(VmaAllocator a, const VkMemoryRequirements* requirements,
                           const VmaAllocationCreateInfo* alloc_info, VmaAllocation* allocation,
                           VmaAllocationInfo* allocation_info) {
    *allocation = VK_NULL_HANDLE;
    // The last value makes dedicated raw memory carry the address bit when the allocator uses it,
    // as blocks do, because a buffer with a device address may be bound to it later.
    const Resource resource{ResourceKind::Linear, ResourceType::Memory, 0, VK_NULL_HANDLE,
                            VK_NULL_HANDLE, true};
    const VkResult result = Allocate(a, *requirements, false, resource, *alloc_info, allocation);
    if (result == VK_SUCCESS) {
        FillInfo(*allocation, allocation_info);
    }
    return result;
}

// Undoes either kind of allocation and accepts null. The stripe lock covers the bookkeeping only
// and is given up before the driver is called.
void vmaFreeMemory(VmaAllocator a, VmaAllocation allocation) {
    if (allocation == VK_NULL_HANDLE) {
        return;
    }
    Stripe& stripe = a->stripes[allocation->stripe];
    std::unique_lock lock{stripe.mutex};
    // Must come before the record goes onto the spare chain, which overwrites next_live.
    stripe.Untrack(allocation);
    Block* const block = allocation->block;
    // Once untracked, the record can no longer be reached through the stripe, so the memory can be
    // released without the lock. Dedicated records are deleted, not kept as spares.
    if (block == nullptr) {
        lock.unlock();
        ReleaseDedicated(a, allocation);
        delete allocation;
        return;
    }
    block->Free({allocation->offset, allocation->range}, allocation->footprint);
    std::unique_ptr<Block> surplus;
    // The last allocation has left the block. A null result means the block stays in its list for
    // reuse.
    if (--block->allocations == 0) {
        surplus = TakeSurplusBlock(stripe.BlocksOf(block->type, block->kind), block);
    }
    // The record becomes the head of the spare chain and the former head its successor. From here
    // on another thread may reuse it, so it is not read again.
    allocation->next_live = std::exchange(stripe.spare, allocation);
    lock.unlock();
    if (surplus != nullptr) {
        ReleaseBlock(a, *surplus);
    }
}

void vmaSetAllocationName(VmaAllocator, VmaAllocation allocation, const char* name) {
    // A null name clears the old one, since a std::string must not be assigned from a null
    // pointer.
    allocation->name = name != nullptr ? name : "";
}

VkResult vmaCreateBuffer(VmaAllocator a, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* alloc_info, VkBuffer* buffer,
                         VmaAllocation* allocation, VmaAllocationInfo* allocation_info) {
    *buffer = VK_NULL_HANDLE;
    *allocation = VK_NULL_HANDLE;
    // The buffer must exist before its memory needs can be asked for. If this fails there is
    // nothing to release; later failures are cleaned up in AllocateAndBind.
    VkResult result = a->vk.CreateBuffer(a->device, buffer_info, nullptr, buffer);
    if (result != VK_SUCCESS) {
        return result;
    }
    const Requirements req = QueryRequirements(
        a, VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2, &VkBufferMemoryRequirementsInfo2::buffer,
        *buffer, a->vk.GetBufferMemoryRequirements2);
    // Without this usage bit a dedicated allocation is made without the address flag, even if the
    // allocator has addresses enabled.
    const bool device_address =
        buffer_info->usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    const Resource resource{ResourceKind::Linear, ResourceType::Buffer, buffer_info->usage,
                            *buffer, VK_NULL_HANDLE, device_address};
    return AllocateAndBind(a, buffer, req, resource, *alloc_info,
                           allocation, allocation_info, a->vk.BindBufferMemory,
                           a->vk.DestroyBuffer);
}

// The buffer goes before the memory it is bound to. Either handle may be null.
void vmaDestroyBuffer(VmaAllocator a, VkBuffer buffer, VmaAllocation allocation) {
    if (buffer != VK_NULL_HANDLE) {
        a->vk.DestroyBuffer(a->device, buffer, nullptr);
    }
    vmaFreeMemory(a, allocation);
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
    // Any tiling other than optimal is placed in the blocks that buffers use.
    const ResourceKind kind = image_info->tiling == VK_IMAGE_TILING_OPTIMAL
                                  ? ResourceKind::Optimal
                                  : ResourceKind::Linear;
    const Resource resource{kind, ResourceType::Image, image_info->usage, VK_NULL_HANDLE, *image,
                            false};
    return AllocateAndBind(a, image, req, resource, *alloc_info,
                           allocation, allocation_info, a->vk.BindImageMemory,
                           a->vk.DestroyImage);
}

// Same order as for buffers: the image first, then its memory, and either may be null.
void vmaDestroyImage(VmaAllocator a, VkImage image, VmaAllocation allocation) {
    if (image != VK_NULL_HANDLE) {
        a->vk.DestroyImage(a->device, image, nullptr);
    }
    vmaFreeMemory(a, allocation);
}

void vmaGetAllocationInfo(VmaAllocator, VmaAllocation allocation, VmaAllocationInfo* info) {
    FillInfo(allocation, info);
}

void vmaGetAllocationMemoryProperties(VmaAllocator a, VmaAllocation allocation,
                                      VkMemoryPropertyFlags* flags) {
    *flags = a->FlagsOf(allocation->type);
}

VkResult vmaMapMemory(VmaAllocator a, VmaAllocation allocation, void** data) {
    *data = nullptr;
    // Checked here because Vulkan does not allow vkMapMemory on such memory. On each failure *data
    // stays null.
    if (!a->IsHostVisible(allocation->type)) {
        return VK_ERROR_MEMORY_MAP_FAILED;
    }
    return MapAllocation(a, allocation, data);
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

namespace {

// Per memory type: device memory objects (blocks and dedicated memory) and live allocations.
std::array<VmaStatistics, VK_MAX_MEMORY_TYPES> TypeStatistics(VmaAllocator a) {
    // The totals are read first and the stripes are then locked one after another, so while other
    // threads allocate the figures need not belong to a single moment.
    std::array<VmaStatistics, VK_MAX_MEMORY_TYPES> stats{};
    for (u32 type = 0; type < a->memory_properties.memoryTypeCount; ++type) {
        stats[type].blockCount = a->memory_objects[type].load();
        stats[type].blockBytes = a->memory_bytes[type].load();
    }
    for (Stripe& stripe : a->stripes) {
        std::scoped_lock lock{stripe.mutex};
        for (u32 type = 0; type < a->memory_properties.memoryTypeCount; ++type) {
            stats[type].allocationCount += stripe.counts[type].count;
            stats[type].allocationBytes += stripe.counts[type].bytes;
        }
    }
    return stats;
}

} // namespace

void vmaCalculateStatistics(VmaAllocator a, VmaTotalStatistics* stats) {
    *stats = {};
    // Types are the only source: heap and total figures are sums over them, so the three levels
    // agree with each other.
    const auto types = TypeStatistics(a);
    for (u32 type = 0; type < a->memory_properties.memoryTypeCount; ++type) {
        stats->memoryType[type] = types[type];
        AddStats(stats->memoryHeap[a->HeapOf(type)], types[type]);
        AddStats(stats->total, types[type]);
    }
}

// `budgets` must have room for one entry per memory heap of the device.
void vmaGetHeapBudgets(VmaAllocator a, VmaBudget* budgets) {
    const auto types = TypeStatistics(a);
    for (u32 heap = 0; heap < a->memory_properties.memoryHeapCount; ++heap) {
        budgets[heap] = {};
        // Bytes of this allocator's own memory objects; memory taken from the heap by others is
        // not included.
        budgets[heap].usage = a->heap_usage[heap].load();
        budgets[heap].budget = a->HeapBudget(heap);
    }
    // Runs after the loop above, which clears each entry, because several types can add to the
    // same heap.
    for (u32 type = 0; type < a->memory_properties.memoryTypeCount; ++type) {
        AddStats(budgets[a->HeapOf(type)].statistics, types[type]);
    }
}
