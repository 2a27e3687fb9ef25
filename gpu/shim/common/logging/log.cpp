/*
 * Decides which log lines pass and writes them to standard error. The first line to reach
 * ShouldLogPassed replaces the unread marker in g_threshold with the parsed environment value;
 * from then on the header's inline test rejects lower levels without a call. Write does not
 * consult the threshold, so its callers must test first.
 */
#include "common/logging/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common::Log {
namespace {

constexpr const char* kLevelNames[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical"};

// Built on first use, so a line logged during another file's static initialization still finds a
// constructed mutex.
std::mutex& WriteMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

spdlog::level::level_enum ParseThreshold(const char* text) {
    if (text == nullptr) {
        return spdlog::level::warn;
    }
    for (const auto& entry : kThresholdNames) {
        if (std::strcmp(text, entry.name) == 0) {
            return entry.level;
        }
    }
    return spdlog::level::warn;
}

std::atomic<int> g_threshold{kThresholdUnread};

// Racing first reads store the same threshold.
bool ShouldLogPassed(spdlog::level::level_enum level) {
    int threshold = g_threshold.load(std::memory_order_relaxed);
    if (threshold == kThresholdUnread) [[unlikely]] {
        threshold = ParseThreshold(std::getenv("ZOV_GPU_LOG"));
        g_threshold.store(threshold, std::memory_order_relaxed);
    }
    return level >= threshold;
}

void Write(std::string_view log_class, spdlog::level::level_enum level, const char* file, int line,
           const char* function, std::string message) {
    // The level indexes kLevelNames, which ends at critical; off would read past it.
    if (level < spdlog::level::trace || level >= spdlog::level::off) {
        return;
    }
    const char* slash = std::strrchr(file, '/');
    const char* file_name = slash != nullptr ? slash + 1 : file;
    std::lock_guard lock{WriteMutex()};
    std::fprintf(stderr, "GPU [%.*s] <%s> %s:%d %s: %s\n", static_cast<int>(log_class.size()),
                 log_class.data(), kLevelNames[level], file_name, line, function, message.c_str());
}

} // namespace Common::Log
