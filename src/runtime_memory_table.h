// The memory table shared by the files of the memory module: records of what
// is mapped where, the direct-memory block table, the flexible-page bitmap,
// the recursive table lock and the pending notices for the graphics stack.
// Not for other modules: they use runtime_memory.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime_kernel_codes.h"

namespace guest_memory {

constexpr int32_t MEM_OK = 0;

constexpr uint64_t MEM_PAGE = 0x4000;
constexpr uint64_t FLEXIBLE_AREA = 0x4000'0000;  // above the pool, 1 GiB
constexpr uint64_t FLEXIBLE_PAGES = FLEXIBLE_AREA / MEM_PAGE;
constexpr uint64_t FLEXIBLE_BUDGET = 0x1C00'0000;  // 448 MiB
constexpr uint64_t PLACE_START = 0x10'0000'0000;
constexpr uint64_t PLACE_END = 0xFC'0000'0000;
constexpr size_t BLOCK_RECORDS = 4096;

constexpr int PROT_MASK = 0x37;
constexpr int PROT_CPU_READ = 0x01;
constexpr int PROT_CPU_WRITE = 0x02;
constexpr int PROT_CPU_EXEC = 0x04;
constexpr int PROT_GPU_READ = 0x10;
constexpr int PROT_GPU_WRITE = 0x20;

constexpr int MAP_FIXED_FLAG = 0x10;
constexpr int MAP_NO_OVERWRITE_FLAG = 0x80;
constexpr int MAP_ANON_FLAG = 0x1000;

enum { KIND_RESERVED = 1, KIND_DIRECT = 2, KIND_FLEXIBLE = 3 };
enum { HOOK_MAP = 0, HOOK_UNMAP = 1, HOOK_INVALIDATE = 2 };

struct Vma {
    uint64_t start;
    uint64_t end;  // exclusive
    int kind;
    int prot;
    int type;
    uint64_t phys;  // pool offset of start; 0 for reserved
};

struct Block {
    uint64_t start;
    uint64_t size;
    int type;
    int used;
};

struct MemoryTable {
    Vma* vmas = nullptr;
    size_t vma_count = 0;
    size_t vma_capacity = 0;
    Block blocks[BLOCK_RECORDS] = {};
    uint64_t flex_bitmap[FLEXIBLE_PAGES / 64] = {};
    uint8_t* backing_base = nullptr;
    // Statistics; plain ones change only under the exclusive lock.
    uint64_t allocations = 0;
    uint64_t maps = 0;
    uint64_t flexible_maps = 0;
    uint64_t protects = 0;
    uint64_t live_bytes = 0;
    uint64_t flexible_bytes = 0;
    std::atomic<uint64_t> queries{0};
    std::atomic<uint64_t> heap_growths{0};
};

extern MemoryTable memory_table;
extern std::atomic<uint64_t> table_generation;

inline uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}
inline uint64_t align_down(uint64_t value, uint64_t alignment) {
    return value & ~(alignment - 1);
}
inline bool is_pow2(uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// The lock is recursive per thread. A thread holding it exclusively skips
// shared acquisitions; a thread holding it shared must not take it
// exclusively.
void write_lock();
void write_unlock();
void read_lock();
void read_unlock();
bool holds_lock();

// ZOV_DMEM_MB parsed: 5056..16384 MiB, otherwise 5056 MiB.
uint64_t pool_size_from(const char* megabytes);
// The direct-memory pool size, read from the environment once.
uint64_t pool_size_bytes();
// Creates the pool section once; -1 to try again later.
int pool();

// Host protection (read 1, write 2, execute 4) of PS4 protection bits.
int host_prot(int prot);

// Index of the first record ending above address.
size_t first_vma_above(uint64_t address);
// The record holding address, or null.
const Vma* find_vma(uint64_t address);
// Makes room for `extra` more records, so that the records can always
// follow a mapping change that has been made.
bool reserve_vmas(size_t extra);

// Places a new record (see the mapping entries); under the exclusive lock.
int32_t place(uint64_t* address, uint64_t size, int prot, int flags, uint64_t alignment, int kind,
              int type, uint64_t phys);
int32_t unmap_locked(uint64_t start, uint64_t size);
int32_t protect_locked(uint64_t start, uint64_t size, int prot, int type);
int32_t map_direct_locked(uint64_t* address, uint64_t size, int prot, int flags, int64_t physical,
                          uint64_t alignment);
int32_t map_flexible_locked(uint64_t* address, uint64_t size, int prot, int flags);

// Queues a notice for the graphics stack (dropped while no hook of the kind
// is installed); under the exclusive lock.
void queue_hook(int kind, uint64_t address, uint64_t size);
// Number of queued notices; with drop_unmap_notices_from, lets munmap take
// back the unmap notices it queued after calling the unmap hook itself.
size_t pending_notices();
void drop_unmap_notices_from(size_t index);
bool unmap_hook_installed();
void call_unmap_hook(uint64_t address, uint64_t size);
// Delivers the queued notices, oldest first, with no lock held. Does nothing
// while this thread holds the lock: the outermost holder delivers.
void flush_hooks();

// The widest naturally aligned store (8, 4, 2 or 1 bytes) at `address` that
// fits in `remaining` bytes.
unsigned store_width(uint64_t address, uint64_t remaining);

}  // namespace guest_memory
