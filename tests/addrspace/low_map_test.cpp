/*
 * Checks the layout of blocks handed out by runtime_low_map, partly through the returned pointers
 * and partly through the kernel's own listing from proc_maps. The blocks are not released here, so
 * placement carries over from test to test. For that reason, each test measures distances from a
 * block it has just mapped and not from a fixed address.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "proc_maps.h"
#include "runtime_memory.h"
#include "win32_memory.h"

namespace {

TEST(LowMapTest, BlocksAreWholePagesWithAnUnmappedPageBetween) {
    auto* first = static_cast<uint8_t*>(runtime_low_map(1, 3));
    auto* second = static_cast<uint8_t*>(runtime_low_map(1, 3));
    auto* large = static_cast<uint8_t*>(runtime_low_map(GUEST_PAGE + 1, 0));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(large, nullptr);
    const uint64_t a = reinterpret_cast<uint64_t>(first);
    EXPECT_GE(a, GUEST_SPACE_START);
    EXPECT_LT(a, GUEST_LOW_END);
    // One page of data plus one unmapped page: a one-byte block still moves the next one on by two
    // pages.
    EXPECT_EQ(second - first, 2 * static_cast<ptrdiff_t>(GUEST_PAGE));
    EXPECT_EQ(large - second, 2 * static_cast<ptrdiff_t>(GUEST_PAGE));

    // Read-write whatever prot asked, and zero-filled.
    auto maps = proc_maps(a, a + 6 * GUEST_PAGE);
    // Six pages hold 1 + 1 + 1 + 1 + 2: the range stops at the end of large, so the gap after it
    // is not listed.
    ASSERT_EQ(maps.size(), 5u);
    const struct {
        uint64_t size;
        const char* perms;
    } expected[] = {{GUEST_PAGE, "rw-p"},
                    {GUEST_PAGE, "---p"},
                    {GUEST_PAGE, "rw-p"},
                    {GUEST_PAGE, "---p"},
                    {2 * GUEST_PAGE, "rw-p"}};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(maps[i].end - maps[i].start, expected[i].size) << i;
        EXPECT_EQ(maps[i].perms, expected[i].perms) << i;
    }
    EXPECT_EQ(large[2 * GUEST_PAGE - 1], 0);
    std::memset(large, 0xEE, 2 * GUEST_PAGE);
}

TEST(LowMapTest, EmptyAndOversizedRequestsReturnNullAndCostNothing) {
    void* before = runtime_low_map(1, 3);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(runtime_low_map(0, 3), nullptr);
    // One byte more than the whole region. The next request, the largest size_t, would wrap to a
    // small number if it were rounded up to pages before the range check.
    EXPECT_EQ(runtime_low_map(GUEST_LOW_END - GUEST_SPACE_START + 1, 3), nullptr);
    EXPECT_EQ(runtime_low_map(~size_t{0}, 3), nullptr);
    // Still two pages on from before, so the three refused calls used up no addresses.
    EXPECT_EQ(static_cast<uint8_t*>(runtime_low_map(1, 3)) - static_cast<uint8_t*>(before),
              2 * static_cast<ptrdiff_t>(GUEST_PAGE));
}

TEST(LowMapTest, PlacesThatAreNotPlaceholdersAreSkipped) {
    auto* probe = static_cast<uint8_t*>(runtime_low_map(1, 3));
    ASSERT_NE(probe, nullptr);
    // Take the place the next block would go; it is skipped, not reused.
    const uint64_t next = reinterpret_cast<uint64_t>(probe) + 2 * GUEST_PAGE;
    auto* taken = static_cast<uint8_t*>(win_mem_private(next, next + GUEST_PAGE));
    ASSERT_NE(taken, nullptr);
    *taken = 0x42;
    auto* block = static_cast<uint8_t*>(runtime_low_map(1, 3));
    // Two pages for probe and its gap, then two more for the occupied place.
    EXPECT_EQ(block - probe, 4 * static_cast<ptrdiff_t>(GUEST_PAGE));
    EXPECT_EQ(*taken, 0x42);
    // A second claim of the same page fails, because it is no longer a placeholder.
    EXPECT_EQ(win_mem_private(next, next + GUEST_PAGE), nullptr);
}

TEST(LowMapTest, ConcurrentCallersGetDistinctEvenlySpacedBlocks) {
    constexpr int THREADS = 8, CALLS = 200;
    std::vector<uint64_t> blocks(THREADS * CALLS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&blocks, t] {
            for (int i = 0; i < CALLS; i++) {
                // Each thread writes its own 200 slots, so the vector needs no lock.
                blocks[t * CALLS + i] = reinterpret_cast<uint64_t>(runtime_low_map(100, 3));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::sort(blocks.begin(), blocks.end());
    // After sorting, a null from any call would be in front.
    ASSERT_NE(blocks[0], 0u);
    for (size_t i = 1; i < blocks.size(); i++) {
        // A block handed out twice would give a distance of 0, and a lost place a distance of 4
        // pages.
        ASSERT_EQ(blocks[i] - blocks[i - 1], 2 * GUEST_PAGE) << i;
    }
}

}  // namespace
