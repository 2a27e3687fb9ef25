// The game's POSIX mmap, which grows its heap with flexible memory.
#include <cstdio>

#include "runtime_errno.h"
#include "runtime_memory.h"
#include "runtime_memory_table.h"

using namespace guest_memory;

// Failures return the all-ones pointer and put the reason in runtime_errno, so no kernel code
// reaches the caller. The counter goes up before the checks, so refused calls count as growths
// too.
void* posix_mmap(uint64_t address, uint64_t size, int prot, int flags, int fd, int64_t offset) {
    void* const failed = reinterpret_cast<void*>(~uintptr_t(0));
    memory_table.heap_growths.fetch_add(1, std::memory_order_relaxed);
    if (!(flags & MAP_ANON_FLAG) || fd != -1 || offset != 0) {
        *runtime_errno() = GUEST_ENODEV;
        return failed;
    }
    if (size == 0) {
        *runtime_errno() = GUEST_EINVAL;
        return failed;
    }
    // Without the fixed flag the caller's address is dropped and 0 goes in its place. map_flexible
    // takes this variable by pointer, and what it holds afterwards is the address returned.
    uint64_t at = (flags & MAP_FIXED_FLAG) ? address : 0;
    // A size that cannot be rounded is beyond every budget.
    uint64_t rounded = align_up(size, MEM_PAGE);
    int32_t result = rounded < size ? KERNEL_ENOMEM
                                    : map_flexible(&at, rounded, prot & PROT_MASK, flags);
    std::printf("Runtime: mmap %#llx bytes for the game (its heap grows) from +%#llx < +%#llx < "
                "+%#llx\n",
                static_cast<unsigned long long>(size), 0ull, 0ull, 0ull);
    if (result != MEM_OK) {
        *runtime_errno() = result == KERNEL_ENOMEM ? GUEST_ENOMEM : GUEST_EINVAL;
        return failed;
    }
    return reinterpret_cast<void*>(at);
}
