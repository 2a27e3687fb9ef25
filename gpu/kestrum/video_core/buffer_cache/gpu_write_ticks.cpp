/*
 * Stores ticks in two sparse tables of different granule size. An address shifted down by the
 * table's shift gives an index, whose low 12 bits choose a tick and whose upper bits choose a
 * leaf. Note writes to one table, chosen by size, and Newest takes the maximum over both. Leaves
 * stay until their table is destroyed, so readers need no lock.
 */
#include "video_core/buffer_cache/gpu_write_ticks.h"

#include <algorithm>

namespace VideoCore {

namespace {

// Compares size with the room left above address, so that the sum cannot overflow.
bool InSpace(u64 address, u64 size) {
    return size != 0 && address < GpuWriteTicks::kSpace &&
           size <= GpuWriteTicks::kSpace - address;
}

} // namespace

GpuWriteTicks::Table::Table(u64 shift_)
    : shift{shift_}, leaves((kSpace >> shift_) >> kLeafBits) {
    for (auto& leaf : leaves) {
        leaf.store(nullptr, std::memory_order_relaxed);
    }
}

GpuWriteTicks::Table::~Table() {
    for (auto& leaf : leaves) {
        delete[] leaf.load(std::memory_order_relaxed);
    }
}

GpuWriteTicks::GpuWriteTicks() = default;

std::atomic<u64>* GpuWriteTicks::Leaf(Table& table, u64 slot) {
    std::atomic<u64>* leaf = table.leaves[slot].load(std::memory_order_acquire);
    if (leaf != nullptr) {
        return leaf;
    }
    std::scoped_lock lock{mutex};
    // Another thread may have created the leaf since the first look. The release store below
    // publishes it with its zeros already written.
    leaf = table.leaves[slot].load(std::memory_order_acquire);
    if (leaf == nullptr) {
        leaf = new std::atomic<u64>[kLeafTicks];
        for (u64 i = 0; i < kLeafTicks; ++i) {
            leaf[i].store(0, std::memory_order_relaxed);
        }
        table.leaves[slot].store(leaf, std::memory_order_release);
    }
    return leaf;
}

void GpuWriteTicks::Note(u64 address, u64 size, u64 tick) {
    if (!InSpace(address, size)) {
        return;
    }
    Table& table = size <= kFineLimit ? fine : coarse;
    const u64 last = (address + size - 1) >> table.shift;
    for (u64 index = address >> table.shift; index <= last; ++index) {
        Leaf(table, index >> kLeafBits)[index & (kLeafTicks - 1)].store(
            tick, std::memory_order_release);
    }
}

u64 GpuWriteTicks::Newest(u64 address, u64 size) const {
    if (!InSpace(address, size)) {
        return 0;
    }
    u64 newest = 0;
    for (const Table* table : {&fine, &coarse}) {
        const u64 last = (address + size - 1) >> table->shift;
        for (u64 index = address >> table->shift; index <= last;) {
            const std::atomic<u64>* leaf =
                table->leaves[index >> kLeafBits].load(std::memory_order_acquire);
            // The first index of the next leaf: 5000 gives (1 + 1) << 12 = 8192. A missing leaf is
            // skipped in one step.
            const u64 leaf_end = ((index >> kLeafBits) + 1) << kLeafBits;
            if (leaf == nullptr) {
                index = leaf_end;
                continue;
            }
            for (const u64 stop = std::min(leaf_end, last + 1); index < stop; ++index) {
                newest = std::max(newest,
                                  leaf[index & (kLeafTicks - 1)].load(std::memory_order_acquire));
            }
        }
    }
    return newest;
}

GpuWriteTicks& WriteTicks() {
    static GpuWriteTicks ticks;
    return ticks;
}

} // namespace VideoCore
