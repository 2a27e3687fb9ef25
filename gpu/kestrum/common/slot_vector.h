#pragma once

// Values kept in numbered slots: an insert takes a free slot (the lowest
// released one first), an erase frees it, and slot numbers stay valid while
// other slots come and go.

#include <optional>
#include <vector>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

template <typename T>
class SlotVector {
public:
    using Id = u32;

    void reserve(size_t count) {
        slots.reserve(count);
    }

    template <typename... Args>
    Id insert(Args&&... args) {
        Id id;
        if (free_ids.empty()) {
            id = static_cast<Id>(slots.size());
            slots.emplace_back();
        } else {
            id = free_ids.back();
            free_ids.pop_back();
        }
        slots[id].emplace(std::forward<Args>(args)...);
        return id;
    }

    void erase(Id id) {
        ASSERT_MSG(contains(id), "Erasing an empty slot {}", id);
        slots[id].reset();
        free_ids.push_back(id);
    }

    bool contains(Id id) const {
        return id < slots.size() && slots[id].has_value();
    }

    T& operator[](Id id) {
        ASSERT_MSG(contains(id), "Empty slot {}", id);
        return *slots[id];
    }
    const T& operator[](Id id) const {
        ASSERT_MSG(contains(id), "Empty slot {}", id);
        return *slots[id];
    }

    size_t capacity() const {
        return slots.capacity();
    }

private:
    std::vector<std::optional<T>> slots;
    std::vector<Id> free_ids;
};

} // namespace Common
