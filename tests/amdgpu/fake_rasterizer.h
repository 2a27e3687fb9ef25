/*
 * Turns the command processor's rasterizer calls into a list of strings that a test can compare,
 * in call order. One mutex guards that list, the task queue and the stored callbacks, since the
 * test and the command thread both reach them. Queued tasks are counted in by head and out by
 * consumed, and whichever thread drains the queue plays the recording thread while a task runs.
 * The public switches and values are read as plain members, so a test should set them while no
 * other thread is using the object.
 */
#pragma once

// A rasterizer that records every call the command processor makes with its
// arguments, runs ordered tasks at once (RunInOrder returns false) or queues
// a copy of their bytes until the draw pipe is drained (queue_tasks), and
// keeps the GPU-signal callbacks for the test to run.

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "null_rasterizer.h"

// The renderer's prepared forms; the tests only pass them around.
namespace VideoCore {
// Empty, because only whether a pointer to it is null matters here.
struct PreparedSubmission {};
struct PreparedDraw {
    int index;
};
} // namespace VideoCore

namespace AmdGpu::TestSupport {

// The guest-memory hooks' entries, which the command processor never calls,
// do nothing.
class FakeRasterizer final : public ::TestSupport::NullRasterizer {
public:
    // While this is false, SignalsPublished reports every position as published; while true,
    // published_upto decides.
    bool honest_labels = false;
    bool pipe_signals = false;
    bool host_markers = false;
    // Ordered tasks wait in a draw pipe until it is drained; hold_queue keeps
    // them there until RunQueued.
    bool queue_tasks = false;
    // Atomic, unlike the other switches, so a test can change it while another thread is draining.
    std::atomic<bool> hold_queue{false};
    bool unsubmitted_signals = false;
    bool cpu_write_tracking = true;
    // Runs on the command thread at each direct dispatch.
    std::function<void()> on_dispatch;
    // Published GPU signals by label, and how far they are published.
    std::map<VAddr, u64> published;
    // Inclusive: with 5 here, position 5 counts as published and 6 does not.
    u64 published_upto = 0;
    u32 gds_value = 0;

    // Runs the queued tasks as the draw-recording thread would.
    void RunQueued() {
        // Takes one task per turn until the queue is empty, including tasks added meanwhile. Tasks
        // run outside the lock, so two threads in here at once could overlap them and lose the
        // order.
        for (;;) {
            std::vector<u8> bytes;
            VideoCore::OrderedTask task;
            {
                // The lock ends with this block because the task calls back into this object,
                // where Note takes the same non-recursive mutex.
                std::scoped_lock lock{mutex};
                if (queued.empty()) {
                    return;
                }
                task = queued.front().first;
                bytes = std::move(queued.front().second);
                queued.erase(queued.begin());
            }
            // Makes a DrainDrawPipe call from inside the task return at once instead of starting
            // the next task in the middle of this one.
            on_recording_thread = true;
            task(*this, bytes.data());
            on_recording_thread = false;
            std::scoped_lock lock{mutex};
            // Counted only after the task has finished. During the last of two tasks the queue is
            // already empty, but consumed is 1 and head is 2, so DrawPipePending still says true.
            ++consumed;
        }
    }

    std::vector<std::string> Calls() const {
        std::scoped_lock lock{mutex};
        return calls;
    }
    // Runs and forgets the callbacks handed to SignalAfterGpu so far.
    void RunGpuSignals() {
        // The callbacks are moved out first and run without the lock, so they may call this
        // object. One that registers another signal leaves it for the next call.
        std::vector<std::function<void()>> signals;
        {
            std::scoped_lock lock{mutex};
            signals.swap(gpu_signals);
        }
        for (auto& signal : signals) {
            signal();
        }
    }
    size_t PendingGpuSignals() const {
        std::scoped_lock lock{mutex};
        return gpu_signals.size();
    }

