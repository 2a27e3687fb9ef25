#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace Vulkan {

namespace {

constexpr u32 NumRoots = 2 * BarrierTracker::HashTableSize;

// Levels FindNode walks before it tests whether to go on: with a clear every
// few hundred ranges, nine walks in ten end within three levels.
constexpr u32 UnrolledLevels = 3;

// A range's bounds as (resource, byte) pairs, so that each test of a stored
// range is one carry chain. A stored range that ends before the range starts
// lies below it, one that starts after it ends lies above it, and one that is
// neither overlaps it. Without an overlap, lying below is operator<, so Below
// also names the side a walk goes on.
class RangeKeys {
public:
    using Key = unsigned __int128;

    explicit RangeKeys(const AddressRange& range)
        : first(Of(range.resource, range.range_start)),
          last(Of(range.resource, range.range_end)) {}

    bool Below(const AddressRange& stored) const {
        return Of(stored.resource, stored.range_end) < first;
    }
    bool Above(const AddressRange& stored) const {
        return last < Of(stored.resource, stored.range_start);
    }

private:
    static Key Of(u64 resource, u64 byte) {
        return (Key{resource} << 64) | byte;
    }

    Key first;
    Key last;
};

bool IsRootSlot(u32 index) {
    return index - 1 < NumRoots; // index 0 wraps above
}

u64 RootBit(u32 root) {
    return u64{1} << (root - 1);
}

u64 WithParent(u64 header, u32 parent) {
    return (header & ~BarrierTreeNode::ParentLink) | (u64{parent} << BarrierTreeNode::ParentShift);
}

u64 Link(u32 side, u32 child) {
    return u64{child} << BarrierTreeNode::ChildShift(side);
}

} // namespace

BarrierTracker::BarrierTracker() {
    nodes.emplace_back();
    for (u32 i = 0; i < NumRoots; ++i) {
        AllocateNode();
    }
}

u32 BarrierTracker::ComputeRootIndex(const AddressRange& range, Access access) {
    u32 hash = static_cast<u32>(range.resource) * 0x16EBFu;
    hash ^= hash >> 16;
    return 1 + (hash & (HashTableSize - 1)) + (access == Access::Write ? HashTableSize : 0);
}

u32 BarrierTracker::AllocateNode() {
    if (free.empty()) {
        if (nodes.size() > BarrierTreeNode::NodeIndexMask) {
            saturated = true;
            return 0;
        }
        nodes.emplace_back();
        return static_cast<u32>(nodes.size() - 1);
    }
    // A subtree top released by Clear hands its children on one level at a time.
    // They take its place on the stack, left below right, and only the present
    // ones are kept: no branch on data that is different after every Clear.
    const std::size_t last = free.size() - 1;
    const u32 index = free[last];
    BarrierTreeNode& node = nodes[index];
    const u32 left = node.Child(0);
    const u32 right = node.Child(1);
    free[last] = left != 0 ? left : right;
    free.push_back(right);
    free.resize(last + (left != 0 ? 1 : 0) + (right != 0 ? 1 : 0));
    node.header = 0;
    return index;
}

void BarrierTracker::FreeNode(u32 index) {
    free.push_back(index);
}

// From `index` down to the node whose range overlaps `range` (returned), or to
// the null link (0 returned, `parent` and `side` name that link).
u32 BarrierTracker::Descend(const AddressRange& range, u32 index, u32& parent,
                           u32& side) const {
    // One branch per level: the walk stops on an overlap or at a null link alike.
    const RangeKeys keys(range);
    const BarrierTreeNode* const pool = nodes.data();
    while (true) {
        const BarrierTreeNode& node = pool[index];
        const bool below = keys.Below(node.address_range);
        const bool overlaps = !below & !keys.Above(node.address_range);
        const u32 next_side = below ? 1 : 0;
        const u32 next = node.Child(next_side);
        if (overlaps | (next == 0)) {
            parent = index;
            side = next_side;
            return overlaps ? index : 0;
        }
        index = next;
    }
}

