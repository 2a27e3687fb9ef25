// The two-level table of 1 MiB pages: a region never written costs no
// second-level array, a range across a 1 GiB boundary makes one on each side,
// and pages past the address space are not there.

#include <gtest/gtest.h>

#include "video_core/multi_level_page_table.h"

namespace {

struct Traits {
    using Entry = int;
    static constexpr u64 AddressSpaceBits = 40;
    static constexpr u64 FirstLevelBits = 10;
    static constexpr u64 PageBits = 20;
};

TEST(MultiLevelPageTable, SecondLevelsAreMadeOnFirstWrite) {
    VideoCore::MultiLevelPageTable<Traits> table;
    EXPECT_EQ(table.NumSecondLevels(), 0u);
    EXPECT_EQ(table.Find(5), nullptr);
    EXPECT_EQ(table.NumSecondLevels(), 0u); // a lookup makes nothing

    // Pages 1023 and 1024 lie on both sides of the first 1 GiB boundary.
    table[1023] = 7;
    table[1024] = 8;
    EXPECT_EQ(table.NumSecondLevels(), 2u);
    ASSERT_NE(table.Find(1023), nullptr);
    EXPECT_EQ(*table.Find(1023), 7);
    EXPECT_EQ(*table.Find(1024), 8);
    EXPECT_EQ(*table.Find(1022), 0); // same array, still empty

    // The last page of the 1 TiB space, and the first one past it.
    table[(u64{1} << 20) - 1] = 9;
    EXPECT_EQ(*table.Find((u64{1} << 20) - 1), 9);
    EXPECT_EQ(table.Find(u64{1} << 20), nullptr);
}

} // namespace
