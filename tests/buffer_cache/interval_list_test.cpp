/*
 * Checks a list of half-open intervals in two forms: plain ranges, and ranges that carry a memory
 * handle and an offset. Plain lists are edited, then printed or walked with callbacks and compared
 * with literal results. The backing test also follows a residency counter that several lists
 * advance together, so it compares against a value read at its start.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/tracked_interval_list.h"

namespace {

using Common::Interval;
using Common::IntervalList;
using VideoCore::Backing;

// Prints the intervals in list order with no separator, so one string comparison checks bounds,
// order and count at once. An empty list gives an empty string.
std::string Show(const IntervalList<Interval>& list) {
    std::string out;
    for (const Interval& i : list.Items()) {
        out += "[" + std::to_string(i.start) + "," + std::to_string(i.end) + ")";
    }
    return out;
}

// Turns a number into a handle that is only ever compared, never used to reach real memory.
VkDeviceMemory Memory(u64 id) {
    return reinterpret_cast<VkDeviceMemory>(id);
}

TEST(IntervalList, AddAndSubtractTable) {
    struct Row {
        const char* what;
        std::vector<Interval> adds;
        std::vector<Interval> subtracts;
        const char* expected;
    };
    // An interval whose end is not above its start counts as empty, so {7, 3} is dropped just like
    // {5, 5}.
    const Row rows[] = {
        {"empty add ignored", {{5, 5}, {7, 3}}, {}, ""},
        {"touching intervals join", {{0, 4}, {4, 8}}, {}, "[0,8)"},
        {"join from the left too", {{4, 8}, {0, 4}}, {}, "[0,8)"},
        {"bridging add joins three", {{0, 2}, {6, 8}, {10, 12}, {1, 11}}, {}, "[0,12)"},
        {"disjoint stay apart", {{0, 2}, {3, 5}}, {}, "[0,2)[3,5)"},
        {"add inside changes nothing", {{0, 10}, {3, 4}}, {}, "[0,10)"},
        {"subtract middle splits", {{0, 10}}, {{3, 5}}, "[0,3)[5,10)"},
        {"subtract across two", {{0, 4}, {6, 10}}, {{2, 8}}, "[0,2)[8,10)"},
        {"subtract a gap does nothing", {{0, 2}, {6, 8}}, {{3, 5}}, "[0,2)[6,8)"},
        {"subtract everything", {{0, 2}, {6, 8}}, {{0, 100}}, ""},
        {"empty subtract ignored", {{0, 2}}, {{1, 1}}, "[0,2)"},
    };
    for (const Row& row : rows) {
        IntervalList<Interval> list;
        // Adds run in row order before any subtract. In the bridging row, {1, 11} comes last and
        // overlaps [0,2), [6,8) and [10,12), which leaves [0,12).
        for (const Interval& add : row.adds) {
            list.Add(add);
        }
        for (const Interval& sub : row.subtracts) {
            list.Subtract(sub.start, sub.end);
        }
        EXPECT_EQ(Show(list), row.expected) << row.what;
    }
}

TEST(IntervalList, QueriesGapsAndRanges) {
    IntervalList<Interval> list;
    list.Add({10, 12});
    list.Add({15, 21});
    EXPECT_TRUE(list.Contains(10));
    EXPECT_TRUE(list.Contains(20));
    EXPECT_FALSE(list.Contains(12));
    EXPECT_FALSE(list.Contains(9));
    EXPECT_EQ(list.Find(16)->start, 15u);

    std::vector<Interval> gaps;
    // Gaps are clipped to the queried range: 8 to 10 before the first interval, 12 to 15 between
    // the two, and 21 to 22 after the last.
    list.ForEachGap(8, 22, [&](u64 s, u64 e) { gaps.push_back({s, e}); });
    ASSERT_EQ(gaps.size(), 3u);
    EXPECT_EQ(gaps[0].start, 8u);
    EXPECT_EQ(gaps[0].end, 10u);
    EXPECT_EQ(gaps[1].start, 12u);
    EXPECT_EQ(gaps[1].end, 15u);
    EXPECT_EQ(gaps[2].start, 21u);
    EXPECT_EQ(gaps[2].end, 22u);

    // Blocks 10..20 with 12..14 resident: the two missing runs.
    IntervalList<Interval> resident;
    resident.Add({12, 15});
    gaps.clear();
    resident.ForEachGap(10, 21, [&](u64 s, u64 e) { gaps.push_back({s, e}); });
    ASSERT_EQ(gaps.size(), 2u);
    // Ends are exclusive, so the missing runs are [10,12) with 2 blocks and [15,21) with 6, 8
    // together.
    EXPECT_EQ(gaps[0].end - gaps[0].start + gaps[1].end - gaps[1].start, 8u);

    std::vector<Interval> clipped;
    // The range cuts both intervals: [10,12) arrives as [11,12) and [15,21) as [15,16).
    list.ForEachInRange(11, 16, [&](const Interval& i) { clipped.push_back(i); });
    ASSERT_EQ(clipped.size(), 2u);
    EXPECT_EQ(clipped[0].start, 11u);
    EXPECT_EQ(clipped[0].end, 12u);
    EXPECT_EQ(clipped[1].start, 15u);
    EXPECT_EQ(clipped[1].end, 16u);
}

TEST(IntervalList, BackingOffsetsFollowTheirBlocks) {
    VideoCore::TrackedIntervalList<Backing> list;
    const u64 before = VideoCore::ResidencyGeneration();
    // Two runs of one allocation that continue each other join.
    list.Add(Backing{{10, 12}, Memory(1), 0});
    // This run starts 2 blocks after block 10 and its offset is 2 above the first one's, so the
    // two are continuous.
    list.Add(Backing{{12, 15}, Memory(1), 2});
    ASSERT_EQ(list.Items().size(), 1u);
    EXPECT_EQ(list.Items()[0].end, 15u);
    // Same memory but a discontinuous offset, or other memory: no join.
    list.Add(Backing{{15, 16}, Memory(1), 9});
    list.Add(Backing{{16, 18}, Memory(2), 0});
    EXPECT_EQ(list.Items().size(), 3u);
    // Each of the four adds moved the counter by one, including the one that joined its neighbour.
    EXPECT_EQ(VideoCore::ResidencyGeneration(), before + 4);

    // A cut on the right advances the offset; a cut on the left keeps it.
    list.Subtract(11, 13);
    ASSERT_GE(list.Items().size(), 2u);
    EXPECT_EQ(list.Items()[0].offset, 0u);
    EXPECT_EQ(list.Items()[0].end, 11u);
    EXPECT_EQ(list.Items()[1].start, 13u);
    // Block 10 had offset 0, so block 13 has offset 3.
    EXPECT_EQ(list.Items()[1].offset, 3u);

    // Overwriting the middle of a backing keeps both ends' offsets.
    VideoCore::TrackedIntervalList<Backing> over;
    over.Add(Backing{{0, 10}, Memory(1), 100});
    over.Add(Backing{{4, 6}, Memory(2), 0});
    ASSERT_EQ(over.Items().size(), 3u);
    EXPECT_EQ(over.Items()[2].start, 6u);
    // The tail starts 6 blocks into a backing that began at offset 100.
    EXPECT_EQ(over.Items()[2].offset, 106u);
    EXPECT_EQ(over.Items()[2].memory, Memory(1));

    // Clipped pieces carry their own offsets.
    over.ForEachInRange(8, 9, [](const Backing& piece) { EXPECT_EQ(piece.offset, 108u); });
    // Four adds and one subtract on the first list plus two adds on the second make 7; walking a
    // range adds nothing.
    EXPECT_EQ(VideoCore::ResidencyGeneration(), before + 7);
}

} // namespace
