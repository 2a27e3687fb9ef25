// Sub-allocation inside one block of device memory.

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_memory_block.h"

namespace Vulkan {
namespace {

std::optional<u64> Offset(const std::optional<BlockSpace::Range>& range) {
    return range ? std::optional<u64>{range->offset} : std::nullopt;
}

TEST(BlockSpace, AlignsAndFillsTheBlock) {
    BlockSpace space{1024};
    EXPECT_EQ(Offset(space.Allocate(100, 1)), 0u);
    EXPECT_EQ(Offset(space.Allocate(100, 256)), 256u); // padding 100..256 stays free
    EXPECT_EQ(Offset(space.Allocate(156, 1)), 100u);   // the padding is used again
    EXPECT_EQ(Offset(space.Allocate(668, 4)), 356u);   // exactly the rest
    EXPECT_EQ(space.FreeBytes(), 0u);
    EXPECT_EQ(space.Allocate(1, 1), std::nullopt);
    EXPECT_EQ(space.Allocate(0, 1), std::nullopt);
}

TEST(BlockSpace, MergesFreedNeighboursInAnyOrder) {
    for (const auto& order : {std::array{0, 1, 2}, std::array{2, 1, 0}, std::array{0, 2, 1},
                              std::array{1, 0, 2}}) {
        BlockSpace space{3000};
        const u32 ids[] = {space.Allocate(1000, 1)->id, space.Allocate(1000, 1)->id,
                           space.Allocate(1000, 1)->id};
        for (const int i : order) {
            space.Free(ids[i]);
        }
        EXPECT_TRUE(space.IsEmpty());
        // One merged range: the whole block fits again.
        EXPECT_EQ(Offset(space.Allocate(3000, 1)), 0u);
    }
}

TEST(BlockSpace, TakesASmallHoleBeforeALargeOne) {
    BlockSpace space{1000};
    const u32 a = space.Allocate(300, 1)->id;
    space.Allocate(100, 1);
    const u32 c = space.Allocate(100, 1)->id;
    space.Allocate(500, 1);
    space.Free(a); // hole of 300 at 0
    space.Free(c); // hole of 100 at 400
    EXPECT_EQ(Offset(space.Allocate(80, 1)), 400u);
    EXPECT_EQ(Offset(space.Allocate(250, 1)), 0u);
    // Alignment padding can make the smaller hole too small: the next one serves.
    BlockSpace padded{1024};
    padded.Allocate(4, 1);
    const u32 second = padded.Allocate(8, 1)->id; // [4, 12)
    padded.Allocate(52, 1);
    const u32 fourth = padded.Allocate(16, 1)->id; // [64, 80)
    padded.Allocate(944, 1);
    padded.Free(second);
    padded.Free(fourth);
    EXPECT_EQ(Offset(padded.Allocate(8, 64)), 64u);
    // A range that fits only exactly, in a class that does not hold every such size.
    BlockSpace exact{4096};
    exact.Allocate(1000, 1);
    const u32 middle = exact.Allocate(668, 1)->id;
    exact.Allocate(4096 - 1668, 1);
    exact.Free(middle);
    EXPECT_EQ(Offset(exact.Allocate(668, 4)), 1000u);
}

TEST(BlockSpace, SizeClassesCoverEverySizeInOrder) {
    // Classes grow with the size, and the holding class is the first whose smallest
    // member is not below the size.
    for (const u64 bytes : {1ull, 31ull, 32ull, 63ull, 64ull, 65ull, 100ull, 668ull, 4096ull,
                            (1ull << 20) + 1, (1ull << 40) + 12345, ~0ull >> 1}) {
        const BlockSpace::SizeClass own = BlockSpace::ClassOf(bytes);
        const BlockSpace::SizeClass holding = *BlockSpace::ClassHolding(bytes);
        EXPECT_LE(own, holding) << bytes;
        EXPECT_LE(BlockSpace::ClassOf(bytes - 1 + (bytes == 1)), own) << bytes;
        EXPECT_LT(holding.first, BlockSpace::kFirstLevels) << bytes;
        EXPECT_LT(holding.second, BlockSpace::kSecondLevels) << bytes;
    }
    EXPECT_EQ(BlockSpace::ClassHolding(~0ull), std::nullopt);
}

// Random sizes and alignments against a record of the live ranges: ranges never
// overlap, stay inside the block and are aligned, the free byte count is exact,
// and a refusal only happens when no free gap could hold the request.
TEST(BlockSpace, RandomWorkloadKeepsRangesApartAndMergesBack) {
    constexpr u64 kSize = 1 << 20;
    BlockSpace space{kSize};
    std::mt19937_64 random{7};
    std::map<u64, std::pair<u64, u32>> live; // offset -> (size, id)
    u64 used = 0;
    const auto fits_somewhere = [&](u64 bytes, u64 alignment) {
        u64 gap_start = 0;
        for (auto it = live.begin();; ++it) {
            const u64 gap_end = it == live.end() ? kSize : it->first;
            const u64 aligned = (gap_start + alignment - 1) & ~(alignment - 1);
            if (aligned + bytes <= gap_end) {
                return true;
            }
            if (it == live.end()) {
                return false;
            }
            gap_start = it->first + it->second.first;
        }
    };
    for (int step = 0; step < 20000; ++step) {
        if (live.empty() || random() % 100 < 55) {
            const u64 bytes = 1 + random() % (random() % 4 == 0 ? 65536 : 2048);
            const u64 alignment = u64{1} << (random() % 9);
            const auto range = space.Allocate(bytes, alignment);
            if (!range) {
                ASSERT_FALSE(fits_somewhere(bytes, alignment)) << step;
                continue;
            }
            ASSERT_EQ(range->offset % alignment, 0u);
            ASSERT_LE(range->offset + bytes, kSize);
            const auto next = live.lower_bound(range->offset);
            ASSERT_TRUE(next == live.end() || range->offset + bytes <= next->first) << step;
            ASSERT_TRUE(next == live.begin() ||
                        std::prev(next)->first + std::prev(next)->second.first <= range->offset)
                << step;
            live.emplace(range->offset, std::pair{bytes, range->id});
            used += bytes;
        } else {
            auto it = live.begin();
            std::advance(it, static_cast<long>(random() % live.size()));
            space.Free(it->second.second);
            used -= it->second.first;
            live.erase(it);
        }
        ASSERT_EQ(space.FreeBytes(), kSize - used);
    }
    for (const auto& [offset, entry] : live) {
        space.Free(entry.second);
    }
    EXPECT_TRUE(space.IsEmpty());
    EXPECT_EQ(Offset(space.Allocate(kSize, 1)), 0u);
}

} // namespace
} // namespace Vulkan
