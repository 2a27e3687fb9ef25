#pragma once

// One process-wide instance per type, created on first use. Unlocked: the
// first call must come from one thread (start-up).

#include <memory>

namespace Common {

template <typename T>
class Singleton {
public:
    static T* Instance() {
        if (!m_instance) {
            m_instance = std::make_unique<T>();
        }
        return m_instance.get();
    }

private:
    static inline std::unique_ptr<T> m_instance;
};

} // namespace Common
