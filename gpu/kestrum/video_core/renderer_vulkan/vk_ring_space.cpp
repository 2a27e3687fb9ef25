// The constant ring's allocation, stamps and retirement.

#include "video_core/renderer_vulkan/vk_ring_space.h"

namespace Vulkan {

// Positions count up without wrapping and only the returned offset is taken modulo size. With size
// 256, position 200 and 100 bytes, 200 + 100 crosses the end, so start moves to 256, the offset is
// 0 and position becomes 356.
u64 RingSpace::Allocate(u64 bytes, u64 alignment) {
    if (bytes == 0 || bytes > size) {
        return kFull;
    }
    u64 start = alignment > 1 ? (position + alignment - 1) / alignment * alignment : position;
    if (start % size + bytes > size) {
        start += size - start % size;
    }
    const u64 end = start + bytes;
    // For that end of 356 the previous lap's bytes 0 to 99 are overwritten, so retired must have
    // reached 100. On kFull position is unchanged and the call can be repeated after Retire.
    if (end > size && retired < end - size) {
        return kFull;
    }
    position = end;
    return start % size;
}

void RingSpace::Stamp(u64 end, u64 tick) {
    if (end == pending_end) {
        return;
    }
    // Only a change of tick publishes, so one entry carries the last end of its tick.
    if (tick != pending_tick && pending_end != last_published) {
        const u64 head = stamps_head.load(std::memory_order_relaxed);
        if (head - stamps_tail.load(std::memory_order_acquire) < kStamps) {
            stamps[head % kStamps] = {pending_end, pending_tick};
            stamps_head.store(head + 1, std::memory_order_release);
            last_published = pending_end;
        }
        // Otherwise dropped: a later stamp covers these bytes too.
    }
    pending_end = end;
    pending_tick = tick;
}

void RingSpace::Retire(u64 gpu_tick) {
    u64 tail = stamps_tail.load(std::memory_order_relaxed);
    const u64 head = stamps_head.load(std::memory_order_acquire);
    // Stops at the first unfinished tick, which relies on stamps arriving in tick order.
    while (tail < head && stamps[tail % kStamps].tick <= gpu_tick) {
        retired = stamps[tail % kStamps].end;
        ++tail;
    }
    stamps_tail.store(tail, std::memory_order_release);
}

} // namespace Vulkan
