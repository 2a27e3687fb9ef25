/*
 * Hands out ranges of a positions buffer split into two halves by frame parity, and finds the
 * range the same draw stored in the last frame. Prepare and Moving each open a step of their own
 * table with Next and close it with one Add; NextFrame then turns both tables and the buffer
 * halves over together. The rest serves index buffers: Find gives a key its pool entry,
 * ScanIndices computes a vertex range and content hash, and Prune drops entries long unused.
 */
#include "video_core/renderer_vulkan/motion_history.h"

#include <algorithm>
#include <cstring>
#include <limits>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace Vulkan::Motion {

namespace {

// Every field of a history key but the occurrence.
FieldHash DrawSeed(const Draw& draw) {
    // A field left out here would cost only extra collisions, since the maps still compare whole
    // keys.
    FieldHash h;
    h.Add(draw.shader);
    h.Add(draw.geometry);
    h.Add(draw.indices);
    h.Add(draw.topology);
    h.Add(draw.index_count);
    h.Add(draw.instances);
    h.Add(draw.first_instance);
    h.Add(draw.vertices.first);
    h.Add(draw.vertices.count);
    return h;
}

// Every field of a gate key but the occurrence.
FieldHash GateSeed(const Gate& key) {
    FieldHash h;
    h.Add(key.shader);
    h.Add(key.geometry);
    h.Add(key.indices);
    h.Add(key.index_count);
    h.Add(key.instances);
    h.Add(key.first_instance);
    return h;
}

} // namespace

u64 History::Hash::operator()(const Key& key) const {
    FieldHash h = DrawSeed(key.base);
    h.Add(key.occurrence);
    return h.Finish();
}

u64 History::GateHash::operator()(const GateKey& key) const {
    FieldHash h = GateSeed(key.base);
    h.Add(key.occurrence);
    return h.Finish();
}

History::Allocation History::Prepare(const Draw& draw) {
    ++stats.draws;
    const u32* last = draws.Next(draw);

    // 64-bit products and sums: a 32-bit product can wrap below the free
    // capacity and make the shaders store past the positions buffer.
    const u64 entries = u64{draw.instances} * draw.vertices.count;
    const u64 last_vertex = u64{draw.vertices.first} + draw.vertices.count - 1;
    const u64 instance_end = u64{draw.first_instance} + draw.instances;
    if (entries == 0 || last_vertex >= (u64{1} << 31) ||
        instance_end > std::numeric_limits<u32>::max()) {
        ++stats.invalid;
        // The step opened by Next is closed on this path too; marked not live, it leaves the next
        // frame nothing to load.
        draws.Add(0, false);
        return {};
    }

    Allocation allocation{};
    if (last != nullptr) {
        allocation.load = *last;
        ++stats.loaded;
    } else {
        ++stats.unmatched;
    }
    // A full half refuses only the store: the allocation returned here still carries the load
    // found above.
    if (u64{capacity} - used < entries) {
        ++stats.exhausted;
        draws.Add(0, false);
        return allocation;
    }
    // The 1 added keeps entry 0 free to mean none. With used at 100, an even frame stores at 101
    // and an odd one at capacity + 101, so the last frame's half is not overwritten.
    allocation.store = (frame & 1) != 0 ? used + capacity + 1 : used + 1;
    used += static_cast<u32>(entries);
    draws.Add(allocation.store, true);
    ++stats.stored;
    return allocation;
}

void History::NextFrame() {
    draws.NextFrame();
    gates.NextFrame();
    ++frame;
    used = 0;
}

bool History::Moving(const Gate& gate, u64 constants_hash) {
    const u64* last = gates.Next(gate);
    const bool moving = last != nullptr && *last != constants_hash;
    gates.Add(constants_hash, true);
    if (!moving) {
        ++stats.still;
    }
    return moving;
}

std::size_t IndexRangeCache::KeyHash::operator()(const Key& key) const {
    u64 h = key.address * 0x9e3779b97f4a7c15ull;
    h ^= ((u64{key.count} << 32) | static_cast<u32>(key.base_vertex)) + (h << 6) + (h >> 2);
    // Size and restart share one number without clashing: 2-byte indices give 4 or 5, 4-byte ones
    // 8 or 9.
    h ^= u64{key.index_size * 2 + (key.restart ? 1u : 0u)} + (h << 6) + (h >> 2);
    return h;
}

u32 IndexRangeCache::Find(const Key& key) {
    const auto [it, fresh] = entries.try_emplace(key, 0);
    if (!fresh) {
        return it->second;
    }
    const u32 index = pool.insert();
    pool[index].key = key;
    // The 0 emplaced above is only a placeholder; a robin_map iterator allows changing the value
    // only through value().
    it.value() = index;
    return index;
}

void IndexRangeCache::Prune(u64 frame) {
    for (auto it = entries.begin(); it != entries.end();) {
        if (frame - pool[it->second].last_use > 600) {
            // The pool slot goes first, because erasing the map entry loses its index.
            pool.erase(it->second);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    // The sequence may name dropped entries.
    sequence.clear();
    // Left as it was, the count would make the next resize in Slot fill the emptied sequence with
    // zeros, read there as pool indices.
    count = 0;
}

namespace {

template <typename Index>
IndexRangeCache::Result ScanTyped(const void* data, u32 count, s32 base_vertex, bool restart) {
    constexpr Index restart_value = std::numeric_limits<Index>::max();
    const auto* bytes = static_cast<const u8*>(data);
    Index lo = restart_value;
    Index hi = 0;
    bool any = false;
    for (u32 i = 0; i < count; ++i) {
        Index index;
        std::memcpy(&index, bytes + std::size_t{i} * sizeof(Index), sizeof(Index));
        if (restart && index == restart_value) {
            continue;
        }
        any = true;
        lo = std::min(lo, index);
        hi = std::max(hi, index);
    }
    IndexRangeCache::Result result;
    const s64 first = s64{base_vertex} + lo;
    const s64 last = s64{base_vertex} + hi;
    // Indices 5, 0xFFFF, 9 of 16 bits with restart and base vertex -2 give first 3, last 7 and the
    // range {3, 5}. With no real index, or an end outside 0 to 2^31 - 1, the range keeps its count
    // of 0.
    if (any && first >= 0 && last <= std::numeric_limits<s32>::max()) {
        result.range = {static_cast<u32>(first), static_cast<u32>(u64{hi} - lo + 1)};
    }
    // The hash covers the raw bytes, restart markers included, but not the base vertex.
    result.topology = XXH3_64bits(data, std::size_t{count} * sizeof(Index));
    return result;
}

} // namespace

IndexRangeCache::Result ScanIndices(const void* data, u32 count, u32 index_size, s32 base_vertex,
                                    bool restart) {
    return index_size == 4 ? ScanTyped<u32>(data, count, base_vertex, restart)
                           : ScanTyped<u16>(data, count, base_vertex, restart);
}

} // namespace Vulkan::Motion
