#include <bit>
#include <limits>

#include "video_core/renderer_vulkan/vk_memory_block.h"

namespace Vulkan {

namespace {

u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

} // namespace

BlockSpace::SizeClass BlockSpace::ClassOf(u64 bytes) {
    const u32 msb = 63 - static_cast<u32>(std::countl_zero(bytes));
    if (msb < kSecondLevelBits) {
        return {0, static_cast<u32>(bytes)};
    }
    return {msb - kSecondLevelBits + 1,
            static_cast<u32>(bytes >> (msb - kSecondLevelBits)) - kSecondLevels};
}

std::optional<BlockSpace::SizeClass> BlockSpace::ClassHolding(u64 bytes) {
    const u32 msb = 63 - static_cast<u32>(std::countl_zero(bytes));
    // A class spans one step of its power of two: round up to the next step.
    const u64 step_less_one = msb < kSecondLevelBits ? 0 : (u64{1} << (msb - kSecondLevelBits)) - 1;
    if (bytes > std::numeric_limits<u64>::max() - step_less_one) {
        return std::nullopt;
    }
    return ClassOf(bytes + step_less_one);
}

BlockSpace::BlockSpace(u64 size_) : size{size_} {
    for (auto& level : heads) {
        level.fill(kNone);
    }
    nodes.reserve(64);
    Link(NewNode(0, size, kNone, kNone));
}

u32 BlockSpace::NewNode(u64 offset, u64 length, u32 prev_physical, u32 next_physical) {
    u32 id = spare_nodes;
    if (id != kNone) {
        spare_nodes = nodes[id].next_free;
    } else {
        id = static_cast<u32>(nodes.size());
        nodes.emplace_back();
    }
    nodes[id] = {offset, length, prev_physical, next_physical, kNone, kNone, {}, false};
    return id;
}

void BlockSpace::ReleaseNode(u32 id) {
    nodes[id].next_free = spare_nodes;
    spare_nodes = id;
}

void BlockSpace::Link(u32 id) {
    Node& node = nodes[id];
    const SizeClass c = ClassOf(node.size);
    u32& head = heads[c.first][c.second];
    node.size_class = c;
    node.free = true;
    node.prev_free = kNone;
    node.next_free = head;
    if (head != kNone) {
        nodes[head].prev_free = id;
    }
    head = id;
    first_map |= u64{1} << c.first;
    second_maps[c.first] |= 1u << c.second;
    free_bytes += node.size;
}

void BlockSpace::Unlink(u32 id) {
    Node& node = nodes[id];
    const SizeClass c = node.size_class;
    if (node.prev_free != kNone) {
        nodes[node.prev_free].next_free = node.next_free;
    } else {
        heads[c.first][c.second] = node.next_free;
        if (node.next_free == kNone) {
            second_maps[c.first] &= ~(1u << c.second);
            if (second_maps[c.first] == 0) {
                first_map &= ~(u64{1} << c.first);
            }
        }
    }
    if (node.next_free != kNone) {
        nodes[node.next_free].prev_free = node.prev_free;
    }
    node.free = false;
    free_bytes -= node.size;
}

u32 BlockSpace::FirstFreeFrom(SizeClass from, SizeClass* found) const {
    u32 first = from.first;
    u32 seconds = second_maps[first] & (~0u << from.second);
    if (seconds == 0) {
        const u64 firsts = first + 1 < 64 ? first_map & (~u64{0} << (first + 1)) : 0;
        if (firsts == 0) {
            return kNone;
        }
        first = static_cast<u32>(std::countr_zero(firsts));
        seconds = second_maps[first];
    }
    const u32 second = static_cast<u32>(std::countr_zero(seconds));
    *found = {first, second};
    return heads[first][second];
}

bool BlockSpace::Fits(u32 id, u64 bytes, u64 alignment) const {
    const Node& node = nodes[id];
    return AlignUp(node.offset, alignment) - node.offset + bytes <= node.size;
}

BlockSpace::Range BlockSpace::Take(u32 id, u64 bytes, u64 alignment) {
    Unlink(id);
    const u64 aligned = AlignUp(nodes[id].offset, alignment);
    // Neighbours of a free range are never free, so the pieces left over need no merging.
    if (const u64 padding = aligned - nodes[id].offset; padding != 0) {
        const u32 front = NewNode(nodes[id].offset, padding, nodes[id].prev_physical, id);
        if (nodes[front].prev_physical != kNone) {
            nodes[nodes[front].prev_physical].next_physical = front;
        }
        nodes[id].prev_physical = front;
        nodes[id].offset = aligned;
        nodes[id].size -= padding;
        Link(front);
    }
    if (const u64 tail = nodes[id].size - bytes; tail != 0) {
        const u32 back = NewNode(aligned + bytes, tail, id, nodes[id].next_physical);
        if (nodes[back].next_physical != kNone) {
            nodes[nodes[back].next_physical].prev_physical = back;
        }
        nodes[id].next_physical = back;
        nodes[id].size = bytes;
        Link(back);
    }
    return {aligned, id};
}

std::optional<BlockSpace::Range> BlockSpace::Allocate(u64 bytes, u64 alignment) {
    if (bytes == 0 || bytes > free_bytes) {
        return std::nullopt;
    }
    SizeClass found{};
    // Usually the first range of the first class that surely holds the size is aligned well.
    const std::optional<SizeClass> holding = ClassHolding(bytes);
    if (holding) {
        if (const u32 id = FirstFreeFrom(*holding, &found); id != kNone && Fits(id, bytes, alignment)) {
            return Take(id, bytes, alignment);
        }
    }
    // A class whose every range holds the size with any padding.
    std::optional<SizeClass> padded;
    if (bytes <= std::numeric_limits<u64>::max() - (alignment - 1)) {
        padded = ClassHolding(bytes + alignment - 1);
    }
    if (padded && alignment > 1) {
        if (const u32 id = FirstFreeFrom(*padded, &found); id != kNone) {
            return Take(id, bytes, alignment);
        }
    }
    // Only ranges in the classes below may still fit: try each (rare, near a full block).
    for (SizeClass from = ClassOf(bytes);;) {
        const u32 head = FirstFreeFrom(from, &found);
        if (head == kNone || (padded && found >= *padded)) {
            return std::nullopt;
        }
        for (u32 id = head; id != kNone; id = nodes[id].next_free) {
            if (Fits(id, bytes, alignment)) {
                return Take(id, bytes, alignment);
            }
        }
        if (found.second + 1 < kSecondLevels) {
            from = {found.first, found.second + 1};
        } else if (found.first + 1 < kFirstLevels) {
            from = {found.first + 1, 0};
        } else {
            return std::nullopt;
        }
    }
}

void BlockSpace::Free(u32 id) {
    u32 merged = id;
    if (const u32 prev = nodes[id].prev_physical; prev != kNone && nodes[prev].free) {
        Unlink(prev);
        nodes[prev].size += nodes[id].size;
        nodes[prev].next_physical = nodes[id].next_physical;
        if (nodes[id].next_physical != kNone) {
            nodes[nodes[id].next_physical].prev_physical = prev;
        }
        ReleaseNode(id);
        merged = prev;
    }
    if (const u32 next = nodes[merged].next_physical; next != kNone && nodes[next].free) {
        Unlink(next);
        nodes[merged].size += nodes[next].size;
        nodes[merged].next_physical = nodes[next].next_physical;
        if (nodes[next].next_physical != kNone) {
            nodes[nodes[next].next_physical].prev_physical = merged;
        }
        ReleaseNode(next);
    }
    Link(merged);
}

} // namespace Vulkan
