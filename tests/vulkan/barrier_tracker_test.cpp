// The barrier tracker against its edge cases and against a plain interval model
// over seeded random insert, find and clear sequences.

#include <map>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "barrier_tracker_model.h"
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

namespace VulkanTest {
namespace {

using Vulkan::Access;
using Vulkan::AddressRange;
using Vulkan::BarrierTracker;

// Two resources whose handles fall into the same bucket for both access kinds.
std::pair<u64, u64> SameBucketPair(u64 first = 0x1000) {
    const u32 root = BarrierTracker::ComputeRootIndex({first, 0, 0}, Access::Read);
    for (u64 other = first + 8;; other += 8) {
        if (BarrierTracker::ComputeRootIndex({other, 0, 0}, Access::Read) == root) {
            return {first, other};
        }
    }
}

TEST(BarrierTrackerTest, RootIndexFollowsTheHash) {
    // h = low 32 bits x 0x16EBF (32-bit), h ^= h >> 16, root = 1 + (h & 31) (+32 for writes).
    struct Case {
        u64 resource;
        Access access;
        u32 root;
    };
    const Case cases[] = {
        {0, Access::Read, 1},
        {0, Access::Write, 33},
        {1, Access::Read, 31},
        {1, Access::None, 31},
        {1, Access::Write, 63},
        {0xFFFFFFFF00000001ULL, Access::Read, 31}, // only the low 32 bits count
        {0x10000, Access::Read, 32},
        {0x10000, Access::Write, 64},
        {0x12345678, Access::Read, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BarrierTracker::ComputeRootIndex({c.resource, 0, 0}, c.access), c.root)
            << std::hex << c.resource;
    }
}

// Each row records some ranges, then asks; the answers come from the model of
// disjoint merged ranges.
TEST(BarrierTrackerTest, EdgeCases) {
    const auto [a, b] = SameBucketPair();
    const u64 beside_zero = SameBucketPair(0).second;
    struct Op {
        char kind; // 'i' insert, 'c' clear
        u64 resource;
        u64 start;
        u64 end;
        Access access;
    };
    struct Query {
        u64 resource;
        u64 start;
        u64 end;
        Access access;
        bool found;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::vector<Query> queries;
    };
    const Case cases[] = {
        {"inside an existing range",
         {{'i', a, 0, 99, Access::Write}, {'i', a, 10, 20, Access::Write}},
         {{a, 0, 0, Access::Write, true}, {a, 99, 99, Access::Write, true},
          {a, 100, 100, Access::Write, false}}},
        {"overlap widens",
         {{'i', a, 0, 99, Access::Read}, {'i', a, 50, 149, Access::Read}},
         {{a, 149, 149, Access::Read, true}, {a, 150, 200, Access::Read, false},
          {a, 120, 130, Access::Read, true}}},
        {"bridge merges three",
         {{'i', a, 0, 9, Access::Write},
          {'i', a, 20, 29, Access::Write},
          {'i', a, 5, 25, Access::Write}},
         {{a, 12, 17, Access::Write, true}, {a, 30, 40, Access::Write, false}}},
        {"touching stays apart",
         {{'i', a, 0, 9, Access::Write}, {'i', a, 10, 19, Access::Write}},
         {{a, 9, 10, Access::Write, true}, {a, 20, 20, Access::Write, false}}},
        {"same bucket, other buffer",
         {{'i', a, 100, 199, Access::Read}},
         {{b, 100, 199, Access::Read, false}, {a, 150, 150, Access::Read, true}}},
        {"access kinds apart",
         {{'i', a, 0, 99, Access::Read}, {'i', b, 0, 99, Access::Write}},
         {{a, 0, 99, Access::Write, false}, {b, 0, 99, Access::Read, false},
          {a, 0, 99, Access::None, true}}},
        {"clear forgets",
         {{'i', a, 0, 99, Access::Read}, {'i', a, 200, 299, Access::Write}, {'c', 0, 0, 0, {}}},
         {{a, 0, 99, Access::Read, false}, {a, 200, 299, Access::Write, false}}},
        {"whole address space",
         {{'i', a, 0, ~0ULL, Access::Write}, {'i', a, ~0ULL, ~0ULL, Access::Write}},
         {{a, ~0ULL, ~0ULL, Access::Write, true}, {a, 0, 0, Access::Write, true}}},
        // Whole ranges of two buffers in one tree: the last byte of one and the
        // first of the next are neighbours in the tree's order, yet apart.
        {"neighbouring buffers end to end",
         {{'i', a, 0, ~0ULL, Access::Write}, {'i', b, 0, 0, Access::Write}},
         {{b, 1, ~0ULL, Access::Write, false}, {b, 0, 0, Access::Write, true},
          {a, ~0ULL, ~0ULL, Access::Write, true}, {a + 8, 0, ~0ULL, Access::Write, false}}},
        // Buffer 0 from byte 0 is what the unused null node holds: an empty
        // tree and a tree of other buffers still answer no.
        {"buffer zero at byte zero",
         {{'i', beside_zero, 0, 99, Access::Write}},
         {{0, 0, 0, Access::Read, false}, {0, 0, ~0ULL, Access::Write, false},
          {beside_zero, 0, 0, Access::Write, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BarrierTracker tracker;
        BarrierTrackerModel model;
        for (const Op& op : c.ops) {
            if (op.kind == 'c') {
                tracker.Clear();
                model.Clear();
            } else {
                tracker.InsertRange({op.resource, op.start, op.end}, op.access);
                model.Insert({op.resource, op.start, op.end}, op.access);
            }
        }
        for (const Query& q : c.queries) {
            const AddressRange range{q.resource, q.start, q.end};
            EXPECT_EQ(tracker.FindRange(range, q.access), q.found) << q.start << "-" << q.end;
            EXPECT_EQ(model.Find(range, q.access), q.found) << q.start << "-" << q.end;
        }
    }
}

TEST(BarrierTrackerTest, MergedRangesAreExact) {
    // The model's view of the stored ranges: 0-149 after widening, 0-29 after a bridge.
    BarrierTracker tracker;
    tracker.InsertRange({7, 0, 99}, Access::Write);
    tracker.InsertRange({7, 50, 149}, Access::Write);
    tracker.InsertRange({7, 300, 309}, Access::Write);
    tracker.InsertRange({7, 320, 329}, Access::Write);
    tracker.InsertRange({7, 305, 325}, Access::Write);
    for (u64 byte = 0; byte < 400; ++byte) {
        const bool stored = byte <= 149 || (byte >= 300 && byte <= 329);
        EXPECT_EQ(tracker.FindRange({7, byte, byte}, Access::Write), stored) << byte;
    }
}

TEST(BarrierTrackerTest, EmptiedTreeStoresInItsRootAgain) {
    // A bridging insert removes the root with no children: the tree is empty, and
    // the merged range goes back into the root slot.
    BarrierTracker tracker;
    tracker.InsertRange({3, 10, 19}, Access::Read);
    tracker.InsertRange({3, 0, 25}, Access::Read);
    EXPECT_TRUE(tracker.FindRange({3, 0, 0}, Access::Read));
    EXPECT_TRUE(tracker.FindRange({3, 25, 25}, Access::Read));
    EXPECT_FALSE(tracker.FindRange({3, 26, 26}, Access::Read));
}

// Many disjoint ranges in one tree, cleared and recorded again: the answers stay
// right while released subtrees come back node by node.
TEST(BarrierTrackerTest, ClearReusesReleasedNodes) {
    BarrierTracker tracker;
    for (int round = 0; round < 3; ++round) {
        for (u64 i = 0; i < 5000; ++i) {
            tracker.InsertRange({9, i * 16, i * 16 + 7}, Access::Write);
        }
        for (u64 i = 0; i < 5000; ++i) {
            ASSERT_TRUE(tracker.FindRange({9, i * 16 + 3, i * 16 + 3}, Access::Write)) << i;
            ASSERT_FALSE(tracker.FindRange({9, i * 16 + 8, i * 16 + 15}, Access::Write)) << i;
        }
        tracker.Clear();
        EXPECT_FALSE(tracker.FindRange({9, 0, ~0ULL}, Access::Write));
    }
}

// Beyond what 21-bit links address, the tracker answers yes to everything until
// Clear instead of storing a truncated link.
TEST(BarrierTrackerTest, SaturatesInsteadOfTruncating) {
    BarrierTracker tracker;
    constexpr u64 Capacity = 0x1FFFFF - 64; // nodes below the roots
    for (u64 i = 0; i <= Capacity + 1; ++i) {
        tracker.InsertRange({5, i * 4, i * 4 + 1}, Access::Read);
    }
    EXPECT_TRUE(tracker.FindRange({5, 2, 3}, Access::Read));
    EXPECT_TRUE(tracker.FindRange({6, 0, 0}, Access::Write));
    tracker.Clear();
    EXPECT_FALSE(tracker.FindRange({6, 0, 0}, Access::Write));
    tracker.InsertRange({5, 2, 3}, Access::Read);
    EXPECT_TRUE(tracker.FindRange({5, 3, 3}, Access::Read));
    EXPECT_FALSE(tracker.FindRange({5, 0, 1}, Access::Read));
}

TEST(BarrierTrackerTest, MatchesTheModelOverSeededRuns) {
    constexpr int Operations = 1'000'000;
    std::mt19937_64 random{20261214};
    BarrierTracker tracker;
    BarrierTrackerModel model;
    // Few resources and a small span so that ranges overlap, touch and bridge often.
    const u64 resources[] = {0x1000, SameBucketPair().second, 0x7F00DEAD0000, 0x42};
    for (int i = 0; i < Operations; ++i) {
        const u64 resource = resources[random() % 4];
        const u64 start = random() % 4096;
        const u64 end = start + random() % 64;
        const Access access = (random() & 1) != 0 ? Access::Write : Access::Read;
        const AddressRange range{resource, start, end};
        const u64 action = random() % 1000;
        if (action < 2) {
            tracker.Clear();
            model.Clear();
        } else if (action < 500) {
            tracker.InsertRange(range, access);
            model.Insert(range, access);
        } else {
            ASSERT_EQ(tracker.FindRange(range, access), model.Find(range, access))
                << "operation " << i << " resource " << resource << " " << start << "-" << end;
        }
    }
}

} // namespace
} // namespace VulkanTest
