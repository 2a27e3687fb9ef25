/*
 * Both readers query the environment on every call and keep nothing, so a caller that wants a
 * stable value has to store it.
 */
#include "common/env_readers.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace Common {

bool EnvFlag(const char* name, bool fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return fallback;
    }
    // An empty value gives false even when fallback is true.
    return value[0] == '1' || value[0] == 't' || value[0] == 'y';
}

int EnvNumber(const char* name, long fallback) {
    const char* value = std::getenv(name);
    const long parsed = value != nullptr ? std::strtol(value, nullptr, 10) : fallback;
    // With a 64-bit long, 3000000000 becomes 2147483647 here instead of wrapping in the cast.
    return static_cast<int>(std::clamp<long>(parsed, INT_MIN, INT_MAX));
}

} // namespace Common
