// Device ranking, memory budget, queue families and version texts over
// synthetic property records.

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_device_selection.h"

namespace Vulkan {
namespace {

constexpr u64 GiB = 1ull << 30;
constexpr u64 MiB = 1ull << 20;

struct Heap {
    u64 size;
    bool device_local;
};

// The record starts zeroed, and each entry is stored at the current count before the count moves
// on. List position thus becomes the heap index that the budget cases name in their expected
// heaps. A list must fit the fixed array of VK_MAX_MEMORY_HEAPS entries.
VkPhysicalDeviceMemoryProperties Heaps(std::initializer_list<Heap> heaps) {
    VkPhysicalDeviceMemoryProperties memory{};
    for (const Heap& heap : heaps) {
        memory.memoryHeaps[memory.memoryHeapCount++] = {
            heap.size, heap.device_local ? VkMemoryHeapFlags{VK_MEMORY_HEAP_DEVICE_LOCAL_BIT} : 0u};
    }
    return memory;
}

// The index travels inside the record and is what ChooseBestDevice is expected to return, so it
// need not match the record's place in the vector.
PhysicalDeviceRecord Device(std::size_t index, VkPhysicalDeviceType type, u32 api,
                            std::initializer_list<Heap> heaps) {
    PhysicalDeviceRecord record{index, {}, Heaps(heaps)};
    record.properties.deviceType = type;
    record.properties.apiVersion = api;
    return record;
}

constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr auto kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
constexpr u32 k12 = VK_API_VERSION_1_2;
// The nonzero patch number makes this larger than plain VK_API_VERSION_1_3. A ranking that tested
// for equality with 1.3 would pick the discrete 1.2 device in the first case.
constexpr u32 k13 = VK_MAKE_API_VERSION(0, 1, 3, 239);

TEST(DeviceRanking, ChoosesByApiThenTypeThenLargestHeap) {
    struct Case {
        const char* name;
        std::vector<PhysicalDeviceRecord> devices;
        std::size_t expected;
    };
    // In the heap case device 0 has 6 + 6 = 12 GiB of device-local memory against 8 GiB on device
    // 1, but its largest single heap is only 6 GiB, so device 1 wins.
    const Case cases[] = {
        {"the API rule comes before the type rule",
         {Device(0, kDiscrete, k12, {{8 * GiB, true}}),
          Device(1, kIntegrated, k13, {{1 * GiB, true}})},
         1},
        {"a discrete GPU before an integrated one",
         {Device(0, kIntegrated, k13, {{16 * GiB, true}}),
          Device(1, kDiscrete, k13, {{4 * GiB, true}})},
         1},
        {"anything before a CPU device",
         {Device(0, kCpu, k13, {{64 * GiB, true}}),
          Device(1, kIntegrated, k13, {{1 * GiB, true}})},
         1},
        {"a CPU device with 1.3 before a discrete GPU with 1.2",
         {Device(0, kDiscrete, k12, {{8 * GiB, true}}), Device(1, kCpu, k13, {{2 * GiB, true}})},
         1},
        {"the larger single device-local heap, not the larger sum",
         {Device(0, kDiscrete, k13, {{6 * GiB, true}, {6 * GiB, true}}),
          Device(1, kDiscrete, k13, {{8 * GiB, true}, {32 * GiB, false}})},
         1},
        {"discrete, integrated and CPU together",
         {Device(0, kCpu, k13, {{2 * GiB, true}}), Device(1, kIntegrated, k13, {{2 * GiB, true}}),
          Device(2, kDiscrete, k13, {{2 * GiB, true}})},
         2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseBestDevice(c.devices), c.expected) << c.name;
        // Reversing moves the winner to another position while its stored index stays the same. A
        // result that depended on input order, or returned a position instead of the index, would
        // fail here.
        std::vector<PhysicalDeviceRecord> reversed(c.devices.rbegin(), c.devices.rend());
        EXPECT_EQ(ChooseBestDevice(reversed), c.expected) << c.name << " (reversed order)";
    }
}

TEST(MemoryBudget, HoldsBackRoomForTheSystem) {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT integrated_budget{};
    // Budgets add up to 16 GiB; less 2 GiB in use and 8 GiB held back, 6 GiB remain.
    integrated_budget.heapBudget[0] = 15 * GiB;
    integrated_budget.heapBudget[1] = 1 * GiB;
    integrated_budget.heapUsage[0] = 2 * GiB;
    // Here 7 + 1 - 1 = 7 GiB is less than the 8 GiB to hold back. An unsigned subtraction would
    // wrap to a huge budget, so the result must stop at the 1 GiB device-local heap.
    VkPhysicalDeviceMemoryBudgetPropertiesEXT small_budget{};
    small_budget.heapBudget[0] = 7 * GiB;
    small_budget.heapBudget[1] = 1 * GiB;
    small_budget.heapUsage[0] = 1 * GiB;

    struct Case {
        const char* name;
        VkPhysicalDeviceMemoryProperties memory;
        const VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget;
        bool integrated;
        u64 expected;
        std::vector<u64> heaps;
    };
    // Each discrete-style case holds back one eighth of the device-local memory: 1 GiB of 8, 512
    // MiB of 4, 256 MiB of 2. Integrated devices count both heaps; without budget data the heap
    // sizes serve instead, giving 24 + 2 - 8 = 18 GiB.
    const Case cases[] = {
        {"discrete 8 GiB: 1 GiB held back", Heaps({{8 * GiB, true}}), nullptr, false, 7 * GiB,
         {0}},
        {"discrete 4 GiB: 1/8 held back", Heaps({{4 * GiB, true}}), nullptr, false,
         4 * GiB - 512 * MiB, {0}},
        {"discrete: host heaps do not count", Heaps({{32 * GiB, false}, {8 * GiB, true}}),
         nullptr, false, 7 * GiB, {1}},
        {"CPU device (lavapipe): like discrete", Heaps({{2 * GiB, true}}), nullptr, false,
         2 * GiB - 256 * MiB, {0}},
        {"integrated: budget - usage - 8 GiB", Heaps({{15 * GiB, false}, {1 * GiB, true}}),
         &integrated_budget, true, 6 * GiB, {0, 1}},
        {"integrated: never below the device-local heaps",
         Heaps({{7 * GiB, false}, {1 * GiB, true}}), &small_budget, true, 1 * GiB, {0, 1}},
        {"integrated without budget extension", Heaps({{24 * GiB, false}, {2 * GiB, true}}),
         nullptr, true, 18 * GiB, {0, 1}},
    };
    for (const Case& c : cases) {
        const MemoryBudget result = ComputeMemoryBudget(c.memory, c.budget, c.integrated);
        EXPECT_EQ(result.total_memory_budget, c.expected) << c.name;
        EXPECT_EQ(result.valid_heaps, c.heaps) << c.name;
    }
}

TEST(QueueFamilies, GraphicsIsTheLastGraphicsFamilyAndReadbackTheFirstComputeOnly) {
    constexpr VkQueueFlags kAll = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT |
                                  VK_QUEUE_TRANSFER_BIT;
    constexpr VkQueueFlags kCompute = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    const auto family = [](VkQueueFlags flags, u32 count) {
        return VkQueueFamilyProperties{flags, count, 0, {}};
    };
    struct Case {
        const char* name;
        std::vector<VkQueueFamilyProperties> families;
        bool want_readback;
        QueueFamilies expected;
    };
    // In the second case graphics families sit at 0 and 3, so the last is 3. Family 1 is
    // compute-only but has no queues, which leaves 2 as the first usable one, ahead of 4. The last
    // case shows that readback is chosen even when no graphics family exists.
    const Case cases[] = {
        {"one family (lavapipe)", {family(kAll, 1)}, true, {0, NoFamily}},
        {"last graphics family, first compute-only with queues",
         {family(kAll, 1), family(kCompute, 0), family(kCompute, 2), family(kAll, 1),
          family(kCompute, 4)},
         true,
         {3, 2}},
        {"readback switched off", {family(kAll, 1), family(kCompute, 2)}, false, {0, NoFamily}},
        {"only a compute-only family with no queues", {family(kAll, 1), family(kCompute, 0)},
         true, {0, NoFamily}},
        {"no graphics family", {family(kCompute, 2)}, true, {NoFamily, 0}},
    };
    for (const Case& c : cases) {
        const QueueFamilies result = ChooseQueueFamilies(c.families, c.want_readback);
        EXPECT_EQ(result.graphics, c.expected.graphics) << c.name;
        EXPECT_EQ(result.readback, c.expected.readback) << c.name;
    }
}

// Null is a different case from unusable text: null selects the 64 MiB default, while text without
// a number ends at the same 1 MiB floor as "0".
TEST(AllocatorBlockSize, ReadsMebibytesWithAFloorOfOne) {
    EXPECT_EQ(AllocatorBlockSize(nullptr), 64 * MiB);
    EXPECT_EQ(AllocatorBlockSize("0"), 1 * MiB);
    EXPECT_EQ(AllocatorBlockSize("256"), 256 * MiB);
    EXPECT_EQ(AllocatorBlockSize("abc"), 1 * MiB);
    EXPECT_EQ(AllocatorBlockSize(""), 1 * MiB);
}

TEST(VersionText, FollowsEachDriversPacking) {
    // NVIDIA packs four fields of 10, 8, 8 and 6 bits, so the standard Vulkan decoding would give
    // wrong numbers.
    const u32 nvidia = (535u << 22) | (104u << 14) | (5u << 6) | 1u;
    EXPECT_EQ(GetDriverVersionName(VK_DRIVER_ID_NVIDIA_PROPRIETARY, nvidia), "535.104.5.1");
    // Intel's Windows driver keeps the build number in the low 14 bits; 4255 fits below 16384.
    const u32 intel = (101u << 14) | 4255u;
    EXPECT_EQ(GetDriverVersionName(VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS, intel), "101.4255");
    EXPECT_EQ(GetDriverVersionName(VK_DRIVER_ID_MESA_LLVMPIPE, VK_MAKE_VERSION(22, 3, 6)),
              "22.3.6");
    EXPECT_EQ(GetReadableVersion(VK_MAKE_API_VERSION(0, 1, 3, 230)), "1.3.230");
}

} // namespace
} // namespace Vulkan
