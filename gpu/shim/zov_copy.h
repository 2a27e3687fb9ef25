#pragma once

// The graphics stack's pool of host worker threads for CPU-side copies and
// other background work: small copies queued item by item into per-thread
// batches, whole tasks, index ranges split across threads, and callbacks that
// run once every copy queued before them has finished. Switched off (no
// workers, or the ParallelCopies switch set), every entry runs its work at
// once on the calling thread. Any thread may call any entry.

#include <functional>

#include "common/types.h"

namespace ZovCopy {

// One queued copy; run receives the item and performs it.
struct Item {
    void (*run)(const Item& item);
    void* context;
    u64 source;
    u64 destination;
    u64 size; // also what the batch limit adds up
    u64 extra;
};

// A batch goes to the pool once it holds this many items or more bytes than
// kFlushBytes.
inline constexpr u64 kFlushItems = 256;
inline constexpr u64 kFlushBytes = 0x7FFFF;

bool Enabled();

// Runs task on the pool.
void Async(std::function<void()> task);
// Adds the item to the caller's batch.
void QueueCopy(const Item& item);
// Hands the caller's batch to the pool as one task.
void FlushBatch();
// Runs callback after every task queued before it, by any thread (the
// caller's batch included), and after every earlier callback; callbacks run
// one at a time, in call order.
void AfterCopies(std::function<void()> callback);
// Returns once no task is queued or running and every callback has run; runs
// the caller's own batch first and helps with queued tasks meanwhile.
void WaitAsync();
// Calls task(i) for every i below count across the pool and the caller;
// serial on the caller for counts up to 1 and inside pool work.
void ParallelFor(u64 count, const std::function<void(u64)>& task);

// The number of workers for a ZOV_COPY_THREADS value (null when unset) on a
// process allowed to run on `processors` processors.
u32 WorkerCount(const char* setting, u32 processors);

} // namespace ZovCopy
