#pragma once

// The one object through which the renderer records and submits Vulkan work
// to the graphics queue. Producers hand it callables that take a command
// buffer; with recorder workers those go to record chunks that worker threads
// replay into the segment command buffers of a batch, otherwise they run at
// once on the scheduler's own command buffer. A second, ordered stream
// carries work that must follow everything recorded before it (the queue
// submission itself, host copies, deferred signals). Every submission
// signals the next tick of the master semaphore.
//
// One producer thread at a time per scheduler (ZOV_PRODUCER_CHECK=1 reports
// violations); waiting and the tick queries are open to every thread.

#include <array>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <span>
#include <thread>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/vk_record_chunk.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "zov_toggles.h"

namespace Vulkan {

class Instance;

// What one submission waits for and signals. The scheduler adds its own
// master-semaphore signal, so callers add at most three.
struct SubmitInfo {
    std::array<vk::Semaphore, 4> wait_semas{};
    std::array<u64, 4> wait_ticks{};
    std::array<vk::Semaphore, 4> signal_semas{};
    std::array<u64, 4> signal_ticks{};
    vk::Fence fence{};
    u32 num_wait_semas = 0;
    u32 num_signal_semas = 0;
    // Run in order right before the queue submission, under submit_mutex.
    std::vector<std::function<void()>> before_submit;

    void AddWait(vk::Semaphore semaphore, u64 tick) {
        ASSERT_MSG(num_wait_semas < wait_semas.size(), "More than 4 submission waits");
        wait_semas[num_wait_semas] = semaphore;
        wait_ticks[num_wait_semas++] = tick;
    }
    void AddSignal(vk::Semaphore semaphore, u64 tick) {
        ASSERT_MSG(num_signal_semas < signal_semas.size(), "More than 4 submission signals");
        signal_semas[num_signal_semas] = semaphore;
        signal_ticks[num_signal_semas++] = tick;
    }
    void AddSignal(vk::Fence signal_fence) {
        fence = signal_fence;
    }
};

// The command buffers of one submission: segment i is recorded by worker
// i modulo the worker count.
struct SubmissionBatch {
    static constexpr u32 MaxSegments = 64;

    std::array<vk::CommandBuffer, MaxSegments> segments{};
    std::array<u32, MaxSegments> handed{};   // chunks handed over per segment
    std::array<u32, MaxSegments> recorded{}; // chunks executed per segment

    void Reset() {
        *this = {};
    }
};

class Scheduler {
public:
    using SubmitFunc = Common::UniqueFunction<void, SubmitInfo&>;
    static constexpr u32 MaxSegments = SubmissionBatch::MaxSegments;

    // Draw schedulers get recorder workers (unless ZOV_VK_RECORD_THREAD=0).
    explicit Scheduler(const Instance& instance, bool draws = false);
    // Records what is pending but never submits it.
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Marks a producer section; with ZOV_PRODUCER_CHECK=1, a second thread
    // entering one while another is inside is reported (at most 8 reports).
    class ProducerScope {
    public:
        ProducerScope(Scheduler& scheduler, const char* where);
        ~ProducerScope();
        ProducerScope(const ProducerScope&) = delete;
        ProducerScope& operator=(const ProducerScope&) = delete;

        static bool ProducerCheck();
        // The calling thread's innermost where-label (null when the check is off).
        static const char* ThreadWhere();

    private:
        void Enter(const char* where);
        void Leave();

        Scheduler& scheduler;
        const char* previous_where = nullptr;
        bool outer = false;
    };

    // Recording ------------------------------------------------------------

    template <typename F>
    void Record(F&& func) {
        ProducerScope scope{*this, "Record"};
        if (workers.empty() || direct_mode) {
            func(current_cmdbuf);
            return;
        }
        if (ZovToggle::Disabled(ZovToggle::ThreadedRecording)) {
            EnterDirectMode();
            func(current_cmdbuf);
            return;
        }
        if (!record_chunk->Push(std::forward<F>(func))) {
            RetireChunk();
            const bool pushed = record_chunk->Push(std::forward<F>(func));
            ASSERT(pushed);
        }
    }

