#pragma once

// Which byte ranges of which buffers were read and which were written since the
// last barrier: an interval set keyed by resource, built for many inserts and
// queries and a cheap clear between barriers. Holds no Vulkan object and knows
// nothing of barriers itself. One thread at a time.
//
// Layout: 64 red-black trees of disjoint ranges, one per hash bucket (32) and
// access kind, whose nodes live in one pool linked by 21-bit indices. Node 0
// is the null link; nodes 1 to 64 are the fixed roots.

#include <vector>

#include "common/types.h"

namespace Vulkan {

enum class Access : u32 {
    None = 0,
    Read = 1,
    Write = 2, // only Write selects the write trees
};

// Bytes range_start to range_end, both included, of one resource.
struct AddressRange {
    u64 resource;
    u64 range_start;
    u64 range_end;

    // The order and the overlap the trees keep. The tracker's walks ask the same
    // of (resource, byte) pairs, one carry chain a test.
    bool Contains(const AddressRange& other) const {
        return (resource == other.resource) & (range_start <= other.range_start) &
               (range_end >= other.range_end);
    }
    bool Overlaps(const AddressRange& other) const {
        return (resource == other.resource) & (range_end >= other.range_start) &
               (range_start <= other.range_end);
    }
    bool operator<(const AddressRange& other) const {
        return (resource < other.resource) |
               ((resource == other.resource) & (range_start < other.range_start));
    }
};

// A 64-bit header (bit 0 red; left, right and parent links of 21 bits each,
// from bit 1 up) and the range. On a root, bit 0 marks the tree unbalanced.
struct BarrierTreeNode {
    static constexpr u64 NodeIndexMask = 0x1FFFFF;
    static constexpr u32 LeftShift = 1;
    static constexpr u32 RightShift = 22;
    static constexpr u32 ParentShift = 43;
    static constexpr u64 ParentLink = NodeIndexMask << ParentShift;

    u64 header = 0;
    AddressRange address_range{};

    bool IsRed() const {
        return (header & 1) != 0;
    }
    void SetRed(bool red) {
        header = (header & ~u64{1}) | u64{red};
    }
    u32 Parent() const {
        return static_cast<u32>((header >> ParentShift) & NodeIndexMask);
    }
    void SetParent(u32 index) {
        Set(ParentShift, index);
    }
    // Side 0 is left, 1 right.
    static constexpr u32 ChildShift(u32 side) {
        return LeftShift + side * (RightShift - LeftShift);
    }
    u32 Child(u32 side) const {
        return static_cast<u32>((header >> ChildShift(side)) & NodeIndexMask);
    }
    void SetChild(u32 side, u32 index) {
        Set(ChildShift(side), index);
    }

private:
    void Set(u32 shift, u32 index) {
        header = (header & ~(NodeIndexMask << shift)) | ((u64{index} & NodeIndexMask) << shift);
    }
};

class BarrierTracker {
public:
    static constexpr u32 HashTableSize = 32;

    BarrierTracker();

    void InsertRange(const AddressRange& range, Access access);
    // Whether a recorded range of that access overlaps `range`.
    bool FindRange(const AddressRange& range, Access access) const;
    // Forgets everything recorded; released subtrees come back through AllocateNode.
    void Clear();

    static u32 ComputeRootIndex(const AddressRange& range, Access access);

private:
    // The steps of the common paths are inlined into InsertRange and FindRange:
    // with trees of a few nodes, calls and their register saves cost as much as
    // the descent.
    [[gnu::always_inline]] inline u32 AllocateNode();
    void FreeNode(u32 index);
    [[gnu::always_inline]] inline u32 FindNode(const AddressRange& range, u32 root) const;
    [[gnu::always_inline]] inline u32 Descend(const AddressRange& range, u32 index, u32& parent,
                                              u32& side) const;
    [[gnu::always_inline]] inline u32 InsertNode(const AddressRange& range, u32 root);
    void RemoveNode(u32 node, u32 root);
    void RebalancePostInsert(u32 node, u32 root);
    [[gnu::always_inline]] inline void RotateLeft(u32 node);
    [[gnu::always_inline]] inline void RotateRight(u32 node);
    [[gnu::always_inline]] inline void Rotate(u32 top, u32 side);

    u64 root_mask_valid = 0;
    u64 root_mask_subtree = 0;
    // More ranges than 21-bit links can address: every query answers true until
    // Clear, since an extra barrier is safe and a missed one is a hazard.
    bool saturated = false;
    std::vector<BarrierTreeNode> nodes;
    std::vector<u32> free;
};

} // namespace Vulkan
