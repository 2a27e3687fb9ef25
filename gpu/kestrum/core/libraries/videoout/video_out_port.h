#pragma once

// The open video-out port, as far as the command processor reads it: the
// flip labels that command buffers wait on, and the lock and condition the
// flip handling signals.

#include <array>
#include <condition_variable>
#include <mutex>

#include "common/types.h"

namespace Libraries::VideoOut {

struct VideoOutPort {
    std::array<u64, 16> buffer_labels{};
    std::mutex vo_mutex;
    std::condition_variable vo_cv;
};

} // namespace Libraries::VideoOut
