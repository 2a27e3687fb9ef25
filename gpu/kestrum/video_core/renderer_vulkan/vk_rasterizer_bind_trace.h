#pragma once

// ZOV_TRACE_SHADER: for the listed programs, which guest ranges their buffer
// bindings reach, read or written, and how the buffer cache serves them;
// counted per distinct binding and reported at most every 5 seconds.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/types.h"

namespace Vulkan {

class ShaderBindingTrace {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kPeriod = std::chrono::seconds{5};

    // list: hexadecimal program hashes separated by commas; null or empty
    // traces nothing. The first period starts now.
    ShaderBindingTrace(const char* list, Clock::time_point now);

    bool Enabled() const {
        return !hashes.empty();
    }
    bool Traces(u64 program_hash) const;
    // Counts one binding of a traced program.
    void Note(u64 program_hash, VAddr address, u64 size, bool is_written, const char* mode);
    // The report lines when a period has passed since the last report (the
    // counts then start again), else empty.
    std::string Report(Clock::time_point now, bool uses_dma);

    // The process's trace, over ZOV_TRACE_SHADER.
    static ShaderBindingTrace& Get();

private:
    using Key = std::tuple<u64, VAddr, u64, bool>;
    struct Entry {
        u64 count = 0;
        const char* mode = "";
    };

    std::vector<u64> hashes;
    std::mutex mutex;
    std::map<Key, Entry> entries;
    Clock::time_point last_report;
};

} // namespace Vulkan
