#pragma once

// What the video-out library asks of the presenter, without linking Vulkan:
// the renderer's presenter implements it, the video-out tests drive a
// recording double. Frames stay opaque here.

#include <atomic>
#include <memory>

#include "common/types.h"
#include "core/libraries/videoout/buffer.h"

namespace Vulkan {

struct Frame;

// The post-processing settings shared between the guest's threads that write
// them and the flip preparation that copies them; single values, relaxed.
struct SharedPpSettings {
    std::atomic<float> gamma{1.0f};
    std::atomic<u32> hdr{0};
    std::atomic<u32> srgb_input{0};
};

class PresenterInterface {
public:
    virtual ~PresenterInterface() = default;

    // Both wait for a free frame, but for the presentation thread's own blank
    // frame: frames come back only through Present, which runs on that thread,
    // so there it takes a frame only if one is free and else returns nullptr.
    virtual Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                                VAddr cpu_address) = 0;
    virtual Frame* PrepareBlankFrame(bool present_thread) = 0;
    // Shows the frame and, unless it is reused, returns it to the pool.
    virtual void Present(Frame* frame, bool is_reusing_frame, bool is_game_frame) = 0;

    // Whether the swapchain can show HDR10, and the switch to it.
    virtual bool SupportsHdr() const = 0;
    virtual void SetHDR(bool hdr) = 0;

    // Makes the display buffer's image known before its first flip.
    virtual void RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup& group,
                                       VAddr address) = 0;

    SharedPpSettings pp_settings;
};

// Built by the GPU driver library's registration, read by the video-out library.
extern std::unique_ptr<PresenterInterface> presenter;

} // namespace Vulkan
