#pragma once

// A deadline that advances by a fixed period: paces the vblank clock and the
// presented frames without drift, and without a burst after a late frame.

#include <chrono>

#include "common/types.h"

namespace ZovFramePacing {

class Limiter {
public:
    using Clock = std::chrono::steady_clock;

    // A new period restarts the deadline at now; the same one changes nothing.
    void Configure(std::chrono::nanoseconds period, Clock::time_point now);
    bool Due(Clock::time_point now) const;
    void Presented(Clock::time_point now);
    Clock::time_point Next() const {
        return next_;
    }
    std::chrono::nanoseconds Period() const {
        return period_;
    }

private:
    std::chrono::nanoseconds period_{0}; // 0 or less: no limit
    Clock::time_point next_{};
};

// The period of frame_limit frames per second; 0 (no limit) for 0.
std::chrono::nanoseconds CurrentPeriod(u32 frame_limit);

} // namespace ZovFramePacing
