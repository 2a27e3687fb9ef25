// Label writes and interrupts held until the host GPU has finished the work
// recorded before them, the flushes that keep them from waiting for ever,
// in-order tasks and command-stream writes made on the GPU.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/env_readers.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_sections.h"
#include "zov_stats.h"
#include "zov_timeline.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// On unless the value begins with '0'.
bool OnUnlessZero(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr || text[0] != '0';
}

// Read from the environment once, when Switches() first runs; later changes have no effect.
struct SignalSwitches {
    bool command_writes = OnUnlessZero("ZOV_GPU_COMMAND_WRITES");
    bool pipe_signals = OnUnlessZero("ZOV_PIPE_SIGNALS");
    bool idle_flush = OnUnlessZero("ZOV_HONEST_IDLE_FLUSH");
    s64 flush_ns = s64{Common::EnvNumber("ZOV_HONEST_FLUSH_US", 2000)} * 1000;
    // Negative values become 0 first, as the cast would turn them into a huge limit.
    u64 idle_backlog = static_cast<u64>(
        std::max(Common::EnvNumber("ZOV_HONEST_IDLE_BACKLOG", 65536), 0));
};

const SignalSwitches& Switches() {
    static const SignalSwitches switches;
    return switches;
}

s64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RunSubmitForSignals(VideoCore::RasterizerInterface& rasterizer, const void*) {
    static_cast<Rasterizer&>(rasterizer).SubmitForSignalsNow();
}

void RunSignalFlush(VideoCore::RasterizerInterface& rasterizer, const void*) {
    static_cast<Rasterizer&>(rasterizer).SignalFlushTask();
}

} // namespace

bool Rasterizer::HonestLabelSwitch() {
    static const bool on = [] {
        const char* text = std::getenv("ZOV_HONEST_LABELS");
        const bool honest =
            (text != nullptr && text[0] == '1') || VideoCore::Detail::GuestInPlace();
        if (honest) {
            std::printf("GPU: fences written when the GPU has finished the work before them "
                        "(ZOV_HONEST_LABELS=1)\n");
        }
        return honest;
    }();
    return on;
}

// True only on the command thread with a draw pipe in use. SubmitForSignals then posts its check
// behind the draws already in the pipe instead of running it at once.
bool Rasterizer::PipeSignals() const {
    return Switches().pipe_signals && HonestLabelSwitch() && HasDrawPipe() &&
           !MarkersEnabled(false) && !ZovToggle::Disabled(ZovToggle::DrawPipeline) &&
           liverpool->OnCommandThread();
}

// Files the signal under the submission now being recorded, so it waits for the work recorded
// before it. The recording thread collects signals in local_signals and shares just their count
// until PublishSignals; any other thread pushes straight to the shared queue.
void Rasterizer::SignalAfterGpu(std::function<void()> signal, VAddr label, u64 value) {
    const u64 tick = scheduler.CurrentTick();
    if (OnRecordingThread()) {
        local_signals.push_back({tick, std::move(signal), label, value});
        local_signal_count.store(static_cast<u32>(local_signals.size()),
                                 std::memory_order_release);
        return;
    }
    // With the pipe fully consumed, the recording thread's earlier signals go out first, which
    // keeps the queue in order.
    if (liverpool->OnCommandThread() && DrawPipeConsumed() == DrawPipeHead()) {
        PublishSignals();
    }
    gpu_signals->Push({tick, std::move(signal), label, value});
}

// Moves the local signals to the shared queue and notes the draw pipe position up to which this
// holds. The command thread may do it only when the pipe is fully consumed, because local_signals
// belongs to the recording thread until then; on other threads nothing happens.
void Rasterizer::PublishSignals() {
    u64 position;
    if (OnRecordingThread()) {
        position = DrawPipeConsumed();
    } else if (liverpool->OnCommandThread()) {
        if (DrawPipeConsumed() != DrawPipeHead()) {
            return;
        }
        position = DrawPipeHead();
    } else {
        return;
    }
    if (!local_signals.empty()) {
        gpu_signals->PushAll(local_signals);
        // Zeroed after the push, so HasUnsubmittedSignals doesn't find the signals in neither
        // place.
        local_signal_count.store(0, std::memory_order_release);
    }
    // Pairs with the acquire load in SignalsPublished: whoever sees this position also sees the
    // signals pushed before it.
    signals_published_upto.store(position, std::memory_order_release);
}

