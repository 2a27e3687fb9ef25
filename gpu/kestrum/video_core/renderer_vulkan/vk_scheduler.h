#pragma once

// The command scheduler as the device-level services see it: the owner of the
// master semaphore and of the one mutex that serialises queue submissions.
// Recording and submission join it later; until then callers submit
// themselves, under submit_mutex, signalling the master semaphore's NextTick.

#include <mutex>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {

class Instance;

class Scheduler {
public:
    explicit Scheduler(const Instance& instance);

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    u64 CurrentTick() const {
        return master_semaphore.CurrentTick();
    }
    // The cached test, then one refresh; never blocks.
    bool IsFree(u64 tick) {
        if (master_semaphore.IsFree(tick)) {
            return true;
        }
        master_semaphore.Refresh();
        return master_semaphore.IsFree(tick);
    }
    void Wait(u64 tick) {
        master_semaphore.Wait(tick);
    }
    Semaphore* GetMasterSemaphore() {
        return &master_semaphore;
    }

    // Held by everything that records into or submits on a queue the scheduler uses.
    static std::mutex submit_mutex;

private:
    Semaphore master_semaphore;
};

} // namespace Vulkan
