// The index-range cache's rescans and pruning, and the scan of index data.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "video_core/renderer_vulkan/motion_history.h"

namespace {

using namespace Vulkan::Motion;
using Result = IndexRangeCache::Result;

TEST(IndexRangeCache, RescansAfterThirtyOneFrames) {
    IndexRangeCache cache;
    const IndexRangeCache::Key key{.address = 0x1000, .count = 3, .index_size = 2};
    u32 scans = 0;
    Result next{{5, 10}, 77};
    auto scan = [&] {
        ++scans;
        return next;
    };
    for (u64 frame = 10; frame <= 41; ++frame) {
        EXPECT_EQ(cache.Lookup(key, frame, scan), (Result{{5, 10}, 77}));
        EXPECT_EQ(scans, 1u) << "frame " << frame;
    }
    next = {{6, 10}, 78};
    EXPECT_EQ(cache.Lookup(key, 42, scan), next);
    EXPECT_EQ(scans, 2u);
    EXPECT_EQ(cache.stats.scans, 2u);
    EXPECT_EQ(cache.stats.hits, 31u);
    EXPECT_EQ(cache.stats.stale, 1u);

    // Another key (restart on) is its own entry.
    auto other = key;
    other.restart = true;
    cache.Lookup(other, 42, scan);
    EXPECT_EQ(cache.entries.size(), 2u);

    cache.Prune(642);
    EXPECT_EQ(cache.entries.size(), 2u) << "600 frames old is kept";
    cache.Lookup(other, 643, scan);
    cache.Prune(643);
    EXPECT_EQ(cache.entries.size(), 1u);
    EXPECT_TRUE(cache.entries.contains(other));
}

// Draws reuse the entry of the last frame's draw at the same position only
// while it has the same key: reordered, inserted and dropped draws, and a key
// pruned while its entry is reused by another, each get their own result.
TEST(IndexRangeCache, ResultsFollowTheKeyWhateverTheOrder) {
    IndexRangeCache cache;
    auto key = [](u64 n) {
        return IndexRangeCache::Key{.address = 0x1000 * n, .count = 3, .index_size = 2};
    };
    auto result = [](u64 n) { return Result{{static_cast<u32>(n), 1}, n}; };
    u32 scans = 0;
    auto lookup = [&](u64 n, u64 frame) {
        return cache.Lookup(key(n), frame, [&] {
            ++scans;
            return result(n);
        });
    };
    const std::vector<std::vector<u64>> frames = {
        {1, 2, 3, 1}, {1, 2, 3, 1}, {2, 1, 3}, {1, 4, 2, 3}, {}, {3}, {1, 2, 3, 4}, {1, 2, 3, 4},
    };
    for (u64 f = 0; f < frames.size(); ++f) {
        for (const u64 n : frames[f]) {
            EXPECT_EQ(lookup(n, f + 1), result(n)) << "frame " << f + 1 << " key " << n;
        }
    }
    EXPECT_EQ(scans, 4u) << "one scan per key";

    // All four are dropped; their entries go to new keys, and a dropped key
    // drawn again at its old position is a new entry of the map.
    cache.Prune(700);
    EXPECT_TRUE(cache.entries.empty());
    for (const u64 n : {1, 5, 2}) {
        EXPECT_EQ(lookup(n, 700), result(n)) << "key " << n;
    }
    EXPECT_EQ(cache.entries.size(), 3u);
    for (const u64 n : {1, 5, 2}) {
        EXPECT_TRUE(cache.entries.contains(key(n))) << "key " << n;
    }
    for (const u64 n : {5, 1, 2, 3}) {
        EXPECT_EQ(lookup(n, 701), result(n)) << "key " << n;
    }
    EXPECT_EQ(scans, 8u);
}

template <typename T>
std::vector<u8> Bytes(std::initializer_list<T> values) {
    std::vector<u8> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

TEST(IndexScan, Ranges) {
    const struct {
        const char* name;
        std::vector<u8> data;
        u32 index_size;
        s32 base_vertex;
        bool restart;
        VertexRange range;
    } rows[] = {
        {"restart skipped", Bytes<u16>({5, 0xFFFF, 9}), 2, 100, true, {105, 5}},
        {"restart counted", Bytes<u16>({5, 0xFFFF, 9}), 2, 100, false, {105, 65531}},
        {"only restarts", Bytes<u16>({0xFFFF, 0xFFFF}), 2, 0, true, {0, 0}},
        {"no index", {}, 2, 0, false, {0, 0}},
        {"negative first", Bytes<u16>({5, 9}), 2, -6, false, {0, 0}},
        {"first exactly 0", Bytes<u16>({5, 9}), 2, -5, false, {0, 5}},
        {"32-bit restart", Bytes<u32>({7, 0xFFFFFFFFu, 3}), 4, 0, true, {3, 5}},
        {"last past 2^31 - 1", Bytes<u32>({0x7FFFFFFFu}), 4, 1, false, {0, 0}},
        {"last at 2^31 - 1", Bytes<u32>({0x7FFFFFFEu}), 4, 1, false, {0x7FFFFFFFu, 1}},
        {"restart value counted", Bytes<u32>({0xFFFFFFFFu}), 4, 0, false, {0, 0}},
        {"negative base", Bytes<u32>({0x80000000u, 0x80000002u}), 4, -0x7FFFFFFF - 1, false,
         {0, 3}},
    };
    for (const auto& row : rows) {
        const u32 count = static_cast<u32>(row.data.size() / row.index_size);
        const Result result =
            ScanIndices(row.data.data(), count, row.index_size, row.base_vertex, row.restart);
        EXPECT_EQ(result.range, row.range) << row.name << ": got {" << result.range.first
                                           << ", " << result.range.count << "}";
        // The content hash covers every index byte, restarts included.
        EXPECT_EQ(result.topology, XXH3_64bits(row.data.data(), row.data.size())) << row.name;
    }
}

} // namespace
