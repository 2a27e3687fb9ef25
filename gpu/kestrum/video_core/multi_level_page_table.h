#pragma once

// Entries per large page of a guest address space, in two levels: a first
// level of pointers, each null or owning an array of entries. A region where
// no entry was ever written costs no second-level array.

#include <array>
#include <memory>
#include <vector>

#include "common/assert.h"
#include "common/types.h"

namespace VideoCore {

template <typename Traits>
class MultiLevelPageTable {
public:
    using Entry = typename Traits::Entry;
    static constexpr u64 kAddressSpaceBits = Traits::AddressSpaceBits;
    static constexpr u64 kPageBits = Traits::PageBits;
    static constexpr u64 kFirstLevelBits = Traits::FirstLevelBits;
    static constexpr u64 kSecondLevelBits = kAddressSpaceBits - kPageBits - kFirstLevelBits;
    static constexpr u64 kSecondLevelSize = u64{1} << kSecondLevelBits;
    static constexpr u64 kNumPages = u64{1} << (kAddressSpaceBits - kPageBits);

    MultiLevelPageTable() : first_level(u64{1} << kFirstLevelBits) {}

    // The entry of a page, made (empty, with its whole array) when missing.
    Entry& operator[](u64 page) {
        ASSERT_MSG(page < kNumPages, "Page {:#x} beyond the {}-bit address space", page,
                   kAddressSpaceBits);
        auto& second = first_level[page >> kSecondLevelBits];
        if (!second) {
            second = std::make_unique<SecondLevel>();
        }
        return (*second)[page & (kSecondLevelSize - 1)];
    }

    // The entry of a page, or null when its array was never made.
    Entry* Find(u64 page) {
        if (page >= kNumPages) {
            return nullptr;
        }
        const auto& second = first_level[page >> kSecondLevelBits];
        return second ? &(*second)[page & (kSecondLevelSize - 1)] : nullptr;
    }

    // Second-level arrays in use (for tests and statistics).
    u64 NumSecondLevels() const {
        u64 count = 0;
        for (const auto& second : first_level) {
            count += second != nullptr;
        }
        return count;
    }

private:
    using SecondLevel = std::array<Entry, kSecondLevelSize>;
    std::vector<std::unique_ptr<SecondLevel>> first_level;
};

} // namespace VideoCore
