#pragma once

// The guest's kernel event queues: registered events (user events, timers,
// and the GPU and video-out events other libraries add), their triggers and
// the waits that deliver them. The registry shares ownership of each queue
// with whoever is using it, so deleting a queue never frees it under a
// waiter, a trigger or a timer completion; a deleted queue is closed, its
// waiters return and its timers are cancelled.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/types.h"

namespace Libraries::Kernel {

using OrbisKernelEqueue = s64;
using OrbisKernelUseconds = u32;

inline constexpr s32 ORBIS_OK = 0;
inline constexpr s32 ORBIS_KERNEL_ERROR_ENOENT = static_cast<s32>(0x80020002);
inline constexpr s32 ORBIS_KERNEL_ERROR_EBADF = static_cast<s32>(0x80020009);
inline constexpr s32 ORBIS_KERNEL_ERROR_ENOMEM = static_cast<s32>(0x8002000C);
inline constexpr s32 ORBIS_KERNEL_ERROR_EFAULT = static_cast<s32>(0x8002000E);
inline constexpr s32 ORBIS_KERNEL_ERROR_EINVAL = static_cast<s32>(0x80020016);
inline constexpr s32 ORBIS_KERNEL_ERROR_ETIMEDOUT = static_cast<s32>(0x8002003C);
inline constexpr s32 ORBIS_KERNEL_ERROR_ENAMETOOLONG = static_cast<s32>(0x8002003F);

struct OrbisKernelEvent {
    enum Filter : s16 {
#define ZOV_EVENT_FILTER(name, value) name = value,
#include "core/libraries/kernel/equeue/event_names.inc"
#undef ZOV_EVENT_FILTER
    };
    enum Flags : u16 {
#define ZOV_EVENT_FLAG(name, value) name = value,
#include "core/libraries/kernel/equeue/event_names.inc"
#undef ZOV_EVENT_FLAG
    };

    u64 ident;
    s16 filter;
    u16 flags;
    u32 fflags;
    u64 data;
    void* udata;
};
static_assert(sizeof(OrbisKernelEvent) == 32);
static_assert(offsetof(OrbisKernelEvent, ident) == 0 && offsetof(OrbisKernelEvent, filter) == 8 &&
              offsetof(OrbisKernelEvent, flags) == 10 && offsetof(OrbisKernelEvent, fflags) == 12 &&
              offsetof(OrbisKernelEvent, data) == 16 && offsetof(OrbisKernelEvent, udata) == 24);

// The filter's name; empty for a value without one.
std::string_view FilterName(s16 filter);
// The flag's name; empty for a value that is not exactly one flag.
std::string_view FlagName(u16 flag);

struct OrbisKernelTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};
static_assert(sizeof(OrbisKernelTimespec) == 16);

struct OrbisKernelBintime {
    s64 sec;
    u64 frac; // 2^64 is one second
};
static_assert(sizeof(OrbisKernelBintime) == 16);

OrbisKernelBintime ToBintime(const OrbisKernelTimespec& ts);
u64 BintimeToNanoseconds(const OrbisKernelBintime& bt);

// The trigger data of a video-out event and the data it delivers.
union OrbisVideoOutEventHint {
    u64 raw;
    struct {
        u64 event_id : 8;
        u64 video_id : 8;
        u64 flip_arg : 48;
    };
};
union OrbisVideoOutEventData {
    u64 raw;
    struct {
        u64 time : 12;
        u64 count : 4;
        u64 flip_arg : 48;
    };
};

// One registered event. Moved, never copied: it owns its timer.
struct EqueueEvent {
    OrbisKernelEvent event{};
    void* data = nullptr; // the adder's own; never read here
    std::chrono::steady_clock::time_point time_added{};
    s64 timer_interval = 0; // ns
    // An HrTimer's delay as the game gave it, kept by value.
    OrbisKernelBintime hr_delay{};
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool is_triggered = false;

    void Clear();
    void Trigger(void* trigger_data);
    void TriggerUser(void* trigger_data);
    void TriggerTimer();
    void TriggerDisplay(void* hint);
    bool IsTriggered() const {
        return is_triggered;
    }
    bool operator==(const EqueueEvent& other) const {
        return event.ident == other.event.ident && event.filter == other.event.filter;
    }
};

class EqueueInternal {
public:
    using TimerCallbackFn = void (*)(s64 eq, const OrbisKernelEvent& kevent);

    struct SmallTimer {
        OrbisKernelEvent event;
        std::chrono::steady_clock::time_point added;
        s64 interval; // ns
    };

