// The least-recently-used list: order of use, touches that only move newer
// uses, reuse of freed items, and the walk up to a tick with a visitor that
// frees or touches what it is given.

#include <vector>

#include <gtest/gtest.h>

#include "common/lru_cache.h"

namespace {

using Cache = Common::LeastRecentlyUsedCache<int, u64>;

std::vector<int> Below(Cache& cache, u64 tick) {
    std::vector<int> objects;
    cache.ForEachItemBelow(tick, [&](int obj) { objects.push_back(obj); });
    return objects;
}

TEST(LeastRecentlyUsedCache, TouchesMoveOnlyNewerUses) {
    Cache cache;
    const auto a = cache.Insert(1, 5);
    const auto b = cache.Insert(2, 5);
    cache.Insert(3, 6);
    EXPECT_EQ(Below(cache, ~u64{0} >> 1), (std::vector<int>{1, 2, 3}));
    cache.Touch(a, 5); // not newer: stays first
    EXPECT_EQ(Below(cache, 100), (std::vector<int>{1, 2, 3}));
    cache.Touch(a, 7);
    EXPECT_EQ(Below(cache, 100), (std::vector<int>{2, 3, 1}));
    cache.Touch(a, 8); // already the most recent: only its tick moves
    EXPECT_EQ(cache.TickOf(a), 8u);
    EXPECT_EQ(Below(cache, 6), (std::vector<int>{2, 3}));
    EXPECT_EQ(Below(cache, 4), std::vector<int>{});

    cache.Free(b);
    const auto d = cache.Insert(4, 9);
    EXPECT_EQ(d, b); // the freed item is reused
    EXPECT_EQ(Below(cache, 100), (std::vector<int>{3, 1, 4}));
}

TEST(LeastRecentlyUsedCache, TheWalkComparesSignedAndLetsTheVisitorFreeOrTouch) {
    Cache cache;
    std::vector<Cache::Id> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(cache.Insert(i, i));
    }
    // A bound that went below zero (a tick minus an age) visits nothing.
    EXPECT_EQ(Below(cache, static_cast<u64>(-16)), std::vector<int>{});

    std::vector<int> visited;
    cache.ForEachItemBelow(2, [&](int obj) {
        visited.push_back(obj);
        if (obj == 0) {
            cache.Free(ids[0]);
        } else {
            cache.Touch(ids[obj], 10);
        }
    });
    EXPECT_EQ(visited, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(Below(cache, 100), (std::vector<int>{3, 1, 2}));
}

} // namespace
