// Work on the CPU in step with recorded GPU work: callbacks deferred until
// the GPU passes a tick, host copies ordered with recording and the table
// that tells a guest write whether an outstanding copy may still read its
// range, and guest-visible signals held until earlier host copies are done.

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_copy.h"
#include "zov_stats.h"

namespace Vulkan {

namespace {

u64 ElapsedNs(std::chrono::steady_clock::time_point start) {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
}

void AddTime(std::atomic<u64>& counter, std::chrono::steady_clock::time_point start) {
    if (ZovStats::enabled) {
        counter.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
    }
}

// How long the priority thread blocks on a tick before it looks at its stop
// token again: destruction never submits, so a tick may never come.
constexpr std::chrono::milliseconds PriorityWaitSlice{10};

} // namespace

void Scheduler::DeferOperation(Common::UniqueFunction<void>&& callback) {
    std::scoped_lock lock{pending_ops_mutex};
    pending_ops.push(PendingOp{std::move(callback), work_semaphore.CurrentTick()});
    num_pending_ops.fetch_add(1, std::memory_order_release);
}

void Scheduler::DeferPriorityOperation(Common::UniqueFunction<void>&& callback) {
    {
        std::scoped_lock lock{priority_pending_ops_mutex};
        priority_pending_ops.push(PendingOp{std::move(callback), work_semaphore.CurrentTick()});
    }
    priority_pending_ops_cv.notify_one();
}

void Scheduler::PopPendingOperations() {
    if (num_pending_ops.load(std::memory_order_acquire) == 0) {
        return;
    }
    // The callbacks call caches that only the producer may touch.
    ProducerScope scope{*this, "PopPendingOperations"};
    std::scoped_lock lock{pending_ops_mutex};
    if (pending_ops.empty()) {
        return;
    }
    if (!work_semaphore.IsFree(pending_ops.front().gpu_tick)) {
        ++pending_polls;
        if (pending_polls % 32 != 0 && !ZovToggle::Disabled(ZovToggle::PendingPollLimit)) {
            return;
        }
        work_semaphore.Refresh();
    }
    while (!pending_ops.empty() && work_semaphore.IsFree(pending_ops.front().gpu_tick)) {
        // Taken out first: the callback may defer further callbacks.
        PendingOp op = std::move(pending_ops.front());
        pending_ops.pop();
        num_pending_ops.fetch_sub(1, std::memory_order_release);
        op.callback();
    }
}

void Scheduler::PriorityPendingOpsThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Kestrum:GpuSchedPriorityPendingOpsRunner");
    while (true) {
        PendingOp op;
        {
            std::unique_lock lock{priority_pending_ops_mutex};
            priority_pending_ops_cv.wait(lock, stop, [&] { return !priority_pending_ops.empty(); });
            if (stop.stop_requested()) {
                return;
            }
            op = std::move(priority_pending_ops.front());
            priority_pending_ops.pop();
        }
        while (!work_semaphore.WaitFor(op.gpu_tick, PriorityWaitSlice)) {
            if (stop.stop_requested()) {
                return; // the callback is destroyed unrun
            }
        }
        if (stop.stop_requested()) {
            return;
        }
        op.callback();
    }
}

void Scheduler::NoteHostCopySource(u64 address, u64 size) {
    if (size == 0) {
        return;
    }
    std::scoped_lock lock{host_copy_sources_mutex};
    const u64 seq = ++host_copy_source_seq;
    const u64 first = address >> HostCopyGranuleShift;
    const u64 last = (address + size - 1) >> HostCopyGranuleShift;
    if (last < first || last - first > HostCopyMaxGranules - 1) {
        host_copy_big_seq = seq;
        return;
    }
    for (u64 granule = first; granule <= last; ++granule) {
        HostCopySlot& slot = host_copy_slots[HostCopySlotOf(granule)];
        const bool outstanding = slot.seq > host_copy_sources_done;
        slot.granule = outstanding && slot.granule != granule ? HostCopyWildcard : granule;
        slot.seq = seq;
    }
}

void Scheduler::WaitHostCopiesFor(u64 address, u64 size) {
    bool needed = false;
    {
        std::scoped_lock lock{host_copy_sources_mutex};
        const u64 done = host_copy_sources_done;
        const u64 end = address + (size == 0 ? 1 : size) - 1;
        const u64 first = address >> HostCopyGranuleShift;
        const u64 last = end >> HostCopyGranuleShift;
        if (end < address || last - first > HostCopyMaxGranules - 1 || host_copy_big_seq > done) {
            needed = true;
        } else {
            for (u64 granule = first; granule <= last && !needed; ++granule) {
                const HostCopySlot& slot = host_copy_slots[HostCopySlotOf(granule)];
                needed = slot.seq > done &&
                         (slot.granule == granule || slot.granule == HostCopyWildcard);
            }
        }
        if (!needed) {
            ZovStats::host_copy_waits_skipped.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (needed) {
        WaitHostCopies();
    }
}

void Scheduler::WaitHostCopies() {
    u64 seen;
    {
        std::scoped_lock lock{host_copy_sources_mutex};
        seen = host_copy_source_seq;
    }
    // Every source noted before the wait began is copied once it ends, also
    // when it ends by an exception.
    struct MarkDone {
        Scheduler& scheduler;
        u64 seen;
        ~MarkDone() {
            std::scoped_lock lock{scheduler.host_copy_sources_mutex};
            scheduler.host_copy_sources_done = std::max(scheduler.host_copy_sources_done, seen);
        }
    } mark_done{*this, seen};
    if (host_copies_done.load(std::memory_order_acquire) < host_copies_issued) {
        ZovStats::host_copy_waits.fetch_add(1, std::memory_order_relaxed);
        KickRecording(true);
        const auto start = std::chrono::steady_clock::now();
        while (host_copies_done.load(std::memory_order_acquire) < host_copies_issued) {
            std::this_thread::yield();
        }
        AddTime(ZovStats::host_copies_wait_ns, start);
    }
    const auto start = std::chrono::steady_clock::now();
    ZovCopy::WaitAsync();
    AddTime(ZovStats::copy_threads_wait_ns, start);
}

void Scheduler::SignalAfterHostCopies(std::function<void()> signal) {
    if (RecordsDirectly() && !direct_segment) {
        WaitHostCopies();
        signal();
        return;
    }
    // Fired on a copy-pool or recorder thread, where an exception would end
    // the process without a word.
    ASSERT_MSG(static_cast<bool>(signal), "Empty deferred signal");
    ZovCopy::FlushBatch();
    deferred_signals_issued.fetch_add(1, std::memory_order_acq_rel);
    RecordOrdered([signal = std::move(signal), done = deferred_signals_done]() mutable {
        ZovCopy::AfterCopies([signal = std::move(signal), done = std::move(done)] {
            signal();
            done->fetch_add(1, std::memory_order_acq_rel);
        });
    });
    KickRecording(true);
}

void Scheduler::WaitDeferredSignals() {
    const u64 issued = deferred_signals_issued.load(std::memory_order_acquire);
    if (deferred_signals_done->load(std::memory_order_acquire) >= issued) {
        return;
    }
    if (ZovToggle::Disabled(ZovToggle::OrderedGuestWrites)) {
        return;
    }
    KickRecording(true);
    const auto start = std::chrono::steady_clock::now();
    while (deferred_signals_done->load(std::memory_order_acquire) < issued) {
        ZovCopy::WaitAsync();
        std::this_thread::yield();
    }
    AddTime(ZovStats::host_copies_wait_ns, start);
}

} // namespace Vulkan
