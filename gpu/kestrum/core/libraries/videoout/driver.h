#pragma once

// The video-out driver: the one port, its display buffers, the flip request
// queue fed by the game and the GPU, the present thread that takes flips at
// vblank ticks and the swap thread that shows them.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <thread>

#include "common/types.h"
#include "common/unique_function.h"
#include "core/libraries/videoout/frame_stats.h"
#include "core/libraries/videoout/video_out_port.h"
#include "video_core/amdgpu/guest_memory.h"

namespace AmdGpu {
class Liverpool;
}
namespace Vulkan {
struct Frame;
}

namespace Libraries::VideoOut {

// Whether a display buffer's label returns to 0 once its copy is queued
// (true, the default) or when the next flip is shown; read once.
bool EarlyFlipRelease();

// Vblanks per presented flip for the game's flip rate; at least 1.
u32 FlipInterval(u32 hz, int flip_rate, bool uncapped, int fps_ingame);

class VideoOutDriver;

// What a flip interrupt, and a game flip queued on the command processor,
// reach the driver through: the driver closes it before it stops, waiting for
// a flip already inside, so a flip still queued when the driver goes touches
// nothing of it.
struct FlipGate {
    std::mutex mutex;
    VideoOutDriver* driver;
};

class VideoOutDriver {
public:
    struct Request {
        Vulkan::Frame* frame;
        VideoOutPort* port;
        s64 flip_arg;
        s32 index;
        bool eop;
        u64 address; // the flipped display buffer's, 0 for a blank flip
    };

    // gpu prepares the frames of the game's flips in order with its work;
    // without one they are prepared on the submitting thread.
    VideoOutDriver(u32 width, u32 height, AmdGpu::Liverpool* gpu);
    ~VideoOutDriver();
    VideoOutDriver(const VideoOutDriver&) = delete;
    VideoOutDriver& operator=(const VideoOutDriver&) = delete;

    VideoOutPort* GetPort(s32 handle);
    const std::shared_ptr<FlipGate>& Gate() const {
        return flip_gate;
    }
    s32 Open(const void* params);
    void Close(s32 handle);

    s32 RegisterBuffers(VideoOutPort* port, s32 start_index, void* const* addresses,
                        s32 buffer_num, const BufferAttribute* attribute);
    s32 UnregisterBuffers(VideoOutPort* port, s32 attribute_index);
    s32 ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                              const BufferAttribute* attribute);

    // False when the flip queue is full.
    bool SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop);
    void SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop);
    void Flip(const Request& req);

    // Queues work for the swap thread and wakes it; without a swap thread,
    // runs it at once. With if_idle, drops it while the swap thread has work.
    void RunPresenter(Common::UniqueFunction<void> work, bool if_idle);
    void DrawBlankFrame();

private:
    // RunPresenter without the wake: true when work was queued and the swap
    // thread still needs waking.
    bool QueuePresent(Common::UniqueFunction<void> work, bool if_idle);
    void SwapThread(std::stop_token stop);
    void PresentThread(std::stop_token stop);
    std::optional<Request> TakeRequest();
    void Vblank();
    void TriggerFlipEvents(VideoOutPort& port, s64 flip_arg);

    std::mutex swap_mutex;
    std::condition_variable_any swap_cv;
    std::deque<Common::UniqueFunction<void>> swap_queue;
    bool swap_busy = false;
    bool separate_swap = true;
    std::jthread swap_thread;
    std::mutex mutex;
    std::condition_variable request_cv;
    std::condition_variable taken_cv;
    VideoOutPort main_port;
    // The GPU writes and waits on the labels: they count as guest memory.
    AmdGpu::GuestMemory::ScopedHostRange labels_range;
    AmdGpu::Liverpool* gpu;
    FrameStats stats;
    std::binary_semaphore started{0};
    std::jthread present_thread;
    std::deque<Request> requests;
    std::shared_ptr<FlipGate> flip_gate;
};

extern std::unique_ptr<VideoOutDriver> driver;

} // namespace Libraries::VideoOut
