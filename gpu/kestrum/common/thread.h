#pragma once

// Thread naming and precise sleeping.

#include <chrono>
#include <string>

#include "common/types.h"

namespace Common {

// The system keeps 15 bytes of a thread's name; the full name goes to the
// guest runtime's registry, which reports, dumps and the profiler read.
// Without the runtime only the system name is set.
void SetCurrentThreadName(const char* name);

// The full name the guest runtime's registry holds for a thread of this
// process, else the system's (possibly truncated) name; empty when unknown.
std::string GetThreadFullName(u32 thread_id);

// No effect on this host.
void SetCurrentThreadRealtime(std::chrono::nanoseconds period);

// Sleeps on the monotonic clock until duration has passed. An interruptible
// sleep returns false when a signal ends it early. remaining, when given,
// receives the part of duration not yet elapsed (0 once it has).
bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool interruptible);

// Paces a loop at target_interval: time one interval leaves unused is slept
// at the start of the next; overruns and oversleeps are paid back later.
class AccurateTimer {
public:
    explicit AccurateTimer(std::chrono::nanoseconds target_interval);

    void Start();
    void End();
    // The wait carried into the next Start; negative after an overrun.
    std::chrono::nanoseconds TotalWait() const {
        return total_wait;
    }

private:
    std::chrono::nanoseconds target_interval{};
    std::chrono::nanoseconds total_wait{};
    std::chrono::steady_clock::time_point start_time{};
};

} // namespace Common
