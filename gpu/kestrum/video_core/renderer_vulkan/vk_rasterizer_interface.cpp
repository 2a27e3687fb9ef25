// The rasterizer as the command processor and the guest-memory hooks see
// it, while there is no draw pipe: ordered tasks run at once on the calling
// thread and GPU signals follow the scheduler's submitted work.

#include <utility>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

bool Rasterizer::IsGpuSideThread() const {
    return liverpool->OnCommandThread();
}

void Rasterizer::InvalidateBufferMemory(VAddr address, u64 size, bool assume_locks) {
    buffer_cache.InvalidateMemory(address, size, assume_locks);
}

bool Rasterizer::InvalidateTextureMemory(VAddr address, u64 size) {
    texture_cache.InvalidateMemory(address, size);
    return true;
}

bool Rasterizer::RunInOrder(VideoCore::OrderedTask task, const void* data, u32, u64, bool) {
    DrainDrawPipe(kDrainOther, __LINE__, "RunInOrder");
    task(*this, data);
    return false;
}

// The signal runs once the GPU has passed the work recorded so far, which
// the caller submits (SubmitForSignals or Flush).
void Rasterizer::SignalAfterGpu(std::function<void()> signal, VAddr, u64) {
    scheduler.DeferPriorityOperation([signal = std::move(signal)] { signal(); });
}

void Rasterizer::SubmitForSignals() {
    scheduler.Flush();
}

void Rasterizer::WaitDeferredSignals() {
    scheduler.WaitDeferredSignals();
}

u64 Rasterizer::CurrentTick() const {
    return scheduler.CurrentTick();
}

u64 Rasterizer::Flush() {
    DrainDrawPipe(kDrainOther, __LINE__, "Flush");
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    return tick;
}

void Rasterizer::SignalAfterHostCopies(std::function<void()> signal) {
    scheduler.SignalAfterHostCopies(std::move(signal));
}

void Rasterizer::WaitHostCopies() {
    scheduler.WaitHostCopies();
}

bool Rasterizer::CpuWriteTracking() const {
    return VideoCore::Detail::WriteTracking();
}

} // namespace Vulkan
