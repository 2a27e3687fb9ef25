// The interval set of guest ranges: joins, cuts, clipped walks and overlap tests.

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/range_set.h"

namespace {

using VideoCore::RangeSet;
using Intervals = std::vector<std::pair<u64, u64>>;

// Exercises RangeSet through its public calls and compares the stored intervals with expected
// lists. Walks report half-open intervals as start and exclusive end, in address order, and this
// helper collects a full walk into a vector so that one comparison covers joins, splits and order.
// The tests cover edits, clipped walks with overlap queries, and many sets alive at once.
Intervals All(const RangeSet& set) {
    Intervals out;
    set.ForEach([&](u64 start, u64 end) { out.emplace_back(start, end); });
    return out;
}

TEST(RangeSetTest, AddAndSubtract) {
    struct Op {
        bool add;
        u64 base;
        u64 size;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        Intervals expected;
    };
    // Ends are exclusive: 0x1000 plus 0x100 ends at 0x1100, so a range starting at 0x1101 leaves a
    // one-byte gap and stays separate. In the last case base plus size would wrap past 64 bits, so
    // the end saturates at ~0.
    const Case cases[] = {
        {"touching ranges join", {{true, 0x1000, 0x1000}, {true, 0x2000, 0x1000}}, {{0x1000, 0x3000}}},
        {"overlapping ranges join", {{true, 0x1000, 0x1800}, {true, 0x2000, 0x1000}}, {{0x1000, 0x3000}}},
        {"a gap keeps two", {{true, 0x1000, 0x100}, {true, 0x1101, 0x100}}, {{0x1000, 0x1100}, {0x1101, 0x1201}}},
        {"address order", {{true, 0x5000, 0x10}, {true, 0x1000, 0x10}}, {{0x1000, 0x1010}, {0x5000, 0x5010}}},
        {"a cut in the middle splits", {{true, 0x1000, 0x3000}, {false, 0x2000, 0x1000}}, {{0x1000, 0x2000}, {0x3000, 0x4000}}},
        {"a cut over everything empties", {{true, 0x1000, 0x10}, {false, 0, 0x10000}}, {}},
        {"zero sizes change nothing", {{true, 0x1000, 0}, {true, 0x2000, 0x10}, {false, 0x2000, 0}}, {{0x2000, 0x2010}}},
        {"a range past the top stops there", {{true, ~u64{0} - 0xF, 0x100}}, {{~u64{0} - 0xF, ~u64{0}}}},
    };
    for (const Case& c : cases) {
        RangeSet set;
        for (const Op& op : c.ops) {
            op.add ? set.Add(op.base, op.size) : set.Subtract(op.base, op.size);
        }
        EXPECT_EQ(All(set), c.expected) << c.name;
    }
}

TEST(RangeSetTest, WalksInRangeAreClippedAndOverlapTestsAreExact) {
    RangeSet set;
    set.Add(0x1000, 0x1000);
    set.Add(0x3000, 0x1000);
    set.Add(0x6000, 0x1000);
    Intervals clipped;
    // The window is 0x1800 to 0x3800, so the first interval loses its front half and the second
    // its back half.
    set.ForEachInRange(0x1800, 0x2000, [&](u64 start, u64 end) { clipped.emplace_back(start, end); });
    EXPECT_EQ(clipped, (Intervals{{0x1800, 0x2000}, {0x3000, 0x3800}}));

    clipped.clear();
    // This window ends at 0x6000, exactly where the third interval starts, and must not report an
    // empty piece of it.
    set.ForEachInRange(0x4000, 0x2000, [&](u64 start, u64 end) { clipped.emplace_back(start, end); });
    EXPECT_TRUE(clipped.empty()) << "the gap between intervals";

    EXPECT_TRUE(set.Intersects(0x1FFF, 1));
    EXPECT_FALSE(set.Intersects(0x2000, 0x1000)) << "ends are exclusive";
    // One byte more than the query above reaches 0x3000, the first byte of the second interval.
    EXPECT_TRUE(set.Intersects(0x2000, 0x1001));
    EXPECT_FALSE(set.Intersects(0x1800, 0));

    set.Clear();
    EXPECT_TRUE(All(set).empty());
}

TEST(RangeSetTest, ManySetsShareThePool) {
    std::vector<RangeSet> sets(64);
    for (u64 i = 0; i < sets.size(); ++i) {
        for (u64 j = 0; j < 100; ++j) {
            // The longest range is 0x103F bytes, below the 0x2000 stride, so nothing joins and 100
            // intervals remain per set. The length depends on i, so intervals mixed up between
            // sets would show in the end addresses.
            sets[i].Add(j * 0x2000, 0x1000 + i);
        }
    }
    for (u64 i = 0; i < sets.size(); ++i) {
        ASSERT_EQ(All(sets[i]).size(), 100u);
        EXPECT_EQ(All(sets[i])[99], std::make_pair(99 * u64{0x2000}, 99 * u64{0x2000} + 0x1000 + i));
    }
}

} // namespace
