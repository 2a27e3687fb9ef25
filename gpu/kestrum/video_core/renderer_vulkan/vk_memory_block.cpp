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
        const u64 tail = range_size - padding - request;
        if (padding == 0 && tail != 0) {
            // The common case: the front of a range. Its nodes are reused, not reallocated.
            Resize(free_by_offset.find(range_offset), aligned + request, tail);
        } else {
            Erase(free_by_offset.find(range_offset));
            if (padding != 0) {
                Insert(range_offset, padding);
            }
            if (tail != 0) {
                Insert(aligned + request, tail);
            }
        }
        return aligned;
    }
    return std::nullopt;
}

void BlockSpace::Free(u64 offset, u64 length) {
    auto next = free_by_offset.lower_bound(offset);
    const bool joins_next = next != free_by_offset.end() && next->first == offset + length;
    const bool joins_prev = next != free_by_offset.begin() &&
                            std::prev(next)->first + std::prev(next)->second == offset;
    if (joins_prev) {
        const auto prev = std::prev(next);
        u64 size = prev->second + length;
        if (joins_next) {
            size += next->second;
            Erase(next);
        }
        Resize(prev, prev->first, size);
    } else if (joins_next) {
        Resize(next, offset, next->second + length);
    } else {
        Insert(offset, length);
    }
}

void BlockSpace::Resize(std::map<u64, u64>::iterator range, u64 offset, u64 length) {
    auto size_node = free_by_size.extract({range->second, range->first});
    size_node.value() = {length, offset};
    free_by_size.insert(std::move(size_node));
    free_bytes += length - range->second;
    auto offset_node = free_by_offset.extract(range);
    offset_node.key() = offset;
    offset_node.mapped() = length;
    free_by_offset.insert(std::move(offset_node));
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
