#pragma once

// Per-draw identity and the two-frame history of where each draw's vertex
// positions were stored, for object motion vectors. The guest gives draws no
// identity, so a draw is named by what it binds plus how many identical draws
// came before it in the frame. Maps are emptied by bumping an epoch, never by
// walking memory. All of it runs on the thread that records draws; it owns no
// GPU object.

#include <algorithm>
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

// One frame's keyed draws in draw order beside the same of the last frame.
// A key carries an `occurrence`: how many equal keys came before it in the
// frame. A game draws mostly the same sequence every frame, so while a
// frame repeats the last one's order its occurrences and last-frame values
// come from the two sequences alone, read and written in order. The first
// draw that differs builds the maps from the sequences, and the rest of the
// frame probes them.
template <typename K, typename V, typename H>
class FrameTable {
public:
    // The occurrence goes into `key`; returns the value the same key had in
    // the last frame, or null.
    const V* Next(K& key) {
        if (!mapped) {
            const std::size_t k = steps.size();
            if (k < last_steps.size()) {
                const Step& last = last_steps[k];
                key.occurrence = last.key.occurrence;
                if (last.key == key) {
                    return last.live ? &last.value : nullptr;
                }
            }
            BuildMaps();
        }
        key.occurrence = 0;
        key.occurrence = occurrences.Insert(key).first->value++;
        const auto* found = previous.Find(key);
        return found != nullptr ? &found->value : nullptr;
    }

    // Ends the draw Next was called for; a live key keeps `value` for the
    // next frame's lookups, the first time it is added in the frame.
    void Add(const K& key, V value, bool live) {
        steps.push_back({key, value, live});
        if (mapped && live) {
            auto [slot, fresh] = current.Insert(key);
            if (fresh) {
                slot->value = value;
            }
        }
    }

    // The last frame's live keys with their values.
    const FlatMap<K, V, H>& Previous() {
        BuildPrevious();
        return previous;
    }
    // This frame's.
    const FlatMap<K, V, H>& Current() {
        BuildMaps();
        return current;
    }

    void NextFrame() {
        if (mapped) {
            previous.Rotate(current);
            previous_built = true;
        } else {
            previous_built = false;
        }
        occurrences.Clear();
        std::swap(steps, last_steps);
        steps.clear();
        mapped = false;
    }

private:
    struct Step {
        K key;
        V value;
        bool live;
    };

    void BuildPrevious() {
        if (previous_built) {
            return;
        }
        previous.Clear();
        for (const Step& step : last_steps) {
            if (step.live) {
                previous.Insert(step.key).first->value = step.value;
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
        for (const Step& step : steps) {
            K first = step.key;
            first.occurrence = 0;
            ++occurrences.Insert(first).first->value;
            if (step.live) {
                auto [slot, fresh] = current.Insert(step.key);
                if (fresh) {
                    slot->value = step.value;
                }
            }
        }
        mapped = true;
    }

    std::vector<Step> steps;
    std::vector<Step> last_steps;
    // The maps answer this frame's draws (its order left the last frame's).
    bool mapped = false;
    // `previous` holds last_steps' live keys.
    bool previous_built = true;
    FlatMap<K, V, H> previous;
    FlatMap<K, V, H> current;
    FlatMap<K, u32, H> occurrences;
};

class History {
public:
    struct Key {
        Draw draw;
        u32 occurrence = 0;
        bool operator==(const Key&) const = default;
    };
    struct GateKey {
        u64 shader = 0;
        u64 geometry = 0;
        u64 indices = 0;
        u32 index_count = 0;
        u32 instances = 0;
        u32 first_instance = 0;
        u32 occurrence = 0;
        bool operator==(const GateKey&) const = default;
    };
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
    bool Moving(GateKey key, u64 constants_hash);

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
    FrameTable<Key, u32, Hash> draws;
    // Gate key -> hash of the vertex-stage constants.
    FrameTable<GateKey, u64, GateHash> gates;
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
    // frame used is tried before the map.
    u32 Slot(const Key& key, u64 frame) {
        if (frame != sequence_frame) {
            std::swap(sequence, last_sequence);
            sequence.clear();
            sequence_frame = frame;
        }
        const std::size_t k = sequence.size();
        if (k < last_sequence.size() && pool[last_sequence[k]].key == key) {
            sequence.push_back(last_sequence[k]);
            return last_sequence[k];
        }
        const u32 index = Find(key);
        sequence.push_back(index);
        return index;
    }
    u32 Find(const Key& key);

    Common::SlotVector<Entry> pool;
    // Pool indices in draw order: this frame's and the last frame's.
    std::vector<u32> sequence;
    std::vector<u32> last_sequence;
    u64 sequence_frame = 0;
};

// The vertex range and content hash of `count` indices of `index_size` bytes
// at `data`, which the caller has checked to be readable for all of them.
IndexRangeCache::Result ScanIndices(const void* data, u32 count, u32 index_size, s32 base_vertex,
                                    bool restart);

} // namespace Vulkan::Motion