bool Rasterizer::SignalsPublished(u64 position) const {
    return !HasDrawPipe() || !HonestLabelSwitch() ||
           signals_published_upto.load(std::memory_order_acquire) >= position;
}

bool Rasterizer::QueueSubmitted() const {
    return gpu_signals->AllBefore(scheduler.CurrentTick());
}

bool Rasterizer::HasUnsubmittedSignals() const {
    return local_signal_count.load(std::memory_order_acquire) != 0 || !QueueSubmitted();
}

bool Rasterizer::PublishedSignalValue(VAddr label, u64& value) const {
    return gpu_signals->NewestValue(label, value);
}

// False on a timeout, when the tick has simply not been reached yet. A lost device is reported
// first and then asserted on.
bool Rasterizer::SignalClock::WaitFor(u64 tick, std::chrono::nanoseconds timeout) {
    const vk::Semaphore handle = rasterizer.scheduler.GetWorkSemaphore()->Handle();
    const vk::SemaphoreWaitInfo wait_info{{}, handle, tick};
    const vk::Result result = rasterizer.instance.GetDevice().waitSemaphores(
        wait_info, static_cast<u64>(timeout.count()));
    if (result == vk::Result::eErrorDeviceLost) {
        Breadcrumbs::ReportDeviceLost("waiting for the GPU");
        ASSERT_MSG(false, "Device lost while waiting for the GPU");
    }
    return result == vk::Result::eSuccess;
}

u64 Rasterizer::SignalClock::Reached() {
    Semaphore& semaphore = *rasterizer.scheduler.GetWorkSemaphore();
    semaphore.Refresh();
    ZovTimeline::Note(ZovTimeline::Event::GpuDone, semaphore.KnownGpuTick());
    return semaphore.KnownGpuTick();
}

void Rasterizer::SignalClock::Stalled(u64 tick) {
    Semaphore& semaphore = *rasterizer.scheduler.GetWorkSemaphore();
    semaphore.Refresh();
    const unsigned long long gpu = semaphore.KnownGpuTick();
    const unsigned long long current = rasterizer.scheduler.CurrentTick();
    // Ticks below the current one have been submitted. While 12 is being recorded, waiting for 11
    // means the GPU is stuck, but waiting for 12 means no thread has flushed yet.
    if (tick < current) {
        std::printf("GPU watchdog: submission %llu not finished after 10 s (the GPU "
                    "finished %llu, recording %llu): the GPU is stuck\n",
                    static_cast<unsigned long long>(tick), gpu, current);
        std::fflush(stdout);
        Breadcrumbs::ReportStuck("while the GPU makes no progress");
    } else {
        const unsigned long long backlog =
            rasterizer.DrawPipeHead() - rasterizer.DrawPipeConsumed();
        std::printf("GPU watchdog: waited 10 s for submission %llu, not submitted "
                    "yet (the GPU finished %llu, recording %llu, draw pipe backlog "
                    "%llu bytes): the port's threads are waiting for each other\n",
                    static_cast<unsigned long long>(tick), gpu, current, backlog);
        std::fflush(stdout);
    }
}

// True when the GPU has finished all submitted work, so that a flush now gives it something to do.
// A recording thread with a large backlog gets false, because more draws can join the batch first.
bool Rasterizer::FlushForIdleness() {
    if (!Switches().idle_flush) {
        return false;
    }
    if (OnRecordingThread() && HasDrawPipe() &&
        DrawPipeHead() - DrawPipeConsumed() >= Switches().idle_backlog) {
        return false;
    }
    Semaphore& semaphore = *scheduler.GetWorkSemaphore();
    // With tick 8 being recorded, 7 is the newest submission. The semaphore is refreshed only if
    // its cached value doesn't reach that yet.
    const u64 submitted = scheduler.CurrentTick() - 1;
    if (semaphore.KnownGpuTick() < submitted) {
        semaphore.Refresh();
    }
    return semaphore.KnownGpuTick() >= submitted;
}

