// Sub-allocation inside one block of device memory.

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_memory_block.h"

namespace Vulkan {
namespace {

TEST(BlockSpace, AlignsAndFillsTheBlock) {
    BlockSpace space{1024};
    EXPECT_EQ(space.Allocate(100, 1), 0u);
    EXPECT_EQ(space.Allocate(100, 256), 256u); // padding 100..256 stays free
    EXPECT_EQ(space.Allocate(156, 1), 100u);   // the padding is used again
    EXPECT_EQ(space.Allocate(668, 4), 356u);   // exactly the rest
    EXPECT_EQ(space.FreeBytes(), 0u);
    EXPECT_EQ(space.Allocate(1, 1), std::nullopt);
    EXPECT_EQ(space.Allocate(0, 1), std::nullopt);
}

TEST(BlockSpace, MergesFreedNeighboursInAnyOrder) {
    for (const auto& order : {std::array{0, 1, 2}, std::array{2, 1, 0}, std::array{0, 2, 1},
                              std::array{1, 0, 2}}) {
        BlockSpace space{3000};
        const u64 offsets[] = {*space.Allocate(1000, 1), *space.Allocate(1000, 1),
                               *space.Allocate(1000, 1)};
        for (const int i : order) {
            space.Free(offsets[i], 1000);
        }
        EXPECT_TRUE(space.IsEmpty());
        // One merged range: the whole block fits again.
        EXPECT_EQ(space.Allocate(3000, 1), 0u);
    }
}

TEST(BlockSpace, PicksTheSmallestHoleThatFits) {
    BlockSpace space{1000};
    const u64 a = *space.Allocate(300, 1);
    space.Allocate(100, 1);
    const u64 c = *space.Allocate(100, 1);
    space.Allocate(500, 1);
    space.Free(a, 300); // hole of 300 at 0
    space.Free(c, 100); // hole of 100 at 400
    EXPECT_EQ(space.Allocate(80, 1), 400u);
    EXPECT_EQ(space.Allocate(250, 1), 0u);
    // Alignment padding can make the smaller hole too small: the next one serves.
    BlockSpace padded{1024};
    padded.Allocate(4, 1);
    const u64 second = *padded.Allocate(8, 1); // [4, 12)
    padded.Allocate(52, 1);
    const u64 fourth = *padded.Allocate(16, 1); // [64, 80)
    padded.Allocate(944, 1);
    padded.Free(second, 8);
    padded.Free(fourth, 16);
    EXPECT_EQ(padded.Allocate(8, 64), 64u);
}

} // namespace
} // namespace Vulkan
