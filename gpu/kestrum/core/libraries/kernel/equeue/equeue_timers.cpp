// Timers of the event queues on the kernel service's io_context, the short
// high-resolution timers that waiters poll, the timer entries and the wait
// statistics.

#include <algorithm>
#include <cstdio>

#include <boost/asio/error.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/kernel/equeue/equeue.h"
#include "kernel_service.h"

namespace Libraries::Kernel {

namespace {

// Tag given to the LOG_* calls of the timer callbacks below.
constexpr const char* kLogClass = "Kernel.Event";
// Shorter high-resolution timers are polled by the waiter instead.
constexpr u64 kSmallTimerNs = 1'200'000;

using Clock = std::chrono::steady_clock;

// Adds a signed tick count to a time point and clamps instead of wrapping. A huge interval thus
// becomes a deadline that never arrives, where a wrapped sum would lie in the past and fire at
// once.
Clock::time_point SaturatingAdd(Clock::time_point at, s64 ns) {
    const s64 now = at.time_since_epoch().count();
    s64 sum;
    if (__builtin_add_overflow(now, ns, &sum)) {
        return ns > 0 ? Clock::time_point::max() : Clock::time_point::min();
    }
    return Clock::time_point{Clock::duration{sum}};
}

// Guards equeue_wait_stats, which RecordEqueueWait fills and ReportEqueueWaits sorts, prints and
// empties.
std::mutex equeue_wait_mutex;
std::vector<EqueueWaitStat> equeue_wait_stats;

} // namespace

// The factor is 2^64 / 10^9 rounded down, so any tv_nsec below one second fits in 64 bits. The
// rounding can cost a nanosecond on the way back: 500,000,000 ns returns from BintimeToNanoseconds
// as 499,999,999.
OrbisKernelBintime ToBintime(const OrbisKernelTimespec& ts) {
    return {ts.tv_sec, static_cast<u64>(ts.tv_nsec) * 18'446'744'073ull};
}

// Only the upper 32 bits of the fraction are used, because their product with 10^9 still fits in
// 64 bits; the full fraction would overflow.
u64 BintimeToNanoseconds(const OrbisKernelBintime& bt) {
    return static_cast<u64>(bt.sec) * 1'000'000'000ull +
           (((bt.frac >> 32) * 1'000'000'000ull) >> 32);
}

// Arms the timer of an event that is already registered and returns false when there is none.
// m_mutex is held throughout, which is fine because async_wait never runs its handler from inside
// the call.
bool EqueueInternal::ScheduleEvent(u64 id, s16 filter, TimerCallbackFn callback) {
    std::scoped_lock lock{m_mutex};
    const auto found = Find(id, filter);
    if (found == m_events.end()) {
        return false;
    }
    ASSERT(filter == OrbisKernelEvent::Timer || filter == OrbisKernelEvent::HrTimer);
    EqueueEvent& record = *found;
    // A timer that exists means a repeat. With an expiry at 100 ms and an interval of 16 ms the
    // next one is at 116 ms, even if the callback only ran at 103 ms.
    if (record.timer) {
        // From the previous expiry, so periods do not drift with latency.
        record.timer->expires_at(SaturatingAdd(record.timer->expiry(), record.timer_interval));
    } else {
        record.timer = std::make_unique<boost::asio::steady_timer>(io_context);
        record.timer->expires_at(SaturatingAdd(Clock::now(), record.timer_interval));
    }
    // The completion finds the queue again by handle: it may be deleted by then.
    record.timer->async_wait([handle = m_handle, kevent = record.event,
                              callback](const boost::system::error_code& error) {
        // Cancelling the timer, destroying it or setting a new expiry completes the pending wait
        // with this error, so the callback must not run.
        if (error == boost::asio::error::operation_aborted) {
            LOG_DEBUG(kLogClass, "Timer cancelled");
            return;
        }
        if (error) {
            LOG_ERROR(kLogClass, "Timer callback error: {}", error.message());
            return;
        }
        callback(handle, kevent);
    });
    KernelSignalRequest();
    return true;
}

// Each expiry arms the next one, so a periodic timer is a chain of single waits. The chain ends
// when the queue or the event is gone, or after the first expiry if the event is flagged OneShot.
void TimerCallback(s64 eq, const OrbisKernelEvent& kevent) {
    const auto queue = GetEqueue(eq);
    if (!queue || !queue->EventExists(kevent.ident, kevent.filter)) {
        return;
    }
    queue->TriggerEvent(kevent.ident, OrbisKernelEvent::Timer, nullptr);
    if ((kevent.flags & OrbisKernelEvent::OneShot) == 0) {
        queue->ScheduleEvent(kevent.ident, kevent.filter, TimerCallback);
    }
}

// Nothing is scheduled again here: a high-resolution timer fires once for each time it is added.
void HrTimerCallback(s64 eq, const OrbisKernelEvent& kevent) {
    if (const auto queue = GetEqueue(eq)) {
        queue->TriggerEvent(kevent.ident, OrbisKernelEvent::HrTimer, nullptr);
    }
}

// Stores the timer under its ident without touching io_context. Adding the same ident again
// replaces the entry and restarts its interval from now.
bool EqueueInternal::AddSmallTimer(EqueueEvent& event) {
    const s64 interval = static_cast<s64>(BintimeToNanoseconds(event.hr_delay));
    const auto now = Clock::now();
    SmallTimer timer{{event.event.ident, OrbisKernelEvent::HrTimer,
                      OrbisKernelEvent::Add | OrbisKernelEvent::OneShot, 0, 1, event.event.udata},
                     now,
                     interval};
    {
        std::scoped_lock lock{m_mutex};
        m_small_timers.insert_or_assign(event.event.ident, timer);
    }
    // A waiter sleeping towards a later deadline must see the new one.
    m_cond.notify_all();
    return true;
}

bool EqueueInternal::HasSmallTimer() {
    std::scoped_lock lock{m_mutex};
    return !m_small_timers.empty();
}

bool EqueueInternal::RemoveSmallTimer(u64 id) {
    std::scoped_lock lock{m_mutex};
    return m_small_timers.erase(id) != 0;
}

// Takes no lock itself, so the caller must hold m_mutex. Entries come out in the map's order, not
// by deadline, and ev needs room for num of them. The function only ever lowers next, so the
// caller must set it beforehand.
int EqueueInternal::TakeDueSmallTimers(OrbisKernelEvent* ev, int num, Clock::time_point now,
                                       Clock::time_point& next) {
    int count = 0;
    for (auto it = m_small_timers.begin(); it != m_small_timers.end();) {
        const auto due = SaturatingAdd(it->second.added, it->second.interval);
        if (due <= now && count < num) {
            ev[count++] = it->second.event;
            it = m_small_timers.erase(it);
            continue;
        }
        // Also reached by a due timer that no longer fits. With num 1 and two due timers, the
        // second stays in the map and next becomes its past deadline, so it is not forgotten.
        next = std::min(next, due);
        ++it;
    }
    return count;
}

s32 sceKernelAddTimerEvent(OrbisKernelEqueue eq, s32 id, u32 usec, void* udata) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    EqueueEvent event;
    // The id is sign-extended, so -1 becomes 0xFFFFFFFFFFFFFFFF; sceKernelDeleteTimerEvent must
    // widen it the same way to find the event. The period is stored in whole milliseconds: 16,667
    // us becomes 16.
    event.event = {static_cast<u64>(static_cast<s64>(id)), OrbisKernelEvent::Timer,
                   OrbisKernelEvent::Add, 0, usec / 1000, udata};
    return queue->AddEvent(event) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelDeleteTimerEvent(OrbisKernelEqueue eq, s32 id) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    return queue->RemoveEvent(static_cast<u64>(static_cast<s64>(id)), OrbisKernelEvent::Timer)
               ? ORBIS_OK
               : ORBIS_KERNEL_ERROR_ENOENT;
}

s32 sceKernelAddHRTimerEvent(OrbisKernelEqueue eq, s32 id, OrbisKernelTimespec* ts, void* udata) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // Tested after the handle, so a bad queue together with a null time reports EBADF.
    if (ts == nullptr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    EqueueEvent event;
    event.event = {static_cast<u64>(static_cast<s64>(id)), OrbisKernelEvent::HrTimer,
                   OrbisKernelEvent::Add | OrbisKernelEvent::OneShot, 0, 0, udata};
    event.hr_delay = ToBintime(*ts);
    const u64 total = static_cast<u64>(ts->tv_sec) * 1'000'000'000ull + static_cast<u64>(ts->tv_nsec);
    // 1,199,999 ns goes to the polled timers and 1,200,000 ns to AddEvent. The signs are tested
    // because a negative part wraps in the unsigned total.
    if (ts->tv_sec >= 0 && ts->tv_nsec >= 0 && total < kSmallTimerNs) {
        queue->AddSmallTimer(event);
        return ORBIS_OK;
    }
    return queue->AddEvent(event) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelDeleteHRTimerEvent(OrbisKernelEqueue eq, s32 id) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // The short timers first, then the regular ones, whatever else is pending.
    const u64 ident = static_cast<u64>(static_cast<s64>(id));
    // The short-circuit means one call removes one timer: if the id is in both places, the regular
    // timer stays until the next call.
    return queue->RemoveSmallTimer(ident) || queue->RemoveEvent(ident, OrbisKernelEvent::HrTimer)
               ? ORBIS_OK
               : ORBIS_KERNEL_ERROR_ENOENT;
}

// Adds one wait to the row for this name; queues that share a name share a row. The name is copied
// only when its row is created.
void RecordEqueueWait(std::string_view name, u64 ns, u64 events) {
    std::scoped_lock lock{equeue_wait_mutex};
    auto found = std::find_if(equeue_wait_stats.begin(), equeue_wait_stats.end(),
                              [name](const EqueueWaitStat& stat) { return stat.name == name; });
    if (found == equeue_wait_stats.end()) {
        // insert may move the whole vector, so the iterator it returns replaces the old one.
        found = equeue_wait_stats.insert(equeue_wait_stats.end(), EqueueWaitStat{std::string(name)});
    }
    found->waits += 1;
    found->ns += ns;
    found->events += events;
}

void ReportEqueueWaits(double frames) {
    std::scoped_lock lock{equeue_wait_mutex};
    // Returning here keeps the rows, so they go on accumulating until a report with a positive
    // frame count.
    if (frames <= 0 || equeue_wait_stats.empty()) {
        return;
    }
    std::stable_sort(equeue_wait_stats.begin(), equeue_wait_stats.end(),
                     [](const EqueueWaitStat& a, const EqueueWaitStat& b) { return a.ns > b.ns; });
    std::printf("Guest event waits per frame:");
    // Only the six names with the longest total wait are printed, but the clear below drops all
    // rows. Over 60 frames, 120 waits and 30,000,000 ns print as 2.0 waits and 0.50 ms.
    const std::size_t rows = std::min<std::size_t>(equeue_wait_stats.size(), 6);
    for (std::size_t i = 0; i < rows; ++i) {
        const EqueueWaitStat& stat = equeue_wait_stats[i];
        std::printf("%s %s %.1f waits %.2f ms %.1f events", i == 0 ? "" : ";", stat.name.c_str(),
                    static_cast<double>(stat.waits) / frames,
                    static_cast<double>(stat.ns) / (frames * 1e6),
                    static_cast<double>(stat.events) / frames);
    }
    std::printf("\n");
    std::fflush(stdout);
    equeue_wait_stats.clear();
}

} // namespace Libraries::Kernel
