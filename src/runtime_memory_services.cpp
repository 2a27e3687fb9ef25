// The graphics stack's questions about guest memory, and its reads and writes
// through the backing view. Repeated range questions on one thread are
// answered from a small per-thread cache that dies with every table change.
#include <algorithm>
#include <cstring>

#include "runtime_memory.h"
#include "runtime_memory_table.h"

using namespace guest_memory;

namespace guest_memory {

namespace {

// A copy of one record's range and kind, valid only while the table generation still equals the
// one stored here.
struct CachedRegion {
    uint64_t generation;
    uint64_t start;
    uint64_t end;
    int kind;
};

thread_local CachedRegion region_cache[8];
thread_local unsigned region_cache_next = 0;

// Bit 0 switches the cache off. It is read at each use, so a change takes effect at once, and
// entries left from before still have to pass the generation test.
bool cache_enabled() {
    return (runtime_disabled_optimizations.load(std::memory_order_relaxed) & 1) == 0;
}

// Callers hold the read lock, so the record and the generation it is filed under agree. An odd
// generation is never stored.
void cache_region(const Vma& vma) {
    uint64_t generation = table_generation.load(std::memory_order_acquire);
    if (generation & 1) {
        return;
    }
    // Slots are reused in turn, the oldest first. The counter may wrap, as its range is a multiple
    // of 8.
    region_cache[region_cache_next++ % 8] = {generation, vma.start, vma.end, vma.kind};
}

// The result points into this thread's own cache, so use it before the next cache_region call.
// Null means the caller must ask the table under the lock.
const CachedRegion* cached_region(uint64_t address) {
    uint64_t generation = table_generation.load(std::memory_order_acquire);
    if (generation & 1) {
        return nullptr;
    }
    for (const CachedRegion& entry : region_cache) {
        if (entry.generation == generation && entry.end != 0 && entry.start <= address &&
            address < entry.end) {
            return &entry;
        }
    }
    return nullptr;
}

// Calls `piece(vma, start, end)` for each part of [address, end) inside a
// non-reserved record, in address order, and `hole(start, end)` for the rest;
// stops where either returns false.
template <typename Piece, typename Hole>
void walk(uint64_t address, uint64_t end, Piece piece, Hole hole) {
    // The caller holds the read lock. For 0x1000 to 0x5000 with one mapped record at
    // 0x2000-0x3000, the calls are hole(0x1000, 0x2000), piece(0x2000, 0x3000) and hole(0x3000,
    // 0x5000).
    uint64_t at = address;
    for (size_t i = first_vma_above(address); at < end; i++) {
        if (i == memory_table.vma_count) {
            hole(at, end);
            return;
        }
        const Vma& vma = memory_table.vmas[i];
        uint64_t next = std::min(vma.start, end);
        if (at < next && !hole(at, next)) {
            return;
        }
        // A record that began before the address has a smaller start, so max keeps the position
        // from moving back. One that begins at or past the end brings the position to the end, and
        // the walk stops without touching it.
        at = std::max(at, next);
        if (at >= end) {
            return;
        }
        uint64_t stop = std::min(vma.end, end);
        if (vma.kind == KIND_RESERVED ? !hole(at, stop) : !piece(vma, at, stop)) {
            return;
        }
        at = stop;
    }
}

// The address must lie inside the record, and the lock must stay held while the pointer is used,
// since the mapping may change afterwards.
uint8_t* backing_of(const Vma& vma, uint64_t address) {
    return memory_table.backing_base + vma.phys + (address - vma.start);
}

// Writes each byte position once with the widest aligned store that fits, so
// that an aligned 4- or 8-byte value is never seen half written.
void store_once(uint8_t* to, const uint8_t* from, uint64_t size) {
    while (size) {
        unsigned width = store_width(reinterpret_cast<uint64_t>(to), size);
        switch (width) {
            case 8: {
                uint64_t value;
                std::memcpy(&value, from, 8);
                __atomic_store_n(reinterpret_cast<uint64_t*>(to), value, __ATOMIC_RELAXED);
                break;
            }
            case 4: {
                uint32_t value;
                std::memcpy(&value, from, 4);
                __atomic_store_n(reinterpret_cast<uint32_t*>(to), value, __ATOMIC_RELAXED);
                break;
            }
            case 2: {
                uint16_t value;
                std::memcpy(&value, from, 2);
                __atomic_store_n(reinterpret_cast<uint16_t*>(to), value, __ATOMIC_RELAXED);
                break;
            }
            default:
                __atomic_store_n(to, *from, __ATOMIC_RELAXED);
                break;
        }
        to += width;
        from += width;
        size -= width;
    }
}

// Stops at the highest 64-bit value instead of wrapping: 0xfffffffffffff000 with size 0x2000 ends
// at 0xffffffffffffffff. A wrapped end would lie below the address and make the walk do nothing.
uint64_t end_of(uint64_t address, uint64_t size) {
    return address + std::min(size, ~uint64_t(0) - address);
}

}  // namespace

// Picks the largest of 8, 4, 2 and 1 that both divides the address and fits. From 0x1006 with 11
// bytes left, successive stores are 2, 8 and 1 bytes wide.
unsigned store_width(uint64_t address, uint64_t remaining) {
    for (unsigned width = 8; width > 1; width /= 2) {
        if (remaining >= width && address % width == 0) {
            return width;
        }
    }
    return 1;
}

}  // namespace guest_memory