u32 BarrierTracker::FindNode(const AddressRange& range, u32 root) const {
    // The first levels are walked without a branch: where a walk ends depends on
    // the data, so a test per level mispredicts often. An empty tree is walked
    // from the null link, which leads to itself and is never kept; the first
    // overlap is kept. Masks, since the compiler turns conditions back into
    // branches.
    const RangeKeys keys(range);
    const BarrierTreeNode* const pool = nodes.data();
    u32 index = root & (0u - static_cast<u32>((root_mask_valid >> (root - 1)) & 1));
    u32 found = 0;
    for (u32 level = 0; level < UnrolledLevels; ++level) {
        const BarrierTreeNode& node = pool[index];
        const bool below = keys.Below(node.address_range);
        const bool overlaps = !below & !keys.Above(node.address_range);
        found |= index & (0u - static_cast<u32>(overlaps & (found == 0)));
        index = node.Child(below ? 1 : 0);
    }
    if ((found != 0) | (index == 0)) {
        return found;
    }
    u32 parent = 0;
    u32 side = 0;
    return Descend(range, index, parent, side);
}

bool BarrierTracker::FindRange(const AddressRange& range, Access access) const {
    const u32 root = ComputeRootIndex(range, access);
    // Most trees are empty between barriers (a write tree above all): their
    // answer needs no walk, whose loads depend one on the next.
    if ((root_mask_valid & RootBit(root)) == 0) {
        return saturated;
    }
    return saturated || FindNode(range, root) != 0;
}

u32 BarrierTracker::InsertNode(const AddressRange& range, u32 root) {
    const u64 bit = RootBit(root);
    if ((root_mask_valid & bit) == 0) {
        root_mask_valid |= bit;
        nodes[root].header = 0;
        nodes[root].address_range = range;
        return 0;
    }
    u32 parent = 0;
    u32 side = 0;
    if (const u32 overlapping = Descend(range, root, parent, side); overlapping != 0) {
        return overlapping;
    }
    const u32 fresh = AllocateNode();
    if (fresh == 0) {
        return 0; // saturated: every query answers true now
    }
    // The link was null and the fresh header is zero: or-ing the fields in sets them.
    BarrierTreeNode* const pool = nodes.data();
    pool[parent].header |= Link(side, fresh);
    pool[fresh].header = (u64{parent} << BarrierTreeNode::ParentShift) | 1;
    pool[fresh].address_range = range;
    // Under a black parent the repair would only find nothing to do.
    if (parent != root && pool[parent].IsRed() && !pool[root].IsRed()) {
        RebalancePostInsert(fresh, root);
    }
    root_mask_subtree |= bit;
    return 0;
}

void BarrierTracker::InsertRange(const AddressRange& range, Access access) {
    if (saturated) {
        return;
    }
    const u32 root = ComputeRootIndex(range, access);
    u32 index = InsertNode(range, root);
    if (index == 0) {
        return;
    }
    const AddressRange found = nodes[index].address_range;
    if (found.Contains(range)) {
        return;
    }
    bool overlaps_other = false;
    if (range.range_start < found.range_start) {
        overlaps_other =
            FindNode({range.resource, range.range_start, found.range_start - 1}, root) != 0;
    }
    if (!overlaps_other && range.range_end > found.range_end) {
        overlaps_other = FindNode({range.resource, found.range_end + 1, range.range_end}, root) != 0;
    }
    if (!overlaps_other) {
        // No other stored range lies between the old and new bounds: the order holds.
        AddressRange& widened = nodes[index].address_range;
        widened.range_start = std::min(widened.range_start, range.range_start);
        widened.range_end = std::max(widened.range_end, range.range_end);
        return;
    }
    AddressRange merged = range;
    while (index != 0) {
        const AddressRange absorbed = nodes[index].address_range;
        RemoveNode(index, root);
        merged.range_start = std::min(merged.range_start, absorbed.range_start);
        merged.range_end = std::max(merged.range_end, absorbed.range_end);
        index = FindNode(range, root);
    }
    InsertNode(merged, root);
}

void BarrierTracker::RemoveNode(u32 node, u32 root) {
    while (nodes[node].Child(0) != 0 && nodes[node].Child(1) != 0) {
        u32 successor = nodes[node].Child(1);
        while (nodes[successor].Child(0) != 0) {
            successor = nodes[successor].Child(0);
        }
        nodes[node].address_range = nodes[successor].address_range;
        node = successor;
    }
    if (node != root && !nodes[node].IsRed()) {
        // No deletion repair: the tree stays ordered, only without its height bound.
        nodes[root].SetRed(true);
    }
    BarrierTreeNode& slot = nodes[node];
    const u32 child = slot.Child(0) != 0 ? slot.Child(0) : slot.Child(1);
    if (child != 0) {
        const BarrierTreeNode moved = nodes[child];
        slot.address_range = moved.address_range;
        slot.SetChild(0, moved.Child(0));
        slot.SetChild(1, moved.Child(1));
        if (node != root) {
            slot.SetRed(moved.IsRed());
        }
        for (u32 side = 0; side < 2; ++side) {
            if (const u32 grandchild = moved.Child(side); grandchild != 0) {
                nodes[grandchild].SetParent(node);
            }
        }
        nodes[child].header = 0;
        FreeNode(child);
        return;
    }
    if (node == root) {
        root_mask_valid &= ~RootBit(root);
        root_mask_subtree &= ~RootBit(root);
        return;
    }
    BarrierTreeNode& parent = nodes[slot.Parent()];
    parent.SetChild(parent.Child(0) == node ? 0 : 1, 0);
    slot.header = 0;
    FreeNode(node);
}

