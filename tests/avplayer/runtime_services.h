#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"

namespace AvPlayerTest {

struct RecordedServices {
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::string>> attached;
    std::vector<std::pair<u64, u64>> invalidated;
    // Makes each picture's cache invalidation, and so the decoder, this slow.
    std::atomic<int> invalidate_delay_ms{0};
};

RecordedServices& Recorded();

} // namespace AvPlayerTest
