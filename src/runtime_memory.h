// Guest memory services: the memory table over the guest address space (what
// is mapped where, direct and flexible memory), the notices and page
// protection that keep the graphics stack's copies of guest memory honest,
// the questions the graphics stack asks about guest memory, and the low-area
// allocator for the loaded modules.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// A new private read-write block of at least `size` bytes in the low area of
// the guest range, or null when the area is exhausted or the range cannot be
// reserved. `prot` is not used: the block is always read-write. Consecutive
// blocks are separated by an unmapped 16 KiB page; blocks are never freed.
void* runtime_low_map(size_t size, int prot);

// The host function serving a memory import name, or null.
void* runtime_memory_resolve(const char* import_name);
// The two "Runtime: " statistics lines of the exit report.
void runtime_memory_report();
uint64_t runtime_heap_growths();

// ---- Guest entries (guest calling convention = host's; PS4 codes) ----

// One record of sceKernelVirtualQuery.
struct VirtualQueryInfo {
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    int32_t protection;
    int32_t memory_type;
    uint32_t flags;
    char name[32];
    uint8_t zero[4];
};
static_assert(sizeof(VirtualQueryInfo) == 72);

// One record of sceKernelBatchMap.
struct BatchEntry {
    uint64_t start;
    uint64_t offset;
    uint64_t length;
    int8_t prot;
    int8_t type;
    int16_t reserved;
    int32_t operation;
};
static_assert(sizeof(BatchEntry) == 32);

uint64_t direct_size();
int32_t direct_allocate(int64_t low, int64_t high, uint64_t size, uint64_t alignment, int type,
                        int64_t* out);
int32_t direct_map(uint64_t* address, uint64_t size, int prot, int flags, int64_t physical,
                   uint64_t alignment);
int32_t direct_map_named(uint64_t* address, uint64_t size, int prot, int flags, int64_t physical,
                         uint64_t alignment, const char* name);
int32_t direct_release(int64_t start, uint64_t size);
int32_t direct_unmap(uint64_t start, uint64_t size);
int32_t map_flexible(uint64_t* address, uint64_t size, int prot, int flags);
int32_t map_flexible_named(uint64_t* address, uint64_t size, int prot, int flags,
                           const char* name);
int32_t release_flexible(uint64_t start, uint64_t size);
int32_t reserve_range(uint64_t* address, uint64_t size, int flags, uint64_t alignment);
int32_t kernel_mprotect(uint64_t start, uint64_t size, int prot);
int32_t query_protection(uint64_t address, uint64_t* start, uint64_t* end, int* prot);
int32_t virtual_query(uint64_t address, int flags, VirtualQueryInfo* info, uint64_t info_size);
int32_t direct_memory_type(int64_t physical, int* type, uint64_t* start, uint64_t* end);
int32_t batch_map(BatchEntry* entries, int count, int* processed);
int32_t batch_map2(BatchEntry* entries, int count, int* processed, int flags);
void* posix_mmap(uint64_t address, uint64_t size, int prot, int flags, int fd, int64_t offset);

// ---- Notices to the graphics stack ----

using GpuRange = void (*)(uint64_t address, uint64_t size);

// Installs the map, unmap and invalidate hooks and replays every direct and
// flexible mapping as a map notice; starts the ZOV_TOGGLE_FILE watcher.
void runtime_memory_set_gpu_hooks(GpuRange map, GpuRange unmap, GpuRange invalidate);
void runtime_memory_set_note_write_hook(GpuRange note);
// Allocates the write-watch bitmap on first use, then installs the hook.
void runtime_memory_set_cpu_write_hook(GpuRange hook);
// Sets (watch non-zero) or clears the watch bits of the 4 KiB pages of the
// range; pages at or above 1 TiB are not tracked.
void runtime_memory_set_write_watch(uint64_t address, uint64_t size, int watch);
// The runtime wrote [address, address + size) on the game's behalf.
void runtime_memory_note_write(uint64_t address, uint64_t size);
// Host code wrote the range; calls the CPU-write hook when a page is watched.
void runtime_memory_note_cpu_write(uint64_t address, uint64_t size);
// Narrows the host protection of the mapped pages of the range to read (and
// write when `write`); execute is kept; never widens the guest's protection.
void runtime_memory_gpu_protect(uint64_t address, uint64_t size, int read, int write);

// Each set bit switches one cache or fast path of the graphics stack off.
// Bit 0 switches off the per-thread region cache below.
extern std::atomic<uint64_t> runtime_disabled_optimizations;

// ---- Questions of the graphics stack ----

// Bytes from address, at most size, covered by mappings without gaps.
uint64_t runtime_memory_clamp(uint64_t address, uint64_t size);
// 1 and the bounds of the mapping or gap holding address (mapped 0 for a gap
// or reserved range); 0 when address lies above every record.
int runtime_memory_region(uint64_t address, uint64_t* start, uint64_t* end, int* mapped);
// Odd while the table is being changed; moves on with every change.
const std::atomic<uint64_t>* runtime_memory_generation();
int runtime_memory_direct_phys(uint64_t address, uint64_t* phys, uint64_t* end);
// Type is -1 unless the mapping is direct memory.
int runtime_memory_vma_info(uint64_t address, int* prot, int* type, uint64_t* end);
// Through the backing view, whatever the page protection. Writes stop at the
// first byte outside a mapping (result 0); reads fill such bytes with zeros.
int runtime_memory_write_backing(uint64_t address, const void* data, uint64_t size);
void runtime_memory_read_backing(uint64_t address, void* data, uint64_t size);