    bool HonestLabels() const override {
        return honest_labels;
    }
    bool PipeSignals() const override {
        return pipe_signals;
    }
    bool RunInOrder(VideoCore::OrderedTask task, const void* data, u32 size, u64,
                    bool) override {
        Note(fmt::format("RunInOrder({})", size));
        // False tells the caller that the task has already run, on the caller's own thread and
        // with the caller's data.
        if (!queue_tasks) {
            task(*this, data);
            return false;
        }
        std::scoped_lock lock{mutex};
        const auto* bytes = static_cast<const u8*>(data);
        // The bytes are copied because the task runs after this call has returned, when the
        // caller's data may be gone.
        queued.emplace_back(task, std::vector<u8>(bytes, bytes + size));
        ++head;
        return true;
    }
    void DrainDrawPipe(u32 reason, u32 line, const char* function) override {
        // The caller's line and function become part of the text, so a test that compares the
        // whole string depends on where the call stands in the source.
        Note(fmt::format("DrainDrawPipe({}, {}, {})", reason, line, function));
        // A no-op on the recording thread: it cannot wait for itself.
        if (on_recording_thread) {
            return;
        }
        // With hold_queue set the drain returns with the tasks still pending, which lets a test
        // look at that state.
        if (!hold_queue) {
            RunQueued();
        }
    }
    bool DrawPipePending() const override {
        std::scoped_lock lock{mutex};
        return consumed != head;
    }
    u64 DrawPipeHead() const override {
        std::scoped_lock lock{mutex};
        return head;
    }
    u64 DrawPipeConsumed() const override {
        std::scoped_lock lock{mutex};
        return consumed;
    }
    bool HasDrawPipe() const override {
        return queue_tasks;
    }
    bool OnRecordingThread() const override {
        return on_recording_thread;
    }
    bool SignalsPublished(u64 position) const override {
        std::scoped_lock lock{mutex};
        return !honest_labels || published_upto >= position;
    }
    bool PublishedSignalValue(VAddr label, u64& value) const override {
        std::scoped_lock lock{mutex};
        const auto it = published.find(label);
        // An unknown label leaves value untouched.
        if (it == published.end()) {
            return false;
        }
        value = it->second;
        return true;
    }
    void SignalAfterHostCopies(std::function<void()> signal) override {
        Note("SignalAfterHostCopies");
        // There are no host copies to wait for, so the signal runs at once, after its entry in the
        // list and outside the lock.
        signal();
    }
    void WaitHostCopies() override {
        Note("WaitHostCopies");
    }
    void WaitHostCopiesFor(VAddr address, u64 size) override {
        Note(fmt::format("WaitHostCopiesFor({:#x}, {})", address, size));
    }
    void ProcessDownloadImages() override {
        Note("ProcessDownloadImages");
    }
    void Finish() override {
        Note("Finish");
    }
    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) override {
        Note(fmt::format("FillBuffer({:#x}, {}, {:#x}, {})", address, num_bytes, value, is_gds));
    }
    void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) override {
        Note(fmt::format("CopyBuffer({:#x}, {:#x}, {}, {}, {})", dst, src, num_bytes, dst_gds,
                         src_gds));
    }
    u32 ReadDataFromGds(u32 gds_offset) override {
        Note(fmt::format("ReadDataFromGds({})", gds_offset));
        // The same value for every offset; the offset shows only in the recorded call.
        return gds_value;
    }
    void NotePendingGpuWrite(VAddr address, u64 size) override {
        Note(fmt::format("NotePendingGpuWrite({:#x}, {})", address, size));
    }
    void NotePostedMemoryWrite() override {
        Note("NotePostedMemoryWrite()");
    }
    void NotePendingRead(VAddr address, u64 size) override {
        Note(fmt::format("NotePendingRead({:#x}, {})", address, size));
    }
    void WaitForPendingReads(VAddr address, u64 size) override {
        Note(fmt::format("WaitForPendingReads({:#x}, {})", address, size));
    }
    void NoteCommandWriteInOrder(VAddr address, const void*, u64 size) override {
        Note(fmt::format("NoteCommandWriteInOrder({:#x}, {})", address, size));
    }
    bool CpuWriteTracking() const override {
        return cpu_write_tracking;
    }
    void NoteLateCommandWrite(VAddr address, const void*, u64 size) override {
        Note(fmt::format("NoteLateCommandWrite({:#x}, {})", address, size));
    }
    bool BeginPreparedSubmission(u64 seq, const AmdGpu::Regs&, u64) override {
        Note(fmt::format("BeginPreparedSubmission({})", seq));
        // True exactly when the test supplied prepared draws, matching BuildPreparedSubmission.
        // The position in the list is not reset, so a second submission carries on where the first
        // stopped.
        return !prepared_draws.empty();
    }
    const VideoCore::PreparedDraw* NextPreparedDraw() override {
        // Null once the list is used up: with two entries, the third call gets it. The test owns
        // the draws and must keep them alive.
        if (next_prepared >= prepared_draws.size()) {
            return nullptr;
        }
        return prepared_draws[next_prepared++];
    }
    void EndPreparedSubmission() override {
        Note("EndPreparedSubmission");
    }
    // Handed out by NextPreparedDraw in order.
    std::vector<const VideoCore::PreparedDraw*> prepared_draws;
    size_t next_prepared = 0;
    void SignalAfterGpu(std::function<void()> signal, VAddr label, u64 value) override {
        std::scoped_lock lock{mutex};
        // Pushes directly instead of calling Note, which would lock the mutex a second time. Call
        // and callback are stored under one lock, so they appear together.
        calls.push_back(fmt::format("SignalAfterGpu({:#x}, {:#x})", label, value));
        gpu_signals.push_back(std::move(signal));
    }
    bool HasUnsubmittedSignals() const override {
        return unsubmitted_signals;
    }
    void SubmitForSignals() override {
        Note("SubmitForSignals");
    }
    void RequestSignalFlush() override {
        Note("RequestSignalFlush");
    }
    void WaitDeferredSignals() override {
        Note("WaitDeferredSignals");
    }
    u64 CurrentTick() const override {
        // Time stands still: Flush returns this same tick.
        return 1;
    }
    u64 Flush() override {
        Note("Flush");
        return 1;
    }
    void OnSubmit() override {
        Note("OnSubmit");
    }
    std::shared_ptr<VideoCore::PreparedSubmission> BuildPreparedSubmission(
        std::span<const u32>) override {
        return prepared_draws.empty() ? nullptr
                                      : std::make_shared<VideoCore::PreparedSubmission>();
    }
    void EnqueuePreparedSubmission(u64 seq,
                                   std::shared_ptr<VideoCore::PreparedSubmission>) override {
        Note(fmt::format("EnqueuePreparedSubmission({})", seq));
    }
    void Draw(bool is_indexed, u32 index_offset, const VideoCore::PreparedDraw* prepared) override {
        // The prepared index appears only when a draw was passed, as in "Draw(true, 0, prepared
        // 3)" against "Draw(true, 0)".
        Note(prepared == nullptr
                 ? fmt::format("Draw({}, {})", is_indexed, index_offset)
                 : fmt::format("Draw({}, {}, prepared {})", is_indexed, index_offset,
                               prepared->index));
    }
    void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride, u32 max_count,
                      VAddr count_address, u16 base_vtx_loc, u16 start_inst_loc) override {
        Note(fmt::format("DrawIndirect({}, {:#x}, {}, {}, {}, {:#x}, {}, {})", is_indexed,
                         arg_address, offset, stride, max_count, count_address, base_vtx_loc,
                         start_inst_loc));
    }
    void DispatchDirect() override {
        // The hook runs before the call is recorded, so anything it causes to be recorded stands
        // ahead of "DispatchDirect". No lock is held, so it may call Calls.
        if (on_dispatch) {
            on_dispatch();
        }
        Note("DispatchDirect");
    }
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override {
        Note(fmt::format("DispatchIndirect({:#x}, {}, {})", address, offset, size));
    }
    bool HostMarkersEnabled() const override {
        return host_markers;
    }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override {
        Note(fmt::format("ScopeMarkerBegin({}, {})", label, from_guest));
    }
    void ScopeMarkerEnd(bool from_guest) override {
        Note(fmt::format("ScopeMarkerEnd({})", from_guest));
    }
    void ScopedMarkerInsertColor(std::string_view label, u32 colour, bool from_guest) override {
        Note(fmt::format("ScopedMarkerInsertColor({}, {:#x}, {})", label, colour, from_guest));
    }
    void RetireSubmission() override {
        Note("RetireSubmission");
    }

private:
    // Locks the mutex itself, so callers must not hold it.
    void Note(std::string call) {
        std::scoped_lock lock{mutex};
        calls.push_back(std::move(call));
    }

    // One flag per thread, shared by all objects of this class on that thread.
    static inline thread_local bool on_recording_thread = false;
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    // Each task with its own copy of the data, oldest first.
    std::vector<std::pair<VideoCore::OrderedTask, std::vector<u8>>> queued;
    // Tasks ever queued; it only grows, and consumed follows it up to the same number.
    u64 head = 0;
    u64 consumed = 0;
    std::vector<std::function<void()>> gpu_signals;
};

} // namespace AmdGpu::TestSupport
