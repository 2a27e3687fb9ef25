// Changes of the memory table: placing, unmapping and re-protecting records,
// and the guest entries that allocate, map and release direct and flexible
// memory. Every change reserves its table records before it touches a
// mapping, so the table always records what is mapped.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime_guest_pointer.h"
#include "runtime_memory.h"
#include "runtime_memory_table.h"
#include "runtime_trace.h"
#include "win32_memory.h"

using namespace guest_memory;

namespace guest_memory {

namespace {

// Keeps the table sorted. The slot must come from reserve_vmas and the range must be free of
// records, which place ensures by calling drop_range first.
void insert_vma(const Vma& vma) {
    size_t i = first_vma_above(vma.start);
    std::memmove(memory_table.vmas + i + 1, memory_table.vmas + i, (memory_table.vma_count - i) * sizeof(Vma));
    memory_table.vmas[i] = vma;
    memory_table.vma_count++;
}

// Cuts the record holding `a` strictly inside it in two; -1 when the table
// cannot grow (callers reserve beforehand, so this never happens after a
// mapping change).
int split_at(uint64_t a) {
    size_t i = first_vma_above(a);
    if (i == memory_table.vma_count || memory_table.vmas[i].start >= a) {
        return 0;
    }
    if (!reserve_vmas(1)) {
        return -1;
    }
    Vma right = memory_table.vmas[i];
    // The right part keeps its own backing offset. Cutting [0x10000, 0x20000) with phys 0x40000 at
    // 0x14000 gives a right part with phys 0x44000. The left end is cut before the insert, so that
    // insert_vma finds the slot after it.
    right.phys += a - right.start;
    right.start = a;
    memory_table.vmas[i].end = a;
    insert_vma(right);
    return 0;
}

void set_flex_bits(uint64_t first, uint64_t count, bool used) {
    for (uint64_t page = first; page < first + count; page++) {
        uint64_t bit = uint64_t(1) << (page % 64);
        if (used) {
            memory_table.flex_bitmap[page / 64] |= bit;
        } else {
            memory_table.flex_bitmap[page / 64] &= ~bit;
        }
    }
}

// Gives a flexible range's pages back and zeroes them for their next user.
void free_flexible(uint64_t phys, uint64_t size) {
    // phys counts from the start of the backing, with the direct pool first: pool_size_bytes() + 2
    // * MEM_PAGE is page 2.
    set_flex_bits((phys - pool_size_bytes()) / MEM_PAGE, size / MEM_PAGE, false);
    win_mem_zero(phys, size);
}

// Removes the records inside [start, end), splitting those that straddle its
// bounds (room for two more records must be reserved).
void drop_range(uint64_t start, uint64_t end) {
    if (split_at(start) != 0 || split_at(end) != 0) {
        return;
    }
    size_t first = first_vma_above(start);
    size_t last = first;
    while (last < memory_table.vma_count && memory_table.vmas[last].start < end) {
        const Vma& vma = memory_table.vmas[last];
        // Flexible memory goes back with its mapping; direct memory stays allocated until
        // direct_release.
        if (vma.kind == KIND_FLEXIBLE) {
            memory_table.flexible_bytes -= vma.end - vma.start;
            free_flexible(vma.phys, vma.end - vma.start);
        }
        last++;
    }
    std::memmove(memory_table.vmas + first, memory_table.vmas + last,
                 (memory_table.vma_count - last) * sizeof(Vma));
    memory_table.vma_count -= last - first;
}

bool overlaps_record(uint64_t start, uint64_t end, bool mapped_only) {
    for (size_t i = first_vma_above(start); i < memory_table.vma_count && memory_table.vmas[i].start < end;
         i++) {
        if (!mapped_only || memory_table.vmas[i].kind != KIND_RESERVED) {
            return true;
        }
    }
    return false;
}

const Block* block_holding(uint64_t offset) {
    for (const Block& block : memory_table.blocks) {
        if (block.used && block.start <= offset && offset - block.start < block.size) {
            return &block;
        }
    }
    return nullptr;
}

// Every byte of [start, start + size) lies in live blocks.
bool allocated(uint64_t start, uint64_t size) {
    uint64_t at = start;
    // Jumps from block end to block end. With blocks [0, 0x8000) and [0x8000, 0x10000), the range
    // 0x4000 to 0xC000 goes 0x4000, 0x8000, 0x10000 and passes. An empty range passes too.
    while (at < start + size) {
        const Block* block = block_holding(at);
        if (!block) {
            return false;
        }
        at = block->start + block->size;
    }
    return true;
}

// Null when every record is in use. The record is not marked, so the caller fills it under the
// same lock hold.
Block* free_block() {
    for (Block& block : memory_table.blocks) {
        if (!block.used) {
            return &block;
        }
    }
    return nullptr;
}

// First fit of `count` clear pages in the flexible bitmap, or -1.
int64_t find_flexible_run(uint64_t count) {
    uint64_t run = 0;
    for (uint64_t page = 0; page < FLEXIBLE_PAGES; page++) {
        // Skips a full word; the loop's own step makes up the 64. Only with no run open, as
        // otherwise the run must first be reset.
        if (run == 0 && page % 64 == 0 && memory_table.flex_bitmap[page / 64] == ~uint64_t(0)) {
            page += 63;
            continue;
        }
        if (memory_table.flex_bitmap[page / 64] & (uint64_t(1) << (page % 64))) {
            run = 0;
        } else if (++run == count) {
            // page is the last of the run: pages 5 to 7 for a count of 3 return 7 + 1 - 3 = 5.
            return static_cast<int64_t>(page + 1 - count);
        }
    }
    return -1;
}

bool valid_alignment(uint64_t alignment) {
    return alignment >= MEM_PAGE && alignment <= pool_size_bytes() && is_pow2(alignment);
}

}  // namespace

// Last step of the direct, flexible and reserve calls, under the write lock: chooses the address,
// changes the host mapping, then the records. On failure the records and *address are left as they
// were. A fixed address without MAP_NO_OVERWRITE_FLAG replaces what lies there; without
// MAP_FIXED_FLAG, *address is only where the search starts, raised to PLACE_START if lower.
int32_t place(uint64_t* address, uint64_t size, int prot, int flags, uint64_t alignment, int kind,
              int type, uint64_t phys) {
    uint64_t at = *address;
    if (flags & MAP_FIXED_FLAG) {
        if (at == 0 || at % MEM_PAGE != 0) {
            return KERNEL_EINVAL;
        }
        if (size > GUEST_SPACE_END - std::min(at, GUEST_SPACE_END)) {
            return KERNEL_ENOMEM;
        }
        if ((flags & MAP_NO_OVERWRITE_FLAG) && overlaps_record(at, at + size, true)) {
            return KERNEL_ENOMEM;
        }
    } else {
        at = std::max(at, PLACE_START);
        if (at > PLACE_END) {
            return KERNEL_ENOMEM;
        }
        at = align_up(at, alignment);
        // Walks up the records, moving past each that the range would hit. With alignment 0x4000,
        // size 0x8000 and records at A to A+0x4000 and A+0x8000 to A+0x10000, a search from an
        // aligned A goes to A+0x4000, where the gap is too small, then to A+0x10000.
        for (size_t i = first_vma_above(at);
             i < memory_table.vma_count && at <= PLACE_END && memory_table.vmas[i].start < at + size; i++) {
            at = align_up(memory_table.vmas[i].end, alignment);
        }
        if (at > PLACE_END || size > PLACE_END - at) {
            return KERNEL_ENOMEM;
        }
    }
    // The new record and two split remnants at most.
    if (win_mem_space(GUEST_SPACE_START, GUEST_SPACE_END) != 0 || !reserve_vmas(3)) {
        return KERNEL_ENOMEM;
    }
    // The host mapping comes first: if it fails, the records still describe the old state. A
    // reservation has no backing, so what was mapped there is released.
    int mapped = kind == KIND_RESERVED ? win_mem_release(at, at + size)
                                       : win_mem_map(at, at + size, phys, host_prot(prot));
    if (mapped != 0) {
        return KERNEL_ENOMEM;
    }
    // The old records must be gone before the new one goes in. Replaced flexible pages are
    // returned here as well.
    drop_range(at, at + size);
    insert_vma({at, at + size, kind, prot, type, phys});
    if (kind == KIND_FLEXIBLE) {
        memory_table.flexible_bytes += size;
    }
    if (kind != KIND_RESERVED) {
        queue_hook(HOOK_MAP, at, size);
    }
    *address = at;
    return MEM_OK;
}

// Start must be aligned, while size is rounded up. A range without records succeeds and changes
// nothing.
int32_t unmap_locked(uint64_t start, uint64_t size) {
    if (start % MEM_PAGE != 0 || size == 0 || size > GUEST_SPACE_END) {
        return KERNEL_EINVAL;
    }
    uint64_t end = start + align_up(size, MEM_PAGE);
    if (!overlaps_record(start, end, false)) {
        return MEM_OK;
    }
    if (!reserve_vmas(2)) {
        return KERNEL_ENOMEM;
    }
    if (win_mem_release(start, end) != 0) {
        return KERNEL_EINVAL;
    }
    // Queued before drop_range, which removes the records the pieces are read from. Each piece is
    // clipped to the range; reserved records are passed over, as they had no map notice.
    for (size_t i = first_vma_above(start); i < memory_table.vma_count && memory_table.vmas[i].start < end;
         i++) {
        const Vma& vma = memory_table.vmas[i];
        if (vma.kind != KIND_RESERVED) {
            uint64_t piece_start = std::max(vma.start, start);
            queue_hook(HOOK_UNMAP, piece_start, std::min(vma.end, end) - piece_start);
        }
    }
    drop_range(start, end);
    return MEM_OK;
}

// Replaces the protection of a fully mapped range; a negative type leaves the memory type alone.
// The table lock is held by the caller.
int32_t protect_locked(uint64_t start, uint64_t size, int prot, int type) {
    if (prot & ~PROT_MASK) {
        return KERNEL_EINVAL;
    }
    // Both bounds on page boundaries, so records stay whole pages even when
    // the start is not page-aligned.
    uint64_t address = align_down(start, MEM_PAGE);
    if (size > GUEST_SPACE_END || start > GUEST_SPACE_END) {
        return KERNEL_EINVAL;
    }
    // With 0x4000-byte pages, start 0x5000 and size 0x4000 become 0x4000 to 0xC000.
    uint64_t end = align_up(start + size, MEM_PAGE);
    // covered is the end of the unbroken mapped stretch so far; a gap or a reserved record before
    // end refuses the call before anything changes.
    uint64_t covered = address;
    for (size_t i = first_vma_above(address); covered < end; i++) {
        if (i == memory_table.vma_count || memory_table.vmas[i].start > covered ||
            memory_table.vmas[i].kind == KIND_RESERVED) {
            return KERNEL_EINVAL;
        }
        covered = memory_table.vmas[i].end;
    }
    if (address == end) {
        return MEM_OK;
    }
    if (!reserve_vmas(2)) {
        return KERNEL_ENOMEM;
    }
    if (win_mem_protect(address, end, host_prot(prot)) != 0) {
        return KERNEL_EINVAL;
    }
    // Cannot fail, as the two records are reserved; after the cuts the loop changes whole records,
    // and nothing outside the range.
    split_at(address);
    split_at(end);
    for (size_t i = first_vma_above(address); i < memory_table.vma_count && memory_table.vmas[i].start < end;
         i++) {
        memory_table.vmas[i].prot = prot;
        if (type >= 0) {
            memory_table.vmas[i].type = type;
        }
    }
    queue_hook(HOOK_INVALIDATE, address, end - address);
    memory_table.protects++;
    return MEM_OK;
}

// Maps a piece of already allocated direct memory. The range may span several blocks; the record
// takes its type from the block holding the first byte.
int32_t map_direct_locked(uint64_t* address, uint64_t size, int prot, int flags, int64_t physical,
                          uint64_t alignment) {
    if (alignment == 0) {
        alignment = MEM_PAGE;
    }
    if (!address || physical < 0 || uint64_t(physical) % MEM_PAGE != 0 || size == 0 ||
        size % MEM_PAGE != 0 || !valid_alignment(alignment) || (prot & ~PROT_MASK)) {
        return KERNEL_EINVAL;
    }
    uint64_t phys = static_cast<uint64_t>(physical);
    // The order matters: phys below the pool size makes the subtraction valid, and the bound on
    // size lets allocated add start and size.
    if (phys >= pool_size_bytes() || size > pool_size_bytes() - phys || !allocated(phys, size)) {
        return KERNEL_EINVAL;
    }
    int32_t result = place(address, size, prot, flags, alignment, KIND_DIRECT,
                           block_holding(phys)->type, phys);
    if (result == MEM_OK) {
        memory_table.maps++;
    }
    return result;
}

// Allocates and maps in one step: takes a run of free pages, commits it, then places it. Each
// failure undoes what was taken before it.
int32_t map_flexible_locked(uint64_t* address, uint64_t size, int prot, int flags) {
    if ((prot & ~PROT_MASK) || size == 0 || size % MEM_PAGE != 0 || !address) {
        return KERNEL_EINVAL;
    }
    // Replacing a flexible mapping at a fixed address needs budget for old and new together, since
    // the old pages are returned only inside place. pool sets backing_base, used below.
    if (size > FLEXIBLE_BUDGET - memory_table.flexible_bytes || pool() != 0) {
        return KERNEL_ENOMEM;
    }
    int64_t first = find_flexible_run(size / MEM_PAGE);
    if (first < 0) {
        return KERNEL_ENOMEM;
    }
    set_flex_bits(uint64_t(first), size / MEM_PAGE, true);
    uint64_t phys = pool_size_bytes() + uint64_t(first) * MEM_PAGE;
    if (win_mem_commit(reinterpret_cast<uint64_t>(memory_table.backing_base) + phys, size) != 0) {
        set_flex_bits(uint64_t(first), size / MEM_PAGE, false);
        return KERNEL_ENOMEM;
    }
    int32_t result = place(address, size, prot, flags, MEM_PAGE, KIND_FLEXIBLE, 0, phys);
    if (result != MEM_OK) {
        free_flexible(phys, size);
        return result;
    }
    memory_table.flexible_maps++;
    return MEM_OK;
}

}  // namespace guest_memory

