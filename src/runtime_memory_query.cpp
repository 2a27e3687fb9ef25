// Queries of the memory table: protections, the virtual query and the type
// of direct memory.
#include <cstring>

#include "runtime_guest_pointer.h"
#include "runtime_memory.h"
#include "runtime_memory_table.h"

using namespace guest_memory;

namespace {

// Whether each output a query was given (each may be null) may be written.
bool outputs_writable(const char* entry, uint64_t* start, uint64_t* end, int* value) {
    return (start == nullptr || runtime_guest_check_out(entry, start)) &&
           (end == nullptr || runtime_guest_check_out(entry, end)) &&
           (value == nullptr || runtime_guest_check_out(entry, value));
}

}  // namespace

// Reports the widest run of touching records that share the protection at the address, not just
// the one record. The outputs are checked before the lock is taken, so that failure has nothing to
// release. On KERNEL_EACCES no output is written.
int32_t query_protection(uint64_t address, uint64_t* start, uint64_t* end, int* prot) {
    if (!outputs_writable("sceKernelQueryMemoryProtection", start, end, prot)) {
        return KERNEL_EFAULT;
    }
    read_lock();
    int32_t result = KERNEL_EACCES;
    size_t i = first_vma_above(address);
    // The lookup may land on a record that begins after the address, so the start test tells a hit
    // from a gap. A reserved record counts as a miss here.
    if (i < memory_table.vma_count && memory_table.vmas[i].start <= address &&
        memory_table.vmas[i].kind != KIND_RESERVED) {
        const Vma* vmas = memory_table.vmas;
        size_t first = i;
        size_t last = i;
        // Direct and flexible neighbours do join, since only reserved kinds are excluded. With
        // 0x1000-0x2000 and 0x2000-0x4000 at protection 3 and 0x4000-0x5000 at 1, a query at
        // 0x2800 yields 0x1000 to 0x4000.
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

// Describes a single record without merging neighbours, and unlike query_protection it also
// reports reserved ones. The size must match the structure exactly.
int32_t virtual_query(uint64_t address, int flags, VirtualQueryInfo* info, uint64_t info_size) {
    if (!info || info_size != sizeof(VirtualQueryInfo)) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("sceKernelVirtualQuery", info)) {
        return KERNEL_EFAULT;
    }
    read_lock();
    int32_t result = KERNEL_EACCES;
    size_t i = first_vma_above(address);
    // With bit 0 of flags set, an address in a gap is answered with the next record above it;
    // without it, a gap gives KERNEL_EACCES.
    if (i < memory_table.vma_count && (memory_table.vmas[i].start <= address || (flags & 1))) {
        const Vma& vma = memory_table.vmas[i];
        // Clearing comes first because the name is copied below without its terminating zero.
        std::memset(info, 0, sizeof(*info));
        info->start = vma.start;
        info->end = vma.end;
        info->offset = vma.kind == KIND_DIRECT ? vma.phys : 0;
        info->protection = vma.prot;
        info->memory_type = vma.type;
        // Direct memory gives 0x12, flexible 0x11 and reserved 0.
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

// Looks up the block by physical offset, so it scans the block list instead of the address-ordered
// records. The range returned is that one block, even if a neighbour has the same type.
int32_t direct_memory_type(int64_t physical, int* type, uint64_t* start, uint64_t* end) {
    if (!outputs_writable("sceKernelGetDirectMemoryType", start, end, type)) {
        return KERNEL_EFAULT;
    }
    read_lock();
    int32_t result = KERNEL_EACCES;
    for (const Block& block : memory_table.blocks) {
        // Negative offsets are refused before the cast would turn them into huge ones. Subtracting
        // the start avoids an overflow in start + size: for a block at 0x10000 of size 0x4000,
        // 0x13fff gives 0x3fff and matches, while 0x14000 does not.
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