    // The callable takes no arguments and must not record Vulkan commands.
    template <typename F>
    void RecordOrdered(F&& func) {
        ProducerScope scope{*this, "RecordOrdered"};
        if (OrderedInline()) {
            func();
            return;
        }
        if (ZovToggle::Disabled(ZovToggle::ThreadedRecording)) {
            EnterDirectMode();
            func();
            return;
        }
        auto command = [f = std::forward<F>(func)](vk::CommandBuffer) mutable { f(); };
        if (!ordered_chunk->Push(std::move(command))) {
            ordered_full.push_back(std::move(ordered_chunk));
            ordered_chunk = AcquireChunk();
            const bool pushed = ordered_chunk->Push(std::move(command));
            ASSERT(pushed);
        }
    }

    // Records a command bracketed by breadcrumb markers. Anything but a draw
    // may push constants of its own, which the graphics ones share.
    template <typename F>
    void RecordCrumb(const Breadcrumbs::Crumb& crumb, F&& func) {
        using Kind = Breadcrumbs::Kind;
        if (crumb.kind != Kind::Draw && crumb.kind != Kind::DrawIndexed &&
            crumb.kind != Kind::DrawIndirect) {
            dynamic_state.ForgetPushConstants();
        }
        const u32 id = Breadcrumbs::Enabled() ? Breadcrumbs::Note(crumb_stream, crumb) : 0;
        Record([f = std::forward<F>(func), stream = crumb_stream, id](vk::CommandBuffer cmd) mutable {
            Breadcrumbs::Mark(cmd, stream, id, false);
            f(cmd);
            Breadcrumbs::Mark(cmd, stream, id, true);
        });
    }

    // Copies the array into the current chunk when recording is deferred;
    // recorded callables capture the returned span. Otherwise (the callable
    // runs before the caller's storage goes away) returns `data` itself.
    template <typename T>
    std::span<const T> RecordData(std::span<const T> data) {
        ProducerScope scope{*this, "RecordData"};
        if (!IsRecordingDeferred() || data.empty()) {
            return data;
        }
        ASSERT_MSG(data.size() <= ~std::size_t{0} / sizeof(T) - 1,
                   "Recorded payload size overflows size_t");
        const std::size_t bytes = data.size() * sizeof(T);
        ReserveRecordData(bytes + 8);
        void* copy = record_chunk->Allocate(bytes, 8);
        std::memcpy(copy, data.data(), bytes);
        return {static_cast<const T*>(copy), data.size()};
    }
    void ReserveRecordData(std::size_t bytes);
    void RetireChunk();
    std::unique_ptr<RecordChunk> AcquireChunk();
    bool IsRecordingDeferred() const {
        return !workers.empty() && !direct_mode &&
               !ZovToggle::Disabled(ZovToggle::ThreadedRecording);
    }

    // Hands recorded work to the workers now (force) or once enough has
    // accumulated, cutting segments.
    void KickRecording(bool force);
    // Hands everything over and waits until the workers are idle.
    void SyncRecording();

    u32 CrumbStream() const {
        return crumb_stream;
    }
    DynamicState& GetDynamicState() {
        return dynamic_state;
    }

    // Direct recording and passes -------------------------------------------

    // A command buffer the producer may record into right now. What the
    // caller records there may push constants of its own.
    vk::CommandBuffer CommandBuffer();
    void EnterDirectMode();
    void LeaveDirectSegment();
    static void TraceDirectRecording(void* caller);

    void BeginRendering(const RenderState& state);
    void EndRendering();
    const RenderState& GetRenderState() const {
        return render_state;
    }
    bool IsRenderingWith(const RenderState& state) const {
        return is_rendering && render_state == state;
    }
    bool WillBeginRendering(const RenderState& state) const {
        return !IsRenderingWith(state);
    }

