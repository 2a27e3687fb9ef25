// Queries of the memory table, the batch map, the game's POSIX mmap, the
// export table and the exit report.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime_errno.h"
#include "runtime_import_names.h"
#include "runtime_memory.h"
#include "runtime_memory_table.h"

using namespace guest_memory;

namespace {

constexpr int POSIX_ENODEV = 19;
constexpr int POSIX_EINVAL = 22;
constexpr int POSIX_ENOMEM = 12;

struct memory_export {
    const char* name;
    void* function;
};

template <typename F>
void* host(F* function) {
    return reinterpret_cast<void*>(function);
}

const memory_export direct_names[] = {
    {"pO96TwzOm5E#p#J", host(&direct_size)},
    {"rTXw65xmLIA#p#J", host(&direct_allocate)},
    {"L-Q3LEjIbgA#p#J", host(&direct_map)},
    {"MBuItvba6z8#p#J", host(&direct_release)},
    {"cQke9UuBQOk#p#J", host(&direct_unmap)},
};

const memory_export exports[] = {
    {"sceKernelGetDirectMemorySize", host(&direct_size)},
    {"sceKernelAllocateDirectMemory", host(&direct_allocate)},
    {"sceKernelMapDirectMemory", host(&direct_map)},
    {"sceKernelMapNamedDirectMemory", host(&direct_map_named)},
    {"sceKernelReleaseDirectMemory", host(&direct_release)},
    {"sceKernelMunmap", host(&direct_unmap)},
    {"munmap", host(&direct_unmap)},
    {"sceKernelMapFlexibleMemory", host(&map_flexible)},
    {"sceKernelMapNamedFlexibleMemory", host(&map_flexible_named)},
    {"sceKernelReleaseFlexibleMemory", host(&release_flexible)},
    {"sceKernelReserveVirtualRange", host(&reserve_range)},
    {"sceKernelMprotect", host(&kernel_mprotect)},
    {"sceKernelQueryMemoryProtection", host(&query_protection)},
    {"sceKernelVirtualQuery", host(&virtual_query)},
    {"sceKernelGetDirectMemoryType", host(&direct_memory_type)},
    {"sceKernelBatchMap", host(&batch_map)},
    {"sceKernelBatchMap2", host(&batch_map2)},
    {"mmap", host(&posix_mmap)},
};

void* find_export(const memory_export* begin, const memory_export* end, const char* name) {
    for (const memory_export* entry = begin; entry != end; entry++) {
        if (std::strcmp(entry->name, name) == 0) {
            return entry->function;
        }
    }
    return nullptr;
}

}  // namespace

void* runtime_memory_resolve(const char* import_name) {
    if (void* function =
            find_export(std::begin(direct_names), std::end(direct_names), import_name)) {
        return function;
    }
    const char* symbol = runtime_import_symbol(import_name);
    return symbol ? find_export(std::begin(exports), std::end(exports), symbol) : nullptr;
}

int32_t query_protection(uint64_t address, uint64_t* start, uint64_t* end, int* prot) {
    read_lock();
    int32_t result = MEM_EACCES;
    size_t i = first_vma_above(address);
    if (i < memory_table.vma_count && memory_table.vmas[i].start <= address &&
        memory_table.vmas[i].kind != KIND_RESERVED) {
        const Vma* vmas = memory_table.vmas;
        size_t first = i;
        size_t last = i;
        auto joins = [&](size_t left, size_t right) {
            return vmas[left].end == vmas[right].start && vmas[left].kind != KIND_RESERVED &&
                   vmas[right].kind != KIND_RESERVED && vmas[left].prot == vmas[right].prot;
        };
        while (first > 0 && joins(first - 1, first)) {
            first--;
        }
        while (last + 1 < memory_table.vma_count && joins(last, last + 1)) {
            last++;
        }
        if (start) {
            *start = vmas[first].start;
        }
        if (end) {
            *end = vmas[last].end;
        }
        if (prot) {
            *prot = vmas[i].prot;
        }
        memory_table.queries.fetch_add(1, std::memory_order_relaxed);
        result = MEM_OK;
    }
    read_unlock();
    return result;
}

