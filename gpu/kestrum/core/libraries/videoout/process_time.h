#pragma once

// Microseconds since the process started, from the guest runtime's clock;
// without the runtime (tests) since this library was first asked.

#include <chrono>
#include <cstdint>

#include "common/types.h"

uint64_t runtime_process_time_us() __attribute__((weak));

namespace Libraries::VideoOut {

inline u64 ProcessTimeUs() {
    if (runtime_process_time_us != nullptr) {
        return runtime_process_time_us();
    }
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
}

} // namespace Libraries::VideoOut
