#pragma once

// Recording stand-ins for the presentation and texture-cache services the
// video-out library calls, until those subsystems are built: frames come
// from a small pool, presents are recorded with their thread, display
// buffers are remembered as images with the video-out binding.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "core/libraries/videoout/buffer.h"

namespace Vulkan {

struct Frame {
    u64 address = 0; // the display buffer copied into it; 0 for black
};

namespace HostPasses::PostProcessingPass {
struct Settings {
    float gamma = 1.0f;
    u32 hdr = 0;
    u32 srgb_input = 0;
};
} // namespace HostPasses::PostProcessingPass

class Swapchain {
public:
    // No HDR on this host; tests may set it to reach the HDR branches.
    bool supports_hdr = false;
    void SetHDR(bool enable);
    std::vector<bool> hdr_requests;
};

struct PresentRecord {
    u64 address;
    bool is_game_frame;
    std::string thread; // the presenting thread's system name
};

class Presenter {
public:
    explicit Presenter(u32 frame_count = 4);

    // Both wait while the pool is empty.
    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                        u64 cpu_address);
    Frame* PrepareBlankFrame(bool present_thread);
    void Present(Frame* frame, bool is_reusing_frame, bool is_game_frame);

    std::vector<PresentRecord> Presented();
    // While held, Present blocks (a swapchain that does not give back images).
    void HoldPresents(bool hold);
    // While held, no frame is handed out (all of them in flight).
    void HoldFrames(bool hold);

    HostPasses::PostProcessingPass::Settings pp_settings{};
    Swapchain swapchain;

private:
    Frame* TakeFrame(u64 address);

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<Frame*> free_frames;
    std::vector<PresentRecord> presented;
    bool hold_presents = false;
    bool hold_frames = false;
};

// Created by the GPU driver library's registration.
extern std::unique_ptr<Presenter> presenter;

namespace FrameCapture {
void AddDisplayBuffer(u64 address);
void OnFlip(u64 presented_address);
std::vector<u64> DisplayBuffers();
std::vector<u64> Flips();
} // namespace FrameCapture

} // namespace Vulkan

// The display buffers' registration with the texture cache, recorded here
// under a namespace of their own: the buffer cache's texture-cache stand-in
// and the transfer runtime's images own the VideoCore names, and one program
// links both. The video-out code keeps the texture cache's spellings through
// the declarations below.
namespace Libraries::VideoOut::PendingTextureCache {

struct ImageInfo {
    ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, u64 cpu_address);
    Libraries::VideoOut::BufferAttribute attribute;
    u64 address;
};
struct ImageViewInfo {};
enum class BindingType : u32 { VideoOut = 4 };

struct Image {
    ImageInfo info;
    bool vo_surface = false;
    u64 touches = 0;
};
using ImageId = u32;

class TextureCache {
public:
    struct ImageDesc {
        ImageInfo info;
        ImageViewInfo view_info;
        BindingType type;
    };
    ImageId FindImage(ImageDesc& desc, bool exact);
    void TouchImage(const Image& image);
    Image& GetImage(ImageId id);
    std::vector<Image> Images();

private:
    std::mutex mutex;
    std::deque<Image> images; // references stay valid as it grows
};

TextureCache& GetTextureCache();

} // namespace Libraries::VideoOut::PendingTextureCache

namespace VideoCore {
using Libraries::VideoOut::PendingTextureCache::BindingType;
using Libraries::VideoOut::PendingTextureCache::GetTextureCache;
using Libraries::VideoOut::PendingTextureCache::Image;
using Libraries::VideoOut::PendingTextureCache::ImageId;
using Libraries::VideoOut::PendingTextureCache::ImageInfo;
using Libraries::VideoOut::PendingTextureCache::ImageViewInfo;
using Libraries::VideoOut::PendingTextureCache::TextureCache;
} // namespace VideoCore
