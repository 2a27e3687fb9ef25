// The memory allocator on lavapipe: every usage kind, block sharing, dedicated
// memory, budget refusals and byte-exact statistics.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "lavapipe_device.h"
#include "zov_stats.h"

namespace VulkanTest {
namespace {

constexpr VkDeviceSize MiB = 1ull << 20;

// Device memory as the allocator's callbacks saw it. The allocator calls them
// without its own locks held, from whichever threads allocate.
struct DeviceMemoryLog {
    // The callbacks lock this because several threads can allocate at once. The tests read the
    // fields without it, at points where no other thread is allocating.
    std::mutex mutex;
    u32 allocations = 0;
    u32 frees = 0;
    VkDeviceSize allocated_bytes = 0;
    VkDeviceSize freed_bytes = 0;
    // Maps each live memory object to its full size. When that size equals the size of an
    // allocation placed in it, the allocation has the object to itself, which is how the tests
    // recognise dedicated memory.
    std::map<VkDeviceMemory, VkDeviceSize> live;
};

VmaVulkanFunctions DriverFunctions() {
    // This call has to come before the dispatcher is read. Only the two lookup functions are
    // handed over; the allocator finds the other entry points by name through them, which is also
    // what lets the injection tests further down replace single functions.
    LavapipeDevice::Get(); // fills the dispatcher
    return {VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
            VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr};
}

// An allocator of its own on the shared device, counting device memory.
class TestAllocator {
public:
    explicit TestAllocator(VkDeviceSize block_size = 64 * MiB,
                           VmaVulkanFunctions functions = DriverFunctions()) {
        const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
        // The callbacks receive the address of this object's own log, so a TestAllocator has to
        // stay at the same address for as long as its allocator lives.
        const VmaDeviceMemoryCallbacks callbacks{&OnAllocate, &OnFree, &memory};
        VmaAllocatorCreateInfo info{};
        // Without this flag the allocator would not prepare its memory for buffers whose device
        // address is queried, as the last buffer kind of the usage test does.
        info.flags = VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
        info.physicalDevice = instance.GetPhysicalDevice();
        info.device = instance.GetDevice();
        info.instance = instance.GetInstance();
        info.preferredLargeHeapBlockSize = block_size;
        info.pDeviceMemoryCallbacks = &callbacks;
        info.pVulkanFunctions = &functions;
        info.vulkanApiVersion = VK_API_VERSION_1_3;
        EXPECT_EQ(vmaCreateAllocator(&info, &allocator), VK_SUCCESS);
    }
    ~TestAllocator() {
        Destroy();
    }
    void Destroy() {
        // The handle is nulled before the destroy call. A test can therefore destroy the allocator
        // early to look at the log, and the destructor that follows passes a null handle, which is
        // ignored.
        vmaDestroyAllocator(std::exchange(allocator, VK_NULL_HANDLE));
    }
    VmaTotalStatistics Statistics() const {
        VmaTotalStatistics stats;
        vmaCalculateStatistics(allocator, &stats);
        return stats;
    }

