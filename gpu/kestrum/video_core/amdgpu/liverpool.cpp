/*
 * Takes command buffers from submitting threads, wraps each in a decoder coroutine on its queue,
 * and resumes those coroutines in rotation on one command thread. Submitters push a task and then
 * count it under submit_mutex, which wakes the thread. After the queues run dry the thread does
 * the end-of-frame work, reports decoded frames to the driver and signals idle, in that order. The
 * running totals of submitted and decoded tasks tie these steps together: a frame or an idle
 * signal is matched to a submission count. Where a queue lock and submit_mutex are both held, the
 * queue lock is taken first.
 */
#include "video_core/amdgpu/liverpool.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include <x86intrin.h>

#include "common/assert.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "core/emulator_settings.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/rasterizer_interface.h"
#include "zov_platform.h"
#include "zov_stats.h"
#include "zov_timeline.h"
#include "zov_toggles.h"

namespace AmdGpu {

s32 g_dcb_depth = 0;

namespace {

// The driver until AttachDriver is called, so that the pointer is valid from construction on.
DriverInterface no_driver;

using Clock = std::chrono::steady_clock;

// How long the idle thread spins before it sleeps: ZOV_GPU_SPIN_US, else
// 200 microseconds where 12 or more processors make spinning cheap.
std::chrono::microseconds SpinTime() {
    static const std::chrono::microseconds spin = [] {
        if (std::getenv("ZOV_GPU_SPIN_US") != nullptr) {
            return std::chrono::microseconds{
                std::max(0, EmulatorSettingsImpl::Number("ZOV_GPU_SPIN_US", 0))};
        }
        return std::chrono::microseconds{ZovThreads::Available() >= 12 ? 200 : 0};
    }();
    return spin;
}

// How long the command thread waits for more work before it flushes unsubmitted signals itself.
// Read once; a negative setting counts as 0.
std::chrono::microseconds HonestIdleTime() {
    static const std::chrono::microseconds idle{
        std::max(0, EmulatorSettingsImpl::Number("ZOV_HONEST_IDLE_US", 200))};
    return idle;
}

// On unless the variable's value starts with '0'. When off, IsGpuIdle looks at the count of
// pending submissions alone.
bool HonourWorkRetired() {
    static const bool honour = [] {
        const char* value = std::getenv("ZOV_WORK_RETIRED");
        return value == nullptr || value[0] != '0';
    }();
    return honour;
}

Platform::IrqController& Irq() {
    return *Common::Singleton<Platform::IrqController>::Instance();
}

} // namespace

// Rethrows the exception in flight to get at its text; one not derived from std::exception passes
// on to whoever resumed the task.
void Task::promise_type::unhandled_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        UNREACHABLE_MSG("Unhandled exception: {}", e.what());
    }
}

Liverpool::Liverpool()
    : guest_markers_enabled{EmulatorSettingsImpl::IsVkGuestMarkersEnabled()}, driver{&no_driver} {
    // The interrupt controller is created here, on one thread, before any
    // other thread can raise an interrupt.
    Irq();
    try {
        process_thread = std::jthread{[this](std::stop_token stoken) { Process(stoken); }};
    } catch (const std::system_error& e) {
        ASSERT_MSG(false, "Could not start the GPU command thread: {}", e.what());
    }
}

Liverpool::~Liverpool() {
    // The thread must be gone before the handles are destroyed, since it could still be resuming
    // one of them. Tasks it never finished are left in the queues and are freed here.
    Stop();
    for (GpuQueue& queue : mapped_queues) {
        for (Task::Handle task : queue.submits) {
            task.destroy();
        }
    }
}

void Liverpool::Stop() {
    // The stop request also wakes the thread from its waits, which take the stop token. The
    // joinable check lets a second call, such as the destructor's, pass.
    process_thread.request_stop();
    if (process_thread.joinable()) {
        process_thread.join();
    }
}

