#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "common/types.h"

namespace AvPlayerTest {

struct RecordedServices {
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::string>> attached;
    std::vector<std::pair<u64, u64>> invalidated;
    // Makes each picture's cache invalidation, and so the decoder, this slow.
    std::atomic<int> invalidate_delay_ms{0};
    // The thread-name registry: full names by thread id.
    std::map<pid_t, std::string> thread_names;
};

RecordedServices& Recorded();

// The live threads of this process by their full names, as the registry
// (else the system) gives them.
std::vector<std::string> LiveThreadNames();

} // namespace AvPlayerTest