    VmaAllocator allocator = VK_NULL_HANDLE;
    DeviceMemoryLog memory;

private:
    static void OnAllocate(VmaAllocator, u32, VkDeviceMemory handle, VkDeviceSize size,
                           void* user) {
        // The user pointer is the log given at creation. A static function is needed here because
        // the library takes a plain function pointer, which cannot carry an object.
        auto* log = static_cast<DeviceMemoryLog*>(user);
        std::scoped_lock lock{log->mutex};
        log->allocations++;
        log->allocated_bytes += size;
        log->live.emplace(handle, size);
    }
    static void OnFree(VmaAllocator, u32, VkDeviceMemory handle, VkDeviceSize size, void* user) {
        auto* log = static_cast<DeviceMemoryLog*>(user);
        std::scoped_lock lock{log->mutex};
        log->frees++;
        log->freed_bytes += size;
        log->live.erase(handle);
    }
};

VkBufferCreateInfo BufferInfo(VkDeviceSize size, VkBufferUsageFlags usage) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return info;
}

// Describes a square image with one mip level, one layer and one sample at four bytes per texel,
// so size * size * 4 is a lower bound for the memory it needs.
VkImageCreateInfo ImageInfo(u32 size, VkImageTiling tiling, VkImageUsageFlags usage) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {size, size, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = tiling;
    info.usage = usage;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

// Ends a test, and the order matters. The statistics need a living allocator, while the device
// memory totals only match once it is destroyed, since emptied blocks are kept until then.
// Validation messages are taken last so that those raised by the destruction count too. The
// allocator cannot be used after this call.
void ExpectAllBytesReturned(TestAllocator& test) {
    const VmaTotalStatistics stats = test.Statistics();
    EXPECT_EQ(stats.total.allocationCount, 0u);
    EXPECT_EQ(stats.total.allocationBytes, 0u);
    test.Destroy();
    EXPECT_EQ(test.memory.allocated_bytes, test.memory.freed_bytes);
    EXPECT_EQ(test.memory.allocations, test.memory.frees);
    EXPECT_TRUE(test.memory.live.empty());
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}

TEST(Allocator, EveryUsageKindCreatesMapsFlushesAndFrees) {
    TestAllocator test;
    constexpr VkBufferUsageFlags kUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                          VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                          VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    struct Kind {
        const char* name;
        VmaAllocationCreateInfo info;
        VkBufferUsageFlags extra_usage;
    };
    // Each initialiser gives flags, usage, required properties, preferred properties and allowed
    // memory types, in that order. Zero memory types means no restriction. The usage in the last
    // column is added to the common usage for that kind alone.
    const Kind kinds[] = {
        {"device local", {0x101, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0}, 0},
        {"host uncached", {0x505, VMA_MEMORY_USAGE_AUTO_PREFER_HOST, 0, 0x4, 0}, 0},
        {"host cached", {0x905, VMA_MEMORY_USAGE_AUTO_PREFER_HOST, 0, 0x4, 0}, 0},
        {"stream", {0x505, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0x4, 0}, 0},
        {"readback block", {0x804, VMA_MEMORY_USAGE_AUTO, 0, 0, 0}, 0},
        {"device address block",
         {0x404, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0x6, 0, 0},
         VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT},
    };
    const vk::Device device = LavapipeDevice::Get().Instance().GetDevice();
    for (const Kind& kind : kinds) {
        const VkBufferCreateInfo buffer_info = BufferInfo(64 * 1024, kUsage | kind.extra_usage);
        VkBuffer buffer;
        VmaAllocation allocation;
        VmaAllocationInfo info;
        ASSERT_EQ(vmaCreateBuffer(test.allocator, &buffer_info, &kind.info, &buffer, &allocation,
                                  &info),
                  VK_SUCCESS)
            << kind.name;
        EXPECT_GE(info.size, 64u * 1024) << kind.name;
        // The expectation is read from the flags that were passed in, so a new row in the table
        // needs no column of its own for it.
        const bool mapped = kind.info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT;
        EXPECT_EQ(info.pMappedData != nullptr, mapped) << kind.name;
        void* data = nullptr;
        // Each kind is mapped here, including those without the mapped flag, so the test relies on
        // the device giving all of them host-visible memory. Mappings are counted: for an
        // allocation that is mapped for its whole life, the unmap below undoes only this call.
        ASSERT_EQ(vmaMapMemory(test.allocator, allocation, &data), VK_SUCCESS) << kind.name;
        ASSERT_NE(data, nullptr);
        std::fill_n(static_cast<u8*>(data), 64 * 1024, u8{0x5A});
        EXPECT_EQ(vmaFlushAllocation(test.allocator, allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);
        // Bytes 100 to 299 do not have to be aligned by the caller. Where the memory is not
        // coherent, the allocator widens the range to whole atoms itself.
        EXPECT_EQ(vmaInvalidateAllocation(test.allocator, allocation, 100, 200), VK_SUCCESS);
        vmaUnmapMemory(test.allocator, allocation);
        if (kind.extra_usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) {
            // A query is only valid for a buffer created with the device address usage, hence the
            // condition.
            EXPECT_NE(device.getBufferAddress(vk::BufferDeviceAddressInfo{buffer}), 0u);
        }
        vmaDestroyBuffer(test.allocator, buffer, allocation);
    }

    struct ImageKind {
        const char* name;
        VkImageTiling tiling;
        VkImageUsageFlags usage;
        VmaAllocationCreateInfo info;
    };
    const ImageKind images[] = {
        {"sampled optimal image", VK_IMAGE_TILING_OPTIMAL,
         VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
         {0x100, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0}},
        {"render target", VK_IMAGE_TILING_OPTIMAL,
         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
         {0x101, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0}},
        {"mapped linear image", VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
         {0x404, VMA_MEMORY_USAGE_AUTO_PREFER_HOST, 0, 0, 0}},
    };
    for (const ImageKind& kind : images) {
        const VkImageCreateInfo image_info = ImageInfo(256, kind.tiling, kind.usage);
        VkImage image;
        VmaAllocation allocation;
        VmaAllocationInfo info;
        ASSERT_EQ(vmaCreateImage(test.allocator, &image_info, &kind.info, &image, &allocation,
                                 &info),
                  VK_SUCCESS)
            << kind.name;
        // 256 x 256 texels of four bytes are 262144 bytes. The device may ask for more because of
        // alignment or padding, so this is a lower bound.
        EXPECT_GE(info.size, 256u * 256 * 4) << kind.name;
        const bool mapped = kind.info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT;
        EXPECT_EQ(info.pMappedData != nullptr, mapped) << kind.name;
        vmaDestroyImage(test.allocator, image, allocation);
    }
    ExpectAllBytesReturned(test);
}

TEST(Allocator, TenThousandSmallBuffersShareAFewBlocks) {
    TestAllocator test;
    const VkBufferCreateInfo buffer_info = BufferInfo(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    const VmaAllocationCreateInfo alloc_info{0x404, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    struct Made {
        VkBuffer buffer;
        VmaAllocation allocation;
        VmaAllocationInfo info;
    };
    // Ten thousand buffers of 256 bytes come to 2'560'000 bytes, far less than a single 64 MiB
    // block, even with some padding for alignment.
    std::vector<Made> made(10000);
    for (Made& m : made) {
        ASSERT_EQ(vmaCreateBuffer(test.allocator, &buffer_info, &alloc_info, &m.buffer,
                                  &m.allocation, &m.info),
                  VK_SUCCESS);
    }
    // Vulkan limits how many device memory objects may exist at once, so one object for each
    // buffer could run into that limit. The check below asks for a margin of a thousand: two
    // objects pass only when the limit is above 2000.
    const u32 limit =
        LavapipeDevice::Get().Instance().GetPhysicalDevice().getProperties().limits
            .maxMemoryAllocationCount;
    EXPECT_LE(test.memory.allocations, 2u);
    EXPECT_LT(test.memory.allocations * 1000ull, limit);
    EXPECT_EQ(test.Statistics().total.allocationCount, 10000u);
    // All buffers are created from the same description, so the size of the first one stands for
    // the rest.
    EXPECT_EQ(test.Statistics().total.allocationBytes, 10000u * made[0].info.size);

    // No two allocations overlap, and each has its own mapped bytes.
    std::vector<std::tuple<VkDeviceMemory, VkDeviceSize, VkDeviceSize>> ranges;
    for (const Made& m : made) {
        ranges.emplace_back(m.info.deviceMemory, m.info.offset, m.info.size);
        // Within one mapped memory object, pointers have to differ by as much as offsets do: an
        // allocation 512 bytes further into the block has a pointer 512 bytes further on.
        ASSERT_EQ(static_cast<u8*>(m.info.pMappedData) - static_cast<u8*>(made[0].info.pMappedData),
                  static_cast<std::ptrdiff_t>(m.info.offset) -
                      static_cast<std::ptrdiff_t>(made[0].info.offset));
    }
    // Sorting by memory object and then by offset puts neighbours side by side, so comparing each
    // range with the one before it is enough to rule out any overlap. Ranges may touch, which is
    // why the comparison allows equality.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const auto& [memory, offset, size] = ranges[i - 1];
        if (std::get<0>(ranges[i]) == memory) {
            ASSERT_LE(offset + size, std::get<1>(ranges[i]));
        }
    }
    // Freeing in an interleaved order still returns every byte.
    for (std::size_t i = 0; i < made.size(); i += 2) {
        // Freeing the even entries first leaves holes between live allocations. The second loop
        // then frees the buffers in between, so that free ranges have to be joined on both sides.
        vmaDestroyBuffer(test.allocator, made[i].buffer, made[i].allocation);
    }
    for (std::size_t i = 1; i < made.size(); i += 2) {
        vmaDestroyBuffer(test.allocator, made[i].buffer, made[i].allocation);
    }
    ExpectAllBytesReturned(test);
}

TEST(Allocator, LargeResourcesGetMemoryOfTheirOwn) {
    TestAllocator test{64 * MiB};
    const VmaAllocationCreateInfo device{0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};

    // Although only 1 MiB is requested, the log shows a whole 64 MiB block, because small requests
    // are carved out of blocks.
    const VkBufferCreateInfo small_info = BufferInfo(1 * MiB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    VkBuffer small;
    VmaAllocation small_allocation;
    ASSERT_EQ(vmaCreateBuffer(test.allocator, &small_info, &device, &small, &small_allocation,
                              nullptr),
              VK_SUCCESS);
    EXPECT_EQ(test.memory.allocated_bytes, 64 * MiB); // one block

    // The first block still has about 63 MiB free, so 40 MiB would fit. The buffer gets its own
    // memory because of its size, which is more than half a block, and not for lack of room.
    const VkBufferCreateInfo large_info = BufferInfo(40 * MiB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    VkBuffer large;
    VmaAllocation large_allocation;
    VmaAllocationInfo large_details;
    ASSERT_EQ(vmaCreateBuffer(test.allocator, &large_info, &device, &large, &large_allocation,
                              &large_details),
              VK_SUCCESS);
    EXPECT_EQ(large_details.offset, 0u);
    // The memory object is exactly as large as the allocation, so nothing else can be placed in
    // it.
    EXPECT_EQ(test.memory.live.at(large_details.deviceMemory), large_details.size);

    // 4096 x 4096 texels of four bytes are already 64 MiB, a full block, before any padding.
    const VkImageCreateInfo image_info =
        ImageInfo(4096, VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT);
    VkImage image;
    VmaAllocation image_allocation;
    VmaAllocationInfo image_details;
    ASSERT_EQ(vmaCreateImage(test.allocator, &image_info, &device, &image, &image_allocation,
                             &image_details),
              VK_SUCCESS);
    EXPECT_EQ(test.memory.live.at(image_details.deviceMemory), image_details.size);
    // One block for the small buffer, and one object each for the large buffer and the image.
    EXPECT_EQ(test.memory.allocations, 3u);

    vmaDestroyImage(test.allocator, image, image_allocation);
    vmaDestroyBuffer(test.allocator, large, large_allocation);
    vmaDestroyBuffer(test.allocator, small, small_allocation);
    // Dedicated memory goes back at once; the emptied block is kept for reuse.
    EXPECT_EQ(test.memory.frees, 2u);
    ExpectAllBytesReturned(test);
}

TEST(Allocator, CreateDestroyCyclesReuseOneBlock) {
    TestAllocator test;
    const VkBufferCreateInfo buffer_info = BufferInfo(64 * 1024, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    const VmaAllocationCreateInfo alloc_info{0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    for (int i = 0; i < 100; ++i) {
        VkBuffer buffer;
        VmaAllocation allocation;
        ASSERT_EQ(vmaCreateBuffer(test.allocator, &buffer_info, &alloc_info, &buffer, &allocation,
                                  nullptr),
                  VK_SUCCESS);
        // The buffer is the only one in the block, so each round leaves the block empty. If
        // emptied blocks were released at once, the count below would be 100 instead of 1.
        vmaDestroyBuffer(test.allocator, buffer, allocation);
    }
    EXPECT_EQ(test.memory.allocations, 1u);
    ExpectAllBytesReturned(test);
}

TEST(Allocator, RefusalsComeBackAsResultsWithNothingLeftBehind) {
    TestAllocator test;
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(test.allocator, budgets);
    const VkDeviceSize heap_size =
        LavapipeDevice::Get().Instance().GetMemoryProperties().memoryHeaps[0].size;
    // Without the memory budget extension enabled, the budget is estimated as 80 percent of the
    // heap. The comparison is exact, so the order of the integer operations matters: for a size of
    // 1005, dividing first gives 800, while multiplying first would give 804.
    EXPECT_EQ(budgets[0].budget, heap_size / 10 * 8);
    EXPECT_EQ(budgets[0].usage, 0u);

    struct Case {
        const char* name;
        VkDeviceSize size;
        VmaAllocationCreateInfo info;
        VkResult expected;
    };
    // The first case fails on size alone, 64 MiB past the budget, and only because the flag asks
    // for the budget to be respected. The second is tiny, so only the missing memory property can
    // be the reason, and it comes back as a different error code.
    const Case cases[] = {
        {"over the budget", budgets[0].budget + 64 * MiB,
         {VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT, VMA_MEMORY_USAGE_AUTO, 0, 0, 0},
         VK_ERROR_OUT_OF_DEVICE_MEMORY},
        {"no memory type has the required properties", 4096,
         {0, VMA_MEMORY_USAGE_AUTO, VK_MEMORY_PROPERTY_PROTECTED_BIT, 0, 0},
         VK_ERROR_FEATURE_NOT_PRESENT},
    };
    for (const Case& c : cases) {
        const VkBufferCreateInfo buffer_info = BufferInfo(c.size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        VkBuffer buffer;
        VmaAllocation allocation;
        EXPECT_EQ(vmaCreateBuffer(test.allocator, &buffer_info, &c.info, &buffer, &allocation,
                                  nullptr),
                  c.expected)
            << c.name;
        // Neither handle was initialised, so finding null shows that the failing call wrote both.
        // Callers can then pass the results to vmaDestroyBuffer without first checking whether
        // creation worked.
        EXPECT_EQ(buffer, VK_NULL_HANDLE) << c.name;
        EXPECT_EQ(allocation, VK_NULL_HANDLE) << c.name;
    }
    // Both requests were turned down without obtaining any device memory, not obtained and then
    // given back.
    EXPECT_EQ(test.memory.allocations, 0u);
    ExpectAllBytesReturned(test);

    // An allocator without a device or entry points is refused, not made half-working.
    VmaAllocatorCreateInfo incomplete{};
    // Starts as a non-null value that is no real allocator, so that the null found afterwards must
    // have been written by the call.
    VmaAllocator allocator = reinterpret_cast<VmaAllocator>(1);
    EXPECT_EQ(vmaCreateAllocator(&incomplete, &allocator), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(allocator, VK_NULL_HANDLE);
}

TEST(Allocator, ThreadsShareOneAllocator) {
    TestAllocator test;
    const VkBufferCreateInfo buffer_info = BufferInfo(4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const VmaAllocationCreateInfo alloc_info{0x404, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    // Counts failed creations and damaged patterns from all four threads. It is checked once,
    // after every thread has been joined.
    std::atomic<u32> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::pair<VkBuffer, VmaAllocation>> held;
            for (int i = 0; i < 1500; ++i) {
                VkBuffer buffer;
                VmaAllocation allocation;
                VmaAllocationInfo info;
                if (vmaCreateBuffer(test.allocator, &buffer_info, &alloc_info, &buffer,
                                    &allocation, &info) != VK_SUCCESS) {
                    failures++;
                    continue;
                }
                // Each thread writes its own pattern; a shared range would show up below.
                std::fill_n(static_cast<u8*>(info.pMappedData), 4096, static_cast<u8>(t));
                held.emplace_back(buffer, allocation);
                // Every third round frees one buffer from the middle of the list, so allocations
                // and frees from different threads mix. Each thread gains two buffers per three
                // rounds and ends with 1000 of its 1500.
                if (i % 3 == 2) {
                    // The handles are copied out of the list because the entry is erased below.
                    // The list does not change size in between, so held.size() / 2 names the same
                    // entry both times.
                    const auto [old_buffer, old_allocation] = held[held.size() / 2];
                    VmaAllocationInfo old_info;
                    vmaGetAllocationInfo(test.allocator, old_allocation, &old_info);
                    // Looks at the last byte of the buffer. It no longer holds this thread's
                    // number if another thread was given an overlapping range and wrote over it.
                    if (static_cast<u8*>(old_info.pMappedData)[4095] != t) {
                        failures++;
                    }
                    vmaDestroyBuffer(test.allocator, old_buffer, old_allocation);
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2));
                }
            }
            for (const auto& [buffer, allocation] : held) {
                vmaDestroyBuffer(test.allocator, buffer, allocation);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0u);
    ExpectAllBytesReturned(test);
}

TEST(Allocator, TheRenderersAllocatorCountsDeviceMemoryInTheStatistics) {
    const VmaAllocator allocator = LavapipeDevice::Get().Instance().GetAllocator();
    // These counters belong to the whole process and never start from zero here, since the shared
    // device and earlier tests may have added to them. Only the differences are compared.
    const u64 allocated_before = ZovStats::device_alloc_bytes.load();
    const u64 freed_before = ZovStats::device_free_bytes.load();
    const VkBufferCreateInfo buffer_info = BufferInfo(3 * MiB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    // The buffer needs a memory object of its own for the byte counts to match. Taken from a
    // block, it would add either nothing or the size of a whole block, and freeing it would not
    // return memory at once.
    const VmaAllocationCreateInfo dedicated{0x101, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    VkBuffer buffer;
    VmaAllocation allocation;
    VmaAllocationInfo info;
    ASSERT_EQ(vmaCreateBuffer(allocator, &buffer_info, &dedicated, &buffer, &allocation, &info),
              VK_SUCCESS);
    EXPECT_EQ(ZovStats::device_alloc_bytes.load() - allocated_before, info.size);
    vmaDestroyBuffer(allocator, buffer, allocation);
    EXPECT_EQ(ZovStats::device_free_bytes.load() - freed_before, info.size);
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}


// Driver entry points with failures and properties of the test's choosing, the
// rest passed through to lavapipe.
struct Injection {
    // These five are the real entry points, filled in by the test fixture. The replacements below
    // forward to them, so they must be set before an allocator uses the replacements.
    PFN_vkAllocateMemory allocate = nullptr;
    PFN_vkFlushMappedMemoryRanges flush = nullptr;
    PFN_vkInvalidateMappedMemoryRanges invalidate = nullptr;
    PFN_vkGetPhysicalDeviceProperties properties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties memory_properties = nullptr;

    // The default is the largest possible value, so nothing is refused until a test lowers it.
    VkDeviceSize fail_above = ~0ull; // allocations larger than this are refused
    // Sizes in the order they were requested, refused ones included.
    std::vector<VkDeviceSize> attempts;
    VkDeviceSize atom = 0;           // nonzero: this atom, and host memory is not coherent
    std::vector<VkMappedMemoryRange> flushed;
    std::vector<VkMappedMemoryRange> invalidated;
    // Runs inside the allocation call, on the thread that makes it, before the request is granted
    // or refused.
    std::function<void()> during_allocate;
};
// Vulkan entry points have no user pointer, so the replacements can only find their settings in a
// global. It has no lock; tests that let two threads reach it must order the accesses themselves.
Injection g_injection;

VKAPI_ATTR VkResult VKAPI_CALL InjectedAllocate(VkDevice device, const VkMemoryAllocateInfo* info,
                                                const VkAllocationCallbacks* callbacks,
                                                VkDeviceMemory* memory) {
    // Recorded before the hook runs: a thread started by the hook may allocate as well and append
    // to this list, and by then this append is complete.
    g_injection.attempts.push_back(info->allocationSize);
    if (g_injection.during_allocate) {
        g_injection.during_allocate();
    }
    // Only sizes strictly above the limit are refused. With a limit of 8 MiB, a request for
    // exactly 8 MiB still goes through.
    if (info->allocationSize > g_injection.fail_above) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return g_injection.allocate(device, info, callbacks, memory);
}

VKAPI_ATTR VkResult VKAPI_CALL InjectedFlush(VkDevice device, u32 count,
                                             const VkMappedMemoryRange* ranges) {
    // The ranges are seen here after the allocator has rounded and clamped them, in exactly the
    // form the driver receives.
    g_injection.flushed.insert(g_injection.flushed.end(), ranges, ranges + count);
    return g_injection.flush(device, count, ranges);
}

VKAPI_ATTR VkResult VKAPI_CALL InjectedInvalidate(VkDevice device, u32 count,
                                                  const VkMappedMemoryRange* ranges) {
    g_injection.invalidated.insert(g_injection.invalidated.end(), ranges, ranges + count);
    return g_injection.invalidate(device, count, ranges);
}

VKAPI_ATTR void VKAPI_CALL InjectedProperties(VkPhysicalDevice device,
                                              VkPhysicalDeviceProperties* properties) {
    // The real values are fetched first and then changed, so everything except the atom size stays
    // true to the device.
    g_injection.properties(device, properties);
    if (g_injection.atom != 0) {
        properties->limits.nonCoherentAtomSize = g_injection.atom;
    }
}

VKAPI_ATTR void VKAPI_CALL InjectedMemoryProperties(VkPhysicalDevice device,
                                                    VkPhysicalDeviceMemoryProperties* properties) {
    g_injection.memory_properties(device, properties);
    if (g_injection.atom != 0) {
        for (u32 i = 0; i < properties->memoryTypeCount; ++i) {
            // With the coherent bit gone from each memory type, the allocator has to pass flushes
            // and invalidates on to the driver. Changing the atom size alone would not be enough,
            // since coherent memory needs neither.
            properties->memoryTypes[i].propertyFlags &= ~VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        }
    }
}

// Answers the allocator's lookups by name. The two property queries get replacements; other names
// go to the real lookup. The device-level counterpart below does the same for allocating, flushing
// and invalidating.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL InjectedInstanceProcAddr(VkInstance instance,
                                                                  const char* name) {
    const std::string_view n{name};
    if (n == "vkGetPhysicalDeviceProperties") {
        return reinterpret_cast<PFN_vkVoidFunction>(&InjectedProperties);
    }
    if (n == "vkGetPhysicalDeviceMemoryProperties") {
        return reinterpret_cast<PFN_vkVoidFunction>(&InjectedMemoryProperties);
    }
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr(instance, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL InjectedDeviceProcAddr(VkDevice device, const char* name) {
    const std::string_view n{name};
    if (n == "vkAllocateMemory") {
        return reinterpret_cast<PFN_vkVoidFunction>(&InjectedAllocate);
    }
    if (n == "vkFlushMappedMemoryRanges") {
        return reinterpret_cast<PFN_vkVoidFunction>(&InjectedFlush);
    }
    if (n == "vkInvalidateMappedMemoryRanges") {
        return reinterpret_cast<PFN_vkVoidFunction>(&InjectedInvalidate);
    }
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr(device, name);
}

// Starts every test with a clean injection that passes everything through.
class InjectedAllocatorTest : public testing::Test {
protected:
    void SetUp() override {
        LavapipeDevice::Get(); // fills the dispatcher
        // The reset comes before the assignments because it also nulls the real entry points.
        // Settings such as the atom size are made by the test afterwards, before it creates its
        // allocator.
        g_injection = {};
        const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        g_injection.allocate = d.vkAllocateMemory;
        g_injection.flush = d.vkFlushMappedMemoryRanges;
        g_injection.invalidate = d.vkInvalidateMappedMemoryRanges;
        g_injection.properties = d.vkGetPhysicalDeviceProperties;
        g_injection.memory_properties = d.vkGetPhysicalDeviceMemoryProperties;
    }
    void TearDown() override {
        // Drops hooks that refer to a finished test's local variables. The forwarding pointers
        // become null as well, so an allocator built on Injected() must be gone by now, as it is
        // when it lives in the test body.
        g_injection = {};
    }
    static VmaVulkanFunctions Injected() {
        return {&InjectedInstanceProcAddr, &InjectedDeviceProcAddr};
    }
};

TEST_F(InjectedAllocatorTest, ARefusedBlockIsRetriedHalvedDownToTheRequest) {
    const VkBufferCreateInfo buffer_info = BufferInfo(4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const VmaAllocationCreateInfo alloc_info{0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    struct Case {
        const char* name;
        VkDeviceSize fail_above;
        std::vector<VkDeviceSize> attempts;
        VkResult expected;
    };
    std::vector<VkDeviceSize> down_to_request;
    // Builds the full series 64 MiB, 32 MiB, 16 MiB and so on down to 4096 bytes, which is the
    // size of the request itself. That makes 15 attempts.
    for (VkDeviceSize size = 64 * MiB; size >= 4096; size /= 2) {
        down_to_request.push_back(size);
    }
    const Case cases[] = {
        {"the driver grants 8 MiB", 8 * MiB, {64 * MiB, 32 * MiB, 16 * MiB, 8 * MiB}, VK_SUCCESS},
        {"the driver grants nothing", 2048, down_to_request, VK_ERROR_OUT_OF_DEVICE_MEMORY},
    };
    for (const Case& c : cases) {
        TestAllocator test{64 * MiB, Injected()};
        // Each case has its own allocator with no blocks yet, and the list is emptied, so the
        // attempts recorded all come from the one buffer created below.
        g_injection.attempts.clear();
        g_injection.fail_above = c.fail_above;
        VkBuffer buffer;
        VmaAllocation allocation;
        ASSERT_EQ(vmaCreateBuffer(test.allocator, &buffer_info, &alloc_info, &buffer, &allocation,
                                  nullptr),
                  c.expected)
            << c.name;
        EXPECT_EQ(g_injection.attempts, c.attempts) << c.name;
        const VmaTotalStatistics stats = test.Statistics();
        // On success the statistics must show the block actually granted, 8 MiB, not the preferred
        // 64 MiB. After a refusal they must show nothing.
        EXPECT_EQ(stats.total.blockBytes, c.expected == VK_SUCCESS ? c.attempts.back() : 0)
            << c.name;
        // In the refused case both handles are null and this call does nothing, so the two cases
        // can share the same ending.
        vmaDestroyBuffer(test.allocator, buffer, allocation);
        ExpectAllBytesReturned(test);
    }
}

// Device memory is allocated without the allocator's lock: while the driver is
// busy with a new block, another thread can still read the statistics and
// allocate (which would wait forever if the lock were held).
TEST_F(InjectedAllocatorTest, NoLockIsHeldWhileTheDriverAllocates) {
    TestAllocator test{64 * MiB, Injected()};
    const VkBufferCreateInfo buffer_info = BufferInfo(4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const VmaAllocationCreateInfo alloc_info{0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    std::atomic<bool> other_done{false};
    bool probed = false;
    VkBuffer other_buffer = VK_NULL_HANDLE;
    VmaAllocation other_allocation = VK_NULL_HANDLE;
    g_injection.during_allocate = [&] {
        // The other thread's own allocation comes through this hook too. The flag lets that second
        // call return at once; otherwise every allocation would start a further thread and wait
        // for it.
        if (std::exchange(probed, true)) {
            return;
        }
        std::thread([&] {
            VmaTotalStatistics stats;
            vmaCalculateStatistics(test.allocator, &stats);
            // Dedicated memory makes the other thread call the driver itself, so it does not
            // depend on the block that is still being created here.
            const VmaAllocationCreateInfo dedicated{VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT,
                                                    VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
            EXPECT_EQ(vmaCreateBuffer(test.allocator, &buffer_info, &dedicated, &other_buffer,
                                      &other_allocation, nullptr),
                      VK_SUCCESS);
            other_done = true;
        }).detach();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        // The wait is bounded. If a lock were held during the driver call, the other thread could
        // not finish until this function returns, and joining it here would hang forever. After
        // ten seconds the first allocation goes on and the check further down fails.
        while (!other_done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    };
    VkBuffer buffer;
    VmaAllocation allocation;
    ASSERT_EQ(vmaCreateBuffer(test.allocator, &buffer_info, &alloc_info, &buffer, &allocation,
                              nullptr),
              VK_SUCCESS);
    ASSERT_TRUE(other_done.load()) << "the other thread waited for the driver call";
    // The hook refers to local variables of this test, and it is no longer needed once the overlap
    // has been observed.
    g_injection.during_allocate = nullptr;
    vmaDestroyBuffer(test.allocator, buffer, allocation);
    vmaDestroyBuffer(test.allocator, other_buffer, other_allocation);
    ExpectAllBytesReturned(test);
}

// Host memory that is not coherent, with an atom larger than the device's: each
// allocation owns whole atoms, and flushes and invalidates cover whole atoms of
// it, clamped to the memory object, and map memory that was never mapped.
TEST_F(InjectedAllocatorTest, NonCoherentRangesCoverWholeAtomsOfTheirAllocation) {
    constexpr VkDeviceSize kAtom = 256;
    // Set before the allocator is created, so that it sees the changed atom size and memory types
    // when it queries the device.
    g_injection.atom = kAtom;
    TestAllocator test{64 * MiB, Injected()};
    const VmaAllocationCreateInfo host{VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                                       VMA_MEMORY_USAGE_AUTO, 0, 0, 0};
    // At 100 bytes the buffers are much smaller than an atom. If two of them shared one, flushing
    // or invalidating the first could also affect the bytes of the second.
    const VkBufferCreateInfo small = BufferInfo(100, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    struct Made {
        VkBuffer buffer;
        VmaAllocation allocation;
        VmaAllocationInfo info;
    };
    Made made[3];
    for (Made& m : made) {
        ASSERT_EQ(vmaCreateBuffer(test.allocator, &small, &host, &m.buffer, &m.allocation,
                                  &m.info),
                  VK_SUCCESS);
        EXPECT_EQ(m.info.offset % kAtom, 0u);
        EXPECT_EQ(m.info.pMappedData, nullptr); // never mapped
    }
    std::vector<VkDeviceSize> offsets;
    for (const Made& m : made) {
        offsets.push_back(m.info.offset);
    }
    // Sorted first because the allocator may place the buffers in any order. Starting points at
    // least 256 bytes apart mean that no atom is shared.
    std::sort(offsets.begin(), offsets.end());
    EXPECT_GE(offsets[1] - offsets[0], kAtom);
    EXPECT_GE(offsets[2] - offsets[1], kAtom);

    const VkDeviceSize base = made[1].info.offset;
    struct RangeCase {
        VkDeviceSize offset;
        VkDeviceSize size;
        bool flush;
        VkDeviceSize expected_offset;
        VkDeviceSize expected_size;
    };
    // Bytes 10 to 29 widen to the whole atom from 0 to 256. The range of 1000 bytes from 99 is cut
    // at the end of the allocation, giving the same atom. In the last row the size is so close to
    // the maximum that rounding it up would wrap around, so it has to be clamped first.
    const RangeCase ranges[] = {
        {0, VK_WHOLE_SIZE, true, base, kAtom},
        {10, 20, false, base, kAtom},
        {99, 1000, true, base, kAtom},
        {0, ~0ull - 5, false, base, kAtom},
    };
    for (const RangeCase& r : ranges) {
        g_injection.flushed.clear();
        g_injection.invalidated.clear();
        const VkResult result =
            r.flush ? vmaFlushAllocation(test.allocator, made[1].allocation, r.offset, r.size)
                    : vmaInvalidateAllocation(test.allocator, made[1].allocation, r.offset, r.size);
        EXPECT_EQ(result, VK_SUCCESS);
        // Picks the list for the call just made. Both were cleared, so exactly one entry shows
        // that the whole request reached the driver as a single range.
        const auto& seen = r.flush ? g_injection.flushed : g_injection.invalidated;
        ASSERT_EQ(seen.size(), 1u) << r.offset;
        EXPECT_EQ(seen[0].memory, made[1].info.deviceMemory);
        EXPECT_EQ(seen[0].offset, r.expected_offset) << r.offset;
        EXPECT_EQ(seen[0].size, r.expected_size) << r.offset;
    }
    // Past the end of the allocation there is nothing to do.
    g_injection.flushed.clear();
    EXPECT_EQ(vmaFlushAllocation(test.allocator, made[1].allocation, made[1].info.size, 4),
              VK_SUCCESS);
    EXPECT_TRUE(g_injection.flushed.empty());

    // Dedicated memory whose size is not a whole number of atoms: the range ends at its end.
    const VmaAllocationCreateInfo dedicated{
        VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT |
            VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
        VMA_MEMORY_USAGE_AUTO, 0, 0, 0};
    // 1100 is four atoms of 256 bytes plus 76. Vulkan accepts a range that is not a whole number
    // of atoms only if it reaches the end of the memory object.
    const VkBufferCreateInfo odd = BufferInfo(1100, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    Made lone;
    ASSERT_EQ(vmaCreateBuffer(test.allocator, &odd, &dedicated, &lone.buffer, &lone.allocation,
                              &lone.info),
              VK_SUCCESS);
    // If the device rounded the size up to whole atoms, the checks below would no longer exercise
    // the clamping, so the test stops here in that case.
    ASSERT_NE(lone.info.size % kAtom, 0u);
    g_injection.flushed.clear();
    EXPECT_EQ(vmaFlushAllocation(test.allocator, lone.allocation, 300, VK_WHOLE_SIZE), VK_SUCCESS);
    ASSERT_EQ(g_injection.flushed.size(), 1u);
    EXPECT_EQ(g_injection.flushed[0].offset, kAtom);
    // Offset 300 rounds down to 256, and the end stays at the end of the memory instead of
    // rounding up past it. For a size of exactly 1100, the range is 844 bytes long.
    EXPECT_EQ(g_injection.flushed[0].size, lone.info.size - kAtom);

    vmaDestroyBuffer(test.allocator, lone.buffer, lone.allocation);
    for (const Made& m : made) {
        vmaDestroyBuffer(test.allocator, m.buffer, m.allocation);
    }
    ExpectAllBytesReturned(test);
}

// Buffers and optimally tiled images never sit within one bufferImageGranularity
// page of each other in the same memory.
TEST(Allocator, BuffersAndOptimalImagesKeepTheGranularityApart) {
    TestAllocator test;
    const VkDeviceSize granularity = LavapipeDevice::Get()
                                         .Instance()
                                         .GetPhysicalDevice()
                                         .getProperties()
                                         .limits.bufferImageGranularity;
    // With a granularity of one, neighbours could never share a page and the test would prove
    // nothing.
    ASSERT_GT(granularity, 1u);
    const VmaAllocationCreateInfo device{0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    struct Placed {
        VkDeviceMemory memory;
        VkDeviceSize offset;
        VkDeviceSize size;
        bool optimal;
    };
    std::vector<Placed> placed;
    std::vector<std::pair<VkBuffer, VmaAllocation>> buffers;
    std::vector<std::pair<VkImage, VmaAllocation>> images;
    for (int i = 0; i < 64; ++i) {
        // The sizes run from 100 to 2431 bytes in steps of 37, so the ends of the buffers fall at
        // many different places within a page.
        const VkBufferCreateInfo buffer_info =
            BufferInfo(100 + 37 * static_cast<VkDeviceSize>(i), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        VkBuffer buffer;
        VmaAllocation allocation;
        VmaAllocationInfo info;
        ASSERT_EQ(vmaCreateBuffer(test.allocator, &buffer_info, &device, &buffer, &allocation,
                                  &info),
                  VK_SUCCESS);
        buffers.emplace_back(buffer, allocation);
        placed.push_back({info.deviceMemory, info.offset, info.size, false});
        // Every fourth image is linear. Linear images follow the same rule as buffers, so they may
        // share a page with a buffer but not with an optimally tiled image.
        const bool optimal = i % 4 != 3;
        const VkImageCreateInfo image_info =
            ImageInfo(4 + static_cast<u32>(i % 5), optimal ? VK_IMAGE_TILING_OPTIMAL : VK_IMAGE_TILING_LINEAR,
                      VK_IMAGE_USAGE_SAMPLED_BIT);
        VkImage image;
        ASSERT_EQ(vmaCreateImage(test.allocator, &image_info, &device, &image, &allocation,
                                 &info),
                  VK_SUCCESS);
        images.emplace_back(image, allocation);
        placed.push_back({info.deviceMemory, info.offset, info.size, optimal});
    }
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return std::tie(a.memory, a.offset) < std::tie(b.memory, b.offset);
    });
    for (std::size_t i = 1; i < placed.size(); ++i) {
        const Placed& a = placed[i - 1];
        const Placed& b = placed[i];
        if (a.memory != b.memory) {
            continue;
        }
        ASSERT_LE(a.offset + a.size, b.offset);
        if (a.optimal != b.optimal) {
            // Compares the page of the last byte of one range with the page of the first byte of
            // the next. With pages of 64 bytes, a buffer ending after byte 99 lies on page 1, so
            // an optimal image has to start at 128 or later.
            EXPECT_LT((a.offset + a.size - 1) / granularity, b.offset / granularity)
                << a.offset << " and " << b.offset;
        }
    }
    for (const auto& [buffer, allocation] : buffers) {
        vmaDestroyBuffer(test.allocator, buffer, allocation);
    }
    for (const auto& [image, allocation] : images) {
        vmaDestroyImage(test.allocator, image, allocation);
    }
    ExpectAllBytesReturned(test);
}

// Dedicated memory counts in the statistics as a memory object of its own, and
// whatever is still live when the allocator goes is reported, then released.
TEST(Allocator, DedicatedMemoryIsCountedAndLeaksAreReported) {
    TestAllocator test;
    const VkBufferCreateInfo buffer_info =
        BufferInfo(64 * 1024, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    const VmaAllocationCreateInfo block{0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    const VmaAllocationCreateInfo dedicated{VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT,
                                            VMA_MEMORY_USAGE_AUTO, 0, 0, 0};
    VkBuffer buffer;
    VmaAllocation buffer_allocation;
    ASSERT_EQ(vmaCreateBuffer(test.allocator, &buffer_info, &block, &buffer, &buffer_allocation,
                              nullptr),
              VK_SUCCESS);
    // The name has no effect on the allocation itself; it comes back in the report, where it tells
    // one leak from another.
    vmaSetAllocationName(test.allocator, buffer_allocation, "leaky vertices");
    const VkImageCreateInfo image_info =
        ImageInfo(64, VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT);
    VkImage image;
    VmaAllocation image_allocation;
    VmaAllocationInfo image_details;
    ASSERT_EQ(vmaCreateImage(test.allocator, &image_info, &dedicated, &image, &image_allocation,
                             &image_details),
              VK_SUCCESS);

    const VmaTotalStatistics stats = test.Statistics();
    EXPECT_EQ(stats.total.blockCount, 2u); // one block, one dedicated memory object
    // The block counts with its full 64 MiB although the buffer uses only 64 KiB of it, while the
    // dedicated object counts with exactly the size of the image.
    EXPECT_EQ(stats.total.blockBytes, 64 * MiB + image_details.size);
    EXPECT_EQ(stats.total.allocationCount, 2u);
    EXPECT_EQ(test.memory.live.at(image_details.deviceMemory), image_details.size);

    // The report is written to the standard error stream during destruction, so capturing has to
    // start before it.
    testing::internal::CaptureStderr();
    test.Destroy();
    const std::string log = testing::internal::GetCapturedStderr();
    // 65536 is the 64 KiB of the buffer, and 0x82 combines the vertex buffer bit 0x80 with the
    // transfer destination bit 0x2 requested above.
    const std::string buffer_line{
        "Allocation still live when the allocator is destroyed: 65536 bytes, buffer usage 0x82, "
        "memory usage 8 (auto, prefer device), memory type 0, in a block, name \"leaky vertices\""};
    // The size of the image is up to the device and is therefore inserted from the allocation
    // details. The image was never named, so its line ends with an empty name.
    const std::string image_line =
        "Allocation still live when the allocator is destroyed: " +
        std::to_string(image_details.size) +
        " bytes, image usage 0x4, memory usage 7 (auto), memory type 0, dedicated, name \"\"";
    EXPECT_NE(log.find(buffer_line), std::string::npos) << log;
    EXPECT_NE(log.find(image_line), std::string::npos) << log;
    // Every byte of device memory went back, the leaked ones included.
    EXPECT_TRUE(test.memory.live.empty());
    EXPECT_EQ(test.memory.allocated_bytes, test.memory.freed_bytes);

    const vk::Device device = LavapipeDevice::Get().Instance().GetDevice();
    // Destroying the allocator released the memory but not the buffer and image handles, which the
    // test still owns. Vulkan allows memory to be freed before the resources bound to it, provided
    // they are not used again.
    device.destroyBuffer(buffer);
    device.destroyImage(image);
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}

// Memory for resources the caller binds itself shares the blocks.
TEST(Allocator, RawMemoryComesFromTheBlocks) {
    TestAllocator test;
    const VmaAllocationCreateInfo alloc_info{VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                                 VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                                             VMA_MEMORY_USAGE_AUTO, 0, 0, 0};
    std::vector<VmaAllocation> allocations;
    for (const VkDeviceSize size : {4096ull, 1ull << 20, 12345ull}) {
        // There is no buffer or image behind these requirements: the test chooses size and
        // alignment itself, and the mask of all ones accepts any memory type.
        const VkMemoryRequirements requirements{size, 256, ~0u};
        VmaAllocation allocation;
        VmaAllocationInfo info;
        ASSERT_EQ(vmaAllocateMemory(test.allocator, &requirements, &alloc_info, &allocation,
                                    &info),
                  VK_SUCCESS);
        EXPECT_EQ(info.offset % 256, 0u);
        // The reported size is the requested one, not rounded up to the alignment: 12345 stays
        // 12345, while the next allocation still has to start at a multiple of 256.
        EXPECT_EQ(info.size, size);
        ASSERT_NE(info.pMappedData, nullptr);
        std::fill_n(static_cast<u8*>(info.pMappedData), size, u8{0xA5});
        allocations.push_back(allocation);
    }
    EXPECT_EQ(test.memory.allocations, 1u);
    for (VmaAllocation allocation : allocations) {
        vmaFreeMemory(test.allocator, allocation);
    }
    ExpectAllBytesReturned(test);
}

// The range freed last is handed out again first, but only when it suits the request,
// and it never makes a request that the block could hold take a new block.
TEST(Allocator, TheRangeFreedLastComesBackFirstWhenItSuits) {
    TestAllocator test{MiB};
    const VmaAllocationCreateInfo alloc_info{0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    const auto allocate = [&](VkDeviceSize size, VkDeviceSize alignment) {
        const VkMemoryRequirements requirements{size, alignment, ~0u};
        std::pair<VmaAllocation, VmaAllocationInfo> result{};
        // The lambda returns a value, so it needs EXPECT here; the ASSERT macros return without
        // one.
        EXPECT_EQ(vmaAllocateMemory(test.allocator, &requirements, &alloc_info, &result.first,
                                    &result.second),
                  VK_SUCCESS);
        return result;
    };
    constexpr VkDeviceSize KiB = 1024;
    // 256, 256 and 512 KiB add up to the 1 MiB block exactly, so from here on a request can only
    // be met from freed ranges or from a new block.
    const auto [a, a_info] = allocate(256 * KiB, 256);
    const auto [b, b_info] = allocate(256 * KiB, 256);
    const auto [c, c_info] = allocate(512 * KiB, 256); // the block is full
    EXPECT_EQ(b_info.offset, 256 * KiB);
    vmaFreeMemory(test.allocator, b);
    const auto [again, again_info] = allocate(256 * KiB, 256);
    EXPECT_EQ(again_info.deviceMemory, a_info.deviceMemory);
    EXPECT_EQ(again_info.offset, 256 * KiB);

    // Freed again, the range is misaligned for the next request: a new block serves it.
    vmaFreeMemory(test.allocator, again);
    // The only hole runs from 256 to 512 KiB. A start at a multiple of 512 KiB would have to be 0
    // or 512 KiB, and both are still occupied.
    const auto [aligned, aligned_info] = allocate(256 * KiB, 512 * KiB);
    EXPECT_NE(aligned_info.deviceMemory, a_info.deviceMemory);
    EXPECT_EQ(aligned_info.offset % (512 * KiB), 0u);
    EXPECT_EQ(test.memory.allocations, 2u);

    // With the first range freed too, the two together hold a larger request in the first block.
    vmaFreeMemory(test.allocator, a);
    // The freed ranges 0 to 256 KiB and 256 to 512 KiB lie next to each other. Only when joined
    // can they hold 512 KiB, so offset 0 in the first block shows that they were.
    const auto [joined, joined_info] = allocate(512 * KiB, 256);
    EXPECT_EQ(joined_info.deviceMemory, a_info.deviceMemory);
    EXPECT_EQ(joined_info.offset, 0u);
    EXPECT_EQ(test.memory.allocations, 2u);

    // The other handles were freed along the way and must not be freed again; these three are what
    // is still live.
    for (VmaAllocation allocation : {c, aligned, joined}) {
        vmaFreeMemory(test.allocator, allocation);
    }
    ExpectAllBytesReturned(test);
}

} // namespace
} // namespace VulkanTest
