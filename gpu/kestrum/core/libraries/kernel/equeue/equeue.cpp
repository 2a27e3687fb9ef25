// Event records, the queue's add, remove, trigger and wait, and the
// registry of queues.

#include "core/libraries/kernel/equeue/equeue.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/logging/log.h"
#include "common/rdtsc.h"
#include "core/libraries/kernel/equeue/equeue_registry.h"
#include "kernel_service.h"

namespace Libraries::Kernel {

namespace {

// The registry outlives every user: it is never destroyed, so no exit
// handler frees a queue (and its timers) after the timer service is gone.
struct Registry {
    // Guards the map alone; each queue has its own mutex. Lookups copy the shared_ptr under this
    // lock and let go of it before the queue is used, so the two locks are not held together.
    std::mutex mutex;
    std::unordered_map<int, std::shared_ptr<EqueueInternal>> queues;
};

Registry& kqueues() {
    static Registry* const registry = [] {
        auto* created = new Registry;
        created->queues.max_load_factor(1.0f);
        return created;
    }();
    return *registry;
}

// Shared by both ways of creating a queue. Handles count up from 262144 and are not handed out
// again after a deletion, so a stale handle does not reach a newer queue.
std::atomic<int> next_equeue_handle{262144};

} // namespace

// The cases come from the same list that fills the Filter enum, so a filter added there gets its
// name here too.
std::string_view FilterName(s16 filter) {
    switch (filter) {
#define ZOV_EVENT_FILTER(name, value)                                                              \
    case value:                                                                                    \
        return #name;
#include "core/libraries/kernel/equeue/event_names.inc"
#undef ZOV_EVENT_FILTER
    default:
        return {};
    }
}

std::string_view FlagName(u16 flag) {
    switch (flag) {
#define ZOV_EVENT_FLAG(name, value)                                                                \
    case value:                                                                                    \
        return #name;
#include "core/libraries/kernel/equeue/event_names.inc"
#undef ZOV_EVENT_FLAG
    default:
        return {};
    }
}

int NextEqueueHandle() {
    return next_equeue_handle.fetch_add(1);
}

std::shared_ptr<EqueueInternal> CreateEqueue(std::string_view name, int handle) {
    auto queue = std::make_shared<EqueueInternal>(handle, name);
    std::scoped_lock lock{kqueues().mutex};
    // Assignment replaces a queue already under this handle without closing it, so each caller
    // must bring a fresh handle from NextEqueueHandle.
    kqueues().queues[handle] = queue;
    return queue;
}

std::shared_ptr<EqueueInternal> GetEqueue(OrbisKernelEqueue eq) {
    std::scoped_lock lock{kqueues().mutex};
    // Only the low 32 bits count: 0x100040000 finds the queue with handle 262144 (0x40000).
    const auto found = kqueues().queues.find(static_cast<int>(eq));
    return found != kqueues().queues.end() ? found->second : nullptr;
}

bool DeleteEqueue(OrbisKernelEqueue eq) {
    std::shared_ptr<EqueueInternal> queue;
    {
        std::scoped_lock lock{kqueues().mutex};
        const auto found = kqueues().queues.find(static_cast<int>(eq));
        if (found == kqueues().queues.end()) {
            return false;
        }
        // The reference is moved out so that Close runs after the registry lock is released. Of
        // two threads deleting the same handle, one finds the entry and the other gets false.
        queue = std::move(found->second);
        kqueues().queues.erase(found);
    }
    queue->Close();
    return true;
}

// Ident, filter, flags and udata stay, so the record remains registered and can be triggered
// again.
void EqueueEvent::Clear() {
    is_triggered = false;
    event.fflags = 0;
    event.data = 0;
}

void EqueueEvent::Trigger(void* trigger_data) {
    is_triggered = true;
    event.data = reinterpret_cast<u64>(trigger_data);
}

void EqueueEvent::TriggerUser(void* trigger_data) {
    is_triggered = true;
    // A user event hands its payload back in udata, replacing the pointer given when it was added;
    // Clear does not restore the old one.
    event.udata = trigger_data;
}

void EqueueEvent::TriggerTimer() {
    is_triggered = true;
    // Counts expirations since the last delivery: three before a wait are delivered as one event
    // with data 3, and Clear then restarts the count at 0.
    event.data++;
}

void EqueueEvent::TriggerDisplay(void* hint) {
    is_triggered = true;
    OrbisVideoOutEventHint event_hint{reinterpret_cast<u64>(hint)};
    // The record already counts as triggered here; a zero hint, a hint for another event or ident
    // 254 only leaves its data as it was.
    if (event_hint.raw == 0 || event_hint.event_id != event.ident || event.ident == 254) {
        return;
    }
    OrbisVideoOutEventData data{event.data};
    data.time = Common::FencedRDTSC() & 0xFFF;
    // The count has four bits, so it stops at 15 instead of wrapping to 0. Two triggers between
    // deliveries give 2, twenty give 15, and flip_arg is that of the latest.
    data.count = data.count == 15 ? 15 : data.count + 1;
    data.flip_arg = event_hint.flip_arg;
    event.data = data.raw;
}

EqueueInternal::EqueueInternal(OrbisKernelEqueue handle, std::string_view name)
    : m_handle{handle}, m_name{name} {
    m_small_timers.max_load_factor(1.0f);
}

EqueueInternal::~EqueueInternal() = default;

std::vector<EqueueEvent>::iterator EqueueInternal::Find(u64 id, s16 filter) {
    return std::find_if(m_events.begin(), m_events.end(), [id, filter](const EqueueEvent& e) {
        return e.event.ident == id && e.event.filter == filter;
    });
}

bool EqueueInternal::AddEvent(EqueueEvent& event) {
    // Copied now because event is moved from inside the locked block, while the scheduling below
    // still needs both values.
    const u64 ident = event.event.ident;
    const s16 filter = event.event.filter;
    {
        std::scoped_lock lock{m_mutex};
        if (m_closed) {
            return false;
        }
        event.time_added = std::chrono::steady_clock::now();
        if (filter == OrbisKernelEvent::Timer) {
            // A period under 1 ms would re-arm at once and keep the timer
            // service busy: 1 ms is the shortest.
            const u64 ms = std::clamp<u64>(event.event.data, 1, INT64_MAX / 1'000'000);
            // The clamp's upper bound keeps this product within s64. A period of 0 becomes
            // 1'000'000 ns.
            event.timer_interval = static_cast<s64>(ms) * 1'000'000;
        } else if (filter == OrbisKernelEvent::HrTimer) {
            event.timer_interval =
                static_cast<s64>(std::min<u64>(BintimeToNanoseconds(event.hr_delay), INT64_MAX));
        }
        const auto existing = Find(ident, filter);
        if (existing != m_events.end()) {
            // Ident and filter together are the key, so adding the same pair again makes no second
            // record. The old one keeps its flags, data and triggered state.
            existing->timer_interval = event.timer_interval;
            existing->event.udata = event.event.udata;
            return true;
        }
        // On entry data held a timer's period or the address of its delay; from here on it is the
        // delivered value and must start at 0.
        event.event.data = 0;
        event.event.flags &= ~OrbisKernelEvent::Add;
        // Only user events choose for themselves: without Clear, a triggered one stays triggered
        // and is returned by every wait until it is removed.
        if (filter != OrbisKernelEvent::User) {
            event.event.flags |= OrbisKernelEvent::Clear;
        }
        m_events.push_back(std::move(event));
    }
    if (filter == OrbisKernelEvent::HrTimer) {
        return ScheduleEvent(ident, filter, HrTimerCallback);
    }
    if (filter == OrbisKernelEvent::Timer) {
        return ScheduleEvent(ident, filter, TimerCallback);
    }
    return true;
}

bool EqueueInternal::RemoveEvent(u64 id, s16 filter) {
    std::scoped_lock lock{m_mutex};
    const auto found = Find(id, filter);
    if (found == m_events.end()) {
        return false;
    }
    m_events.erase(found);
    return true;
}

bool EqueueInternal::TriggerEvent(u64 ident, s16 filter, void* trigger_data) {
    bool matched = false;
    {
        std::scoped_lock lock{m_mutex};
        for (EqueueEvent& record : m_events) {
            if (record.event.ident != ident || record.event.filter != filter) {
                continue;
            }
            matched = true;
            // The filter decides where the payload goes: udata for user events, nowhere for
            // timers, which only count, a packed word for video-out, and data for the rest.
            if (filter == OrbisKernelEvent::User) {
                record.TriggerUser(trigger_data);
            } else if (filter == OrbisKernelEvent::Timer || filter == OrbisKernelEvent::HrTimer) {
                record.TriggerTimer();
            } else if (filter == OrbisKernelEvent::VideoOut) {
                record.TriggerDisplay(trigger_data);
            } else {
                record.Trigger(trigger_data);
            }
        }
    }
    m_cond.notify_one();
    return matched;
}

bool EqueueInternal::EventExists(u64 id, s16 filter) {
    std::scoped_lock lock{m_mutex};
    return Find(id, filter) != m_events.end();
}

int EqueueInternal::EventCapacity() {
    std::scoped_lock lock{m_mutex};
    // A snapshot: records added afterwards cannot overrun the caller's array, since the wait
    // delivers no more than the num it is given.
    const std::size_t pending = m_events.size() + m_small_timers.size();
    return static_cast<int>(std::clamp<std::size_t>(pending, 1, INT32_MAX));
}

int EqueueInternal::GetTriggeredEvents(OrbisKernelEvent* ev, int num) {
    int count = 0;
    for (auto it = m_events.begin(); it != m_events.end() && count < num;) {
        if (!it->IsTriggered()) {
            ++it;
            continue;
        }
        // Copied before Clear, which would zero the data being delivered. Triggered records beyond
        // num are left as they are for the next wait.
        ev[count++] = it->event;
        if ((it->event.flags & OrbisKernelEvent::Clear) != 0) {
            it->Clear();
        }
        if ((it->event.flags & OrbisKernelEvent::OneShot) != 0) {
            it = m_events.erase(it);
        } else {
            ++it;
        }
    }
    return count;
}

int EqueueInternal::WaitForEvents(OrbisKernelEvent* ev, int num, const OrbisKernelUseconds* timo) {
    return WaitForEventsFor(ev, num, timo ? std::optional<u64>{*timo} : std::nullopt);
}

int EqueueInternal::WaitForEventsFor(OrbisKernelEvent* ev, int num, std::optional<u64> micros) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock{m_mutex};
    const auto deadline =
        micros ? Clock::now() + std::chrono::nanoseconds{static_cast<s64>(
                                    std::min<u64>(*micros, u64{INT64_MAX} / 1000 / 2) * 1000)}
               : Clock::time_point::max();
    // Due short timers and triggered events are looked at together on every
    // pass; while short timers are pending the sleep ends at the earliest of
    // them, so a short timer is delivered late by no more than a wake-up.
    for (;;) {
        if (m_closed) {
            return kClosed;
        }
        const auto now = Clock::now();
        auto next_short = Clock::time_point::max();
        int count = TakeDueSmallTimers(ev, num, now, next_short);
        // Short timers fill the array first; registered events get the slots that remain.
        count += GetTriggeredEvents(ev + count, num - count);
        if (count > 0 || now >= deadline) {
            return count;
        }
        const auto wake = std::min(deadline, next_short);
        // The maximum stands for no deadline and no pending short timer, so the wait is untimed.
        // Either wait releases the mutex, which is why m_closed is read again on each pass.
        if (wake == Clock::time_point::max()) {
            m_cond.wait(lock);
        } else {
            m_cond.wait_until(lock, wake);
        }
    }
}

void EqueueInternal::Close() {
    std::vector<EqueueEvent> events;
    {
        std::scoped_lock lock{m_mutex};
        // Set under the mutex, so a later AddEvent is refused and each waiter sees it on its next
        // pass.
        m_closed = true;
        // Destroying the timers cancels their pending waits.
        events = std::move(m_events);
        m_events.clear();
        m_small_timers.clear();
        events.clear();
    }
    // Every waiter has to wake, as each must return kClosed.
    m_cond.notify_all();
}

} // namespace Libraries::Kernel
