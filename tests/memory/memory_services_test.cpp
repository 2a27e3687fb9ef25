// The graphics stack's questions about guest memory and its reads and writes
// through the backing view.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory_test_support.h"
#include "runtime_memory.h"
#include "runtime_memory_table.h"

namespace {

using namespace guest_memory;

// Two touching mappings, a gap, then a reservation.
void lay_out() {
    // Counted from kBase, pages 0 and 1 are mapped, 2 and 3 are free and 4 is reserved. The two
    // mappings differ in protection and stay separate records.
    map_direct_at(kBase, kPage, kReadWrite);
    map_direct_at(kBase + kPage, kPage, 0x01);
    uint64_t reserved = kBase + 4 * kPage;
    ASSERT_EQ(reserve_range(&reserved, kPage, kFixed, 0), 0);
}

// The answer is the number of bytes from the address to the first unmapped one, limited to the
// size asked for. From kBase + 8, three pages would reach into the gap, so 0x8000 - 8 = 0x7FF8
// remain. In the last row address plus size overflows 64 bits, and the answer is still the 0x4001
// bytes up to the gap.
TEST(ClampTest, CoveredBytesWithOrWithoutTheCache) {
    lay_out();
    const struct {
        uint64_t address, size, expected;
    } cases[] = {
        {kBase, kPage, kPage},
        {kBase + 8, 2 * kPage - 8, 2 * kPage - 8},  // across two touching mappings
        {kBase + 8, 3 * kPage, 2 * kPage - 8},      // into the gap
        {kBase + 3 * kPage, kPage, 0},              // in the gap
        {kBase + 4 * kPage, kPage, 0},              // reserved
        {kBase, 0, 0},
        {kBase + kPage - 1, ~0ull, kPage + 1},
    };
    for (uint64_t switches : {0ull, 1ull}) {
        runtime_disabled_optimizations = switches;
        for (int pass = 0; pass < 2; pass++) {  // the second pass hits the cache
            for (const auto& c : cases) {
                EXPECT_EQ(runtime_memory_clamp(c.address, c.size), c.expected)
                    << std::hex << c.address << " " << c.size << " switches " << switches;
            }
        }
    }
}

TEST(ClampTest, AChangeEndsEveryCachedRegion) {
    lay_out();
    // This first question lets the region be cached, so the 0 expected after the unmapping fails
    // if an old answer is reused.
    ASSERT_EQ(runtime_memory_clamp(kBase, kPage), kPage);
    const uint64_t before = runtime_memory_generation()->load();
    EXPECT_EQ(before % 2, 0u);
    ASSERT_EQ(direct_unmap(kBase, kPage), 0);
    EXPECT_GT(runtime_memory_generation()->load(), before);
    EXPECT_EQ(runtime_memory_clamp(kBase, kPage), 0u);
    uint64_t start = 0, end = 0;
    int mapped = -1;
    ASSERT_EQ(runtime_memory_region(kBase, &start, &end, &mapped), 1);
    EXPECT_EQ(mapped, 0);
}

// A gap reaches from the end of the record below, or from 0, to the start of the next one. The
// reservation is not joined with the gap before it, although neither counts as mapped. Above the
// last record the call returns 0.
TEST(RegionTest, RecordsAndGaps) {
    lay_out();
    const struct {
        uint64_t address;
        int result;
        uint64_t start, end;
        int mapped;
    } cases[] = {
        {0x1000, 1, 0, kBase, 0},                                  // below the first
        {kBase + 5, 1, kBase, kBase + kPage, 1},
        {kBase + 2 * kPage, 1, kBase + 2 * kPage, kBase + 4 * kPage, 0},  // gap
        {kBase + 4 * kPage, 1, kBase + 4 * kPage, kBase + 5 * kPage, 0},  // reserved
        {kBase + 5 * kPage, 0, 7, 7, 7},                                   // above all
    };
    for (uint64_t switches : {0ull, 1ull}) {
        runtime_disabled_optimizations = switches;
        for (int pass = 0; pass < 2; pass++) {
            for (const auto& c : cases) {
                // The last row expects these 7s back: a failed lookup must leave the outputs
                // alone.
                uint64_t start = 7, end = 7;
                int mapped = 7;
                EXPECT_EQ(runtime_memory_region(c.address, &start, &end, &mapped), c.result);
                EXPECT_EQ(start, c.start) << std::hex << c.address;
                EXPECT_EQ(end, c.end) << std::hex << c.address;
                EXPECT_EQ(mapped, c.mapped) << std::hex << c.address;
            }
        }
    }
}

TEST(DirectLookupTest, PhysicalOffsetsAndInfo) {
    int64_t phys = map_direct_at(kBase, 2 * kPage, kGpuReadWrite);
    uint64_t flexible = kBase + 4 * kPage;
    ASSERT_EQ(map_flexible(&flexible, kPage, kReadWrite, kFixed), 0);
    uint64_t offset = 0, end = 0;
    ASSERT_EQ(runtime_memory_direct_phys(kBase + kPage + 3, &offset, &end), 1);
    EXPECT_EQ(offset, uint64_t(phys) + kPage + 3);
    EXPECT_EQ(end, kBase + 2 * kPage);
    // Flexible memory has no direct offset to give. The end of a mapping is exclusive, so the
    // address right behind the direct one fails as well.
    EXPECT_EQ(runtime_memory_direct_phys(flexible, &offset, &end), 0);
    EXPECT_EQ(runtime_memory_direct_phys(kBase + 2 * kPage, &offset, &end), 0);

    int prot = 0, type = 0;
    ASSERT_EQ(runtime_memory_vma_info(flexible, &prot, &type, &end), 1);
    EXPECT_EQ(prot, kReadWrite);
    EXPECT_EQ(type, -1);
    EXPECT_EQ(end, flexible + kPage);
    EXPECT_EQ(runtime_memory_vma_info(kBase + 3 * kPage, &prot, &type, &end), 0);
}

// Each store is the widest of 1, 2, 4 or 8 bytes that the alignment of the address and the
// remaining size allow. For 13 bytes at 0x1006 that is 2, then 8 at 0x1008, 2 at 0x1010 and 1 at
// 0x1012.
TEST(StoreOnceTest, WidestAlignedStoresInOrder) {
    const struct {
        uint64_t address, size;
        std::vector<unsigned> widths;
    } cases[] = {
        {0x1004, 4, {4}},
        {0x1001, 7, {1, 2, 4}},
        {0x1000, 8, {8}},
        {0x1006, 13, {2, 8, 2, 1}},
        {0x1003, 1, {1}},
    };
    for (const auto& c : cases) {
        std::vector<unsigned> widths;
        for (uint64_t at = c.address, left = c.size; left;) {
            unsigned width = store_width(at, left);
            widths.push_back(width);
            at += width;
            left -= width;
        }
        EXPECT_EQ(widths, c.widths) << std::hex << c.address << " " << c.size;
    }
}

TEST(BackingTest, WritesStopAtAGapAndReadsFillIt) {
    map_direct_at(kBase, kPage, kReadWrite);
    ASSERT_EQ(kernel_mprotect(kBase, kPage, 0x00), 0);  // no access for the guest
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i + 1);
    }
    const uint64_t at = kBase + kPage - 100;
    // Only 100 bytes lie before the end of the mapping. The call returns 0 for the incomplete
    // write, but those 100 bytes are stored.
    EXPECT_EQ(runtime_memory_write_backing(at, data.data(), 200), 0);
    EXPECT_EQ(runtime_memory_write_backing(at + 50, data.data(), 7), 1);  // small: per store
    EXPECT_EQ(runtime_memory_write_backing(at, data.data(), 0), 1);

    std::vector<uint8_t> back(200, 0xEE);
    runtime_memory_read_backing(at, back.data(), 200);
    // The first 100 bytes count from 1 to 100, with 1 to 7 written over positions 50 to 56. The
    // gap reads as 0, and the 0xEE fill of the buffer shows that the call wrote those zeros.
    std::vector<uint8_t> expected(200, 0);
    std::memcpy(expected.data(), data.data(), 100);
    std::memcpy(expected.data() + 50, data.data(), 7);
    EXPECT_EQ(back, expected);

    // The same bytes through the guest's own view once it may read.
    ASSERT_EQ(kernel_mprotect(kBase, kPage, 0x01), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(at), expected.data(), 100), 0);
}

}  // namespace
