#pragma once

// Test-side submissions until the scheduler records and submits itself: one
// vkQueueSubmit under the scheduler's submit mutex that signals the master
// semaphore's next tick.

#include <functional>
#include <span>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VulkanTest {

// Returns the tick the submission signals. With a gate, the GPU starts the
// work only once the host has signalled the gate semaphore to `gate_value`.
u64 SubmitSignalling(Vulkan::Scheduler& scheduler, std::span<const vk::CommandBuffer> cmdbufs,
                     vk::Semaphore gate = {}, u64 gate_value = 0);

// A timeline semaphore at 0 that the host signals to release gated submissions.
class Gate {
public:
    Gate();
    vk::Semaphore Handle() const {
        return *semaphore;
    }
    void Open(u64 value);

private:
    vk::UniqueSemaphore semaphore;
};

// Records `record` into a one-time command buffer of its own and submits it.
u64 RecordAndSubmit(Vulkan::Scheduler& scheduler,
                    const std::function<void(vk::CommandBuffer)>& record);

// Replaces one entry of the dispatcher for the life of the object.
template <typename Entry>
class ScopedEntry {
public:
    ScopedEntry(Entry& entry_, Entry replacement) : entry{entry_}, saved{entry_} {
        entry = replacement;
    }
    ~ScopedEntry() {
        entry = saved;
    }
    ScopedEntry(const ScopedEntry&) = delete;
    ScopedEntry& operator=(const ScopedEntry&) = delete;

private:
    Entry& entry;
    Entry saved;
};

} // namespace VulkanTest
