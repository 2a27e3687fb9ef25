// Polling with a growing back-off, for the timed lock calls that wait
// without a timed host wait.
#pragma once

#include <cstdint>
#include <ctime>
#include <immintrin.h>
#include <sched.h>

#include "runtime_host.h"

// Tries `attempt` until it succeeds (true) or the real-time clock reaches
// `deadline` (false). Between tries: a processor pause for the first 64,
// a yield of the time slice for the next 64, then 1 ms sleeps.
template <typename Attempt>
bool poll_until_realtime(uint64_t deadline, Attempt attempt) {
    for (uint32_t tries = 0;; tries++) {
        if (host_realtime_ns() >= deadline) {
            return false;
        }
        if (tries < 64) {
            _mm_pause();
        } else if (tries < 128) {
            sched_yield();
        } else {
            timespec millisecond{0, 1'000'000};
            nanosleep(&millisecond, nullptr);
        }
        if (attempt()) {
            return true;
        }
    }
}
