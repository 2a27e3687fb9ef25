// Direct recording into a real command buffer on the producer thread, the
// dynamic-rendering pass state, and the trace of callers that force direct
// recording (ZOV_RECORDER_TRACE=1).

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_platform.h"

namespace Vulkan {

namespace {

// On unless the variable starts with '0', so an unset or empty one counts as on. It is read once,
// on the first call; later changes have no effect.
bool DirectSegmentsOn() {
    static const bool on = [] {
        const char* value = std::getenv("ZOV_DIRECT_SEGMENT");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

// The opposite default: only a value that starts with '1' turns the trace on.
bool RecorderTraceOn() {
    static const bool on = [] {
        const char* value = std::getenv("ZOV_RECORDER_TRACE");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// `callers` holds the counts since the last report, while `total` runs on across reports. The
// mutex guards both.
struct DirectTrace {
    std::mutex mutex;
    std::map<void*, u64> callers;
    u64 total = 0;
};

DirectTrace& Trace() {
    static DirectTrace trace;
    return trace;
}

// A full copy of a rendering description; pointers are set when it runs.
struct RenderingCommand {
    vk::RenderingInfo info;
    std::array<vk::RenderingAttachmentInfo, 8> colors;
    vk::RenderingAttachmentInfo depth;
    vk::RenderingAttachmentInfo stencil;
    bool has_depth;
    bool has_stencil;

    void operator()(vk::CommandBuffer cmdbuf) {
        // Set here because they point into this very object: pointers taken before the struct was
        // copied or moved would still refer to the old one's members.
        info.pColorAttachments = colors.data();
        info.pDepthAttachment = has_depth ? &depth : nullptr;
        info.pStencilAttachment = has_stencil ? &stencil : nullptr;
        cmdbuf.beginRendering(info);
    }
};

} // namespace

vk::CommandBuffer Scheduler::CommandBuffer() {
    ProducerScope scope{*this, "CommandBuffer"};
    // The caller gets the raw buffer and can push constants unseen by the scheduler, so the
    // remembered ones no longer count.
    dynamic_state.ForgetPushConstants();
    if (!workers.empty() && !direct_mode) {
        EnterDirectMode();
        direct_recordings.fetch_add(1, std::memory_order_relaxed);
        // Taken here, the return address is that of CommandBuffer's caller; inside the trace
        // method it would name CommandBuffer.
        TraceDirectRecording(__builtin_return_address(0));
    }
    return current_cmdbuf;
}

void Scheduler::EnterDirectMode() {
    // There must be room for the direct segment and one after it. Were MaxSegments 8, 5 would be
    // the last segment to pass: recorded work ends in 5, direct work takes 6, and 7 remains.
    if (DirectSegmentsOn() && async_submit && current_segment + 2 <= MaxSegments - 1 &&
        !ZovToggle::Disabled(ZovToggle::ThreadedRecording)) {
        // A pass must end in the command buffer that began it. This comes before the test for
        // recorded work, because the Record call adds to that work.
        if (is_rendering) {
            Record([](vk::CommandBuffer cmdbuf) { cmdbuf.endRendering(); });
            is_rendering = false;
            resume_rendering = true;
        }
        // A segment that has received nothing is not closed; the direct buffer takes its slot.
        if (batch->handed[current_segment] != 0 || !full_chunks.empty() ||
            !record_chunk->Empty()) {
            RecordEndOfSegment();
            HandOver();
            ++current_segment;
        }
        // A Vulkan command pool may be used by one thread at a time, so the producer has its own
        // rather than sharing a worker's.
        if (!direct_pool) {
            direct_pool = std::make_unique<CommandPool>(instance, &work_semaphore);
        }
        current_cmdbuf = direct_pool->Commit();
        Check(current_cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        batch->segments[current_segment] = current_cmdbuf;
        segment_bytes = 0;
        direct_mode = true;
        direct_segment = true;
        // A new command buffer inherits no dynamic state, so all of it has to be set again.
        dynamic_state.Invalidate();
        return;
    }
    // Without a segment of its own, direct recording continues in the current segment's buffer,
    // begun here if its handle is still null. `direct_segment` is not set on this path.
    SyncRecording();
    direct_mode = true;
    vk::CommandBuffer& cmdbuf = batch->segments[current_segment];
    if (!cmdbuf) {
        cmdbuf = workers[current_segment % workers.size()]->pool->Commit();
        Check(cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    }
    current_cmdbuf = cmdbuf;
}

// Closes what the first path of EnterDirectMode opened. The pass is ended on the buffer itself,
// ahead of end(), and the flags are cleared before NextSegment runs. The batch keeps the handle,
// so only the current one is dropped.
void Scheduler::LeaveDirectSegment() {
    if (is_rendering) {
        current_cmdbuf.endRendering();
        is_rendering = false;
        resume_rendering = true;
    }
    Check(current_cmdbuf.end());
    current_cmdbuf = vk::CommandBuffer{};
    direct_mode = false;
    direct_segment = false;
    NextSegment();
}

void Scheduler::BeginRendering(const RenderState& state) {
    if (is_rendering && render_state == state) {
        return;
    }
    // Clears are held back only when a segment switch cut this same pass in two: the first half
    // has already cleared, and a second clear would erase its draws. It is worked out first, since
    // the next lines overwrite all three inputs.
    const bool allow_clear = is_rendering || !resume_rendering || !(render_state == state);
    resume_rendering = false;
    EndRendering();
    is_rendering = true;
    render_state = state;

    RenderingCommand command{};
    command.info = vk::RenderingInfo{{}, {{0, 0}, {state.width, state.height}}, state.num_layers,
                                     0, state.num_color_attachments};
    const auto attachment_info = [allow_clear](const RenderAttachment& attachment, bool clear,
                                               vk::ClearValue value) {
        return vk::RenderingAttachmentInfo{
            attachment.image_view,
            attachment.image_layout,
            {},
            {},
            {},
            allow_clear && clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
            vk::AttachmentStoreOp::eStore,
            value};
    };
    const u32 colors = std::min<u32>(state.num_color_attachments, 8);
    for (u32 i = 0; i < colors; ++i) {
        const RenderAttachment& attachment = state.color_attachments[i];
        vk::ClearValue clear{};
        // The clear bits are passed on raw, without conversion to the attachment's format.
        clear.color.uint32 = attachment.clear_value;
        command.colors[i] = attachment_info(attachment, attachment.is_clear != 0, clear);
    }
    // Replaces the count given above, so that it never exceeds the eight entries of the array.
    command.info.colorAttachmentCount = colors;
    const RenderAttachment& ds = state.depth_stencil_attachment;
    command.has_depth = ds.has_depth;
    command.has_stencil = ds.has_stencil;
    if (ds.has_depth) {
        vk::ClearValue clear{};
        // The depth value is stored as float bits: 0x3F800000 becomes 1.0. The stencil value is
        // the second word, used as an integer.
        clear.depthStencil = vk::ClearDepthStencilValue{std::bit_cast<float>(ds.clear_value[0]), 0};
        command.depth = attachment_info(ds, ds.depth_clear, clear);
    }
    if (ds.has_stencil) {
        vk::ClearValue clear{};
        clear.depthStencil = vk::ClearDepthStencilValue{0.0f, ds.clear_value[1]};
        command.stencil = attachment_info(ds, ds.stencil_clear, clear);
    }
    if (workers.empty()) {
        command(current_cmdbuf);
        return;
    }
    Record(command);
}

// Does nothing outside a pass. It leaves `resume_rendering` alone, so beginning the same state
// again after a plain end may clear again.
void Scheduler::EndRendering() {
    if (!is_rendering) {
        return;
    }
    is_rendering = false;
    Record([](vk::CommandBuffer cmdbuf) { cmdbuf.endRendering(); });
}

void Scheduler::TraceDirectRecording(void* caller) {
    if (!RecorderTraceOn()) {
        return;
    }
    DirectTrace& trace = Trace();
    std::scoped_lock lock{trace.mutex};
    ++trace.callers[caller];
    // Calls 1 to 1999 only count; call 2000 prints the eight most frequent callers.
    if (++trace.total % 2000 != 0) {
        return;
    }
    // The count comes first in the pair, so sorting in descending order ranks by count and then by
    // address.
    std::vector<std::pair<u64, void*>> ranked;
    for (const auto& [address, count] : trace.callers) {
        ranked.emplace_back(count, address);
    }
    std::ranges::sort(ranked, std::greater{});
    for (std::size_t i = 0; i < std::min<std::size_t>(ranked.size(), 8); ++i) {
        char text[512];
        ZovPlatform::DescribeAddress(ranked[i].second, text, sizeof(text));
        std::printf("Recorder sync caller: %llu x %s\n",
                    static_cast<unsigned long long>(ranked[i].first), text);
    }
    std::fflush(stdout);
    trace.callers.clear();
}

} // namespace Vulkan
