#pragma once

// The one log writer of the graphics stack: lines on standard error, filtered
// by the threshold that ZOV_GPU_LOG chooses once per process.

#include <atomic>
#include <climits>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace spdlog::level {
// Declared here: the graphics stack uses no logging library.
enum level_enum : int { trace = 0, debug = 1, info = 2, warn = 3, err = 4, critical = 5, off = 6 };
} // namespace spdlog::level

namespace Common::Log {

struct ThresholdName {
    const char* name;
    spdlog::level::level_enum level;
};

// The ZOV_GPU_LOG values, compared exactly.
inline constexpr ThresholdName kThresholdNames[] = {
    {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
    {"info", spdlog::level::info},   {"warning", spdlog::level::warn},
    {"error", spdlog::level::err},   {"critical", spdlog::level::critical}};

// The threshold for a ZOV_GPU_LOG text; anything unknown (or null) is warn.
spdlog::level::level_enum ParseThreshold(const char* text);

// The threshold once ZOV_GPU_LOG has been read; before that every level
// passes the inline test below, whose second step then reads it.
inline constexpr int kThresholdUnread = INT_MIN;
extern std::atomic<int> g_threshold;

// The test of a line that passed the threshold, or met it unread.
bool ShouldLogPassed(spdlog::level::level_enum level);

// Inline at every line, so a suppressed one (trace in a hot entry) costs a
// load and a compare, no call, and its caller keeps its registers.
inline bool ShouldLog(spdlog::level::level_enum level) {
    return level >= g_threshold.load(std::memory_order_relaxed) && ShouldLogPassed(level);
}

void Write(std::string_view log_class, spdlog::level::level_enum level, const char* file, int line,
           const char* function, std::string message);

// Formats and writes a line that passed the threshold. Out of line and cold,
// so the caller's hot path holds no formatting frame.
template <typename... Args>
[[gnu::cold, gnu::noinline]] void WriteFormatted(std::string_view log_class,
                                                 spdlog::level::level_enum level, const char* file,
                                                 int line, const char* function,
                                                 fmt::format_string<Args...> format,
                                                 Args&&... args) {
    Write(log_class, level, file, line, function,
          fmt::format(format, std::forward<Args>(args)...));
}

} // namespace Common::Log

// The message is formatted only when the level passes the threshold.
#define ZOV_LOG(level, log_class, ...)                                                             \
    do {                                                                                           \
        if (::Common::Log::ShouldLog(level)) [[unlikely]] {                                        \
            ::Common::Log::WriteFormatted(log_class, level, __FILE__, __LINE__, __func__,          \
                                          __VA_ARGS__);                                            \
        }                                                                                          \
    } while (0)

#define LOG_TRACE(log_class, ...) ZOV_LOG(::spdlog::level::trace, log_class, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...) ZOV_LOG(::spdlog::level::debug, log_class, __VA_ARGS__)
#define LOG_INFO(log_class, ...) ZOV_LOG(::spdlog::level::info, log_class, __VA_ARGS__)
#define LOG_WARNING(log_class, ...) ZOV_LOG(::spdlog::level::warn, log_class, __VA_ARGS__)
#define LOG_ERROR(log_class, ...) ZOV_LOG(::spdlog::level::err, log_class, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...) ZOV_LOG(::spdlog::level::critical, log_class, __VA_ARGS__)
