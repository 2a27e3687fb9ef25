// Memory-type choice and flush ranges over synthetic memory-property tables.

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {
namespace {

// Checks two pure computations without a device: how RankMemoryTypes orders memory types for an
// allocation request, and how NonCoherentRange widens a byte range for flushing. Types builds a
// synthetic property table, Rank turns the result into a vector of type indices, best first, and
// the tests compare it with hand-picked answers. An index is a position in the list given to
// Types, so reordering such a list changes the expected numbers.
constexpr VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

VkPhysicalDeviceMemoryProperties Types(std::initializer_list<VkMemoryPropertyFlags> types) {
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = 2;
    memory.memoryHeaps[0] = {8ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    memory.memoryHeaps[1] = {32ull << 30, 0};
    // The zeroed struct starts memoryTypeCount at 0, so the index doubles as the append position.
    // Types with DL go to heap 0 and the rest to heap 1: {DL, HV | HC} gives type 0 on heap 0 and
    // type 1 on heap 1.
    for (const VkMemoryPropertyFlags flags : types) {
        memory.memoryTypes[memory.memoryTypeCount++] = {flags, (flags & DL) ? 0u : 1u};
    }
    return memory;
}

// The allocation kinds the renderer uses.
const VmaAllocationCreateInfo kDeviceLocal{0x101, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
// HC sits in the fourth field, preferredFlags, so coherence steers the ranking but does not
// filter. This entry differs from kHostCached only in the flags word and from kStream only in the
// usage, so those fields alone account for the different expected types.
const VmaAllocationCreateInfo kHostUncached{0x505, VMA_MEMORY_USAGE_AUTO_PREFER_HOST, 0, HC, 0};
const VmaAllocationCreateInfo kHostCached{0x905, VMA_MEMORY_USAGE_AUTO_PREFER_HOST, 0, HC, 0};
const VmaAllocationCreateInfo kStream{0x505, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, HC, 0};
const VmaAllocationCreateInfo kReadback{0x804, VMA_MEMORY_USAGE_AUTO, 0, 0, 0};
const VmaAllocationCreateInfo kImage{0x100, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};

std::vector<u32> Rank(const VkPhysicalDeviceMemoryProperties& memory, u32 type_bits,
                      const VmaAllocationCreateInfo& info) {
    const MemoryTypeOrder order = RankMemoryTypes(memory, type_bits, info);
    return {order.begin(), order.end()};
}

TEST(MemoryTypes, BestTypePerKindAndDevice) {
    // A discrete GPU with resizable BAR: device memory, two system-memory types and
    // the whole of VRAM mappable.
    const auto discrete = Types({DL, HV | HC, HV | HC | CA, DL | HV | HC});
    // An integrated GPU: every type is device-local.
    const auto integrated = Types({DL, DL | HV | HC, DL | HV | HC | CA});
    // lavapipe: one type that is everything.
    const auto lavapipe = Types({DL | HV | HC | CA});

    struct Case {
        const char* name;
        // References avoid copying the tables, so the objects they name must outlive the array.
        const VkPhysicalDeviceMemoryProperties& memory;
        const VmaAllocationCreateInfo& info;
        u32 expected;
    };
    const Case cases[] = {
        {"discrete device-local", discrete, kDeviceLocal, 0},
        {"discrete host uncached", discrete, kHostUncached, 1},
        {"discrete host cached", discrete, kHostCached, 2},
        {"discrete stream goes to the BAR", discrete, kStream, 3},
        {"discrete readback", discrete, kReadback, 2},
        {"discrete image", discrete, kImage, 0},
        {"integrated device-local", integrated, kDeviceLocal, 0},
        {"integrated host uncached", integrated, kHostUncached, 1},
        {"integrated host cached", integrated, kHostCached, 2},
        {"integrated stream", integrated, kStream, 1},
        {"integrated readback", integrated, kReadback, 2},
        {"lavapipe device-local", lavapipe, kDeviceLocal, 0},
        {"lavapipe host uncached", lavapipe, kHostUncached, 0},
        {"lavapipe stream", lavapipe, kStream, 0},
        {"lavapipe readback", lavapipe, kReadback, 0},
    };
    for (const Case& c : cases) {
        const std::vector<u32> ranked = Rank(c.memory, ~0u, c.info);
        // This has to be an ASSERT, because front() on an empty vector is undefined.
        ASSERT_FALSE(ranked.empty()) << c.name;
        EXPECT_EQ(ranked.front(), c.expected) << c.name;
    }
}

TEST(MemoryTypes, RequiredPropertiesAndAllowedTypesFilter) {
    const auto discrete = Types({DL, HV | HC, HV | HC | CA, DL | HV | HC});
    // Host access needs host-visible memory: device memory is never a candidate.
    EXPECT_EQ(Rank(discrete, ~0u, kStream), (std::vector<u32>{3, 1, 2}));
    // The resource's own type mask wins over every preference.
    EXPECT_EQ(Rank(discrete, 0b0110, kStream), (std::vector<u32>{1, 2}));
    // DL | CA is in requiredFlags, and a type must carry both bits. Types 0 and 3 lack CA and
    // types 1 and 2 lack DL, so the result is empty.
    const VmaAllocationCreateInfo cached_vram{0, VMA_MEMORY_USAGE_UNKNOWN, DL | CA, 0, 0};
    EXPECT_TRUE(Rank(discrete, ~0u, cached_vram).empty());
    // The last field is memoryTypeBits, where 0b0100 admits type 2 alone. The zero used by the
    // other requests means no restriction.
    const VmaAllocationCreateInfo only_type_2{0, VMA_MEMORY_USAGE_UNKNOWN, 0, 0, 0b0100};
    EXPECT_EQ(Rank(discrete, ~0u, only_type_2), (std::vector<u32>{2}));
    // Protected memory is taken only when asked for.
    const auto with_protected = Types({DL | VK_MEMORY_PROPERTY_PROTECTED_BIT, DL});
    EXPECT_EQ(Rank(with_protected, ~0u, kDeviceLocal), (std::vector<u32>{1}));
}

TEST(NonCoherentRange, WidensToAtomsInsideTheMemoryObject) {
    struct Case {
        const char* name;
        // alloc_offset counts from the start of the memory object, while offset counts from the
        // start of the allocation.
        VkDeviceSize alloc_offset, alloc_size, memory_size, atom, offset, size;
        MemoryRange expected;
    };
    // The start is rounded down to an atom; the end is clamped to the allocation, rounded up, then
    // clamped to the memory object. With offset 60 and size 8 in an allocation at 256, bytes 316
    // to 324 become 256 to 384, hence {256, 128}. In the last case 900 to 1000 widens to 768 to
    // 1024, and the object's end cuts it to 1000, leaving 232.
    const Case cases[] = {
        {"aligned whole allocation", 256, 256, 4096, 64, 0, VK_WHOLE_SIZE, {256, 256}},
        {"inner range widened both ways", 256, 256, 4096, 64, 10, 20, {256, 64}},
        {"range crossing an atom", 256, 256, 4096, 64, 60, 8, {256, 128}},
        {"size clamped to the allocation", 0, 100, 4096, 64, 50, 1000, {0, 128}},
        {"end clamped to the memory object", 4000, 96, 4096, 256, 0, VK_WHOLE_SIZE,
         {3840, 256}},
        {"dedicated memory of an odd size", 0, 1000, 1000, 256, 900, VK_WHOLE_SIZE, {768, 232}},
    };
    for (const Case& c : cases) {
        const MemoryRange r = NonCoherentRange(c.alloc_offset, c.alloc_size, c.memory_size, c.atom,
                                               c.offset, c.size);
        EXPECT_EQ(r.offset, c.expected.offset) << c.name;
        EXPECT_EQ(r.size, c.expected.size) << c.name;
    }
}

} // namespace
} // namespace Vulkan
