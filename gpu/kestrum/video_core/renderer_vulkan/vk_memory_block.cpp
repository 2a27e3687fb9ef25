#include "video_core/renderer_vulkan/vk_memory_block.h"

namespace Vulkan {

BlockSpace::BlockSpace(u64 size_) : size{size_}, free_bytes{0} {
    Insert(0, size);
}

std::optional<u64> BlockSpace::Allocate(u64 request, u64 alignment) {
    if (request == 0 || request > free_bytes) {
        return std::nullopt;
    }
    // Smallest ranges first; alignment padding may make a range too small, so walk on.
    for (auto it = free_by_size.lower_bound({request, 0}); it != free_by_size.end(); ++it) {
        const auto [range_size, range_offset] = *it;
        const u64 aligned = (range_offset + alignment - 1) & ~(alignment - 1);
        const u64 padding = aligned - range_offset;
        if (padding + request > range_size) {
            continue;
        }
        Erase(free_by_offset.find(range_offset));
        if (padding != 0) {
            Insert(range_offset, padding);
        }
        const u64 tail = range_size - padding - request;
        if (tail != 0) {
            Insert(aligned + request, tail);
        }
        return aligned;
    }
    return std::nullopt;
}

void BlockSpace::Free(u64 offset, u64 length) {
    u64 begin = offset;
    u64 end = offset + length;
    auto next = free_by_offset.lower_bound(offset);
    if (next != free_by_offset.end() && next->first == end) {
        end += next->second;
        next = std::next(next);
        Erase(std::prev(next));
    }
    if (next != free_by_offset.begin()) {
        const auto prev = std::prev(next);
        if (prev->first + prev->second == begin) {
            begin = prev->first;
            Erase(prev);
        }
    }
    Insert(begin, end - begin);
}

void BlockSpace::Insert(u64 offset, u64 length) {
    free_by_offset.emplace(offset, length);
    free_by_size.emplace(length, offset);
    free_bytes += length;
}

void BlockSpace::Erase(std::map<u64, u64>::iterator range) {
    free_by_size.erase({range->second, range->first});
    free_bytes -= range->second;
    free_by_offset.erase(range);
}

} // namespace Vulkan