// Returns how many of the bytes from the address on are mapped without a break, at most size. It
// is 0 when the address itself is in a gap or a reserved record.
uint64_t runtime_memory_clamp(uint64_t address, uint64_t size) {
    if (size == 0) {
        return 0;
    }
    if (cache_enabled()) {
        const CachedRegion* hit = cached_region(address);
        // A cached record can only confirm the full size. If it is too short, the next record may
        // continue it, so the table has to decide.
        if (hit && hit->kind != KIND_RESERVED && hit->end - address >= size) {
            return size;
        }
    }
    read_lock();
    uint64_t covered = 0;
    size_t i = first_vma_above(address);
    if (i < memory_table.vma_count && memory_table.vmas[i].start <= address) {
        if (cache_enabled()) {
            cache_region(memory_table.vmas[i]);
        }
        uint64_t reach = address;
        // Goes on while each record begins where the last one ended; a gap, a reserved record or
        // enough bytes ends the run. Protection plays no part.
        for (; i < memory_table.vma_count && memory_table.vmas[i].start <= reach &&
               memory_table.vmas[i].kind != KIND_RESERVED && reach - address < size;
             i++) {
            reach = memory_table.vmas[i].end;
        }
        covered = std::min(reach - address, size);
    }
    read_unlock();
    return covered;
}

// Also answers for gaps: between records ending at 0x2000 and starting at 0x5000, address 0x3000
// gives that range with mapped 0. Above the last record it returns 0 and leaves the outputs alone.
// Gaps are not cached, as the cache holds only records.
int runtime_memory_region(uint64_t address, uint64_t* start, uint64_t* end, int* mapped) {
    if (cache_enabled()) {
        if (const CachedRegion* hit = cached_region(address)) {
            *start = hit->start;
            *end = hit->end;
            *mapped = hit->kind != KIND_RESERVED;
            return 1;
        }
    }
    read_lock();
    int found = 0;
    size_t i = first_vma_above(address);
    if (i < memory_table.vma_count) {
        const Vma& vma = memory_table.vmas[i];
        found = 1;
        if (vma.start > address) {
            *start = i > 0 ? memory_table.vmas[i - 1].end : 0;
            *end = vma.start;
            *mapped = 0;
        } else {
            if (cache_enabled()) {
                cache_region(vma);
            }
            *start = vma.start;
            *end = vma.end;
            *mapped = vma.kind != KIND_RESERVED;
        }
    }
    read_unlock();
    return found;
}

// Hands out the live counter, so a caller can notice table changes without taking the lock.
const std::atomic<uint64_t>* runtime_memory_generation() {
    return &table_generation;
}

// The end is the record's end as a guest address, not a physical one. Flexible memory counts as
// not found.
int runtime_memory_direct_phys(uint64_t address, uint64_t* phys, uint64_t* end) {
    read_lock();
    const Vma* vma = find_vma(address);
    int found = vma && vma->kind == KIND_DIRECT;
    if (found) {
        *phys = vma->phys + (address - vma->start);
        *end = vma->end;
    }
    read_unlock();
    return found;
}

// Only direct memory has its type reported; flexible memory gives -1.
int runtime_memory_vma_info(uint64_t address, int* prot, int* type, uint64_t* end) {
    read_lock();
    const Vma* vma = find_vma(address);
    int found = vma && vma->kind != KIND_RESERVED;
    if (found) {
        *prot = vma->prot;
        *type = vma->kind == KIND_DIRECT ? vma->type : -1;
        *end = vma->end;
    }
    read_unlock();
    return found;
}

// Stops at the first hole and returns 0, but the pieces before it stay written. A size of 0
// succeeds.
int runtime_memory_write_backing(uint64_t address, const void* data, uint64_t size) {
    auto* from = static_cast<const uint8_t*>(data);
    bool complete = true;
    read_lock();
    walk(
        address, end_of(address, size),
        [&](const Vma& vma, uint64_t start, uint64_t stop) {
            uint8_t* to = backing_of(vma, start);
            // Pieces of up to 64 bytes go through store_once, so small aligned values arrive
            // whole; longer ones use memcpy, which does not promise that.
            if (stop - start > 64) {
                std::memcpy(to, from + (start - address), stop - start);
            } else {
                store_once(to, from + (start - address), stop - start);
            }
            return true;
        },
        [&](uint64_t, uint64_t) {
            complete = false;
            return false;
        });
    read_unlock();
    return complete ? 1 : 0;
}

// Fills gaps and reserved parts with zeros and carries on, so unlike the write it neither stops
// early nor reports holes.
void runtime_memory_read_backing(uint64_t address, void* data, uint64_t size) {
    auto* to = static_cast<uint8_t*>(data);
    read_lock();
    walk(
        address, end_of(address, size),
        [&](const Vma& vma, uint64_t start, uint64_t stop) {
            std::memcpy(to + (start - address), backing_of(vma, start), stop - start);
            return true;
        },
        [&](uint64_t start, uint64_t stop) {
            std::memset(to + (start - address), 0, stop - start);
            return true;
        });
    read_unlock();
}
