#pragma once

// For any guest range below 1 TiB, the master-semaphore tick of the
// submission that last wrote it: one tick per 64 KiB granule for writes up to
// 16 MiB, per 1 MiB for larger ones. A reader learns which GPU work it must
// wait for, and whether it still has to. Holds no guest data.
//
// Threads: notes and queries run lock-free from any thread; the mutex only
// serialises the creation of a leaf.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"

namespace VideoCore {

class GpuWriteTicks {
public:
    static constexpr u64 kSpace = u64{1} << 40;
    static constexpr u64 kLeafBits = 12;
    static constexpr u64 kLeafTicks = u64{1} << kLeafBits;
    // Writes up to this size go to the fine table.
    static constexpr u64 kFineLimit = u64{16} << 20;

    struct Table {
        Table(u64 shift_);
        ~Table();
        Table(const Table&) = delete;
        Table& operator=(const Table&) = delete;

        u64 shift;
        std::vector<std::atomic<std::atomic<u64>*>> leaves;
    };

    GpuWriteTicks();

    // GPU work of tick writes [address, address + size); replaces older
    // ticks. Ignored for an empty range or one reaching 1 TiB.
    void Note(u64 address, u64 size, u64 tick);
    // The largest tick noted for a granule overlapping the range in either
    // table; 0 when none.
    u64 Newest(u64 address, u64 size) const;

    Table fine{16};
    Table coarse{20};
    std::mutex mutex;

private:
    std::atomic<u64>* Leaf(Table& table, u64 slot);
};

// The process-wide tables, created on first use.
GpuWriteTicks& WriteTicks();

} // namespace VideoCore
