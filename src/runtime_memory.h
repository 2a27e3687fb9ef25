// Guest memory services: the memory table over the guest address space and
// the low-area allocator for the loaded modules.
#pragma once

#include <cstddef>

// A new private read-write block of at least `size` bytes in the low area of
// the guest range, or null when the area is exhausted or the range cannot be
// reserved. `prot` is not used: the block is always read-write. Consecutive
// blocks are separated by an unmapped 16 KiB page; blocks are never freed.
void* runtime_low_map(size_t size, int prot);
