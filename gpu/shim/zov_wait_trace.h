#pragma once

// Where the GPU tick waits come from: time spent in each Scope summed by
// call stack and thread, reported by the video-out frame statistics. On
// with ZOV_WAIT_TRACE=1.

#include <array>
#include <chrono>

#include "common/types.h"

namespace ZovWaitTrace {

class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::array<void*, 10> frames{};
    int depth = 0;
    std::chrono::steady_clock::time_point start{};
};

// Prints the totals since the last report as shares of window_seconds and
// clears them.
void Report(double window_seconds);

} // namespace ZovWaitTrace
