#pragma once

// The root of the GPU object graph and the last stage of every guest flip:
// owns the device, both schedulers, the swapchain, the transfer runtime, the
// rasterizer (whose texture cache holds the display buffers' images) and the
// presentation passes, and a small pool of frames.
// PrepareFrame draws a flipped display buffer into a frame on the draw
// scheduler; Present copies it into a swapchain image on the present
// scheduler and returns the frame to the pool.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "core/libraries/videoout/presenter_interface.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_display_upscaler.h"
#include "video_core/renderer_vulkan/vk_frame.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"

namespace AmdGpu {
class Liverpool;
}

namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

class Rasterizer;

class Presenter final : public PresenterInterface {
public:
    Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool);
    ~Presenter() override;

    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                        VAddr cpu_address) override;
    Frame* PrepareBlankFrame(bool present_thread) override;
    void Present(Frame* frame, bool is_reusing_frame, bool is_game_frame) override;
    bool SupportsHdr() const override {
        return swapchain.SupportsHdr();
    }
    void SetHDR(bool hdr) override;
    void RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup& group,
                               VAddr address) override;

    // Takes a frame at the expected size; waits while none is free, or
    // without wait returns nullptr then.
    Frame* GetRenderFrame(bool wait);
    void SetExpectedGameSize(s32 width, s32 height);
    // The rasterizer's temporal upscaler unless a test hands in its own.
    void SetUpscaler(DisplayUpscaler* upscaler_) {
        upscaler = upscaler_;
    }

    u32 FrameCount() const {
        return static_cast<u32>(present_frames.size());
    }
    const Instance& GetInstance() const {
        return instance;
    }
    Swapchain& GetSwapchain() {
        return swapchain;
    }
    Scheduler& GetDrawScheduler() {
        return draw_scheduler;
    }
    Rasterizer& GetRasterizer() {
        return *rasterizer;
    }

private:
    void RecreateFrame(Frame& frame, u32 width, u32 height);
    void ReturnFrame(Frame* frame);
    // Under the submit mutex; the overlay lets go of its framebuffers only
    // when new images came, after the swapchain's wait for the device.
    void RecreateSwapchain(u32 width, u32 height);
    void ThrottleFramesAhead(u64 ready_tick);
    // Until the GPU has drawn the frame's contents.
    void WaitDrawn(const Frame& frame);
    // Hands the FSR images that the pass has replaced to deferred destruction
    // on the draw scheduler.
    void RetireFsrImages();
    // A view of the upscaler's host display image, readable by the passes
    // once the draw scheduler reaches them.
    vk::ImageView ShowHostImage(const DisplayUpscaler::Display& display, vk::Format view_format);

    std::atomic<float> expected_ratio{16.0f / 9.0f};
    std::atomic<u32> expected_frame_width{1920};
    std::atomic<u32> expected_frame_height{1080};
    Frontend::WindowSDL& window;
    Instance instance;
    HostPasses::FsrPass fsr_pass;
    HostPasses::FsrPass::Settings fsr_settings;
    HostPasses::PostProcessingPass pp_pass;
    std::mutex passes_mutex;
    AmdGpu::Liverpool* liverpool;
    Scheduler draw_scheduler;
    std::deque<u64> recent_frame_ticks;
    Scheduler present_scheduler;
    Swapchain swapchain;
    Runtime runtime;
    std::unique_ptr<Rasterizer> rasterizer;
    VideoCore::TextureCache& texture_cache;
    DisplayUpscaler* upscaler = nullptr;
    std::vector<Frame> present_frames;
    std::queue<Frame*> free_queue;
    std::mutex free_mutex;
    std::condition_variable free_cv;
};

} // namespace Vulkan
