#pragma once

// The master timeline semaphore: the clock by which the renderer knows what the
// GPU has finished. Work recorded now is tagged with CurrentTick; it is done
// once the GPU tick has reached the tag. Any thread may call every operation.

#include <atomic>
#include <chrono>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

class Semaphore {
public:
    explicit Semaphore(const Instance& instance);
    // Waits for nothing: the owner drains the queue first.
    ~Semaphore() = default;

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // The tick that the next submission signals.
    u64 CurrentTick() const {
        return current_tick.load(std::memory_order_acquire);
    }
    // The GPU tick as last read, without asking the device.
    u64 KnownGpuTick() const {
        return gpu_tick.load(std::memory_order_acquire);
    }
    bool IsFree(u64 tick) const {
        return KnownGpuTick() >= tick;
    }
    // The value that this submission signals; no two callers get the same one.
    u64 NextTick() {
        return current_tick.fetch_add(1, std::memory_order_release);
    }
    vk::Semaphore Handle() const {
        return *semaphore;
    }

    // Raises the known GPU tick to the device's counter; never lowers it.
    void Refresh();
    // Returns once the GPU has reached the tick.
    void Wait(u64 tick);
    // The same, giving up after `timeout`: false when the tick was not reached.
    bool WaitFor(u64 tick, std::chrono::nanoseconds timeout);

private:
    const Instance& instance;
    vk::UniqueSemaphore semaphore;
    std::atomic<u64> gpu_tick{0};
    std::atomic<u64> current_tick{1};
};

} // namespace Vulkan
