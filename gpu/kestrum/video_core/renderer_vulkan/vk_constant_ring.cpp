// The constant ring's allocation, stamps and retirement.

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {

ConstantRing::ConstantRing(const Instance& instance, Scheduler& scheduler_)
    : scheduler{scheduler_},
      buffer{instance, 0, kSize, VideoCore::MemoryType::Stream, "zov constant ring"} {
    ASSERT_MSG(!buffer.mapped_data.empty(), "The constant ring's buffer is not host-mapped");
}

std::pair<u8*, u64> ConstantRing::Allocate(u64 size, u64 alignment) {
    if (size == 0 || size > kSize) {
        return {nullptr, 0};
    }
    u64 start = alignment > 1 ? (position + alignment - 1) / alignment * alignment : position;
    if (start % kSize + size > kSize) {
        start += kSize - start % kSize;
    }
    const u64 end = start + size;
    if (end > kSize && retired < end - kSize) {
        Retire();
        if (retired < end - kSize) {
            return {nullptr, 0};
        }
    }
    position = end;
    const u64 offset = start % kSize;
    return {buffer.mapped_data.data() + offset, offset};
}

void ConstantRing::Stamp(u64 end) {
    if (end == pending_end) {
        return;
    }
    const u64 tick = scheduler.CurrentTick();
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

void ConstantRing::Retire() {
    Semaphore& semaphore = *scheduler.GetWorkSemaphore();
    semaphore.Refresh();
    const u64 gpu_tick = semaphore.KnownGpuTick();
    u64 tail = stamps_tail.load(std::memory_order_relaxed);
    const u64 head = stamps_head.load(std::memory_order_acquire);
    while (tail < head && stamps[tail % kStamps].tick <= gpu_tick) {
        retired = stamps[tail % kStamps].end;
        ++tail;
    }
    stamps_tail.store(tail, std::memory_order_release);
}

} // namespace Vulkan
