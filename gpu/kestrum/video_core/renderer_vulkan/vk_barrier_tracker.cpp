#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace Vulkan {

namespace {

constexpr u32 NumRoots = 2 * BarrierTracker::HashTableSize;

bool IsRootSlot(u32 index) {
    return index >= 1 && index <= NumRoots;
}

u64 RootBit(u32 root) {
    return u64{1} << (root - 1);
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
    const u32 index = free.back();
    free.pop_back();
    // A subtree top released by Clear hands its children on one level at a time.
    BarrierTreeNode& node = nodes[index];
    for (u32 side = 0; side < 2; ++side) {
        if (const u32 child = node.Child(side); child != 0) {
            free.push_back(child);
        }
    }
    node.header = 0;
    return index;
}

void BarrierTracker::FreeNode(u32 index) {
    free.push_back(index);
}

u32 BarrierTracker::FindNode(const AddressRange& range, u32 root) const {
    if ((root_mask_valid & RootBit(root)) == 0) {
        return 0;
    }
    u32 index = root;
    while (index != 0) {
        const BarrierTreeNode& node = nodes[index];
        if (node.address_range.Overlaps(range)) {
            return index;
        }
        index = node.Child(node.address_range < range ? 1 : 0);
    }
    return 0;
}

bool BarrierTracker::FindRange(const AddressRange& range, Access access) const {
    return saturated || FindNode(range, ComputeRootIndex(range, access)) != 0;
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
    for (u32 index = root; index != 0; index = nodes[index].Child(side)) {
        if (nodes[index].address_range.Overlaps(range)) {
            return index;
        }
        parent = index;
        side = nodes[index].address_range < range ? 1 : 0;
    }
    const u32 fresh = AllocateNode();
    if (fresh == 0) {
        return 0; // saturated: every query answers true now
    }
    nodes[parent].SetChild(side, fresh);
    BarrierTreeNode& node = nodes[fresh];
    node.SetParent(parent);
    node.SetRed(true);
    node.address_range = range;
    if (parent != root && !nodes[root].IsRed()) {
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
// the root of its tree, and its bit 0 stays clear.
void BarrierTracker::RotateLeft(u32 top) {
    const u32 rising = nodes[top].Child(1);
    const u32 alpha = nodes[top].Child(0);
    const u32 beta = nodes[rising].Child(0);
    const u32 gamma = nodes[rising].Child(1);
    std::swap(nodes[top].address_range, nodes[rising].address_range);
    const bool top_red = nodes[top].IsRed();
    nodes[top].SetRed(!IsRootSlot(top) && nodes[rising].IsRed());
    nodes[rising].SetRed(top_red);
    nodes[top].SetChild(0, rising);
    nodes[top].SetChild(1, gamma);
    nodes[rising].SetChild(0, alpha);
    nodes[rising].SetChild(1, beta);
    if (alpha != 0) {
        nodes[alpha].SetParent(rising);
    }
    if (gamma != 0) {
        nodes[gamma].SetParent(top);
    }
}

void BarrierTracker::RotateRight(u32 top) {
    const u32 rising = nodes[top].Child(0);
    const u32 alpha = nodes[rising].Child(0);
    const u32 beta = nodes[rising].Child(1);
    const u32 gamma = nodes[top].Child(1);
    std::swap(nodes[top].address_range, nodes[rising].address_range);
    const bool top_red = nodes[top].IsRed();
    nodes[top].SetRed(!IsRootSlot(top) && nodes[rising].IsRed());
    nodes[rising].SetRed(top_red);
    nodes[top].SetChild(0, alpha);
    nodes[top].SetChild(1, rising);
    nodes[rising].SetChild(0, beta);
    nodes[rising].SetChild(1, gamma);
    if (alpha != 0) {
        nodes[alpha].SetParent(top);
    }
    if (gamma != 0) {
        nodes[gamma].SetParent(rising);
    }
}

void BarrierTracker::RebalancePostInsert(u32 node, u32 root) {
    // Slot-keeping rotations move the logical node into `node`'s slot where a
    // classic repair would follow it upward, so `node` only moves on recolouring.
    while (true) {
        const u32 parent = nodes[node].Parent();
        if (parent == 0 || !nodes[parent].IsRed() || IsRootSlot(parent)) {
            break;
        }
        const u32 grand = nodes[parent].Parent();
        const u32 side = nodes[grand].Child(0) == parent ? 0 : 1;
        const u32 uncle = nodes[grand].Child(1 - side);
        if (uncle != 0 && nodes[uncle].IsRed()) {
            nodes[parent].SetRed(false);
            nodes[uncle].SetRed(false);
            nodes[grand].SetRed(true);
            node = grand;
            continue;
        }
        if (nodes[parent].Child(1 - side) == node) {
            // Inner grandchild: after this rotation `node`'s slot holds the old parent,
            // now the outer child of `parent`'s slot.
            if (side == 0) {
                RotateLeft(parent);
            } else {
                RotateRight(parent);
            }
        }
        const u32 new_parent = nodes[node].Parent();
        const u32 new_grand = nodes[new_parent].Parent();
        nodes[new_parent].SetRed(false);
        nodes[new_grand].SetRed(true);
        if (side == 0) {
            RotateRight(new_grand);
        } else {
            RotateLeft(new_grand);
        }
    }
    nodes[root].SetRed(false);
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
