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
        return Insert(key, H{}(key));
    }

    // `hash` is H of `key`, for callers that probe several maps with one key.
    std::pair<Slot*, bool> Insert(const K& key, u64 hash) {
        if (slots.size() < 2 * size + 2) {
            Grow();
        }
        const std::size_t mask = slots.size() - 1;
        std::size_t i = hash & mask;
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
        return Find(key, H{}(key));
    }

    const Slot* Find(const K& key, u64 hash) const {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = hash & mask; slots[i].generation == generation; i = (i + 1) & mask) {
            if (slots[i].key == key) {
                return &slots[i];
            }
        }
        return nullptr;
    }

    // Starts loading the slot where a probe for `hash` begins, so that the
    // probes of several maps overlap their cache misses.
    void Prefetch(u64 hash) const {
        __builtin_prefetch(&slots[hash & (slots.size() - 1)]);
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
    // The hash of the fields so far followed by `last`: keys that differ only
    // in their last field share the rest of the work.
    u64 FinishWith(u64 last) const {
        FieldHash h = *this;
        h.Add(last);
        return h.Finish();
    }

private:
    u64 seed = 0;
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
    // First entries of the positions buffer; 0 means none.
    struct Allocation {
        u32 store = 0;
        u32 load = 0;
        u32 vertices = 0;
        u32 instances = 0;
        u32 first_vertex = 0;
        u32 first_instance = 0;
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

    Stats stats;
    u32 capacity = kCapacity;
    u32 used = 0;
    u64 frame = 0;
    FlatMap<Key, u32, Hash> previous;
    FlatMap<Key, u32, Hash> current;
    FlatMap<Key, u32, Hash> occurrences;
    // A gate key's occurrence-0 slot also counts the key's draws in the
    // frame: it exists exactly when the key was drawn, so the count needs no
    // map of its own.
    struct GateValue {
        u64 constants = 0; // hash of the vertex-stage constants
        u32 seen = 0;      // occurrence-0 slot: draws of the key so far
    };
    FlatMap<GateKey, GateValue, GateHash> gate_previous;
    FlatMap<GateKey, GateValue, GateHash> gate_current;

private:
    // The hashes one draw probed with: of its occurrence 0 and of its own.
    struct Probe {
        u32 first;
        u32 own;
    };
    // A frame's draws in order. A game draws mostly the same sequence each
    // frame, so draw k prefetches the slots last frame's draw k + kLookAhead
    // used, which hides their cache misses behind the draws in between.
    struct Order {
        std::vector<Probe> current;
        std::vector<Probe> previous;

        const Probe* Ahead() const;
        void Rotate();
    };
    static constexpr std::size_t kLookAhead = 8;

    Order order;
    Order gate_order;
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
        Entry& entry = entries[key];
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
    // KeyHash keeps the low bits of page-aligned index addresses constant: a
    // power-of-two table, which uses only the low bits, would pile those
    // buffers onto a few buckets. A prime bucket count uses every bit.
    tsl::robin_map<Key, Entry, KeyHash, std::equal_to<Key>, std::allocator<std::pair<Key, Entry>>,
                   false, tsl::rh::prime_growth_policy>
        entries;
};

// The vertex range and content hash of `count` indices of `index_size` bytes
// at `data`, which the caller has checked to be readable for all of them.
IndexRangeCache::Result ScanIndices(const void* data, u32 count, u32 index_size, s32 base_vertex,
                                    bool restart);

} // namespace Vulkan::Motion
