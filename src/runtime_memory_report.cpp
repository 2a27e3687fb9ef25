// The memory module's lines of the exit report and its heap counter.
#include <cstdio>

#include "runtime_memory.h"
#include "runtime_memory_table.h"

using namespace guest_memory;

// Both lines print under one read lock, so the table's figures belong together. The casts matter:
// printf needs arguments of exactly the type its format names. The query count is loaded
// atomically because queries raise it while holding only the read lock.
void runtime_memory_report() {
    read_lock();
    std::printf("Runtime: direct memory allocations=%zu, maps=%zu, live=%llu, budget=%llu\n",
                static_cast<size_t>(memory_table.allocations), static_cast<size_t>(memory_table.maps),
                static_cast<unsigned long long>(memory_table.live_bytes),
                static_cast<unsigned long long>(pool_size_bytes()));
    std::printf("Runtime: flexible maps=%zu, in use=%llu, protects=%zu, queries=%zu, regions=%zu\n",
                static_cast<size_t>(memory_table.flexible_maps),
                static_cast<unsigned long long>(memory_table.flexible_bytes),
                static_cast<size_t>(memory_table.protects), static_cast<size_t>(memory_table.queries.load()),
                memory_table.vma_count);
    read_unlock();
}

// Needs no lock: the counter is atomic and posix_mmap raises it without one.
uint64_t runtime_heap_growths() {
    return memory_table.heap_growths.load(std::memory_order_relaxed);
}
