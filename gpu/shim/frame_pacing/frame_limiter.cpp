/*
 * Keeps one deadline, which Due tests and Presented moves on by a period.
 */
#include "frame_pacing/frame_limiter.h"

namespace ZovFramePacing {

void Limiter::Configure(std::chrono::nanoseconds period, Clock::time_point now) {
    if (period != period_) {
        period_ = period;
        next_ = now;
    }
}

bool Limiter::Due(Clock::time_point now) const {
    return period_.count() <= 0 || now >= next_;
}

void Limiter::Presented(Clock::time_point now) {
    if (period_.count() <= 0) {
        next_ = now;
        return;
    }
    next_ += period_;
    // Period 10, deadline 100, presented at 125: 110 has already passed, so the next is 135 and
    // the missed slots are dropped.
    if (next_ < now) {
        next_ = now + period_;
    }
}

std::chrono::nanoseconds CurrentPeriod(u32 frame_limit) {
    if (frame_limit == 0) {
        return std::chrono::nanoseconds{0};
    }
    // Truncates to whole nanoseconds: 60 gives 16,666,666.
    return std::chrono::nanoseconds{1'000'000'000 / frame_limit};
}

} // namespace ZovFramePacing