namespace {

// The in/out address a map reads and then writes; checked before the lock is
// taken. Null is left to the argument checks.
bool address_usable(const char* entry, uint64_t* address) {
    return address == nullptr || runtime_guest_check_out(entry, address);
}

}  // namespace

uint64_t direct_size() {
    return pool_size_bytes();
}

// Allocates an offset range of the pool within [low, high) without mapping it; direct_map does
// that. Bad arguments give EINVAL, an unusable out pointer EFAULT, no room or no free record
// EAGAIN, and a failed commit or pool ENOMEM.
int32_t direct_allocate(int64_t low, int64_t high, uint64_t size, uint64_t alignment, int type,
                        int64_t* out) {
    if (alignment == 0) {
        alignment = MEM_PAGE;
    }
    if (alignment < MEM_PAGE || size == 0 || size % MEM_PAGE != 0 || low < 0 || high < 0 ||
        !out || alignment > pool_size_bytes() || type < 0 || type > 10 || !is_pow2(alignment)) {
        return KERNEL_EINVAL;
    }
    if (!runtime_guest_check_out("sceKernelAllocateDirectMemory", out)) {
        return KERNEL_EFAULT;
    }
    uint64_t end = std::min(uint64_t(high), pool_size_bytes());
    if (end <= uint64_t(low) || size > end - uint64_t(low)) {
        return KERNEL_EAGAIN;
    }
    write_lock();
    int32_t result = MEM_OK;
    Block* record = nullptr;
    // Aligning up may pass end, so the tests below check candidate against end before subtracting.
    uint64_t candidate = align_up(uint64_t(low), alignment);
    if (pool() != 0) {
        result = KERNEL_ENOMEM;
    } else if (!(record = free_block())) {
        result = KERNEL_EAGAIN;
    } else {
        // The lowest fitting offset wins, whatever the order of the records.
        bool moved = true;
        // The blocks are unordered, so each move starts the scan again; candidate only grows,
        // which ends the loop. With alignment and size 0x4000 and blocks [0x8000, 0xC000) and [0,
        // 0x8000) in that order, candidate goes 0, 0x8000, 0xC000.
        while (moved && candidate <= end && size <= end - candidate) {
            moved = false;
            for (const Block& block : memory_table.blocks) {
                if (block.used && block.start < candidate + size &&
                    candidate < block.start + block.size) {
                    candidate = align_up(block.start + block.size, alignment);
                    moved = true;
                    break;
                }
            }
        }
        if (candidate > end || size > end - candidate) {
            result = KERNEL_EAGAIN;
        } else if (win_mem_commit(reinterpret_cast<uint64_t>(memory_table.backing_base) + candidate,
                                  size) != 0) {
            result = KERNEL_ENOMEM;
        }
    }
    // The record and *out are written only on success, so a failed commit leaves the record free.
    if (result == MEM_OK) {
        *record = {candidate, size, type, 1};
        *out = static_cast<int64_t>(candidate);
        memory_table.allocations++;
        memory_table.live_bytes += size;
    }
    write_unlock();
    if (result == MEM_OK && (zov_trace_mask & ZOV_TRACE_KERNEL)) {
        std::printf("Runtime: direct allocation offset=0x%llx, size=%llu bytes, type=%d\n",
                    static_cast<unsigned long long>(candidate), static_cast<unsigned long long>(size),
                    type);
    }
    return result;
}