    // Submission and waiting ------------------------------------------------

    void Flush(SubmitInfo& info) {
        SubmitExecution(info);
    }
    void Flush() {
        SubmitInfo info{};
        SubmitExecution(info);
    }
    void Finish();
    // Submits first when the tick is not yet submitted.
    void Wait(u64 tick);
    // Returns once the queue submission of the tick has been made.
    void WaitSubmitted(u64 tick);
    void WaitSubmittedWork() {
        if (CurrentTick() > 1) {
            Wait(CurrentTick() - 1);
        }
    }

    u64 CurrentTick() const {
        return work_semaphore.CurrentTick();
    }
    // The cached test, then one refresh; never blocks.
    bool IsFree(u64 tick) {
        if (work_semaphore.IsFree(tick)) {
            return true;
        }
        work_semaphore.Refresh();
        return work_semaphore.IsFree(tick);
    }
    Semaphore* GetWorkSemaphore() {
        return &work_semaphore;
    }
    void SetSubmitCallback(SubmitFunc&& func) {
        on_submit = std::move(func);
    }

    u32 WorkerCount() const {
        return static_cast<u32>(workers.size());
    }
    bool IsAsyncSubmit() const {
        return async_submit;
    }
    u32 CurrentSegment() const {
        return current_segment;
    }
    bool IsDirectSegment() const {
        return direct_segment;
    }

    // Pending operations and host copies --------------------------------------

    // Runs on a producer thread once the GPU has finished what is recorded now.
    void DeferOperation(Common::UniqueFunction<void>&& callback);
    // Runs on the priority thread as soon as that work is finished.
    void DeferPriorityOperation(Common::UniqueFunction<void>&& callback);
    // Runs the due ordinary callbacks; producer threads only.
    void PopPendingOperations();

    template <typename F>
    void RecordHostCopy(F&& func) {
        const u64 seq = ++host_copies_issued;
        RecordOrdered([f = std::forward<F>(func), seq, done = &host_copies_done]() mutable {
            f();
            done->store(seq, std::memory_order_release);
        });
    }
    void NoteHostCopySource(u64 address, u64 size);
    void WaitHostCopies();
    void WaitHostCopiesFor(u64 address, u64 size);
    void SignalAfterHostCopies(std::function<void()> signal);
    void WaitDeferredSignals();

    static constexpr u32 HostCopySlots = 4096;
    static constexpr u64 HostCopyWildcard = ~u64{0};
    static constexpr u32 HostCopyGranuleShift = 16;
    static constexpr u64 HostCopyMaxGranules = 64;
    static constexpr u32 HostCopySlotOf(u64 granule) {
        return static_cast<u32>((granule * 0x779B97F4A7C15ULL) >> 40) & (HostCopySlots - 1);
    }

    // Serialises every queue submission of the process.
    static std::mutex submit_mutex;
    // Read and reset by the frame statistics.
    static std::atomic<u64> direct_recordings;
    static std::atomic<u64> recorded_segments;
    static std::atomic<u64> recorded_submissions;

private:
    struct PendingOp {
        Common::UniqueFunction<void> callback;
        u64 gpu_tick = 0;
    };
    struct HostCopySlot {
        u64 granule = 0;
        u64 seq = 0;
    };
    struct Worker {
        CommandPool* pool = nullptr;
        std::unique_ptr<CommandPool> own_pool;
        std::deque<std::unique_ptr<RecordChunk>> queue;
        std::atomic<u64> queued{0};
        bool busy = false;
        bool sleeping = false;
        std::condition_variable_any cv;
        std::jthread thread;
    };

