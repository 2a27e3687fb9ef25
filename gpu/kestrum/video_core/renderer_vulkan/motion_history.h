#pragma once

// Per-draw identity and the two-frame history of where each draw's vertex
// positions were stored, for object motion vectors. The guest gives draws no
// identity, so a draw is named by what it binds plus how many identical draws
// came before it in the frame. Maps are emptied by bumping an epoch, never by
// walking memory. All of it runs on the thread that records draws; it owns no
// GPU object.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>

#include "common/slot_vector.h"
#include "common/types.h"

namespace Vulkan::Motion {

struct VertexRange {
    u32 first = 0;
    u32 count = 0;
    bool operator==(const VertexRange&) const = default;
};

// Filled by the rasterizer for one draw. Packed to four-byte alignment so that
// a history key with its value and generation fills one cache line.
#pragma pack(push, 4)
struct Draw {
    u64 shader = 0;
    u64 geometry = 0;
    u64 indices = 0;  // guest address of the index data, 0 when not indexed
    u64 topology = 0; // content hash of the index data, 0 when not indexed
    u32 index_count = 0;
    u32 instances = 1;
    u32 first_instance = 0;
    VertexRange vertices;
    bool operator==(const Draw&) const = default;
};

// What the rasterizer's gate knows of a draw before its vertex range.
struct Gate {
    u64 shader = 0;
    u64 geometry = 0;
    u64 indices = 0;
    u32 index_count = 0;
    u32 instances = 0;
    u32 first_instance = 0;
    bool operator==(const Gate&) const = default;
};
#pragma pack(pop)

// Open addressing with linear probing, load kept at or below one half. A slot
// is live while its generation equals the map's; keys are never removed one by
// one, the whole map is emptied by Clear. Slots are padded to a power of two up
// to a cache line, so that a probe of a small slot reads one line.
template <typename K, typename V, typename H>
class FlatMap {
    struct Fields {
        K key{};
        V value{};
        u32 generation = 0;
    };

public:
    struct alignas(std::min<std::size_t>(std::bit_ceil(sizeof(Fields)), 64)) Slot {
        K key{};
        V value{};
        u32 generation = 0;
    };

    FlatMap() : slots(64) {}

    std::pair<Slot*, bool> Insert(const K& key) {
        if (slots.size() < 2 * size + 2) {
            Grow();
        }
        const std::size_t mask = slots.size() - 1;
        std::size_t i = H{}(key) & mask;
        while (slots[i].generation == generation) {
            if (slots[i].key == key) {
                return {&slots[i], false};
            }
            i = (i + 1) & mask;
        }
        Slot& slot = slots[i];
        slot.key = key;
        slot.value = V{};
        slot.generation = generation;
        ++size;
        return {&slot, true};
    }

    const Slot* Find(const K& key) const {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = H{}(key) & mask; slots[i].generation == generation;
             i = (i + 1) & mask) {
            if (slots[i].key == key) {
                return &slots[i];
            }
        }
        return nullptr;
    }

    // Empties the map in constant time; at the end of the epoch range every
    // slot is reset so that no stale slot can read as live again.
    void Clear() {
        size = 0;
        if (generation == 0xFFFFFFFFu) {
            for (Slot& slot : slots) {
                slot.generation = 0;
            }
            generation = 1;
        } else {
            ++generation;
        }
    }

    // This map takes over `next` whole; `next` keeps this map's old slots,
    // emptied.
    void Rotate(FlatMap& next) {
        std::swap(slots, next.slots);
        std::swap(size, next.size);
        std::swap(generation, next.generation);
        next.Clear();
    }

    std::size_t Size() const {
        return size;
    }
    std::size_t SlotCount() const {
        return slots.size();
    }
    u32 Generation() const {
        return generation;
    }
    // Tests reach the end of the epoch range without four billion clears.
    void SetGenerationForTest(u32 value) {
        generation = value;
    }

private:
    void Grow() {
        std::vector<Slot> old(slots.size() * 2);
        std::swap(old, slots);
        const u32 old_generation = generation;
        generation = 1;
        size = 0;
        for (const Slot& slot : old) {
            if (slot.generation == old_generation) {
                Insert(slot.key).first->value = slot.value;
            }
        }
    }

    std::vector<Slot> slots;
    std::size_t size = 0;
    u32 generation = 1;
};

// Boost-style combination of every field in order, then a golden-ratio
// multiply and a shift so that the low bits the probe uses depend on all.
class FieldHash {
public:
    void Add(u64 value) {
        seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    }
    u64 Finish() const {
        u64 h = seed * 0x9e3779b97f4a7c15ull;
        return h ^ (h >> 29);
    }

private:
    u64 seed = 0;
};