void Liverpool::SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) {
    std::shared_ptr<SubmittedCopy> copy;
    if (EmulatorSettingsImpl::IsCopyGpuBuffers()) {
        copy = std::make_shared<SubmittedCopy>();
        copy->data.reserve(dcb.size() + ccb.size());
        copy->data.insert(copy->data.end(), dcb.begin(), dcb.end());
        copy->data.insert(copy->data.end(), ccb.begin(), ccb.end());
        // The guest addresses are noted before the spans are turned to the copy below.
        copy->guest_dcb = dcb.data();
        copy->dcb_dwords = dcb.size();
        copy->guest_ccb = ccb.data();
        copy->ccb_dwords = ccb.size();
        copy->submitted = Clock::now();
        // With 100 DCB and 20 CCB dwords, the first span covers dwords 0 to 99 and the second the
        // 20 from 100 on. The task is given the shared pointer, which keeps this storage alive
        // while it decodes.
        dcb = std::span<const u32>{copy->data}.first(dcb.size());
        ccb = std::span<const u32>{copy->data}.subspan(dcb.size());
    }

    // Held from building the prepared draws until they are enqueued, so both calls reach the same
    // rasterizer.
    std::scoped_lock attached{attach_mutex};
    std::shared_ptr<VideoCore::PreparedSubmission> prepared;
    if (rasterizer != nullptr) {
        prepared = rasterizer->BuildPreparedSubmission(dcb);
    }
    {
        GpuQueue& queue = mapped_queues[0];
        std::scoped_lock lock{queue.m_access};
        // All ones means that nothing was prepared for this submission.
        u64 seq = ~u64{0};
        if (prepared != nullptr) {
            // Numbered under the queue lock, so sequence numbers rise in queue order. The prepared
            // draws are enqueued before the task is, so they are there when decoding starts.
            seq = gfx_submit_seq++;
            rasterizer->EnqueuePreparedSubmission(seq, std::move(prepared));
        }
        queue.submits.push_back(ProcessGraphics(dcb, ccb, seq, std::move(copy)).handle);
    }
    NoteSubmitted(0);
}

void Liverpool::DetachRasterizer(VideoCore::RasterizerInterface* leaving) {
    SendCommand<true>([this, leaving] {
        // A rasterizer attached since then stays. AttachRasterizer takes attach_mutex, so this
        // also waits for a submission that is still calling the old one.
        if (rasterizer == leaving) {
            AttachRasterizer(nullptr);
        }
    });
}

void Liverpool::SubmitAsc(u32 vqid, std::span<const u32> acb, std::optional<u64> mapping) {
    ASSERT_MSG(vqid >= 1 && vqid <= NumComputeRings, "Invalid virtual ASC queue index");
    ++ZovStats::asc_submits;
    // Queue numbers start at 1 and slots at 0, so vqid 1 looks up slot 0. A mapped slot gives the
    // caller's mapping or else its current one; an unmapped slot with no mapping given leaves the
    // ticket without a ring.
    AscTicket ticket{};
    {
        std::scoped_lock lock{asc_mutex};
        if (asc_queues.contains(vqid - 1)) {
            ticket = {true, mapping.value_or(asc_queues[vqid - 1].mapping)};
        } else if (mapping) {
            ticket = {true, *mapping}; // unmapped meanwhile: the task ends at once
        }
    }
    SubmitTask(vqid, ProcessCompute<false>(acb, vqid - 1, ticket));
}

void Liverpool::SubmitTask(u32 qid, Task task) {
    ASSERT_MSG(qid < NumTotalQueues, "Invalid queue index {}", qid);
    {
        GpuQueue& queue = mapped_queues[qid];
        std::scoped_lock lock{queue.m_access};
        queue.submits.push_back(task.handle);
    }
    NoteSubmitted(qid);
}

void Liverpool::NoteSubmitted(u32 qid) {
    std::scoped_lock lock{submit_mutex};
    if (qid == 0) {
        // Only grows, since ServeQueues rotates over this many queues: a first task on queue 5
        // raises it to 6, which takes in queues 0 to 5.
        ++gfx_submitted;
    } else if (qid + 1 > num_mapped_queues.load()) {
        num_mapped_queues = qid + 1;
    }
    ++num_submits;
    ++submissions_total;
    if (qid == 0) {
        ZovTimeline::Note(ZovTimeline::Event::GuestSubmit, 0, submissions_total);
    }
    // New work ends the idle state until an idle signal sets this again.
    work_retired = false;
    submit_cv.notify_one();
}

