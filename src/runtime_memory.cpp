#include "runtime_memory.h"

#include <atomic>
#include <cstdint>

#include "host_lock.h"
#include "win32_memory.h"

namespace {

// The memory table's lock, recursive per thread: only the outermost exclusive
// acquisition takes the host lock. The generation is odd exactly while a
// writer may be changing the tables.
HostRwlock lock;
thread_local unsigned exclusive_depth = 0;
std::atomic<uint64_t> table_generation{0};

uint64_t low_next = GUEST_SPACE_START;

void write_lock() {
    if (exclusive_depth++ == 0) {
        host_rwlock_lock(&lock);
        table_generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

void write_unlock() {
    if (--exclusive_depth == 0) {
        table_generation.fetch_add(1, std::memory_order_acq_rel);
        host_rwlock_unlock(&lock);
    }
}

void* low_map_locked(size_t size) {
    if (win_mem_space(GUEST_SPACE_START, GUEST_SPACE_END) != 0) {
        return nullptr;
    }
    // A zero or oversized request would walk the whole area, skipping every
    // candidate, and leave nothing for later calls.
    if (size == 0 || size > GUEST_LOW_END - GUEST_SPACE_START) {
        return nullptr;
    }
    uint64_t rounded = (size + GUEST_PAGE - 1) & ~(GUEST_PAGE - 1);
    while (low_next + rounded <= GUEST_LOW_END) {
        void* block = win_mem_private(low_next, low_next + rounded);
        low_next += rounded + GUEST_PAGE;
        if (block) {
            return block;
        }
    }
    return nullptr;
}

}  // namespace

void* runtime_low_map(size_t size, int /*prot*/) {
    write_lock();
    void* block = low_map_locked(size);
    write_unlock();
    return block;
}