// A draw's identity: what it binds, and how many equal draws came before it
// in the frame.
template <typename B>
struct Counted {
    B base;
    u32 occurrence = 0;
    bool operator==(const Counted&) const = default;
};

// One frame's keyed draws in draw order beside the same of the last frame.
// A game draws mostly the same sequence every frame, so while a frame repeats
// the last one's order its occurrences and last-frame values come from one
// sequence read in order: a repeated draw compares the caller's fields with
// its place in the sequence and writes only its value, beside the last
// frame's (a step keeps one value per frame parity); copying the caller's
// fields into a key stalled on reading back its narrower stores. The first
// draw that differs builds the maps from the sequence, and the rest of the
// frame probes them.
template <typename B, typename V, typename H>
class FrameTable {
public:
    using Key = Counted<B>;

    // Opens the frame's next draw; returns the value its key had in the last
    // frame, or null. Add closes it.
    const V* Next(const B& base) {
        if (!mapped && count < steps.size() && steps[count].key.base == base) [[likely]] {
            open = &steps[count++];
            const u32 last = parity ^ 1;
            return open->live[last] ? &open->values[last] : nullptr;
        }
        return NextMapped(base);
    }

    // Ends the draw Next opened; a live key keeps `value` for the next
    // frame's lookups, the first time it is added in the frame.
    void Add(V value, bool live) {
        open->values[parity] = value;
        open->live[parity] = live;
        if (mapped && live) [[unlikely]] {
            AddMapped(value);
        }
    }

    // The last frame's live keys with their values.
    const FlatMap<Key, V, H>& Previous() {
        BuildPrevious();
        return previous;
    }
    // This frame's.
    const FlatMap<Key, V, H>& Current() {
        BuildMaps();
        return current;
    }

    void NextFrame() {
        if (mapped) {
            std::swap(steps, frame_steps);
            frame_steps.clear();
            previous.Rotate(current);
            previous_built = true;
        } else {
            steps.resize(count);
            previous_built = false;
        }
        occurrences.Clear();
        parity ^= 1;
        count = 0;
        mapped = false;
    }

private:
    struct Step {
        Key key;
        std::array<V, 2> values;
        std::array<bool, 2> live;
    };

    // Kept out of line: the draws of a repeated frame take none of it.
    [[gnu::noinline]] const V* NextMapped(const B& base) {
        BuildMaps();
        Key key{base, 0};
        key.occurrence = occurrences.Insert(key).first->value++;
        open = &frame_steps.emplace_back(Step{key, {}, {}});
        const auto* found = previous.Find(key);
        return found != nullptr ? &found->value : nullptr;
    }

    [[gnu::noinline]] void AddMapped(V value) {
        auto [slot, fresh] = current.Insert(open->key);
        if (fresh) {
            slot->value = value;
        }
    }

    // While the frame repeats the last one, steps before `count` are this
    // frame's and the rest the last frame's; every step keeps the last
    // frame's value.
    void BuildPrevious() {
        if (previous_built) {
            return;
        }
        const u32 last = parity ^ 1;
        previous.Clear();
        for (const Step& step : steps) {
            if (step.live[last]) {
                previous.Insert(step.key).first->value = step.values[last];
            }
        }
        previous_built = true;
    }

    void BuildMaps() {
        if (mapped) {
            return;
        }
        BuildPrevious();
        current.Clear();
        frame_steps.assign(steps.begin(), steps.begin() + count);
        for (const Step& step : frame_steps) {
            ++occurrences.Insert(Key{step.key.base, 0}).first->value;
            if (step.live[parity]) {
                auto [slot, fresh] = current.Insert(step.key);
                if (fresh) {
                    slot->value = step.values[parity];
                }
            }
        }
        mapped = true;
    }

    // The sequence of the last frame the current one follows.
    std::vector<Step> steps;
    // This frame's, once its order left the last frame's.
    std::vector<Step> frame_steps;
    std::size_t count = 0;
    Step* open = nullptr;
    u32 parity = 0;
    // The maps answer this frame's draws (its order left the last frame's).
    bool mapped = false;
    // `previous` holds the last frame's live keys.
    bool previous_built = true;
    FlatMap<Key, V, H> previous;
    FlatMap<Key, V, H> current;
    FlatMap<Key, u32, H> occurrences;
};

