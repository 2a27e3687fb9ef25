#include "core/libraries/videoout/presentation_pending.h"

#include <pthread.h>

namespace Vulkan {

std::unique_ptr<Presenter> presenter;

void Swapchain::SetHDR(bool enable) {
    hdr_requests.push_back(enable);
}

Presenter::Presenter(u32 frame_count) {
    for (u32 i = 0; i < frame_count; ++i) {
        frames.push_back(std::make_unique<Frame>());
        free_frames.push_back(frames.back().get());
    }
}

Frame* Presenter::TakeFrame(u64 address) {
    std::unique_lock lock{mutex};
    cv.wait(lock, [this] { return !hold_frames && !free_frames.empty(); });
    Frame* frame = free_frames.back();
    free_frames.pop_back();
    frame->address = address;
    return frame;
}

Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup&, u64 cpu_address) {
    return TakeFrame(cpu_address);
}

Frame* Presenter::PrepareBlankFrame(bool) {
    return TakeFrame(0);
}

void Presenter::Present(Frame* frame, bool is_reusing_frame, bool is_game_frame) {
    std::unique_lock lock{mutex};
    cv.wait(lock, [this] { return !hold_presents; });
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    presented.push_back({frame->address, is_game_frame, name});
    if (!is_reusing_frame) {
        free_frames.push_back(frame);
        cv.notify_all();
    }
}

std::vector<PresentRecord> Presenter::Presented() {
    std::scoped_lock lock{mutex};
    return presented;
}

void Presenter::HoldPresents(bool hold) {
    std::scoped_lock lock{mutex};
    hold_presents = hold;
    cv.notify_all();
}

void Presenter::HoldFrames(bool hold) {
    std::scoped_lock lock{mutex};
    hold_frames = hold;
    cv.notify_all();
}

namespace FrameCapture {
namespace {
std::mutex capture_mutex;
std::vector<u64> display_buffers;
std::vector<u64> flips;
} // namespace

void AddDisplayBuffer(u64 address) {
    std::scoped_lock lock{capture_mutex};
    for (const u64 known : display_buffers) {
        if (known == address) {
            return;
        }
    }
    display_buffers.push_back(address);
}

void OnFlip(u64 presented_address) {
    std::scoped_lock lock{capture_mutex};
    flips.push_back(presented_address);
}

std::vector<u64> DisplayBuffers() {
    std::scoped_lock lock{capture_mutex};
    return display_buffers;
}

std::vector<u64> Flips() {
    std::scoped_lock lock{capture_mutex};
    return flips;
}
} // namespace FrameCapture

} // namespace Vulkan

namespace Libraries::VideoOut::PendingTextureCache {

ImageInfo::ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, u64 cpu_address)
    : attribute{group.attrib}, address{cpu_address} {}

ImageId TextureCache::FindImage(ImageDesc& desc, bool) {
    std::scoped_lock lock{mutex};
    for (ImageId id = 0; id < images.size(); ++id) {
        if (images[id].info.address == desc.info.address) {
            images[id].info = desc.info;
            return id;
        }
    }
    images.push_back(Image{desc.info});
    return static_cast<ImageId>(images.size() - 1);
}

void TextureCache::TouchImage(const Image& image) {
    std::scoped_lock lock{mutex};
    for (Image& known : images) {
        if (&known == &image) {
            ++known.touches;
        }
    }
}

Image& TextureCache::GetImage(ImageId id) {
    std::scoped_lock lock{mutex};
    return images[id];
}

std::vector<Image> TextureCache::Images() {
    std::scoped_lock lock{mutex};
    return {images.begin(), images.end()};
}

TextureCache& GetTextureCache() {
    static TextureCache cache;
    return cache;
}

} // namespace Libraries::VideoOut::PendingTextureCache
