/*
 * Insert keeps the ranges of each inner map disjoint, and Find relies on that to settle an overlap
 * query by looking at one neighbour.
 */
#pragma once

// The reference the barrier tracker is checked and measured against: per access
// kind and resource, a std::map of disjoint inclusive ranges, merged on overlap.

#include <iterator>
#include <map>
#include <utility>

#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

namespace VulkanTest {

class BarrierTrackerModel {
public:
    void Insert(const Vulkan::AddressRange& range, Vulkan::Access access) {
        auto& ranges = sets[Key(range, access)];
        u64 start = range.range_start;
        u64 end = range.range_end;
        auto it = ranges.upper_bound(start);
        // The predecessor starts at or before start, so it overlaps only if its end reaches start;
        // 0-9 stays apart from a new 10-19.
        if (it != ranges.begin() && std::prev(it)->second >= start) {
            --it;
        }
        // With 0-9 and 20-29 stored, inserting 5-25 absorbs both and leaves 0-29.
        while (it != ranges.end() && it->first <= end) {
            start = std::min(start, it->first);
            end = std::max(end, it->second);
            it = ranges.erase(it);
        }
        ranges.emplace(start, end);
    }

    bool Find(const Vulkan::AddressRange& range, Vulkan::Access access) const {
        const auto set = sets.find(Key(range, access));
        if (set == sets.end()) {
            return false;
        }
        const auto& ranges = set->second;
        // Among disjoint ranges, the last one starting by range_end also ends last, so if it
        // misses, all earlier ones do.
        auto it = ranges.upper_bound(range.range_end);
        if (it == ranges.begin()) {
            return false;
        }
        return std::prev(it)->second >= range.range_start;
    }

    void Clear() {
        sets.clear();
    }

private:
    static std::pair<bool, u64> Key(const Vulkan::AddressRange& range, Vulkan::Access access) {
        // Any access other than Write shares the read set.
        return {access == Vulkan::Access::Write, range.resource};
    }

    std::map<std::pair<bool, u64>, std::map<u64, u64>> sets;
};

} // namespace VulkanTest
