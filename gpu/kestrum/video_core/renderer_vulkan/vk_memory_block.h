#pragma once

// The free space of one block of device memory: hands out aligned ranges (best
// fit) and merges freed ranges with their free neighbours. Knows nothing of
// Vulkan objects; the allocator owns the memory itself.

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/types.h"

namespace Vulkan {

class BlockSpace {
public:
    explicit BlockSpace(u64 size);

    // The offset of a free range of `size` bytes aligned to `alignment` (a power of two).
    std::optional<u64> Allocate(u64 size, u64 alignment);
    // Returns a range that Allocate handed out.
    void Free(u64 offset, u64 size);

    u64 Size() const {
        return size;
    }
    u64 FreeBytes() const {
        return free_bytes;
    }
    bool IsEmpty() const {
        return free_bytes == size;
    }

private:
    void Insert(u64 offset, u64 size);
    void Erase(std::map<u64, u64>::iterator range);
    // Moves a free range to a new place and size without allocating.
    void Resize(std::map<u64, u64>::iterator range, u64 offset, u64 length);

    u64 size;
    u64 free_bytes;
    std::map<u64, u64> free_by_offset;          // offset -> size
    std::set<std::pair<u64, u64>> free_by_size; // (size, offset)
};

} // namespace Vulkan