int32_t direct_map(uint64_t* address, uint64_t size, int prot, int flags, int64_t physical,
                   uint64_t alignment) {
    if (!address_usable("sceKernelMapDirectMemory", address)) {
        return KERNEL_EFAULT;
    }
    write_lock();
    int32_t result = map_direct_locked(address, size, prot, flags, physical, alignment);
    write_unlock();
    // After the unlock, since flush_hooks returns at once while the lock is held.
    flush_hooks();
    if (result != MEM_OK) {
        std::printf("Runtime: mapping direct memory %#llx, size=%llu failed (error %#x)\n",
                    static_cast<unsigned long long>(physical), static_cast<unsigned long long>(size),
                    static_cast<unsigned>(result));
    } else if (zov_trace_mask & ZOV_TRACE_KERNEL) {
        std::printf("Runtime: mapped direct memory %p, size=%llu, prot=0x%x\n",
                    reinterpret_cast<void*>(*address), static_cast<unsigned long long>(size),
                    static_cast<unsigned>(prot));
    }
    return result;
}

int32_t direct_map_named(uint64_t* address, uint64_t size, int prot, int flags, int64_t physical,
                         uint64_t alignment, const char* /*name*/) {
    return direct_map(address, size, prot, flags, physical, alignment);
}

// Gives back [start, start + size), which must be allocated throughout but may span blocks or
// cover parts of them. Mappings of it go first, then the block records, then the contents are
// zeroed for the next user.
int32_t direct_release(int64_t start, uint64_t size) {
    if (start < 0 || uint64_t(start) % MEM_PAGE != 0 || size % MEM_PAGE != 0) {
        return KERNEL_EINVAL;
    }
    if (size == 0) {
        return MEM_OK;
    }
    uint64_t first = static_cast<uint64_t>(start);
    if (size > pool_size_bytes()) {
        return KERNEL_EINVAL;
    }
    uint64_t last = first + size;
    write_lock();
    int32_t result = allocated(first, size) ? MEM_OK : KERNEL_EINVAL;
    // Releasing the middle of a block needs a record for its right-hand part:
    // without one, refuse before anything changes.
    if (result == MEM_OK && !free_block()) {
        for (const Block& block : memory_table.blocks) {
            if (block.used && block.start < first && block.start + block.size > last) {
                result = KERNEL_ENOMEM;
            }
        }
    }
    // One piece of memory may be mapped at several addresses, so the whole table is searched. A
    // failed unmap ends the loop and leaves the blocks allocated.
    for (size_t i = 0; result == MEM_OK && i < memory_table.vma_count;) {
        // A copy, since unmap_locked moves the records.
        const Vma vma = memory_table.vmas[i];
        uint64_t phys_end = vma.phys + (vma.end - vma.start);
        if (vma.kind != KIND_DIRECT || vma.phys >= last || phys_end <= first) {
            i++;
            continue;
        }
        // From backing offset to address: a record at 0x100000 with phys 0x20000 to 0x30000,
        // released from 0x24000 to 0x28000, gives piece 0x104000 and size 0x4000.
        uint64_t piece = vma.start + (std::max(vma.phys, first) - vma.phys);
        result = unmap_locked(piece, std::min(phys_end, last) - std::max(vma.phys, first));
        // Looked up again, as the unmap may have split or removed records.
        i = first_vma_above(piece);
    }
    if (result == MEM_OK) {
        for (Block& block : memory_table.blocks) {
            uint64_t block_end = block.start + block.size;
            if (!block.used || block.start >= last || block_end <= first) {
                continue;
            }
            memory_table.live_bytes -= std::min(block_end, last) - std::max(block.start, first);
            // Releasing 0x4000 to 0x8000 of a block [0, 0x10000) keeps [0, 0x4000) in the record
            // and puts [0x8000, 0x10000) in a free one, which the check above has ensured. Blocks
            // do not overlap, so this happens once at most, and the loop skips the new record
            // because it starts at last.
            if (block.start < first && block_end > last) {
                block.size = first - block.start;
                *free_block() = {last, block_end - last, block.type, 1};
            } else if (block.start < first) {
                block.size = first - block.start;
            } else if (block_end > last) {
                block = {last, block_end - last, block.type, 1};
            } else {
                block.used = 0;
            }
        }
        win_mem_zero(first, size);
    }
    write_unlock();
    flush_hooks();
    return result;
}