class History {
public:
    using Key = Counted<Draw>;
    using GateKey = Counted<Gate>;
    struct Hash {
        u64 operator()(const Key& key) const;
    };
    struct GateHash {
        u64 operator()(const GateKey& key) const;
    };
    // First entries of the positions buffer; 0 means none. The draw's own
    // ranges complete its record: two words return in a register, where a
    // larger result returns through memory and the record's wide reads of it
    // stall on its narrow stores.
    struct Allocation {
        u32 store = 0;
        u32 load = 0;
    };
    struct Stats {
        u64 draws = 0;
        u64 stored = 0;
        u64 loaded = 0;
        u64 unmatched = 0;
        u64 exhausted = 0;
        u64 invalid = 0;
        u64 still = 0;
    };

    static constexpr u32 kCapacity = 4194304;

    Allocation Prepare(const Draw& draw);
    void NextFrame();
    // The rasterizer's gate: whether the draw's vertex-stage constants changed
    // since the same draw of the last frame. A draw without a last-frame match
    // is not moving.
    bool Moving(const Gate& gate, u64 constants_hash);

    // Last frame's and this frame's stored draws: key -> first entry.
    const FlatMap<Key, u32, Hash>& Previous() {
        return draws.Previous();
    }
    const FlatMap<Key, u32, Hash>& Current() {
        return draws.Current();
    }

    Stats stats;
    u32 capacity = kCapacity;
    u32 used = 0;
    u64 frame = 0;

private:
    FrameTable<Draw, u32, Hash> draws;
    // Gate key -> hash of the vertex-stage constants.
    FrameTable<Gate, u64, GateHash> gates;
};

// Vertex ranges of index buffers, rescanned once every 32 frames.
class IndexRangeCache {
public:
    struct Key {
        u64 address = 0;
        u32 count = 0;
        u32 index_size = 0; // 2 or 4
        s32 base_vertex = 0;
        bool restart = false;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    struct Result {
        VertexRange range;
        u64 topology = 0;
        bool operator==(const Result&) const = default;
    };
    struct Entry {
        Key key;
        Result result;
        u64 verified = 0;
        u64 last_use = 0;
        bool valid = false;
    };
    struct Stats {
        u64 hits = 0;
        u64 scans = 0;
        u64 stale = 0;
    };

    // The cached result of `key` at object-motion frame `frame`; `scan` makes
    // a fresh one when the entry is new or older than 31 frames.
    template <typename Scan>
    Result Lookup(const Key& key, u64 frame, Scan&& scan) {
        const u32 index = Slot(key, frame);
        Entry& entry = pool[index];
        entry.last_use = frame;
        if (!entry.valid || frame - entry.verified > 31) {
            ++stats.scans;
            const Result fresh = scan();
            if (entry.valid && fresh != entry.result) {
                ++stats.stale;
            }
            entry.result = fresh;
            entry.verified = frame;
            entry.valid = true;
        } else {
            ++stats.hits;
        }
        return entry.result;
    }

    // Drops entries not looked up for more than 600 frames.
    void Prune(u64 frame);

    Stats stats;
    // Key -> its entry in `pool`.
    // KeyHash keeps the low bits of page-aligned index addresses constant: a
    // power-of-two table, which uses only the low bits, would pile those
    // buffers onto a few buckets. A prime bucket count uses every bit.
    tsl::robin_map<Key, u32, KeyHash, std::equal_to<Key>, std::allocator<std::pair<Key, u32>>,
                   false, tsl::rh::prime_growth_policy>
        entries;

private:
    // The pool index of `key`'s entry. A game draws mostly the same sequence
    // every frame, so the entry the draw at the same position of the last
    // frame used is tried before the map; the sequence is rewritten in place
    // only where this frame differs.
    u32 Slot(const Key& key, u64 frame) {
        if (frame != sequence_frame) {
            sequence.resize(count);
            count = 0;
            sequence_frame = frame;
        }
        const std::size_t k = count++;
        if (k < sequence.size()) {
            if (pool[sequence[k]].key == key) [[likely]] {
                return sequence[k];
            }
            return sequence[k] = Find(key);
        }
        return sequence.emplace_back(Find(key));
    }
    u32 Find(const Key& key);

    Common::SlotVector<Entry> pool;
    // Pool indices in draw order: this frame's before `count`, the last
    // frame's after it.
    std::vector<u32> sequence;
    std::size_t count = 0;
    u64 sequence_frame = 0;
};

// The vertex range and content hash of `count` indices of `index_size` bytes
// at `data`, which the caller has checked to be readable for all of them.
IndexRangeCache::Result ScanIndices(const void* data, u32 count, u32 index_size, s32 base_vertex,
                                    bool restart);

} // namespace Vulkan::Motion
