/*
 * Hands out aligned byte ranges of one block and takes them back, purely by bookkeeping on
 * offsets. Each range is a node in a doubly linked chain in address order; free ones also sit in a
 * list per size class, and two levels of bitmaps tell which lists have entries. Allocate searches
 * the classes and lets Take split the chosen range; Free merges the range with free neighbours.
 * Nodes refer to each other by index into one vector, whose retired entries are reused. Nothing
 * here takes a lock, so callers must serialize access.
 */
#include "video_core/renderer_vulkan/vk_memory_block.h"

namespace Vulkan {

namespace {

// The alignment must be a power of two for the mask to work: 100 aligned to 64 gives 163 & ~63 =
// 128.
u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

} // namespace

BlockSpace::BlockSpace(u64 size_) : size{size_} {
    for (auto& level : heads) {
        level.fill(kNone);
    }
    nodes.reserve(64);
    // The heads must already hold kNone, since Link chains the new node to whatever the head
    // names.
    Link(NewNode(0, size, kNone, kNone));
    free_bytes = size;
}

// May grow the vector and so invalidate references to nodes; callers that go on using a node must
// index it again afterwards.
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

// Retired nodes are chained through next_free, so a node must have left its free list before it
// comes here.
void BlockSpace::ReleaseNode(u32 id) {
    nodes[id].next_free = spare_nodes;
    spare_nodes = id;
}

void BlockSpace::Link(u32 id) {
    Node& node = nodes[id];
    const SizeClass c = ClassOf(node.size);
    u32& head = heads[c.first][c.second];
    // Remembered because the size may change while the node is still listed; Unlink needs the
    // class it was filed under.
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
}

void BlockSpace::Unlink(u32 id) {
    Node& node = nodes[id];
    const SizeClass c = node.size_class;
    if (node.prev_free != kNone) {
        nodes[node.prev_free].next_free = node.next_free;
    } else {
        heads[c.first][c.second] = node.next_free;
        // The removed node was the only one in its list, so the class bit goes, and the
        // first-level bit with it once no class of that level has entries. A stale bit would lead
        // searches to an empty list.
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
}

void BlockSpace::Reclass(u32 id) {
    if (ClassOf(nodes[id].size) != nodes[id].size_class) {
        Unlink(id);
        Link(id);
    }
}

u32 BlockSpace::FirstFreeFrom(u32 first, u32 second_from, SizeClass* found) const {
    u32 seconds = second_maps[first] & (~0u << second_from);
    if (seconds == 0) {
        // The guard avoids a shift by 64, which is undefined.
        const u64 firsts = first + 1 < 64 ? first_map & (~u64{0} << (first + 1)) : 0;
        if (firsts == 0) {
            return kNone;
        }
        first = static_cast<u32>(std::countr_zero(firsts));
        // Any class of a higher first level is large enough, so second_from no longer applies.
        // With first 5, second_from 3 and only bits 1 and 2 set in second_maps[5], the search
        // moves on to the next level in use and takes its lowest class.
        seconds = second_maps[first];
    }
    const u32 second = static_cast<u32>(std::countr_zero(seconds));
    *found = {first, second};
    return heads[first][second];
}

bool BlockSpace::Fits(u32 id, u64 bytes, u64 alignment) const {
    const Node& node = nodes[id];
    // Padding counts against the range: at offset 100 with size 200 and alignment 64, 28 bytes are
    // lost, so 160 bytes fit but 180 do not.
    return AlignUp(node.offset, alignment) - node.offset + bytes <= node.size;
}

// Expects a free range that passes Fits. Only the requested bytes leave free_bytes, as padding and
// tail stay free as ranges of their own.
BlockSpace::Range BlockSpace::Take(u32 id, u64 bytes, u64 alignment) {
    const u64 aligned = AlignUp(nodes[id].offset, alignment);
    free_bytes -= bytes;
    if (aligned == nodes[id].offset && nodes[id].size != bytes) {
        // Usually the front is handed out and the rest stays free where it is: its
        // class seldom changes, so the free lists are seldom touched.
        const u32 used = NewNode(aligned, bytes, nodes[id].prev_physical, id);
        if (nodes[used].prev_physical != kNone) {
            nodes[nodes[used].prev_physical].next_physical = used;
        }
        nodes[id].prev_physical = used;
        nodes[id].offset += bytes;
        nodes[id].size -= bytes;
        Reclass(id);
        return {aligned, used};
    }
    Unlink(id);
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
    // Enough free bytes in total is necessary but not sufficient, as they may be scattered over
    // several ranges.
    if (bytes == 0 || bytes > free_bytes) {
        return std::nullopt;
    }
    SizeClass found{};
    // Usually the first range of the first class that surely holds the size is aligned well.
    const std::optional<SizeClass> holding = ClassHolding(bytes);
    if (holding) {
        if (const u32 id = FirstFreeFrom(holding->first, holding->second, &found); id != kNone && Fits(id, bytes, alignment)) {
            return Take(id, bytes, alignment);
        }
    }
    // A class whose every range holds the size with any padding.
    std::optional<SizeClass> padded;
    // Alignment costs at most alignment - 1 bytes; if adding that would overflow, padded stays
    // empty and the last search has no upper class to stop at.
    if (bytes <= std::numeric_limits<u64>::max() - (alignment - 1)) {
        padded = ClassHolding(bytes + alignment - 1);
    }
    if (padded && alignment > 1) {
        if (const u32 id = FirstFreeFrom(padded->first, padded->second, &found); id != kNone) {
            return Take(id, bytes, alignment);
        }
    }
    // Only ranges in the classes below may still fit: try each (rare, near a full block).
    for (SizeClass from = ClassOf(bytes);;) {
        const u32 head = FirstFreeFrom(from.first, from.second, &found);
        if (head == kNone || (padded && found >= *padded)) {
            return std::nullopt;
        }
        for (u32 id = head; id != kNone; id = nodes[id].next_free) {
            if (Fits(id, bytes, alignment)) {
                return Take(id, bytes, alignment);
            }
        }
        // Continues after the class found, not the one asked for, so empty classes in between are
        // skipped.
        if (found.second + 1 < kSecondLevels) {
            from = {found.first, found.second + 1};
        } else if (found.first + 1 < kFirstLevels) {
            from = {found.first + 1, 0};
        } else {
            return std::nullopt;
        }
    }
}

// Expects an id that was handed out and not freed since. Merging on both sides keeps free ranges
// from ever being adjacent: 50 bytes freed between free ranges of 100 and 250 become one range of
// 400 under the id of the first.
void BlockSpace::Free(u32 id) {
    free_bytes += nodes[id].size;
    const u32 prev = nodes[id].prev_physical;
    const u32 next = nodes[id].next_physical;
    const bool prev_free = prev != kNone && nodes[prev].free;
    const bool next_free = next != kNone && nodes[next].free;
    // A free neighbour grows over the range in place; only a change of its class
    // touches the free lists.
    if (prev_free) {
        nodes[prev].size += nodes[id].size;
        nodes[prev].next_physical = next;
        if (next != kNone) {
            nodes[next].prev_physical = prev;
        }
        ReleaseNode(id);
        if (next_free) {
            // Must precede ReleaseNode, which overwrites the next_free link the list still needs.
            Unlink(next);
            nodes[prev].size += nodes[next].size;
            nodes[prev].next_physical = nodes[next].next_physical;
            if (nodes[next].next_physical != kNone) {
                nodes[nodes[next].next_physical].prev_physical = prev;
            }
            ReleaseNode(next);
        }
        Reclass(prev);
    } else if (next_free) {
        nodes[next].offset = nodes[id].offset;
        nodes[next].size += nodes[id].size;
        nodes[next].prev_physical = prev;
        if (prev != kNone) {
            nodes[prev].next_physical = next;
        }
        ReleaseNode(id);
        Reclass(next);
    } else {
        Link(id);
    }
}

} // namespace Vulkan
