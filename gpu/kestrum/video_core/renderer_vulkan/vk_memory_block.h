#pragma once

// The free space of one block of device memory: hands out aligned ranges and
// merges freed ranges with their free neighbours, in constant time. Free ranges
// are kept in size classes of two levels (a power of two, then 32 steps inside
// it) with a bitmap per level, so finding a range is two bit scans. Knows nothing
// of Vulkan objects; the allocator owns the memory itself.

#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <vector>

#include "common/types.h"

namespace Vulkan {

class BlockSpace {
public:
    // A range handed out: its offset, and the id that gives it back.
    struct Range {
        u64 offset;
        u32 id;
    };

    explicit BlockSpace(u64 size);

    // A free range of `size` bytes aligned to `alignment` (a power of two), or nothing.
    std::optional<Range> Allocate(u64 size, u64 alignment);
    // Returns a range that Allocate handed out.
    void Free(u32 id);

    u64 Size() const {
        return size;
    }
    u64 FreeBytes() const {
        return free_bytes;
    }
    bool IsEmpty() const {
        return free_bytes == size;
    }

    static constexpr u32 kSecondLevelBits = 5;
    static constexpr u32 kSecondLevels = 1u << kSecondLevelBits;
    // Sizes below 2^kSecondLevelBits share first level 0; every larger power of two has its own.
    static constexpr u32 kFirstLevels = 64 - kSecondLevelBits + 1;

    struct SizeClass {
        u32 first;
        u32 second;
        auto operator<=>(const SizeClass&) const = default;
    };
    // The class a free range of `bytes` (> 0) is kept in.
    static SizeClass ClassOf(u64 bytes) {
        const u32 msb = 63 - static_cast<u32>(std::countl_zero(bytes));
        if (msb < kSecondLevelBits) {
            return {0, static_cast<u32>(bytes)};
        }
        return {msb - kSecondLevelBits + 1,
                static_cast<u32>(bytes >> (msb - kSecondLevelBits)) - kSecondLevels};
    }
    // The lowest class whose every range holds `bytes`; nothing when no class does.
    // Inline, so that the optional costs nothing on the allocation path.
    static std::optional<SizeClass> ClassHolding(u64 bytes) {
        const u32 msb = 63 - static_cast<u32>(std::countl_zero(bytes));
        // A class spans one step of its power of two: round up to the next step.
        const u64 step_less_one =
            msb < kSecondLevelBits ? 0 : (u64{1} << (msb - kSecondLevelBits)) - 1;
        if (bytes > std::numeric_limits<u64>::max() - step_less_one) {
            return std::nullopt;
        }
        return ClassOf(bytes + step_less_one);
    }

private:
    static constexpr u32 kNone = ~0u;

    // A range of the block, free or handed out, linked to its neighbours in
    // address order and, while free, to the other free ranges of its class.
    struct Node {
        u64 offset;
        u64 size;
        u32 prev_physical;
        u32 next_physical;
        u32 prev_free;
        u32 next_free;
        SizeClass size_class; // while free
        bool free;
    };

    u32 NewNode(u64 offset, u64 size, u32 prev_physical, u32 next_physical);
    void ReleaseNode(u32 id);
    // Adds a range to, or takes it from, the free list of its class.
    void Link(u32 id);
    void Unlink(u32 id);
    // Moves a free range whose size changed to the list of its new class, if it changed.
    void Reclass(u32 id);
    // The first free range of the lowest non-empty class at or above {first, second}.
    // The class comes in two words: a packed pair would go through memory on the way.
    u32 FirstFreeFrom(u32 first, u32 second, SizeClass* found) const;
    bool Fits(u32 id, u64 bytes, u64 alignment) const;
    Range Take(u32 id, u64 bytes, u64 alignment);

    u64 size;
    u64 free_bytes = 0;
    std::vector<Node> nodes;
    u32 spare_nodes = kNone; // released nodes, chained through next_free
    u64 first_map = 0;
    std::array<u32, kFirstLevels> second_maps{};
    std::array<std::array<u32, kSecondLevels>, kFirstLevels> heads;
};

} // namespace Vulkan
