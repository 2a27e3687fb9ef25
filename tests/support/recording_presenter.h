#pragma once

// The video-out tests' presenter: frames come from a small pool, presents
// are recorded with their thread, display-buffer registrations and HDR
// switches are remembered. Presents and frame hand-outs can be held to play
// a swapchain that gives nothing back.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/libraries/videoout/presenter_interface.h"

namespace TestSupport {

struct PresentRecord {
    u64 address; // the display buffer prepared into the frame; 0 for black
    bool is_game_frame;
    std::string thread; // the presenting thread's system name
};

struct RegisteredBuffer {
    u64 address;
    Libraries::VideoOut::BufferAttribute attribute;
};

class RecordingPresenter final : public Vulkan::PresenterInterface {
public:
    explicit RecordingPresenter(u32 frame_count = 4);

    Vulkan::Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                                VAddr cpu_address) override;
    Vulkan::Frame* PrepareBlankFrame(bool present_thread) override;
    void Present(Vulkan::Frame* frame, bool is_reusing_frame, bool is_game_frame) override;
    bool SupportsHdr() const override {
        return supports_hdr;
    }
    void SetHDR(bool hdr) override;
    void RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup& group,
                               VAddr address) override;

    std::vector<PresentRecord> Presented();
    std::vector<RegisteredBuffer> Registered();
    std::vector<bool> HdrRequests();
    // While held, Present blocks (a swapchain that does not give back images).
    void HoldPresents(bool hold);
    // While held, no frame is handed out (all of them in flight).
    void HoldFrames(bool hold);

    // No HDR by default; tests set it to reach the HDR branches.
    bool supports_hdr = false;

private:
    struct RecordedFrame {
        u64 address = 0;
    };
    Vulkan::Frame* TakeFrame(u64 address, bool wait);

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::unique_ptr<RecordedFrame>> frames;
    std::vector<RecordedFrame*> free_frames;
    std::vector<PresentRecord> presented;
    std::vector<RegisteredBuffer> registered;
    std::vector<bool> hdr_requests;
    bool hold_presents = false;
    bool hold_frames = false;
};

// The video-out library's presenter as the double it is in these tests.
RecordingPresenter& Recording();

} // namespace TestSupport