// Flushes only if a signal still waits for an unsubmitted batch: at once if FlushForIdleness
// agrees, otherwise when flush_ns has passed since the last flush, whoever made it.
void Rasterizer::SubmitForSignalsNow() {
    PublishSignals();
    if (local_signal_count.load(std::memory_order_acquire) == 0 && QueueSubmitted()) {
        return;
    }
    if (FlushForIdleness()) {
        ++ZovStats::idle_flushes;
        Flush();
        return;
    }
    if (NowNs() - last_flush_ns.load(std::memory_order_acquire) >= Switches().flush_ns) {
        Flush();
    }
}

void Rasterizer::SubmitForSignals() {
    if (!HonestLabelSwitch()) {
        return;
    }
    if (PipeSignals()) {
        RunInOrder(RunSubmitForSignals, nullptr, 0, ZovToggle::PipelinedTasks, false);
    } else {
        SubmitForSignalsNow();
    }
}

void Rasterizer::SignalFlushTask() {
    // Cleared before the check, so a request made while this runs posts a new task rather than
    // being lost.
    signal_flush_requested.store(false, std::memory_order_release);
    PublishSignals();
    if (local_signal_count.load(std::memory_order_acquire) == 0 && QueueSubmitted()) {
        return;
    }
    Flush();
}

void Rasterizer::RequestSignalFlush() {
    // Only the request that turns the flag on posts a task; the others share it.
    if (signal_flush_requested.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    RunInOrder(RunSignalFlush, nullptr, 0, ZovToggle::PipelinedTasks, false);
}

// The order matters: the drain brings the posted draws into the batch, publishing queues their
// signals, and the tick is read before the submit moves on to the next one. The returned tick is
// the one to wait for.
u64 Rasterizer::Flush() {
    ZovSections::Scope section{ZovSections::Flush};
    DrainDrawPipe(kDrainOther, __LINE__, "Flush");
    PublishSignals();
    last_flush_ns.store(NowNs(), std::memory_order_release);
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    ZovTimeline::Note(ZovTimeline::Event::VulkanSubmit, tick, OnRecordingThread() ? 1 : 0);
    return tick;
}

bool Rasterizer::RunInOrder(VideoCore::OrderedTask task, const void* data, u32 size, u64 toggle,
                            bool reads_guest_memory) {
    // False means the task has already run here, after a drain that keeps the order; true means it
    // was posted and runs later.
    if (!Posting(toggle)) {
        DrainDrawPipe(kDrainOther, __LINE__, "RunInOrder");
        task(*this, data);
        return false;
    }
    if (reads_guest_memory) {
        // Guest memory the task reads is not noted by range.
        untracked_reads_packet = draw_pipe->NextPacket();
    }
    PostTask(task, data, size);
    return true;
}

// False means nothing was recorded, so the data still has to be written another way. Address and
// size must be multiples of 4, as Vulkan buffer updates demand.
bool Rasterizer::WriteDataOnGpu(VAddr address, const void* data, u32 size) {
    if (!Switches().command_writes || !VideoCore::Detail::GuestInPlace() || size == 0 ||
        address % 4 != 0 || size % 4 != 0) {
        return false;
    }
    const auto target = buffer_cache.CommandWriteTarget(address, size);
    if (!target.has_value()) {
        return false;
    }
    const auto [buffer, offset] = *target;
    runtime.UpdateBuffer(buffer, offset, {static_cast<const u8*>(data), size});
    // A write of up to 8 bytes may be a label, so it is also queued with an empty signal, which
    // lets PublishedSignalValue look its value up. Shorter data leaves the remaining bytes zero.
    if (size <= 8 && HonestLabelSwitch()) {
        u64 value = 0;
        std::memcpy(&value, data, size);
        SignalAfterGpu([] {}, address, value);
    }
    return true;
}

} // namespace Vulkan