// Rotations exchange the ranges and colours of the top node and the rising
// child and rearrange the links below, so the top keeps its slot: a root stays
// the root of its tree, and its bit 0 stays clear. Each header is rebuilt in one
// store from its kept parent link, the new child links and the colour.
// `side` is the side of the rising child: 1 rotates left, 0 right.
void BarrierTracker::Rotate(u32 top, u32 side) {
    const u32 other = 1 - side;
    BarrierTreeNode* const pool = nodes.data();
    const u64 top_header = pool[top].header;
    const u32 rising = pool[top].Child(side);
    const u64 rising_header = pool[rising].header;
    const u32 far = pool[top].Child(other);       // goes below the rising child
    const u32 inner = pool[rising].Child(other);  // changes sides under the rising child
    const u32 outer = pool[rising].Child(side);   // goes up below the top
    std::swap(pool[top].address_range, pool[rising].address_range);
    const u64 top_red = IsRootSlot(top) ? 0 : rising_header & 1;
    pool[top].header = (top_header & BarrierTreeNode::ParentLink) | Link(other, rising) |
                       Link(side, outer) | top_red;
    pool[rising].header = (rising_header & BarrierTreeNode::ParentLink) | Link(other, far) |
                          Link(side, inner) | (top_header & 1);
    if (far != 0) {
        pool[far].header = WithParent(pool[far].header, rising);
    }
    if (outer != 0) {
        pool[outer].header = WithParent(pool[outer].header, top);
    }
}

void BarrierTracker::RotateLeft(u32 top) {
    Rotate(top, 1);
}

void BarrierTracker::RotateRight(u32 top) {
    Rotate(top, 0);
}

void BarrierTracker::RebalancePostInsert(u32 node, u32 root) {
    // Slot-keeping rotations move the logical node into `node`'s slot where a
    // classic repair would follow it upward, so `node` only moves on recolouring.
    // Node 0, the null link, is never written and so stays black: a missing
    // uncle and the link above the top end the repair without a test of their own.
    BarrierTreeNode* const pool = nodes.data();
    while (true) {
        const u32 parent = pool[node].Parent();
        if (!pool[parent].IsRed() || IsRootSlot(parent)) {
            break;
        }
        const u32 grand = pool[parent].Parent();
        const u32 side = pool[grand].Child(0) == parent ? 0 : 1;
        const u32 uncle = pool[grand].Child(1 - side);
        if (pool[uncle].IsRed()) {
            pool[parent].SetRed(false);
            pool[uncle].SetRed(false);
            pool[grand].SetRed(true);
            node = grand;
            continue;
        }
        if (pool[parent].Child(1 - side) == node) {
            // Inner grandchild: after this rotation `node`'s slot holds the old
            // parent, now the outer child of `parent`'s slot, still under `grand`.
            if (side == 0) {
                RotateLeft(parent);
            } else {
                RotateRight(parent);
            }
        }
        pool[parent].SetRed(false);
        pool[grand].SetRed(true);
        if (side == 0) {
            RotateRight(grand);
        } else {
            RotateLeft(grand);
        }
        break; // the rotated top is black now
    }
    pool[root].SetRed(false);
}

void BarrierTracker::Clear() {
    root_mask_valid = 0;
    saturated = false;
    for (u64 mask = root_mask_subtree; mask != 0; mask &= mask - 1) {
        const u32 root = static_cast<u32>(std::countr_zero(mask)) + 1;
        BarrierTreeNode& node = nodes[root];
        if (node.header == 0) {
            continue;
        }
        for (u32 side = 0; side < 2; ++side) {
            if (const u32 child = node.Child(side); child != 0) {
                free.push_back(child);
            }
        }
        node.header = 0;
    }
    root_mask_subtree = 0;
}

} // namespace Vulkan