int32_t virtual_query(uint64_t address, int flags, VirtualQueryInfo* info, uint64_t info_size) {
    if (!info || info_size != sizeof(VirtualQueryInfo)) {
        return MEM_EINVAL;
    }
    read_lock();
    int32_t result = MEM_EACCES;
    size_t i = first_vma_above(address);
    if (i < memory_table.vma_count && (memory_table.vmas[i].start <= address || (flags & 1))) {
        const Vma& vma = memory_table.vmas[i];
        std::memset(info, 0, sizeof(*info));
        info->start = vma.start;
        info->end = vma.end;
        info->offset = vma.kind == KIND_DIRECT ? vma.phys : 0;
        info->protection = vma.prot;
        info->memory_type = vma.type;
        info->flags = (vma.kind == KIND_FLEXIBLE ? 1u : 0u) | (vma.kind == KIND_DIRECT ? 2u : 0u) |
                      (vma.kind != KIND_RESERVED ? 0x10u : 0u);
        const char* name = vma.kind == KIND_DIRECT     ? "direct"
                           : vma.kind == KIND_FLEXIBLE ? "flexible"
                                                       : "reserved";
        std::memcpy(info->name, name, std::strlen(name));
        memory_table.queries.fetch_add(1, std::memory_order_relaxed);
        result = MEM_OK;
    }
    read_unlock();
    return result;
}

int32_t direct_memory_type(int64_t physical, int* type, uint64_t* start, uint64_t* end) {
    read_lock();
    int32_t result = MEM_EACCES;
    for (const Block& block : memory_table.blocks) {
        if (physical >= 0 && block.used && block.start <= uint64_t(physical) &&
            uint64_t(physical) - block.start < block.size) {
            if (type) {
                *type = block.type;
            }
            if (start) {
                *start = block.start;
            }
            if (end) {
                *end = block.start + block.size;
            }
            result = MEM_OK;
            break;
        }
    }
    read_unlock();
    return result;
}

int32_t batch_map2(BatchEntry* entries, int count, int* processed, int flags) {
    if (!entries || count < 0) {
        return MEM_EINVAL;
    }
    int32_t result = MEM_OK;
    int done = 0;
    write_lock();
    for (; done < count; done++) {
        BatchEntry& entry = entries[done];
        int prot = static_cast<uint8_t>(entry.prot);
        switch (entry.operation) {
            case 0:
                result = map_direct_locked(&entry.start, entry.length, prot, flags,
                                           static_cast<int64_t>(entry.offset), 0);
                break;
            case 1:
                result = unmap_locked(entry.start, entry.length);
                break;
            case 2:
                result = protect_locked(entry.start, entry.length, prot, -1);
                break;
            case 3:
                result = map_flexible_locked(&entry.start, entry.length, prot, flags);
                break;
            case 4:
                result = protect_locked(entry.start, entry.length, prot, entry.type);
                break;
            default:
                result = MEM_EINVAL;
                break;
        }
        if (result != MEM_OK) {
            break;
        }
    }
    write_unlock();
    flush_hooks();
    if (processed) {
        *processed = done;
    }
    return result;
}

int32_t batch_map(BatchEntry* entries, int count, int* processed) {
    return batch_map2(entries, count, processed, MAP_FIXED_FLAG);
}

void* posix_mmap(uint64_t address, uint64_t size, int prot, int flags, int fd, int64_t offset) {
    void* const failed = reinterpret_cast<void*>(~uintptr_t(0));
    memory_table.heap_growths.fetch_add(1, std::memory_order_relaxed);
    if (!(flags & MAP_ANON_FLAG) || fd != -1 || offset != 0) {
        *runtime_errno() = POSIX_ENODEV;
        return failed;
    }
    if (size == 0) {
        *runtime_errno() = POSIX_EINVAL;
        return failed;
    }
    uint64_t at = (flags & MAP_FIXED_FLAG) ? address : 0;
    // A size that cannot be rounded is beyond every budget.
    uint64_t rounded = align_up(size, MEM_PAGE);
    int32_t result = rounded < size ? MEM_ENOMEM
                                    : map_flexible(&at, rounded, prot & PROT_MASK, flags);
    std::printf("Runtime: mmap %#llx bytes for the game (its heap grows) from +%#llx < +%#llx < "
                "+%#llx\n",
                static_cast<unsigned long long>(size), 0ull, 0ull, 0ull);
    if (result != MEM_OK) {
        *runtime_errno() = result == MEM_ENOMEM ? POSIX_ENOMEM : POSIX_EINVAL;
        return failed;
    }
    return reinterpret_cast<void*>(at);
}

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

uint64_t runtime_heap_growths() {
    return memory_table.heap_growths.load(std::memory_order_relaxed);
}