int32_t direct_unmap(uint64_t start, uint64_t size) {
    // The graphics stack hears of the whole range at once, before the memory
    // goes; the per-record notices would only repeat it.
    bool told = unmap_hook_installed() && start % MEM_PAGE == 0 && size != 0;
    // Rounded as unmap_locked rounds it, so both name the same range. Called before the lock is
    // taken, so the hook may use the table.
    if (told) {
        call_unmap_hook(start, align_up(size, MEM_PAGE));
    }
    write_lock();
    size_t queued = pending_notices();
    int32_t result = unmap_locked(start, size);
    if (told) {
        drop_unmap_notices_from(queued);
    }
    write_unlock();
    flush_hooks();
    return result;
}

int32_t map_flexible(uint64_t* address, uint64_t size, int prot, int flags) {
    if (!address_usable("sceKernelMapFlexibleMemory", address)) {
        return KERNEL_EFAULT;
    }
    write_lock();
    int32_t result = map_flexible_locked(address, size, prot, flags);
    uint64_t in_use = memory_table.flexible_bytes;
    write_unlock();
    flush_hooks();
    if (result != MEM_OK) {
        std::fprintf(stderr, "Runtime: flexible map of %llu bytes failed (0x%x), in use=%llu\n",
                     static_cast<unsigned long long>(size), static_cast<unsigned>(result),
                     static_cast<unsigned long long>(in_use));
    } else {
        std::printf("Runtime: mapped flexible memory %p, size=%llu, prot=0x%x\n",
                    reinterpret_cast<void*>(*address), static_cast<unsigned long long>(size),
                    static_cast<unsigned>(prot));
    }
    return result;
}