    // What a wait answers when the queue was deleted under it.
    static constexpr int kClosed = -1;

    EqueueInternal(OrbisKernelEqueue handle, std::string_view name);
    ~EqueueInternal();

    bool AddEvent(EqueueEvent& event);
    bool RemoveEvent(u64 id, s16 filter);
    bool TriggerEvent(u64 ident, s16 filter, void* trigger_data);
    bool EventExists(u64 id, s16 filter);
    // Null timo: no limit. kClosed when the queue was deleted meanwhile.
    int WaitForEvents(OrbisKernelEvent* ev, int num, const OrbisKernelUseconds* timo);
    // As above with a 64-bit time-out in microseconds, saturated.
    int WaitForEventsFor(OrbisKernelEvent* ev, int num, std::optional<u64> micros);
    // The most events one wait could deliver now: one per record and per
    // short timer (at least 1, for records added while it waits).
    int EventCapacity();
    // The caller holds m_mutex.
    int GetTriggeredEvents(OrbisKernelEvent* ev, int num);

    bool ScheduleEvent(u64 id, s16 filter, TimerCallbackFn callback);
    bool AddSmallTimer(EqueueEvent& event);
    bool HasSmallTimer();
    bool RemoveSmallTimer(u64 id);

    // Deletion: drops every record (cancelling timers) and wakes every waiter.
    void Close();

    OrbisKernelEqueue Handle() const {
        return m_handle;
    }
    std::string_view GetName() const {
        return m_name;
    }

private:
    // The record's position, or m_events.end(). Caller holds m_mutex.
    std::vector<EqueueEvent>::iterator Find(u64 id, s16 filter);
    // Moves up to num due short timers to ev; the earliest pending deadline
    // of the others goes to next (max when none). Caller holds m_mutex.
    int TakeDueSmallTimers(OrbisKernelEvent* ev, int num, std::chrono::steady_clock::time_point now,
                           std::chrono::steady_clock::time_point& next);

    const OrbisKernelEqueue m_handle;
    const std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<EqueueEvent> m_events;
    std::unordered_map<u64, SmallTimer> m_small_timers;
    bool m_closed = false;
};

// The queue registered under the handle's low 32 bits, or null.
std::shared_ptr<EqueueInternal> GetEqueue(OrbisKernelEqueue eq);

void TimerCallback(s64 eq, const OrbisKernelEvent& kevent);
void HrTimerCallback(s64 eq, const OrbisKernelEvent& kevent);

// Per-queue statistics of the game's waits, reported once per window.
struct EqueueWaitStat {
    std::string name;
    u64 waits = 0;
    u64 ns = 0;
    u64 events = 0;
};
void RecordEqueueWait(std::string_view name, u64 ns, u64 events);
void ReportEqueueWaits(double frames);

// Guest entries.
s32 posix_kqueue();
s32 posix_kevent(s32 kq, const OrbisKernelEvent* changelist, u64 nchanges,
                 OrbisKernelEvent* eventlist, u64 nevents, const OrbisKernelTimespec* timeout);
s32 sceKernelCreateEqueue(OrbisKernelEqueue* eq, const char* name);
s32 sceKernelDeleteEqueue(OrbisKernelEqueue eq);
s32 sceKernelWaitEqueue(OrbisKernelEqueue eq, OrbisKernelEvent* ev, s32 num, s32* out,
                        OrbisKernelUseconds* timo);
void* sceKernelGetEventUserData(const OrbisKernelEvent* ev);
s32 sceKernelAddUserEvent(OrbisKernelEqueue eq, s32 id);
s32 sceKernelAddUserEventEdge(OrbisKernelEqueue eq, s32 id);
s32 sceKernelAddHRTimerEvent(OrbisKernelEqueue eq, s32 id, OrbisKernelTimespec* ts, void* udata);
s32 sceKernelDeleteHRTimerEvent(OrbisKernelEqueue eq, s32 id);
s32 sceKernelAddTimerEvent(OrbisKernelEqueue eq, s32 id, u32 usec, void* udata);
s32 sceKernelDeleteTimerEvent(OrbisKernelEqueue eq, s32 id);
s32 sceKernelTriggerUserEvent(OrbisKernelEqueue eq, s32 id, void* udata);
s32 sceKernelDeleteUserEvent(OrbisKernelEqueue eq, s32 id);
u64 sceKernelGetEventId(const OrbisKernelEvent* ev);
s32 sceKernelGetEventFilter(const OrbisKernelEvent* ev);
u64 sceKernelGetEventData(const OrbisKernelEvent* ev);

} // namespace Libraries::Kernel
