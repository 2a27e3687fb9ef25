// The command processor's side of draw preparation: submissions built and
// queued by the submitting thread, their slots handed out in draw order on
// the command thread, and their storage kept while posted draws use it.

#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

std::shared_ptr<VideoCore::PreparedSubmission> Rasterizer::BuildPreparedSubmission(
    std::span<const u32> dcb) {
    return draw_prep->Build(dcb);
}

void Rasterizer::EnqueuePreparedSubmission(
    u64 seq, std::shared_ptr<VideoCore::PreparedSubmission> submission) {
    draw_prep->Enqueue(seq, std::move(submission));
}

bool Rasterizer::BeginPreparedSubmission(u64 seq, const AmdGpu::Regs& regs, u64 checksum) {
    return draw_prep->BeginSubmission(seq, regs, checksum);
}

const PreparedDraw* Rasterizer::NextPreparedDraw() {
    return draw_prep->NextDraw();
}

void Rasterizer::EndPreparedSubmission() {
    draw_prep->EndSubmission();
}

void Rasterizer::RetireSubmission() {
    if (draw_pipe == nullptr) {
        return;
    }
    const u64 consumed = draw_pipe->Consumed();
    while (!pipe_keepalive.empty() && pipe_keepalive.front().first <= consumed) {
        pipe_keepalive.pop_front();
    }
    const u64 head = draw_pipe->Head();
    if (consumed != head && draw_prep->Current() != nullptr) {
        pipe_keepalive.emplace_back(head, draw_prep->Current());
    }
}

} // namespace Vulkan