void Liverpool::NoteSubmitDone(u64 frame) {
    std::scoped_lock lock{submit_mutex};
    if (frame != 0) {
        // Ties the frame to the submissions made so far: with 12 submitted, frame 3 is stored as
        // (12, 3) and is due once 12 tasks are decoded.
        frame_ends.emplace_back(submissions_total, frame);
    }
    mapped_queues[0].dcb_buffer_offset = 0;
    mapped_queues[0].ccb_buffer_offset = 0;
    submit_done = true;
    submit_cv.notify_one();
}

bool Liverpool::IsGpuIdle() const {
    return num_submits == 0 && (work_retired || !HonourWorkRetired());
}

// Reads atomics only, so the spin loop may call it without submit_mutex.
bool Liverpool::HasWork() const {
    return num_commands != 0 || num_submits != 0 || submit_done;
}

void Liverpool::RunQueuedCommands() {
    while (num_commands != 0) {
        if (rasterizer != nullptr) {
            rasterizer->DrainDrawPipe(257, 110, "ProcessCommands");
        }
        Common::UniqueFunction<void> command;
        {
            // Held only to take the command out: a command may itself need submit_mutex, as
            // SignalGpuIdle does. The count drops before the command runs, so zero means none
            // queued, not none running.
            std::scoped_lock lock{submit_mutex};
            command = std::move(command_queue.front());
            command_queue.pop_front();
            --num_commands;
        }
        command();
    }
}

void Liverpool::Process(std::stop_token stoken) {
    Common::SetCurrentThreadName("Kestrum:GpuCommandProcessor");
    ZovStats::gpu_thread_clock = ZovPlatform::ThreadCpuClock();
    gpu_tid = ZovPlatform::CurrentThreadId();
    // From here on SendCommand runs commands posted by this thread at once instead of queueing
    // them, which with wait would block it forever.
    gpu_id.store(std::this_thread::get_id(), std::memory_order_release);
    const std::chrono::microseconds spin = SpinTime();

    while (!stoken.stop_requested()) {
        // GPU signals wait for work not yet handed to the host GPU: give the
        // game a short while to submit more, then flush them ourselves.
        if (rasterizer != nullptr && rasterizer->HonestLabels() &&
            (rasterizer->HasUnsubmittedSignals() || rasterizer->DrawPipePending())) {
            bool woken;
            {
                std::unique_lock lock{submit_mutex};
                woken = submit_cv.wait_for(lock, stoken, HonestIdleTime(),
                                           [this] { return HasWork(); });
            }
            // Not woken means that the time ran out with no work.
            if (!woken && !stoken.stop_requested()) {
                if (rasterizer->PipeSignals()) {
                    rasterizer->RequestSignalFlush();
                } else {
                    rasterizer->Flush();
                }
            }
        }

        const Clock::time_point idle_begin = Clock::now();
        ZovTimeline::Note(ZovTimeline::Event::DecoderIdleBegin, 0, 0);
        if (spin.count() > 0 && num_commands == 0) {
            for (u32 pass = 1; !HasWork() && !stoken.stop_requested(); ++pass) {
                _mm_pause();
                // The clock is read on every 256th pass only, to keep the loop cheap.
                if (pass % 256 == 0 && Clock::now() >= idle_begin + spin) {
                    break;
                }
            }
        }
        {
            std::unique_lock lock{submit_mutex};
            if (!stoken.stop_requested()) {
                // Spinning only puts off the sleep: the condition is tested again under the mutex,
                // so work noted in between is not missed.
                submit_cv.wait(lock, stoken, [this] { return HasWork(); });
            }
            ZovStats::gpu_idle_ns += static_cast<u64>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - idle_begin)
                    .count());
            ZovTimeline::Note(ZovTimeline::Event::DecoderIdleEnd, 0, 0);
        }
        if (stoken.stop_requested()) {
            break;
        }

        ServeQueues(stoken);
        EndFrame();
        // Needed besides the call in ServeQueues: a frame end noted after its last task was
        // decoded finds no further task to trigger it.
        SignalDecodedFrames();
        if (rasterizer != nullptr && !rasterizer->PipeSignals()) {
            rasterizer->DrainDrawPipe(259, 277, "Process");
            rasterizer->WaitDeferredSignals();
        }
        SignalIdle();
    }

    // Nothing runs host commands after this: run what is queued, and from
    // then on posters run their own.
    for (;;) {
        ProcessCommands();
        std::scoped_lock lock{submit_mutex};
        // The empty count and the closing are seen under one lock, so no command can slip in
        // between and leave its poster waiting.
        if (num_commands == 0) {
            commands_closed = true;
            break;
        }
    }
}

