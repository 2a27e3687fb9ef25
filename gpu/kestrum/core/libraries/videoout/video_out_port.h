#pragma once

// The one display port: its resolution, display buffers and labels, flip
// and vblank status, and the event queues that hear of its flips and
// vblanks. The command processor waits on its labels through WaitVoLabel.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "core/libraries/videoout/buffer.h"
#include "core/libraries/videoout/video_out.h"

namespace Libraries::VideoOut {

struct VideoOutPort {
    SceVideoOutResolutionStatus resolution{};
    std::array<VideoOutBuffer, MaxDisplayBuffers> buffer_slots{};
    std::array<u64, MaxDisplayBuffers> buffer_labels{};
    std::array<BufferAttributeGroup, MaxDisplayBufferGroups> groups{};
    FlipStatus flip_status{};
    SceVideoOutVblankStatus vblank_status{};
    std::vector<s64> flip_events;
    std::vector<s64> vblank_events;
    std::mutex vo_mutex;
    // Guards the slots and groups and flip_status.
    std::mutex port_mutex;
    // Guards the two event lists; never taken inside a queue's mutex.
    std::mutex events_mutex;
    std::condition_variable vo_cv;
    std::condition_variable vblank_cv;
    // Written by the game's threads, read by the present thread.
    std::atomic<int> flip_rate = 0;
    std::atomic<int> prev_index = -1;
    std::atomic<bool> is_open = false;
    std::atomic<bool> is_hdr = false;

    VideoOutPort() {
        ResetFlipStatus();
    }

    // Blocks until passes() holds; re-examined each time a label returns to 0.
    void WaitVoLabel(const std::function<bool()>& passes) {
        std::unique_lock lock{vo_mutex};
        vo_cv.wait(lock, passes);
    }

    // Sets label index to 0 and wakes one label waiter. Written under the
    // mutex that WaitVoLabel reads it under.
    void ReleaseLabel(u32 index) {
        std::scoped_lock lock{vo_mutex};
        buffer_labels[index] = 0;
        vo_cv.notify_one();
    }

    // The state before the first flip. Caller holds port_mutex (or owns the port alone).
    void ResetFlipStatus() {
        flip_status = {};
        flip_status.flip_arg = -1;
        flip_status.current_buffer = -1;
    }
};

} // namespace Libraries::VideoOut
