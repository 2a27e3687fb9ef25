#pragma once

// Interval lists whose every change bumps a process-wide counter per element
// type, so that memos of "these blocks had memory" can tell when to look
// again; and the residency record the buffer cache keeps in them.

#include "common/interval_set.h"
#include <vulkan/vulkan_core.h>

namespace VideoCore {

// Blocks [start, end) lie in `memory`, the first one `offset` blocks into it.
struct Backing : Common::Interval {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u64 offset = 0;

    Backing Cut(u64 from, u64 to) const {
        return Backing{{from, to}, memory, offset + (from - start)};
    }
    bool Continues(const Backing& next) const {
        return next.memory == memory && next.offset == offset + (end - start);
    }
};

template <typename T>
class TrackedIntervalList : public Common::IntervalList<T> {
public:
    // Changed only by the thread that changes the lists; plain on purpose.
    static inline u64 generation = 0;

    void Add(const T& value) {
        ++generation;
        Common::IntervalList<T>::Add(value);
    }
    void Subtract(u64 start, u64 end) {
        ++generation;
        Common::IntervalList<T>::Subtract(start, end);
    }
};

inline u64 ResidencyGeneration() {
    return TrackedIntervalList<Common::Interval>::generation +
           TrackedIntervalList<Backing>::generation;
}

} // namespace VideoCore
