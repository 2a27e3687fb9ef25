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
    u64 offset = space.Allocate(size, alignment);
    // Retiring costs a semaphore query, so it is tried just when space ran out, and not for an
    // empty or oversized request, which it could not help.
    if (offset == RingSpace::kFull && size != 0 && size <= kSize) {
        Retire();
        offset = space.Allocate(size, alignment);
    }
    if (offset == RingSpace::kFull) {
        return {nullptr, 0};
    }
    return {buffer.mapped_data.data() + offset, offset};
}

// The position is tied to the tick current at the call, so it must be stamped before the scheduler
// moves past the submission that reads it.
void ConstantRing::Stamp(u64 end) {
    space.Stamp(end, scheduler.CurrentTick());
}

void ConstantRing::Retire() {
    Semaphore& semaphore = *scheduler.GetWorkSemaphore();
    // Refresh first, so that the known tick read next is up to date and frees as much as possible.
    semaphore.Refresh();
    space.Retire(semaphore.KnownGpuTick());
}

} // namespace Vulkan