void Liverpool::ServeQueues(const std::stop_token& stoken) {
    // Makes the rotation start at the graphics queue: with 3 queues in use it goes 0, 1, 2, 0.
    curr_qid = -1;
    while ((num_submits != 0 || num_commands != 0) && !stoken.stop_requested()) {
        ProcessCommands();
        curr_qid = static_cast<s32>((curr_qid + 1) % num_mapped_queues.load());
        GpuQueue& queue = mapped_queues[curr_qid];
        Task::Handle task;
        {
            std::scoped_lock lock{queue.m_access};
            if (queue.submits.empty()) {
                continue;
            }
            // The handle stays at the front while it runs. Submitters only append and this thread
            // alone removes, so the later pop_front takes this same task.
            task = queue.submits.front();
        }
        // Resuming the same task again is not noted as a new begin.
        if (task != last_decoded) {
            last_decoded = task;
            ZovTimeline::Note(ZovTimeline::Event::DecodeBegin, static_cast<u64>(curr_qid),
                              decoded_total);
        }
        task.resume();
        if (!task.done()) {
            continue; // resumed again on this queue's next turn
        }
        task.destroy();
        ZovTimeline::Note(ZovTimeline::Event::DecodeEnd, static_cast<u64>(curr_qid),
                          decoded_total + 1);
        bool frame_done = false;
        {
            std::scoped_lock queue_lock{queue.m_access};
            queue.submits.pop_front();
            --num_submits;
            std::scoped_lock lock{submit_mutex};
            ++decoded_total;
            if (curr_qid == 0) {
                ++gfx_decoded;
            }
            frame_done = !frame_ends.empty() && frame_ends.front().first <= decoded_total;
            submit_cv.notify_all();
        }
        if (frame_done) {
            // Called after both locks are released, because it takes submit_mutex itself.
            SignalDecodedFrames();
        }
    }
}

namespace {

void RunSubmitHousekeeping(VideoCore::RasterizerInterface& rasterizer, const void*) {
    rasterizer.OnSubmit();
    rasterizer.Flush();
}

// Handed to the draw pipe as raw bytes and copied back with memcpy, so it must stay trivially
// copyable; the same goes for RetiredFrame.
struct IdleSignal {
    Liverpool* liverpool;
    u64 generation;
};

void RunIdleSignal(VideoCore::RasterizerInterface& rasterizer, const void* data) {
    IdleSignal signal;
    std::memcpy(&signal, data, sizeof(signal));
    rasterizer.WaitDeferredSignals();
    // The generation is compared when the callback runs, so work submitted meanwhile cancels the
    // idle signal.
    rasterizer.SignalAfterGpu([signal] { signal.liverpool->SignalGpuIdle(signal.generation); },
                              0, 0);
    rasterizer.SubmitForSignals();
}

struct RetiredFrame {
    DriverInterface* driver;
    u64 frame;
};

void RunFrameRetirement(VideoCore::RasterizerInterface& rasterizer, const void* data) {
    RetiredFrame retired;
    std::memcpy(&retired, data, sizeof(retired));
    ZovTimeline::Note(ZovTimeline::Event::PipeTask, 7, rasterizer.CurrentTick());
    rasterizer.SignalAfterGpu([retired] { retired.driver->NoteFramesRetired(retired.frame); }, 0,
                              0);
    rasterizer.Flush();
}

} // namespace

