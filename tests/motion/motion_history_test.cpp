// The flat map's growth and epochs, the two-frame rotation, per-draw
// occurrences and allocations in the positions buffer, and the gate, with
// frames that repeat the last one's draw order and frames that leave it.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/motion_history.h"

namespace {

using namespace Vulkan::Motion;

struct IntHash {
    u64 operator()(u64 key) const {
        return key * 0x9e3779b97f4a7c15ull;
    }
};
using IntMap = FlatMap<u64, u32, IntHash>;

Draw MakeDraw(u64 shader, u32 first, u32 count, u32 instances = 1) {
    Draw draw;
    draw.shader = shader;
    draw.geometry = 0x1234;
    draw.index_count = count;
    draw.instances = instances;
    draw.vertices = {first, count};
    return draw;
}

TEST(FlatMap, GrowsOnlyWhenHalfFull) {
    // Slot count before each insert's growth check: below 2 x size + 2 doubles it.
    const struct {
        u32 inserts;
        std::size_t slots;
    } rows[] = {{31, 64}, {32, 64}, {33, 128}};
    for (const auto& row : rows) {
        IntMap map;
        for (u64 key = 1; key <= row.inserts; ++key) {
            auto [slot, inserted] = map.Insert(key);
            ASSERT_TRUE(inserted);
            slot->value = static_cast<u32>(key * 10);
        }
        EXPECT_EQ(map.SlotCount(), row.slots) << row.inserts << " inserts";
        EXPECT_EQ(map.Size(), row.inserts);
        for (u64 key = 1; key <= row.inserts; ++key) {
            const auto* slot = map.Find(key);
            ASSERT_NE(slot, nullptr) << key << " after " << row.inserts << " inserts";
            EXPECT_EQ(slot->value, key * 10) << "value kept through the rehash";
        }
        auto [again, inserted] = map.Insert(1);
        EXPECT_FALSE(inserted);
        EXPECT_EQ(again->value, 10u);
    }
}

TEST(FlatMap, ClearAtTheLastEpochResetsEverySlot) {
    IntMap map;
    map.Insert(7).first->value = 3; // live in generation 1
    map.SetGenerationForTest(0xFFFFFFFFu);
    map.Insert(8);
    map.Clear();
    EXPECT_EQ(map.Generation(), 1u);
    // Without the reset, key 7's slot of generation 1 would read as live again.
    EXPECT_EQ(map.Find(7), nullptr);
    EXPECT_EQ(map.Find(8), nullptr);
    EXPECT_EQ(map.Size(), 0u);
    EXPECT_TRUE(map.Insert(7).second);
}

TEST(History, KeysLiveForOneFrameAfterTheirOwn) {
    History history;
    const Draw draw = MakeDraw(1, 0, 4);
    const auto first = history.Prepare(draw);
    ASSERT_EQ(first.store, 1u);
    EXPECT_EQ(first.load, 0u);
    const History::Key key{draw, 0};
    EXPECT_NE(history.Current().Find(key), nullptr);

    history.NextFrame();
    ASSERT_NE(history.Previous().Find(key), nullptr);
    EXPECT_EQ(history.Previous().Find(key)->value, 1u);
    EXPECT_EQ(history.Current().Find(key), nullptr);
    EXPECT_EQ(history.used, 0u);

    history.NextFrame();
    EXPECT_EQ(history.Previous().Find(key), nullptr);
    EXPECT_EQ(history.Current().Find(key), nullptr);
    EXPECT_EQ(history.Prepare(draw).load, 0u);
}

TEST(History, RepeatedDrawsMatchTheSameOccurrence) {
    History history;
    const Draw draw = MakeDraw(1, 10, 100, 2);
    u32 stores[3];
    for (u32& store : stores) {
        store = history.Prepare(draw).store;
    }
    // Consecutive entries, 200 per draw, in the even half.
    EXPECT_EQ(stores[0], 1u);
    EXPECT_EQ(stores[1], 201u);
    EXPECT_EQ(stores[2], 401u);

    history.NextFrame();
    for (u32 n = 0; n < 3; ++n) {
        const auto a = history.Prepare(draw);
        EXPECT_EQ(a.load, stores[n]) << "occurrence " << n;
        // Odd frames store in the upper half.
        EXPECT_EQ(a.store, History::kCapacity + 1 + n * 200) << "occurrence " << n;
    }
    // A fourth one has no match last frame.
    EXPECT_EQ(history.Prepare(draw).load, 0u);
    EXPECT_EQ(history.stats.loaded, 3u);
    EXPECT_EQ(history.stats.unmatched, 4u);
    EXPECT_EQ(history.stats.stored, 7u);
}

TEST(History, InvalidDrawsGetNeitherStoreNorLoad) {
    const struct {
        const char* name;
        u32 first;
        u32 count;
        u32 instances;
        u32 first_instance;
    } rows[] = {
        {"no instance", 0, 4, 0, 0},
        {"no vertex", 0, 0, 1, 0},
        {"last vertex at 2^31", 0x7FFFFFFFu, 2, 1, 0},
        {"first vertex past 2^31", 0x80000000u, 1, 1, 0},
        {"instances past 32 bits", 0, 4, 2, 0xFFFFFFFFu},
    };
    for (const auto& row : rows) {
        History history;
        Draw draw = MakeDraw(1, row.first, row.count, row.instances);
        draw.first_instance = row.first_instance;
        // Give it a last-frame match so that a wrongly kept load would show.
        history.Prepare(MakeDraw(1, 0, 4));
        history.NextFrame();
        const auto a = history.Prepare(draw);
        EXPECT_EQ(a.store, 0u) << row.name;
        EXPECT_EQ(a.load, 0u) << row.name;
        EXPECT_EQ(history.stats.invalid, 1u) << row.name;
        EXPECT_EQ(history.used, 0u) << row.name;
    }
    // The largest valid range ends at vertex 2^31 - 1.
    History history;
    EXPECT_EQ(history.Prepare(MakeDraw(1, 0x7FFFFFFFu, 1)).store, 1u);
}

TEST(History, FullFrameKeepsTheLoadButStoresNothing) {
    History history;
    const Draw draw = MakeDraw(2, 0, 400);
    const u32 stored = history.Prepare(draw).store;
    history.NextFrame();
    history.used = 4194000;
    const auto a = history.Prepare(draw);
    EXPECT_EQ(a.store, 0u);
    EXPECT_EQ(a.load, stored);
    EXPECT_EQ(history.stats.exhausted, 1u);
    EXPECT_EQ(history.used, 4194000u);
    // 304 entries still fit.
    const auto b = history.Prepare(MakeDraw(3, 0, 304));
    EXPECT_EQ(b.store, History::kCapacity + 4194000u + 1);
    EXPECT_EQ(history.used, History::kCapacity);
}

TEST(History, EntryCountDoesNotWrapIn32Bits) {
    // 65536 x 65537 = 2^32 + 65536: in 32 bits that is 65536, which fits the
    // free capacity and would let the shaders store past the buffer.
    History history;
    const auto a = history.Prepare(MakeDraw(1, 0, 65537, 65536));
    EXPECT_EQ(a.store, 0u);
    EXPECT_EQ(history.stats.exhausted, 1u);
    EXPECT_EQ(history.used, 0u);
}

// A draw's load and gate follow the draw and its occurrence, not its place
// in the frame: frames repeat the last one's order, reorder it, start or end
// differently (a frame that is the start of the last one included), or
// repeat a draw more often.
TEST(History, LoadsFollowTheDrawWhateverTheOrder) {
    const std::vector<std::vector<u32>> frames = {
        {1, 2, 1, 3}, {1, 2, 1, 3}, {2, 1, 3, 1}, {2, 1, 3, 1}, {4, 2, 1, 3, 1, 1},
        {2, 1},       {2, 1, 5},    {2, 1, 5},    {2, 1},       {2, 1, 5},    {1, 1, 1},
        {},           {1, 2},       {1, 3, 1},    {1, 3, 1},
    };
    History history;
    using Seen = std::map<std::pair<u32, u32>, u32>; // (draw, occurrence) -> store
    Seen last;
    for (u32 f = 0; f < frames.size(); ++f) {
        Seen now;
        std::map<u32, u32> count;
        for (const u32 id : frames[f]) {
            SCOPED_TRACE("frame " + std::to_string(f) + ", draw " + std::to_string(id));
            const u32 occurrence = count[id]++;
            const auto found = last.find({id, occurrence});
            const u32 want = found != last.end() ? found->second : 0;
            const auto a = history.Prepare(MakeDraw(id, 0, id));
            EXPECT_EQ(a.load, want);
            // The last frame stays whole while this one overwrites its place.
            const auto* previous = history.Previous().Find({MakeDraw(id, 0, id), occurrence});
            EXPECT_EQ(previous != nullptr ? previous->value : 0, want);
            now[{id, occurrence}] = a.store;
            // The constants change every frame: moving exactly when matched.
            const Gate gate{.shader = id, .instances = 1};
            EXPECT_EQ(history.Moving(gate, f), found != last.end());
        }
        last = now;
        history.NextFrame();
    }
}

TEST(History, GateMovesOnlyOnChangedConstants) {
    History history;
    const Gate key{.shader = 1, .geometry = 2, .index_count = 3, .instances = 1};
    // No last frame: not moving.
    EXPECT_FALSE(history.Moving(key, 100));
    EXPECT_FALSE(history.Moving(key, 200));
    history.NextFrame();
    // Occurrence 0 had 100, occurrence 1 had 200.
    EXPECT_TRUE(history.Moving(key, 101));
    EXPECT_FALSE(history.Moving(key, 200));
    EXPECT_FALSE(history.Moving(key, 300)) << "third occurrence had none";
    history.NextFrame();
    // This frame's first hash of each occurrence is what the next compares with.
    EXPECT_FALSE(history.Moving(key, 101));
    EXPECT_TRUE(history.Moving(key, 100));
    EXPECT_EQ(history.stats.still, 5u);
}

} // namespace
