#pragma once

// What the video player's parts share: the unbounded queue, the interface
// through which the source reports to its owner, and source-type recognition.

#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/libraries/avplayer/avplayer_records.h"

namespace Libraries::AvPlayer {

constexpr u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// First in, first out, without a bound; each operation holds the mutex for
// its own duration only.
template <typename T>
class AvPlayerQueue {
public:
    void Push(T value) {
        std::scoped_lock lock{m_mutex};
        m_queue.push_back(std::move(value));
    }
    std::optional<T> Pop() {
        std::scoped_lock lock{m_mutex};
        if (m_queue.empty()) {
            return std::nullopt;
        }
        T value = std::move(m_queue.front());
        m_queue.pop_front();
        return value;
    }
    // Calls visit on the front element under the lock; false when empty.
    template <typename Visit>
    bool Front(Visit&& visit) {
        std::scoped_lock lock{m_mutex};
        if (m_queue.empty()) {
            return false;
        }
        visit(m_queue.front());
        return true;
    }
    size_t Size() {
        std::scoped_lock lock{m_mutex};
        return m_queue.size();
    }
    void Clear() {
        std::deque<T> taken;
        {
            std::scoped_lock lock{m_mutex};
            taken.swap(m_queue);
        }
    }

private:
    std::mutex m_mutex;
    std::deque<T> m_queue;
};

// How the source reports to the state machine that owns it.
class AvPlayerStateCallback {
public:
    virtual ~AvPlayerStateCallback() = default;
    virtual AvPlayerAvSyncMode GetSyncMode() = 0;
    virtual void OnWarning(u32 code) = 0;
    virtual void OnError() = 0;
    virtual void OnEOF() = 0;
};

bool iequals(std::string_view a, std::string_view b);
AvPlayerSourceType GetSourceType(std::string_view path);

} // namespace Libraries::AvPlayer