int32_t map_flexible_named(uint64_t* address, uint64_t size, int prot, int flags,
                           const char* /*name*/) {
    return map_flexible(address, size, prot, flags);
}

int32_t release_flexible(uint64_t start, uint64_t size) {
    // The kind in the records decides what is freed, so one unmap serves both; a direct range
    // passed here is unmapped too.
    return direct_unmap(start, size);
}

int32_t reserve_range(uint64_t* address, uint64_t size, int flags, uint64_t alignment) {
    if (alignment == 0) {
        alignment = MEM_PAGE;
    }
    if (!address || size == 0 || size % MEM_PAGE != 0 || !valid_alignment(alignment)) {
        return KERNEL_EINVAL;
    }
    if (!address_usable("sceKernelReserveVirtualRange", address)) {
        return KERNEL_EFAULT;
    }
    write_lock();
    int32_t result = MEM_OK;
    // A fixed reservation refuses any record in the way, reserved ones included, where place alone
    // would replace them. An address above the guest space goes to place, which refuses it.
    if ((flags & MAP_FIXED_FLAG) && *address <= GUEST_SPACE_END &&
        overlaps_record(*address, *address + std::min(size, GUEST_SPACE_END), false)) {
        result = KERNEL_ENOMEM;
    } else {
        result = place(address, size, 0, flags, alignment, KIND_RESERVED, 0, 0);
    }
    write_unlock();
    flush_hooks();
    if (result == MEM_OK) {
        std::printf("Runtime: reserved virtual range %p, size=%llu\n",
                    reinterpret_cast<void*>(*address), static_cast<unsigned long long>(size));
    }
    return result;
}

int32_t kernel_mprotect(uint64_t start, uint64_t size, int prot) {
    write_lock();
    int32_t result = protect_locked(start, size, prot, -1);
    write_unlock();
    flush_hooks();
    return result;
}
