// Stand-in for the video-out library until it is built: only the main port
// (handle 1) exists, with labels that nothing flips; an end-of-pipe flip
// arms a one-shot flip handler that records it.

#include <mutex>

#include "common/singleton.h"
#include "core/libraries/videoout/video_out.h"
#include "core/libraries/videoout/video_out_pending.h"
#include "core/libraries/videoout/video_out_port.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/irq_controller.h"

namespace Libraries::VideoOut {

namespace {

VideoOutPort main_port;
// The command processor writes the labels: they count as guest memory.
const AmdGpu::GuestMemory::ScopedHostRange labels_range{main_port.buffer_labels.data(),
                                                        sizeof(main_port.buffer_labels)};
std::mutex flips_mutex;
bool flip_queue_full = false;
std::vector<PendingFlip> flipped;

} // namespace

s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr) {
    if (label_addr == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (handle != 1) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *label_addr = reinterpret_cast<u64>(main_port.buffer_labels.data());
    return static_cast<s32>(main_port.buffer_labels.size());
}

s32 sceVideoOutSubmitEopFlip(s32 handle, s32 buf_id, u32 flip_mode, s64 flip_arg, void**) {
    if (handle != 1) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (buf_id < 0 || buf_id >= static_cast<s32>(main_port.buffer_labels.size())) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    {
        std::scoped_lock lock{flips_mutex};
        if (flip_queue_full) {
            return ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL;
        }
    }
    const PendingFlip flip{handle, buf_id, flip_mode, flip_arg};
    Common::Singleton<Platform::IrqController>::Instance()->RegisterOnce(
        Platform::InterruptId::GfxFlip, [flip](Platform::InterruptId) {
            std::scoped_lock lock{flips_mutex};
            flipped.push_back(flip);
        });
    return 0;
}

void SetFlipQueueFull(bool full) {
    std::scoped_lock lock{flips_mutex};
    flip_queue_full = full;
}

std::vector<PendingFlip> FlippedForTests() {
    std::scoped_lock lock{flips_mutex};
    return flipped;
}

} // namespace Libraries::VideoOut
