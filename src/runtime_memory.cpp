/*
 * Keeps the lock, the sorted record table and the backing pool that the guest memory calls share.
 * A change takes write_lock, calls reserve_vmas before it adds records, and finds its place with
 * first_vma_above; readers take read_lock. Both locks count nested holds per thread, and the
 * outermost one alone touches the host lock. runtime_low_map stands apart from the record table:
 * it hands out blocks from a cursor that only moves forward.
 */
#include "runtime_memory.h"

#include <cstdlib>
#include <cstring>

#include "host_lock.h"
#include "runtime_memory_table.h"
#include "win32_memory.h"

using namespace guest_memory;

namespace guest_memory {

MemoryTable memory_table;
// Odd exactly while a writer may be changing the tables, so readers on other
// threads can tell cheaply whether what they cached still holds.
std::atomic<uint64_t> table_generation{0};

namespace {

HostRwlock lock;
thread_local unsigned exclusive_depth = 0;
thread_local unsigned shared_depth = 0;

uint64_t low_next = GUEST_SPACE_START;

constexpr uint64_t DEFAULT_POOL_MB = 5056;

void* low_map_locked(size_t size) {
    if (win_mem_space(GUEST_SPACE_START, GUEST_SPACE_END) != 0) {
        return nullptr;
    }
    // A zero or oversized request would walk the whole area, skipping every
    // candidate, and leave nothing for later calls.
    if (size == 0 || size > GUEST_LOW_END - GUEST_SPACE_START) {
        return nullptr;
    }
    uint64_t rounded = align_up(size, GUEST_PAGE);
    // low_next moves on even when a block could not be had, so a failing spot is tried once. With
    // 16 KiB pages a request of 20000 bytes takes 32768 and moves low_next by 49152.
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

void write_lock() {
    if (exclusive_depth++ == 0) {
        host_rwlock_lock(&lock);
        // The count goes 0, 1, 2 over one outermost write: odd after the lock is taken, even again
        // before it is released.
        table_generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

void write_unlock() {
    if (--exclusive_depth == 0) {
        table_generation.fetch_add(1, std::memory_order_acq_rel);
        host_rwlock_unlock(&lock);
    }
}

void read_lock() {
    // A thread that already holds the exclusive lock skips the shared one and leaves shared_depth
    // alone, so nested holds must be released in reverse order.
    if (exclusive_depth == 0 && shared_depth++ == 0) {
        host_rwlock_lock_shared(&lock);
    }
}

void read_unlock() {
    if (exclusive_depth == 0 && --shared_depth == 0) {
        host_rwlock_unlock_shared(&lock);
    }
}

bool holds_lock() {
    return exclusive_depth != 0 || shared_depth != 0;
}

uint64_t pool_size_from(const char* megabytes) {
    uint64_t value = DEFAULT_POOL_MB;
    if (megabytes && *megabytes >= '0' && *megabytes <= '9') {
        char* end = nullptr;
        unsigned long long parsed = std::strtoull(megabytes, &end, 10);
        // Trailing characters or a value outside 5056 to 16384 leave the default; "8192" gives
        // 8192 << 20 = 8589934592 bytes.
        if (*end == '\0' && parsed >= DEFAULT_POOL_MB && parsed <= 16384) {
            value = parsed;
        }
    }
    return value << 20;
}

uint64_t pool_size_bytes() {
    static const uint64_t size = pool_size_from(std::getenv("ZOV_DMEM_MB"));
    return size;
}

int pool() {
    if (memory_table.backing_base) {
        return 0;
    }
    void* backing = nullptr;
    if (win_mem_space(GUEST_SPACE_START, GUEST_SPACE_END) != 0 ||
        win_mem_section(pool_size_bytes() + FLEXIBLE_AREA, &backing) != 0) {
        return -1;
    }
    memory_table.backing_base = static_cast<uint8_t*>(backing);
    return 0;
}

int host_prot(int prot) {
    int host = 0;
    if (prot & (PROT_CPU_READ | PROT_GPU_READ)) {
        host |= HOST_PROT_READ;
    }
    if (prot & (PROT_CPU_WRITE | PROT_GPU_WRITE)) {
        host |= HOST_PROT_READ | HOST_PROT_WRITE;
    }
    if (prot & PROT_CPU_EXEC) {
        host |= HOST_PROT_READ | HOST_PROT_EXECUTE;
    }
    return host;
}

// Binary search over records sorted by address without overlap; returns the first whose end lies
// above address, or vma_count. With [0x4000, 0x8000) and [0xC000, 0x10000), 0x8000 gives index 1,
// a record that does not hold it, hence the start check in find_vma.
size_t first_vma_above(uint64_t address) {
    size_t low = 0;
    size_t high = memory_table.vma_count;
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (memory_table.vmas[middle].end <= address) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

const Vma* find_vma(uint64_t address) {
    size_t i = first_vma_above(address);
    if (i < memory_table.vma_count && memory_table.vmas[i].start <= address) {
        return &memory_table.vmas[i];
    }
    return nullptr;
}

bool reserve_vmas(size_t extra) {
    if (memory_table.vma_count + extra <= memory_table.vma_capacity) {
        return true;
    }
    size_t capacity = memory_table.vma_capacity ? memory_table.vma_capacity : 256;
    while (capacity < memory_table.vma_count + extra) {
        capacity *= 2;
    }
    auto* grown = static_cast<Vma*>(std::realloc(memory_table.vmas, capacity * sizeof(Vma)));
    if (!grown) {
        return false;
    }
    // realloc may have moved the records: indexes stay good, earlier pointers and references do
    // not.
    memory_table.vmas = grown;
    memory_table.vma_capacity = capacity;
    return true;
}

}  // namespace guest_memory

void* runtime_low_map(size_t size, int /*prot*/) {
    write_lock();
    void* block = low_map_locked(size);
    write_unlock();
    return block;
}
