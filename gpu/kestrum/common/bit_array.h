#pragma once

// A fixed array of bits stored in 64-bit words, with queries over runs of set
// bits. The page tracking keeps one per 4 MiB region (1024 pages), so every
// operation works a word at a time.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>

#include "common/types.h"

namespace Common {

template <size_t N>
class BitArray {
    static_assert(N % 64 == 0, "whole words only");

public:
    static constexpr size_t kWords = N / 64;
    // [start, end) of one run of set bits.
    using Range = std::pair<size_t, size_t>;

    // Walks the runs of set bits in ascending order; the end is (N, N).
    class Iterator {
    public:
        Iterator(const BitArray* bits_, Range range_) : bits{bits_}, range{range_} {}
        const Range& operator*() const {
            return range;
        }
        Iterator& operator++() {
            range = bits->FirstRangeFrom(range.second);
            return *this;
        }
        bool operator==(const Iterator& other) const {
            return range == other.range;
        }

    private:
        const BitArray* bits;
        Range range;
    };

    bool Get(size_t index) const {
        return (data[index / 64] >> (index % 64)) & 1;
    }
    void Set(size_t index) {
        data[index / 64] |= u64{1} << (index % 64);
    }
    void Clear() {
        for (u64& word : data) {
            word = 0;
        }
    }
    void Fill() {
        for (u64& word : data) {
            word = ~u64{0};
        }
    }
    // Bits [start, end).
    void SetRange(size_t start, size_t end) {
        ForWords(data, start, end, [](u64& word, u64 mask) { word |= mask; });
    }
    void UnsetRange(size_t start, size_t end) {
        ForWords(data, start, end, [](u64& word, u64 mask) { word &= ~mask; });
    }
    bool AnyInRange(size_t start, size_t end) const {
        bool any = false;
        ForWords(data, start, end, [&](const u64& word, u64 mask) { any |= (word & mask) != 0; });
        return any;
    }
    bool Any() const {
        for (const u64 word : data) {
            if (word != 0) {
                return true;
            }
        }
        return false;
    }
    bool None() const {
        return !Any();
    }
    size_t Count() const {
        size_t count = 0;
        for (const u64 word : data) {
            count += static_cast<size_t>(std::popcount(word));
        }
        return count;
    }

    // [first set bit at or after start, first clear bit after it), or (N, N).
    Range FirstRangeFrom(size_t start) const {
        const size_t first = Find<true>(start);
        if (first == N) {
            return {N, N};
        }
        return {first, Find<false>(first)};
    }
    Range FirstRange() const {
        return FirstRangeFrom(0);
    }
    // The last run of set bits, or (0, 0).
    Range LastRange() const {
        const size_t last = FindBack<true>(N);
        if (last == N) {
            return {0, 0};
        }
        const size_t clear = FindBack<false>(last);
        return {clear == N ? 0 : clear + 1, last + 1};
    }

    Iterator begin() const {
        return Iterator{this, FirstRange()};
    }
    Iterator end() const {
        return Iterator{this, {N, N}};
    }

    BitArray operator~() const {
        BitArray result;
        for (size_t i = 0; i < kWords; i++) {
            result.data[i] = ~data[i];
        }
        return result;
    }
    BitArray& operator&=(const BitArray& other) {
        for (size_t i = 0; i < kWords; i++) {
            data[i] &= other.data[i];
        }
        return *this;
    }
    BitArray& operator|=(const BitArray& other) {
        for (size_t i = 0; i < kWords; i++) {
            data[i] |= other.data[i];
        }
        return *this;
    }
    BitArray& operator^=(const BitArray& other) {
        for (size_t i = 0; i < kWords; i++) {
            data[i] ^= other.data[i];
        }
        return *this;
    }
    friend BitArray operator&(BitArray a, const BitArray& b) {
        return a &= b;
    }
    friend BitArray operator|(BitArray a, const BitArray& b) {
        return a |= b;
    }
    friend BitArray operator^(BitArray a, const BitArray& b) {
        return a ^= b;
    }
    bool operator==(const BitArray&) const = default;

    u64 data[kWords]{};

private:
    // The first index at or after start whose bit equals Value, or N.
    template <bool Value>
    size_t Find(size_t start) const {
        if (start >= N) {
            return N;
        }
        size_t word = start / 64;
        u64 bits = (Value ? data[word] : ~data[word]) & (~u64{0} << (start % 64));
        while (bits == 0) {
            if (++word == kWords) {
                return N;
            }
            bits = Value ? data[word] : ~data[word];
        }
        return word * 64 + static_cast<size_t>(std::countr_zero(bits));
    }

    // The last index below before whose bit equals Value, or N.
    template <bool Value>
    size_t FindBack(size_t before) const {
        if (before == 0) {
            return N;
        }
        size_t word = (before - 1) / 64;
        u64 bits = (Value ? data[word] : ~data[word]) & (~u64{0} >> (63 - (before - 1) % 64));
        while (bits == 0) {
            if (word == 0) {
                return N;
            }
            word--;
            bits = Value ? data[word] : ~data[word];
        }
        return word * 64 + 63 - static_cast<size_t>(std::countl_zero(bits));
    }

    // f(word, mask of the bits of [start, end) in that word) for each word
    // the range touches.
    template <typename Words, typename F>
    static void ForWords(Words& words, size_t start, size_t end, F&& f) {
        end = std::min(end, N);
        while (start < end) {
            const size_t word = start / 64;
            const size_t stop = std::min(end, word * 64 + 64);
            const size_t width = stop - start;
            const u64 mask = (width == 64 ? ~u64{0} : ((u64{1} << width) - 1)) << (start % 64);
            f(words[word], mask);
            start = stop;
        }
    }
};

} // namespace Common
