// The rasterizer as the command processor and the guest-memory hooks see it.

#include <utility>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

// True on the command thread and also on the draw pipe's stage B, so both count as the GPU side.
bool Rasterizer::IsGpuSideThread() const {
    return liverpool->OnCommandThread() || DrawPipe::OnStageB();
}

// Unlike InvalidateMemory, this neither drains the draw pipe nor checks that the range is mapped,
// and it leaves the textures alone.
void Rasterizer::InvalidateBufferMemory(VAddr address, u64 size, bool assume_locks) {
    buffer_cache.InvalidateMemory(address, size, assume_locks);
}

// The texture counterpart, also without drain or mapping check; the result is true for any range.
bool Rasterizer::InvalidateTextureMemory(VAddr address, u64 size) {
    texture_cache.InvalidateMemory(address, size);
    return true;
}

void Rasterizer::WaitDeferredSignals() {
    scheduler.WaitDeferredSignals();
}

u64 Rasterizer::CurrentTick() const {
    return scheduler.CurrentTick();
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