void Liverpool::EndFrame() {
    if (!submit_done) {
        return;
    }
    if (rasterizer != nullptr) {
        if (rasterizer->PipeSignals()) {
            rasterizer->RunInOrder(RunSubmitHousekeeping, nullptr, 0, ZovToggle::PipelinedTasks,
                                   true);
        } else {
            rasterizer->OnSubmit();
            rasterizer->Flush();
        }
    }
    // While this is set HasWork stays true and the thread would not sleep.
    submit_done = false;
}

void Liverpool::SignalDecodedFrames() {
    u64 frame = 0;
    {
        std::scoped_lock lock{submit_mutex};
        // Several frames may be due at once: with (4, 7) and (6, 8) queued and 6 tasks decoded,
        // both are removed and only frame 8, the latest, is reported.
        while (!frame_ends.empty() && frame_ends.front().first <= decoded_total) {
            frame = frame_ends.front().second;
            frame_ends.pop_front();
        }
    }
    // Zero can stand for no frame because NoteSubmitDone does not queue it.
    if (frame == 0) {
        return;
    }
    // Without a rasterizer there is no GPU work to wait for, so decoded means retired.
    if (rasterizer == nullptr) {
        ZovTimeline::Note(ZovTimeline::Event::FrameRetired, frame, 0);
        driver->NoteFramesRetired(frame);
        return;
    }
    if (rasterizer->PipeSignals()) {
        const RetiredFrame retired{driver, frame};
        if (!rasterizer->RunInOrder(RunFrameRetirement, &retired, sizeof(retired),
                                    ZovToggle::PipelinedTasks, false)) {
            rasterizer->Flush();
        }
        return;
    }
    rasterizer->DrainDrawPipe(259, 2134, "SignalDecodedFrames");
    // Captures the driver pointer itself, so a driver attached later does not receive this frame.
    rasterizer->SignalAfterGpu([driver = driver, frame] { driver->NoteFramesRetired(frame); }, 0,
                               0);
    rasterizer->Flush();
}

void Liverpool::SignalIdle() {
    if (rasterizer != nullptr && rasterizer->HonestLabels()) {
        // Idle only once the GPU has run what was recorded.
        u64 generation;
        {
            std::scoped_lock lock{submit_mutex};
            // If this reads 10 and an eleventh submission arrives before the GPU finishes,
            // SignalGpuIdle drops the signal; the pass that serves the new one sends its own.
            generation = submissions_total;
        }
        if (driver->SubmitLockOnDecode()) {
            bool release;
            {
                std::scoped_lock lock{submit_mutex};
                // The lock is let go only if everything is decoded and nothing came in since the
                // count was read.
                release = num_submits == 0 && submissions_total == generation;
            }
            if (release) {
                driver->ReleaseSubmissionLock();
            }
        }
        if (rasterizer->PipeSignals()) {
            const IdleSignal signal{this, generation};
            rasterizer->RunInOrder(RunIdleSignal, &signal, sizeof(signal),
                                   ZovToggle::PipelinedTasks, false);
        } else {
            rasterizer->SignalAfterGpu([this, generation] { SignalGpuIdle(generation); }, 0, 0);
        }
        return;
    }
    // Without honest labels, decoded counts as retired, so idle is declared here without waiting
    // for the GPU.
    bool idle = false;
    {
        std::scoped_lock lock{submit_mutex};
        if (num_submits == 0) {
            work_retired = true;
            idle = true;
        }
    }
    if (idle) {
        // Raised outside submit_mutex: the handlers run on this thread and may submit, which takes
        // that mutex.
        Irq().Signal(Platform::InterruptId::GpuIdle);
    }
}

void Liverpool::SignalGpuIdle(u64 generation) {
    {
        std::scoped_lock lock{submit_mutex};
        if (num_submits != 0 || submissions_total != generation) {
            return;
        }
        work_retired = true;
    }
    Irq().Signal(Platform::InterruptId::GpuIdle);
}

} // namespace AmdGpu
