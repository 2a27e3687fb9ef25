#pragma once

// A set of disjoint guest address intervals: adding joins overlapping and
// touching intervals. Every set draws its nodes from one fast pool shared by
// all sets and guarded by a mutex, so many small sets stay cheap to build and
// free. A set itself is not thread-safe.

#include <algorithm>
#include <mutex>

#include <boost/icl/interval_set.hpp>
#include <boost/pool/pool_alloc.hpp>

#include "common/types.h"

namespace VideoCore {

// First block 1024 nodes, blocks of at most 2048 nodes.
template <typename T>
using RangeSetsAllocator =
    boost::fast_pool_allocator<T, boost::default_user_allocator_new_delete, std::mutex, 1024, 2048>;

class RangeSet {
public:
    using IntervalSet =
        boost::icl::interval_set<u64, std::less, ICL_INTERVAL_INSTANCE(ICL_INTERVAL_DEFAULT, u64, std::less),
                                 RangeSetsAllocator>;
    using IntervalType = typename IntervalSet::interval_type;

    void Add(u64 base_address, u64 size) {
        if (size != 0) {
            m_ranges_set.add(IntervalType{base_address, End(base_address, size)});
        }
    }

    void Subtract(u64 base_address, u64 size) {
        if (size != 0) {
            m_ranges_set.subtract(IntervalType{base_address, End(base_address, size)});
        }
    }

    void Clear() {
        m_ranges_set.clear();
    }

    bool Empty() const {
        return m_ranges_set.empty();
    }

    // f(start, end) for each interval in address order; end is exclusive.
    template <typename Func>
    void ForEach(Func&& func) const {
        for (const auto& interval : m_ranges_set) {
            func(interval.lower(), interval.upper());
        }
    }

    // f(start, end) for each interval overlapping [base, base + size), clipped to it.
    template <typename Func>
    void ForEachInRange(u64 base_address, u64 size, Func&& func) const {
        if (size == 0 || m_ranges_set.empty()) {
            return;
        }
        const u64 end_address = End(base_address, size);
        const IntervalType search{base_address, end_address};
        auto [first, last] = m_ranges_set.equal_range(search);
        for (; first != last; ++first) {
            const u64 start = std::max(first->lower(), base_address);
            const u64 end = std::min(first->upper(), end_address);
            if (start < end) {
                func(start, end);
            }
        }
    }

    bool Intersects(u64 base_address, u64 size) const {
        if (size == 0) {
            return false;
        }
        return boost::icl::intersects(m_ranges_set,
                                      IntervalType{base_address, End(base_address, size)});
    }

private:
    // A range running past the top of the address space stops there.
    static u64 End(u64 base_address, u64 size) {
        const u64 end = base_address + size;
        return end < base_address ? ~u64{0} : end;
    }

    IntervalSet m_ranges_set;
};

} // namespace VideoCore
