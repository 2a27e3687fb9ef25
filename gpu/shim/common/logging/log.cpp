#include "common/logging/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common::Log {
namespace {

constexpr const char* kLevelNames[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical"};

std::mutex& WriteMutex() {
    static std::mutex mutex;
    return mutex;
}

spdlog::level::level_enum Threshold() {
    static const spdlog::level::level_enum threshold = ParseThreshold(std::getenv("ZOV_GPU_LOG"));
    return threshold;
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

bool ShouldLog(spdlog::level::level_enum level) {
    return level >= Threshold();
}

void Write(std::string_view log_class, spdlog::level::level_enum level, const char* file, int line,
           const char* function, std::string message) {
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
