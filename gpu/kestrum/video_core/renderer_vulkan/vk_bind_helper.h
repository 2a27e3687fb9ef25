#pragma once

// The texture-bind helper: an optional thread "zov:TexBind" that runs one
// task at a time for the recording thread (binding a draw's textures while
// the recording thread binds its buffers). The recording thread forks a
// task and joins it later; only the posted and done counters are shared.
// Knows nothing of what the task does.

#include <atomic>
#include <thread>

#include "common/types.h"

namespace Vulkan {

class BindHelper {
public:
    using Task = void (*)(void* context);

    // Starts the thread only when enable is true.
    explicit BindHelper(bool enable);
    // Stops and joins the thread when it was started.
    ~BindHelper();
    BindHelper(const BindHelper&) = delete;
    BindHelper& operator=(const BindHelper&) = delete;

    // Recording thread: hands the task to the helper. The task's inputs must
    // be written before, its outputs read only after Join.
    void Fork(Task task, void* context);
    // Recording thread: waits until the forked task has finished.
    void Join();
    bool Running() const {
        return running;
    }
    // A task was forked and not yet joined.
    bool Active() const {
        return active;
    }
    static bool OnHelper() {
        return on_helper_thread;
    }
    // Cycles spent in tasks since the last call.
    u64 TakeTaskCycles() {
        return task_cycles.exchange(0, std::memory_order_relaxed);
    }

    // Time-stamp-counter cycles the recording thread waited in Join.
    u64 wait_cycles = 0;

private:
    void Run(std::stop_token stop);

    static thread_local bool on_helper_thread;

    std::atomic<u64> task_cycles{0};
    Task task = nullptr;
    void* context = nullptr;
    bool active = false;
    alignas(64) std::atomic<u64> posted{0};
    alignas(64) std::atomic<u64> done{0};
    std::atomic<bool> sleeping{false};
    bool running = false;
    std::jthread thread;
};

} // namespace Vulkan
