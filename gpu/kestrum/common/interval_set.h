#pragma once

// Sorted lists of disjoint half-open intervals of u64 values, optionally
// carrying a payload that moves with the values it describes (a backing's
// memory offset). Adding joins touching intervals whose payloads continue one
// another. Not thread-safe.

#include <algorithm>
#include <vector>

#include "common/types.h"

namespace Common {

struct Interval {
    u64 start = 0;
    u64 end = 0;

    // The part [from, to) of this interval, payload adjusted.
    Interval Cut(u64 from, u64 to) const {
        return Interval{from, to};
    }
    // Whether next, starting where this one ends, may join it.
    bool Continues(const Interval&) const {
        return true;
    }
};

// T is Interval or derives from it; a payload type hides Cut and Continues.
template <typename T>
class IntervalList {
public:
    void Add(const T& value) {
        if (value.start >= value.end) {
            return;
        }
        // The first interval that ends at or after value.start touches it.
        auto first = std::lower_bound(list.begin(), list.end(), value.start,
                                      [](const T& item, u64 v) { return item.end < v; });
        auto last = first;
        while (last != list.end() && last->start <= value.end) {
            ++last;
        }
        std::vector<T> pieces;
        if (first != last && first->start < value.start) {
            pieces.push_back(first->Cut(first->start, value.start));
        }
        pieces.push_back(value);
        if (first != last && std::prev(last)->end > value.end) {
            const T& tail = *std::prev(last);
            pieces.push_back(tail.Cut(value.end, tail.end));
        }
        const auto at = list.erase(first, last);
        const auto index = static_cast<std::size_t>(at - list.begin());
        list.insert(at, pieces.begin(), pieces.end());
        MergeAround(index == 0 ? 0 : index - 1, index + pieces.size());
    }

    void Subtract(u64 start, u64 end) {
        if (start >= end) {
            return;
        }
        auto first = std::upper_bound(list.begin(), list.end(), start,
                                      [](u64 v, const T& item) { return v < item.end; });
        auto last = first;
        while (last != list.end() && last->start < end) {
            ++last;
        }
        std::vector<T> pieces;
        if (first != last && first->start < start) {
            pieces.push_back(first->Cut(first->start, start));
        }
        if (first != last && std::prev(last)->end > end) {
            const T& tail = *std::prev(last);
            pieces.push_back(tail.Cut(end, tail.end));
        }
        const auto at = list.erase(first, last);
        list.insert(at, pieces.begin(), pieces.end());
    }

    // The interval holding value, or null.
    const T* Find(u64 value) const {
        auto it = std::upper_bound(list.begin(), list.end(), value,
                                   [](u64 v, const T& item) { return v < item.end; });
        return it != list.end() && it->start <= value ? &*it : nullptr;
    }
    bool Contains(u64 value) const {
        return Find(value) != nullptr;
    }

    // f(piece) for each interval clipped to [start, end), in order.
    template <typename F>
    void ForEachInRange(u64 start, u64 end, F&& f) const {
        auto it = std::upper_bound(list.begin(), list.end(), start,
                                   [](u64 v, const T& item) { return v < item.end; });
        for (; it != list.end() && it->start < end; ++it) {
            f(it->Cut(std::max(it->start, start), std::min(it->end, end)));
        }
    }

    // f(gap_start, gap_end) for each maximal part of [start, end) no interval covers.
    template <typename F>
    void ForEachGap(u64 start, u64 end, F&& f) const {
        u64 cursor = start;
        ForEachInRange(start, end, [&](const T& piece) {
            if (piece.start > cursor) {
                f(cursor, piece.start);
            }
            cursor = piece.end;
        });
        if (cursor < end) {
            f(cursor, end);
        }
    }

    bool Empty() const {
        return list.empty();
    }
    void Clear() {
        list.clear();
    }
    const std::vector<T>& Items() const {
        return list;
    }

private:
    // Joins neighbours in [from, to) that touch and continue one another.
    void MergeAround(std::size_t from, std::size_t to) {
        to = std::min(to, list.size());
        for (std::size_t i = from; i + 1 < to;) {
            T& left = list[i];
            const T& right = list[i + 1];
            if (left.end == right.start && left.Continues(right)) {
                left.end = right.end;
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                --to;
            } else {
                ++i;
            }
        }
    }

    std::vector<T> list;
};

} // namespace Common