    void AllocateWorkerCommandBuffers();
    SubmissionBatch* AcquireBatch();
    void HandOver();
    // AcquireChunk for a caller that holds recorder_mutex.
    std::unique_ptr<RecordChunk> TakeFreeChunk();
    void MaybeSplit();
    void RecorderThread(std::stop_token stop, u32 index);
    bool OrderedReady() const;
    bool RecordingIdle() const;
    bool OrderedInline() const {
        return workers.empty() || (direct_mode && !direct_segment);
    }
    bool RecordsDirectly() const {
        return workers.empty() || direct_mode ||
               ZovToggle::Disabled(ZovToggle::ThreadedRecording);
    }
    void SubmitExecution(SubmitInfo& info);
    // Spins for the spin time, refreshing now and then: true once the GPU has the tick.
    bool PollTick(u64 tick);
    struct AsyncSubmission;
    void SubmitAsync(AsyncSubmission& submission);
    // The queue submission shared by both submit paths; runs the callbacks
    // under submit_mutex, which the caller holds.
    void QueueSubmit(SubmitInfo& info, std::span<const vk::CommandBuffer> cmdbufs);
    void NextSegment();
    void RecordEndOfSegment();
    void PriorityPendingOpsThread(std::stop_token stop);
    void ReportProducer(const char* what, u32 other, const char* other_where,
                        const char* where);

    const Instance& instance;
    u32 crumb_stream;
    Semaphore work_semaphore;
    CommandPool command_pool;
    DynamicState dynamic_state;
    SubmitFunc on_submit;
    vk::CommandBuffer current_cmdbuf{};

    std::queue<PendingOp> pending_ops;
    std::recursive_mutex pending_ops_mutex;
    u32 pending_polls = 0;
    std::atomic<u32> num_pending_ops{0};
    std::queue<PendingOp> priority_pending_ops;
    std::mutex priority_pending_ops_mutex;
    std::condition_variable_any priority_pending_ops_cv;

    RenderState render_state{};
    bool is_rendering = false;

    std::vector<std::unique_ptr<Worker>> workers;
    SubmissionBatch* batch = nullptr;
    std::vector<std::unique_ptr<SubmissionBatch>> all_batches;
    struct SubmittingBatch {
        SubmissionBatch* batch;
        u64 signal;
    };
    // Producer only, oldest first: a batch is free again once submitted_tick has
    // reached its signal, so neither side takes a lock to pass it back.
    std::deque<SubmittingBatch> submitting_batches;
    bool async_submit = false;
    std::atomic<u64> submitted_tick{0};
    u32 current_segment = 0;
    std::atomic<u32> active_worker{0};
    // Threads blocked in Wait, mostly the producer: the spinning worker gives up.
    std::atomic<u32> tick_waiters{0};
    std::size_t segment_bytes = 0;
    std::size_t split_bytes = 64 * 1024;
    bool resume_rendering = false;
    std::unique_ptr<RecordChunk> record_chunk;
    std::vector<std::unique_ptr<RecordChunk>> full_chunks;
    std::unique_ptr<RecordChunk> ordered_chunk;
    std::vector<std::unique_ptr<RecordChunk>> ordered_full;
    mutable std::mutex recorder_mutex;
    std::condition_variable_any recorder_idle_cv;
    std::deque<std::unique_ptr<RecordChunk>> ordered_queue;
    std::atomic<u64> ordered_queued{0};
    bool ordered_running = false;
    std::vector<std::unique_ptr<RecordChunk>> free_chunks;

    bool direct_mode = false;
    bool direct_segment = false;
    std::unique_ptr<CommandPool> direct_pool;

    u64 host_copies_issued = 0;
    std::atomic<u64> host_copies_done{0};
    std::mutex host_copy_sources_mutex;
    std::array<HostCopySlot, HostCopySlots> host_copy_slots{};
    u64 host_copy_source_seq = 0;
    u64 host_copy_sources_done = 0;
    u64 host_copy_big_seq = 0;
    std::atomic<u64> deferred_signals_issued{0};
    std::shared_ptr<std::atomic<u64>> deferred_signals_done;

    std::atomic<u32> producer_tid{0};
    std::atomic<const char*> producer_where{nullptr};

    // Last: stopped and joined first, while everything it uses still lives.
    std::jthread priority_pending_ops_thread;
};

} // namespace Vulkan
