#pragma once

// Values kept in numbered slots: an insert takes a free slot (the one released
// last first, else a new one), an erase frees it, and slot numbers stay valid
// while other slots come and go. Slots live in pages of a fixed size that are
// made when first needed and never move, so a reference to a value stays
// valid until its own slot is erased, however many values come after it, and
// other threads may read values already inserted while one thread inserts.

#include <array>
#include <atomic>
#include <optional>
#include <vector>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

template <typename T>
class SlotVector {
public:
    using Id = u32;
    static constexpr u32 PageBits = 8;
    static constexpr u32 PageSlots = 1u << PageBits;
    static constexpr u32 MaxPages = 4096;
    static constexpr u32 MaxSlots = PageSlots * MaxPages;

    SlotVector() = default;
    ~SlotVector() {
        for (std::atomic<Page*>& page : pages) {
            delete page.load(std::memory_order_relaxed);
        }
    }
    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    template <typename... Args>
    Id insert(Args&&... args) {
        Id id;
        if (free_ids.empty()) {
            ASSERT_MSG(next_id < MaxSlots, "All {} slots are in use", MaxSlots);
            id = next_id++;
            if (id % PageSlots == 0) {
                pages[id >> PageBits].store(new Page{}, std::memory_order_release);
            }
        } else {
            id = free_ids.back();
            free_ids.pop_back();
        }
        SlotOf(id).emplace(std::forward<Args>(args)...);
        return id;
    }

    void erase(Id id) {
        ASSERT_MSG(contains(id), "Erasing an empty slot {}", id);
        SlotOf(id).reset();
        free_ids.push_back(id);
    }

    bool contains(Id id) const {
        if (id >= MaxSlots) {
            return false;
        }
        const Page* page = pages[id >> PageBits].load(std::memory_order_acquire);
        return page != nullptr && (*page)[id % PageSlots].has_value();
    }

    T& operator[](Id id) {
        ASSERT_MSG(contains(id), "Empty slot {}", id);
        return *SlotOf(id);
    }
    const T& operator[](Id id) const {
        ASSERT_MSG(contains(id), "Empty slot {}", id);
        return *SlotOf(id);
    }

private:
    using Page = std::array<std::optional<T>, PageSlots>;

    std::optional<T>& SlotOf(Id id) const {
        return (*pages[id >> PageBits].load(std::memory_order_acquire))[id % PageSlots];
    }

    std::array<std::atomic<Page*>, MaxPages> pages{};
    Id next_id = 0;
    std::vector<Id> free_ids;
};

} // namespace Common
