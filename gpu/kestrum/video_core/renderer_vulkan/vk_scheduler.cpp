/*
 * Turns the producer's recorded commands into command buffers and queue submissions, on worker
 * threads where these are enabled. Commands collect in chunks, which HandOver queues for the
 * worker of the current segment; each segment has its own command buffer, so several can be
 * recorded at once and still be submitted in order. Ordered chunks run one after another once the
 * work handed over before them is recorded, which is how an asynchronous submission waits for its
 * own commands. recorder_mutex guards the queues, the batch counters and the free chunks, while
 * submitted_tick tells the producer which batches it may use again.
 */
#include "video_core/renderer_vulkan/vk_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <immintrin.h>

#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "zov_copy.h"
#include "zov_platform.h"
#include "zov_stats.h"
#include "zov_wait_trace.h"

namespace Vulkan {

// Static, so it is shared by every scheduler: they may submit to the same queue, and Vulkan wants
// access to a queue serialised by the application.
std::mutex Scheduler::submit_mutex;
std::atomic<u64> Scheduler::direct_recordings{0};
std::atomic<u64> Scheduler::recorded_segments{0};
std::atomic<u64> Scheduler::recorded_submissions{0};

namespace {

// Looks at the first character only, so 0 and 0ms both count as 0. An unset variable gives false,
// which leaves the features tested this way switched on.
bool BeginsWith(const char* name, char first) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == first;
}

// ZOV_VK_RECORD_THREADS when set (clamped to 1..8), else by processor count.
u32 RecorderWorkerCount() {
    // Text that is not a number parses as 0 and is raised to 1, and 12 is lowered to 8. This
    // variable sets the number of workers; the one without the final S turns them off.
    if (const char* value = std::getenv("ZOV_VK_RECORD_THREADS")) {
        return static_cast<u32>(std::clamp(std::strtol(value, nullptr, 10), 1L, 8L));
    }
    const u32 processors = ZovThreads::Available();
    return processors >= 12 ? 3 : processors >= 8 ? 2 : 1;
}

// The segment size, given in KiB and returned in bytes: 64 KiB, or 65536, by default. The clamp
// keeps zero and negative values from making every check split.
std::size_t SegmentBytes() {
    const char* value = std::getenv("ZOV_VK_SEGMENT_KB");
    const long kib = value != nullptr ? std::strtol(value, nullptr, 10) : 64;
    return static_cast<std::size_t>(std::clamp(kib, 1L, 1L << 30)) * 1024;
}

// Each command buffer is recorded afresh for one submission and not submitted twice.
void BeginOneTime(vk::CommandBuffer cmdbuf) {
    Check(cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
}

// Only the worker of the current segment spins, and not for long.
std::chrono::microseconds SpinTime() {
    // Worked out once, on first use: 200 microseconds with 12 or more processors, otherwise 20,
    // since with few cores a spinning thread takes time from the others.
    static const std::chrono::microseconds spin{ZovThreads::Available() >= 12 ? 200 : 20};
    return spin;
}

// Pauses until `done` holds, testing it after every `interval` pauses, and gives up
// after the spin time: true when `done` held.
template <u32 interval, typename Done>
bool SpinUntil(Done&& done) {
    const auto start = std::chrono::steady_clock::now();
    for (u32 i = 1;; ++i) {
        _mm_pause();
        // The first test comes after a full interval, so a caller that may already be done should
        // test beforehand, as Wait does.
        if (i % interval == 0) {
            if (done()) {
                return true;
            }
            // The clock is read only where a test falls on a multiple of 256 pauses, so the limit
            // can be overshot a little.
            if (i % 256 == 0 && std::chrono::steady_clock::now() - start >= SpinTime()) {
                return false;
            }
        }
    }
}

u64 ElapsedNs(std::chrono::steady_clock::time_point start) {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
}

} // namespace

// What a worker needs to submit without looking at the scheduler's current state, which has moved
// on to the next batch by then. The batch is borrowed from all_batches; signal is the tick that
// marks the submission as sent.
struct Scheduler::AsyncSubmission {
    SubmissionBatch* batch;
    SubmitInfo info;
    u64 signal;
};

// Workers exist only for a draws scheduler, and an empty workers list means direct recording
// throughout this class.
Scheduler::Scheduler(const Instance& instance_, bool draws)
    : instance{instance_},
      crumb_stream{Breadcrumbs::NewStream(instance_,
                                          draws ? "draws: game and presenter" : "presentation")},
      work_semaphore{instance_}, command_pool{instance_, &work_semaphore},
      deferred_signals_done{std::make_shared<std::atomic<u64>>(0)} {
    if (draws && !BeginsWith("ZOV_VK_RECORD_THREAD", '0')) {
        record_chunk = AcquireChunk();
        ordered_chunk = AcquireChunk();
        split_bytes = SegmentBytes();
        const u32 count = RecorderWorkerCount();
        for (u32 i = 0; i < count; ++i) {
            auto worker = std::make_unique<Worker>();
            // A command pool may be used by one thread at a time, so workers have separate ones.
            // Worker 0 shares the scheduler's pool, which also supplies the buffer of segment 0
            // when submission is synchronous; that buffer is committed only while the workers are
            // idle.
            if (i == 0) {
                worker->pool = &command_pool;
            } else {
                worker->own_pool = std::make_unique<CommandPool>(instance, &work_semaphore);
                worker->pool = worker->own_pool.get();
            }
            workers.push_back(std::move(worker));
        }
        // Threads start in a second loop because each one indexes the workers vector, which must
        // no longer grow.
        for (u32 i = 0; i < count; ++i) {
            try {
                workers[i]->thread =
                    std::jthread{[this, i](std::stop_token stop) { RecorderThread(stop, i); }};
            } catch (const std::system_error& error) {
                ASSERT_MSG(false, "Cannot start the recorder thread zov:VkRecorder{}: {}", i,
                           error.what());
            }
        }
        std::printf("GPU: %u Vulkan recording thread%s, segments of %zu KiB\n", count,
                    count == 1 ? "" : "s", split_bytes / 1024);
        // Asynchronous submissions run as ordered chunks on the workers, so the choice exists only
        // where there are workers.
        async_submit = !BeginsWith("ZOV_ASYNC_SUBMIT", '0');
        if (async_submit) {
            std::printf("GPU: submissions go out from the recording threads (ZOV_ASYNC_SUBMIT)\n");
        }
        std::fflush(stdout);
    }
    // Has to follow the choice of async_submit, which decides whether a command buffer is
    // committed now or later by a worker.
    AllocateWorkerCommandBuffers();
    try {
        priority_pending_ops_thread =
            std::jthread{[this](std::stop_token stop) { PriorityPendingOpsThread(stop); }};
    } catch (const std::system_error& error) {
        ASSERT_MSG(false, "Cannot start the thread Kestrum:GpuSchedPriorityPendingOpsRunner: {}",
                   error.what());
    }
}

Scheduler::~Scheduler() {
    if (!workers.empty()) {
        // Hands over what is left and waits until it has run, so that submitted_tick below is
        // final. All workers are then told to stop before the first join, so they wind down
        // together.
        SyncRecording();
        for (auto& worker : workers) {
            worker->thread.request_stop();
        }
        for (auto& worker : workers) {
            worker->thread.join();
        }
    }
    priority_pending_ops_thread.request_stop();
    priority_pending_ops_thread.join();
    // Command buffers of submitted work must be idle before their pools go.
    work_semaphore.Wait(submitted_tick.load(std::memory_order_acquire));
}

std::unique_ptr<RecordChunk> Scheduler::AcquireChunk() {
    std::scoped_lock lock{recorder_mutex};
    return TakeFreeChunk();
}

// The caller must hold recorder_mutex. HandOver, which already does, calls this directly, as
// AcquireChunk would lock the same mutex twice.
std::unique_ptr<RecordChunk> Scheduler::TakeFreeChunk() {
    if (free_chunks.empty()) {
        return RecordChunk::Create();
    }
    std::unique_ptr<RecordChunk> chunk = std::move(free_chunks.back());
    free_chunks.pop_back();
    return chunk;
}

// Puts the current chunk aside without waking anyone. Its size goes into segment_bytes so that
// MaybeSplit still counts it.
void Scheduler::RetireChunk() {
    ProducerScope scope{*this, "RetireChunk"};
    segment_bytes += record_chunk->Size();
    full_chunks.push_back(std::move(record_chunk));
    record_chunk = AcquireChunk();
}

// Makes sure the next data of this size fits one chunk. If the current chunk is too full it is
// retired and the request repeated on a fresh one; a request larger than an empty chunk is an
// error.
void Scheduler::ReserveRecordData(std::size_t bytes) {
    ProducerScope scope{*this, "ReserveRecordData"};
    if (!IsRecordingDeferred() || record_chunk->ReserveData(bytes)) {
        return;
    }
    RetireChunk();
    ASSERT_MSG(record_chunk->ReserveData(bytes),
               "Cannot reserve {} bytes in an empty recording chunk", bytes);
}

// Takes back the oldest batch once its submission has gone out, else makes a new one. If the front
// carries signal 7 and submitted_tick is 6, a worker may still be reading that batch. The GPU need
// not have finished it.
SubmissionBatch* Scheduler::AcquireBatch() {
    SubmissionBatch* acquired;
    // Submissions go out in order, so when the oldest is still pending so are the others.
    if (!submitting_batches.empty() &&
        submitting_batches.front().signal <= submitted_tick.load(std::memory_order_acquire)) {
        acquired = submitting_batches.front().batch;
        submitting_batches.pop_front();
    } else {
        all_batches.push_back(std::make_unique<SubmissionBatch>());
        acquired = all_batches.back().get();
    }
    acquired->Reset();
    return acquired;
}

void Scheduler::AllocateWorkerCommandBuffers() {
    // A worker commits the command buffer when its first chunk arrives, so none is needed here. A
    // new batch is needed, because the last one may still be waiting to be submitted.
    if (async_submit) {
        batch = AcquireBatch();
        current_cmdbuf = vk::CommandBuffer{};
        direct_mode = false;
    } else {
        current_cmdbuf = command_pool.Commit();
        BeginOneTime(current_cmdbuf);
        if (batch == nullptr) {
            batch = AcquireBatch();
        }
        // The same batch serves every synchronous submission. Resetting it is possible because
        // SyncRecording has emptied the queues before the submission.
        batch->Reset();
        batch->segments[0] = current_cmdbuf;
    }
    current_segment = 0;
    segment_bytes = 0;
    active_worker.store(0, std::memory_order_relaxed);
    // A new command buffer inherits no dynamic state, so everything must be set again.
    dynamic_state.Invalidate();
}

// Queues all collected chunks for the workers, normal ones first, and replaces the current chunks.
// Every chunk is stamped with the segment and batch current now, so this must run before either
// changes. With nothing collected it returns without taking the lock.
void Scheduler::HandOver() {
    const char* label = ProducerScope::ThreadWhere();
    if (label != nullptr) {
        // A hand-over from inside a recording call on the same thread would take away the chunk
        // being written, so it is reported.
        for (const char* recording : {"Record", "RecordData", "RecordOrdered", "RetireChunk"}) {
            if (std::strcmp(label, recording) == 0) {
                ReportProducer("REENTERED recording", ZovPlatform::CurrentThreadId(), label,
                               "HandOver");
                break;
            }
        }
    }
    ProducerScope scope{*this, "HandOver"};
    if (!record_chunk || !ordered_chunk) {
        ReportProducer("HandOver without a current chunk",
                       producer_tid.load(std::memory_order_acquire), nullptr, "HandOver");
        if (!record_chunk) {
            record_chunk = AcquireChunk();
        }
        if (!ordered_chunk) {
            ordered_chunk = AcquireChunk();
        }
    }
    const bool has_work = !full_chunks.empty() || !record_chunk->Empty();
    const bool has_ordered = !ordered_full.empty() || !ordered_chunk->Empty();
    if (!has_work && !has_ordered) {
        return;
    }
    // A segment stays with one worker, which keeps its chunks in order and its command buffer on
    // one thread. With three workers, segment 4 goes to worker 1.
    Worker& worker = *workers[current_segment % workers.size()];
    bool wake = false;
    {
        std::scoped_lock lock{recorder_mutex};
        if (has_work) {
            // handed counts the chunks of each segment and is later compared with recorded, so it
            // must grow with every chunk queued.
            const auto hand = [&](std::unique_ptr<RecordChunk>& chunk) {
                chunk->segment = current_segment;
                chunk->batch = batch;
                worker.queue.push_back(std::move(chunk));
                ++batch->handed[current_segment];
            };
            for (auto& chunk : full_chunks) {
                hand(chunk);
            }
            if (!record_chunk->Empty()) {
                segment_bytes += record_chunk->Size();
                hand(record_chunk);
            }
            // A copy of the queue length that a spinning worker can watch without the lock.
            worker.queued.store(worker.queue.size(), std::memory_order_release);
            wake = worker.sleeping;
        }
        if (has_ordered) {
            const auto hand = [&](std::unique_ptr<RecordChunk>& chunk) {
                chunk->segment = current_segment;
                chunk->batch = batch;
                // The number of normal chunks that must be recorded first, including those queued
                // just above. If the segment has had 3 so far, this chunk waits until 3 are
                // recorded.
                chunk->after = batch->handed[current_segment];
                ordered_queue.push_back(std::move(chunk));
            };
            for (auto& chunk : ordered_full) {
                hand(chunk);
            }
            if (!ordered_chunk->Empty()) {
                hand(ordered_chunk);
            }
            ordered_queued.store(ordered_queue.size(), std::memory_order_release);
            // No wake-up is needed while ordered work is running, since the worker running it
            // looks at the queue again when it finishes.
            wake = wake || (!ordered_running && worker.sleeping);
        }
        // One wake-up is enough: until the worker runs again, later hand-overs
        // find it awake and spare the futex call.
        worker.sleeping = worker.sleeping && !wake;
        // The fresh chunks come in the same hold of the lock: every extra
        // acquisition is one more chance to collide with a worker and sleep.
        if (!record_chunk) {
            // A null pointer means the chunk was handed over above. An empty chunk stays where it
            // is.
            record_chunk = TakeFreeChunk();
        }
        if (!ordered_chunk) {
            ordered_chunk = TakeFreeChunk();
        }
    }
    full_chunks.clear();
    ordered_full.clear();
    // Notified after the lock is released, so the woken worker does not run straight into it.
    if (wake) {
        worker.cv.notify_one();
    }
}

// The end is recorded as the segment's last command, so the worker that owns the command buffer
// also closes it. Synchronous submissions end their buffers in SubmitExecution instead.
void Scheduler::RecordEndOfSegment() {
    Record([](vk::CommandBuffer cmdbuf) { Check(cmdbuf.end()); });
}

// The segment being left must already be handed over, as HandOver stamps chunks with
// current_segment. The null slot makes the worker commit a command buffer for the new segment.
void Scheduler::NextSegment() {
    ++current_segment;
    batch->segments[current_segment] = vk::CommandBuffer{};
    segment_bytes = 0;
    active_worker.store(current_segment % workers.size(), std::memory_order_relaxed);
    dynamic_state.Invalidate();
}

// Starts a new segment once the current one is large enough to be worth another worker. It needs
// two workers, and the index check keeps the last segment at MaxSegments - 1, inside the array.
void Scheduler::MaybeSplit() {
    if (workers.size() < 2 || current_segment > MaxSegments - 2 ||
        ZovToggle::Disabled(ZovToggle::ThreadedRecording) ||
        ZovToggle::Disabled(ZovToggle::ParallelRecording)) {
        return;
    }
    const std::size_t bytes = record_chunk->Size() + segment_bytes;
    if (is_rendering) {
        // Splitting inside a pass costs an extra end and restart, so the segment must be twice as
        // large: with the default, 128 KiB inside a pass and 64 KiB outside.
        if (bytes < 2 * split_bytes) {
            return;
        }
        // A pass cannot run on into another command buffer here, so it is ended and marked for
        // resumption. This must come before the end of the command buffer, which is not allowed
        // inside a pass.
        Record([](vk::CommandBuffer cmdbuf) { cmdbuf.endRendering(); });
        is_rendering = false;
        resume_rendering = true;
    } else if (bytes < split_bytes) {
        return;
    }
    if (async_submit) {
        RecordEndOfSegment();
    }
    HandOver();
    NextSegment();
}

// Gives recorded work to the workers early. With force everything goes; otherwise the segment is
// split if large enough, and the rest goes once a chunk is full or the current one holds 32 KiB,
// so that small pieces do not cost a lock each.
void Scheduler::KickRecording(bool force) {
    ProducerScope scope{*this, "KickRecording"};
    if (workers.empty()) {
        return;
    }
    if (direct_segment) {
        LeaveDirectSegment();
    }
    direct_mode = false;
    // The cached draw state stays: handing work over keeps the command
    // buffer, and whatever begins another one forgets the state itself.
    if (force) {
        HandOver();
        return;
    }
    MaybeSplit();
    if (!full_chunks.empty() || record_chunk->Size() >= 32768) {
        HandOver();
    }
}

// Needs recorder_mutex and a non-empty queue. A front chunk in segment 2 with after 3 is ready
// when segments 0 and 1 are fully recorded and segment 2 has at least 3 chunks recorded. Only the
// front is looked at, which keeps ordered work in order across batches too.
bool Scheduler::OrderedReady() const {
    const RecordChunk& chunk = *ordered_queue.front();
    const SubmissionBatch& owner = *chunk.batch;
    for (u32 i = 0; i < chunk.segment; ++i) {
        if (owner.recorded[i] != owner.handed[i]) {
            return false;
        }
    }
    return owner.recorded[chunk.segment] >= chunk.after;
}

// Call with recorder_mutex held. busy and ordered_running cover chunks already taken from a queue
// but still executing.
bool Scheduler::RecordingIdle() const {
    if (!ordered_queue.empty() || ordered_running) {
        return false;
    }
    return std::ranges::all_of(
        workers, [](const auto& worker) { return worker->queue.empty() && !worker->busy; });
}

// The loop of one worker: ready ordered work first, then the next chunk of its own queue, else
// spin briefly and sleep. Chunks execute without the lock; choosing them and counting them happens
// under it.
void Scheduler::RecorderThread(std::stop_token stop, u32 index) {
    if (index == 0) {
        Common::SetCurrentThreadName("zov:VkRecorder");
    } else {
        char name[32];
        std::snprintf(name, sizeof(name), "zov:VkRecorder%u", index);
        Common::SetCurrentThreadName(name);
    }
    Worker& worker = *workers[index];
    // ordered_running lets one worker at a time run ordered work, so two submissions cannot
    // overtake each other.
    const auto ordered_ready = [&] {
        return !ordered_queue.empty() && !ordered_running && OrderedReady();
    };
    std::vector<std::unique_ptr<RecordChunk>> taken;
    // The lock is kept from the bookkeeping of one piece of work to the choice of
    // the next, and given up only to spin or sleep when there is none.
    std::unique_lock lock{recorder_mutex};
    while (true) {
        if (worker.queue.empty() && !ordered_ready()) {
            lock.unlock();
            if (active_worker.load(std::memory_order_relaxed) == index) {
                // Nothing is handed over while the producer waits for the GPU, and
                // a spin then only takes the processor from the threads it waits on.
                SpinUntil<1>([&] {
                    return worker.queued.load(std::memory_order_acquire) != 0 ||
                           ordered_queued.load(std::memory_order_acquire) != 0 ||
                           tick_waiters.load(std::memory_order_relaxed) != 0 ||
                           stop.stop_requested();
                });
            }
            lock.lock();
            // Tested again because work may have arrived, or been taken by another worker, while
            // the lock was released.
            if (worker.queue.empty() && !ordered_ready()) {
                // Announced again before every wait, since a hand-over that wakes
                // the worker takes the flag down.
                worker.cv.wait(lock, stop, [&] {
                    if (!worker.queue.empty() || ordered_ready()) {
                        return true;
                    }
                    worker.sleeping = true;
                    return false;
                });
                worker.sleeping = false;
                // The wait also ends on a stop request, but the thread returns only when there is
                // nothing left for it to run.
                if (worker.queue.empty() && !ordered_ready()) {
                    return; // stop requested
                }
            }
        }
        // Checked after every finished chunk, so the worker that records the last chunk an ordered
        // one waits for picks it up itself, and no wake-up is needed for it.
        if (ordered_ready()) {
            do {
                taken.push_back(std::move(ordered_queue.front()));
                ordered_queue.pop_front();
            } while (!ordered_queue.empty() && OrderedReady());
            ordered_running = true;
            ordered_queued.store(ordered_queue.size(), std::memory_order_release);
            lock.unlock();
            for (auto& chunk : taken) {
                // Ordered work belongs to no command buffer and gets a null one, so its callbacks
                // must not record commands.
                chunk->Execute(vk::CommandBuffer{});
            }
            lock.lock();
            for (auto& chunk : taken) {
                free_chunks.push_back(std::move(chunk));
            }
            taken.clear();
            ordered_running = false;
            recorder_idle_cv.notify_all();
            continue;
        }
        std::unique_ptr<RecordChunk> chunk = std::move(worker.queue.front());
        worker.queue.pop_front();
        worker.queued.store(worker.queue.size(), std::memory_order_release);
        worker.busy = true;
        lock.unlock();
        // The slot is used without the lock because only this segment's worker touches it until
        // the counter below is raised.
        vk::CommandBuffer& cmdbuf = chunk->batch->segments[chunk->segment];
        if (!cmdbuf) {
            cmdbuf = worker.pool->Commit();
            BeginOneTime(cmdbuf);
        }
        chunk->Execute(cmdbuf);
        lock.lock();
        // Counted only after execution. Taking the lock for it also makes the command buffer in
        // the slot visible to the worker that submits the batch.
        ++chunk->batch->recorded[chunk->segment];
        free_chunks.push_back(std::move(chunk));
        worker.busy = false;
        if (worker.queue.empty()) {
            recorder_idle_cv.notify_all();
        }
    }
}

// Waits until the workers have run everything recorded so far, asynchronous submissions included.
// It does not wait for the GPU. Without workers there is nothing to wait for.
void Scheduler::SyncRecording() {
    if (workers.empty()) {
        return;
    }
    ProducerScope scope{*this, "KickRecording"};
    if (direct_segment) {
        LeaveDirectSegment();
    }
    direct_mode = false;
    dynamic_state.Invalidate();
    HandOver();
    const auto start = std::chrono::steady_clock::now();
    {
        std::unique_lock lock{recorder_mutex};
        recorder_idle_cv.wait(lock, [&] { return RecordingIdle(); });
    }
    if (ZovStats::enabled) {
        ZovStats::sync_recording_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
    }
}

// Call with submit_mutex held, as both callers do. The callbacks run under that lock just before
// the submit.
void Scheduler::QueueSubmit(SubmitInfo& info, std::span<const vk::CommandBuffer> cmdbufs) {
    // Four stages, one for each wait semaphore, so a submission can have at most four of them.
    static constexpr std::array<vk::PipelineStageFlags, 4> wait_stages{
        vk::PipelineStageFlagBits::eAllCommands,
        vk::PipelineStageFlagBits::eColorAttachmentOutput,
        vk::PipelineStageFlagBits::eAllCommands,
        vk::PipelineStageFlagBits::eAllCommands,
    };
    const vk::TimelineSemaphoreSubmitInfo timeline{
        info.num_wait_semas, info.wait_ticks.data(), info.num_signal_semas,
        info.signal_ticks.data()};
    const vk::SubmitInfo submit{info.num_wait_semas,
                                info.wait_semas.data(),
                                wait_stages.data(),
                                static_cast<u32>(cmdbufs.size()),
                                cmdbufs.data(),
                                info.num_signal_semas,
                                info.signal_semas.data(),
                                &timeline};
    for (const auto& callback : info.before_submit) {
        ASSERT_MSG(static_cast<bool>(callback), "Empty before-submit callback");
        callback();
    }
    const vk::Result result = instance.GetGraphicsQueue().submit(submit, info.fence);
    // Handled ahead of the general check so that the breadcrumbs are reported before the program
    // stops.
    if (result == vk::Result::eErrorDeviceLost) {
        Breadcrumbs::ReportDeviceLost("submit");
        ASSERT_MSG(false, "Device lost during submit");
    }
    Check(result);
}

// Runs on a worker as ordered work, when every segment of the batch is recorded and ended. Slots
// without a command buffer are skipped, and the rest keep segment order.
void Scheduler::SubmitAsync(AsyncSubmission& submission) {
    ZovCopy::WaitAsync();
    std::array<vk::CommandBuffer, MaxSegments> cmdbufs;
    u32 count = 0;
    for (const vk::CommandBuffer cmdbuf : submission.batch->segments) {
        if (cmdbuf) {
            cmdbufs[count++] = cmdbuf;
        }
    }
    recorded_segments.fetch_add(count, std::memory_order_relaxed);
    recorded_submissions.fetch_add(1, std::memory_order_relaxed);
    {
        std::scoped_lock lock{submit_mutex};
        QueueSubmit(submission.info, std::span{cmdbufs.data(), count});
    }
    // Also hands the batch back to the producer: nothing here reads it any more.
    submitted_tick.store(submission.signal, std::memory_order_release);
    submitted_tick.notify_all();
}

// Closes the current batch and submits it. The asynchronous way queues the submission behind its
// own commands and returns at once; the other waits for the workers and submits on this thread.
void Scheduler::SubmitExecution(SubmitInfo& info) {
    ProducerScope scope{*this, "SubmitExecution"};
    if (async_submit) {
        const u64 signal = work_semaphore.NextTick();
        // Called before the command buffer is ended, so the callback can still record commands
        // into this submission.
        if (on_submit) {
            on_submit(info);
        }
        EndRendering();
        resume_rendering = false;
        if (direct_segment) {
            Check(current_cmdbuf.end());
            current_cmdbuf = vk::CommandBuffer{};
            direct_mode = false;
            direct_segment = false;
        } else {
            RecordEndOfSegment();
        }
        ZovCopy::FlushBatch();
        info.AddSignal(work_semaphore.Handle(), signal);
        AsyncSubmission submission{
            batch,
            SubmitInfo{info.wait_semas, info.wait_ticks, info.signal_semas, info.signal_ticks,
                       info.fence, info.num_wait_semas, info.num_signal_semas,
                       std::move(info.before_submit)},
            signal};
        // Comes after the last normal command, the end of the segment, and is handed over with it,
        // so it waits for that command too.
        RecordOrdered([this, submission = std::move(submission)]() mutable {
            SubmitAsync(submission);
        });
        submitting_batches.push_back({batch, signal});
        // Must run before AllocateWorkerCommandBuffers replaces batch, since the chunks are
        // stamped with the batch they belong to.
        KickRecording(true);
        AllocateWorkerCommandBuffers();
        PopPendingOperations();
        return;
    }
    std::unique_lock lock{submit_mutex};
    const u64 signal = work_semaphore.NextTick();
    if (on_submit) {
        on_submit(info);
    }
    EndRendering();
    // The segments' command buffers are read below, so the workers must have finished with them.
    SyncRecording();
    WaitHostCopies();
    resume_rendering = false;
    std::array<vk::CommandBuffer, MaxSegments> cmdbufs;
    u32 count = 0;
    if (workers.empty()) {
        cmdbufs[count++] = current_cmdbuf;
    } else {
        for (u32 i = 0; i <= current_segment; ++i) {
            if (batch->segments[i]) {
                cmdbufs[count++] = batch->segments[i];
            }
        }
        recorded_segments.fetch_add(count, std::memory_order_relaxed);
        recorded_submissions.fetch_add(1, std::memory_order_relaxed);
    }
    // Without asynchronous submission no end has been recorded, so every command buffer is closed
    // here, now that no worker uses it.
    for (u32 i = 0; i < count; ++i) {
        Check(cmdbufs[i].end());
    }
    info.AddSignal(work_semaphore.Handle(), signal);
    QueueSubmit(info, std::span{cmdbufs.data(), count});
    submitted_tick.store(signal, std::memory_order_release);
    submitted_tick.notify_all();
    AllocateWorkerCommandBuffers();
    PopPendingOperations();
}

void Scheduler::Finish() {
    // Read before the flush, which moves the current tick on; afterwards it would name work not
    // yet submitted.
    const u64 tick = CurrentTick();
    Flush();
    Wait(tick);
}

// A tick not yet submitted would never be reached, so it is flushed first: with current tick 12,
// waiting for 12 flushes and waiting for 11 does not.
void Scheduler::Wait(u64 tick) {
    if (tick >= CurrentTick()) {
        Flush();
    }
    ZovWaitTrace::Scope trace;
    const auto start = std::chrono::steady_clock::now();
    if (!IsFree(tick)) {
        // Tells a spinning worker to go to sleep, as this thread hands nothing over while it
        // waits.
        tick_waiters.fetch_add(1, std::memory_order_relaxed);
        if (!PollTick(tick)) {
            work_semaphore.Wait(tick);
        }
        tick_waiters.fetch_sub(1, std::memory_order_relaxed);
    }
    if (ZovStats::enabled) {
        ZovStats::tick_wait_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
    }
}

bool Scheduler::PollTick(u64 tick) {
    // A tick the GPU reaches within the spin costs no sleep in the driver, whose
    // queue thread would otherwise spend a wake-up on us for every tick; with idle
    // cores that wake-up crosses processors and the queue thread is what we wait on.
    // Refreshing asks the driver, so it is done only now and then.
    return SpinUntil<256>([&] { return IsFree(tick); });
}

// Waits for the queue submit of a tick, not for the GPU. The tick must belong to work already
// flushed, or nothing advances the value. The loop is needed because each submission wakes it:
// waiting for 9, it sleeps again after seeing 8.
void Scheduler::WaitSubmitted(u64 tick) {
    u64 seen = submitted_tick.load(std::memory_order_acquire);
    while (seen < tick) {
        submitted_tick.wait(seen, std::memory_order_acquire);
        seen = submitted_tick.load(std::memory_order_acquire);
    }
}

} // namespace Vulkan
