#pragma once

// One process-wide instance per type, created on first use; any thread may
// make the first call. The instance is never destroyed, so threads still
// running at exit (fault handlers among them) never see it gone.

namespace Common {

template <typename T>
class Singleton {
public:
    static T* Instance() {
        static T* const instance = new T();
        return instance;
    }
};

} // namespace Common
