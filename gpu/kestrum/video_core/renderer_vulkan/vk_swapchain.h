#pragma once

// The window's surface and swapchain: the surface format (8-bit SDR, plus
// HDR10 when offered and allowed), the present mode from the frame-pacing
// setting, the image count, creation and re-creation with the image views and
// two rings of binary semaphores, acquire and queue present. No lock of its
// own: after construction only the presentation thread uses it, and the
// presenter holds the submit mutex around every re-creation.

#include <atomic>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Frontend {
class WindowSDL;
}

namespace Vulkan {

class Instance;

inline constexpr vk::SurfaceFormatKHR SURFACE_FORMAT_HDR{vk::Format::eA2B10G10R10UnormPack32,
                                                         vk::ColorSpaceKHR::eHdr10St2084EXT};

// The surface's answers, behind an interface so that the choices below run
// on made-up lists as well.
class SurfaceQueries {
public:
    virtual ~SurfaceQueries() = default;
    virtual vk::Result Formats(std::vector<vk::SurfaceFormatKHR>& out) const = 0;
    virtual vk::Result PresentModes(std::vector<vk::PresentModeKHR>& out) const = 0;
    virtual vk::Result Capabilities(vk::SurfaceCapabilitiesKHR& out) const = 0;
};

std::unique_ptr<SurfaceQueries> MakeSurfaceQueries(vk::PhysicalDevice physical_device,
                                                   vk::SurfaceKHR surface);

struct FormatChoice {
    vk::SurfaceFormatKHR surface_format;
    bool supports_hdr;
};
// The first B8G8R8A8_UNORM or R8G8B8A8_UNORM entry (R8G8B8A8_UNORM in sRGB for a
// lone UNDEFINED); HDR10 when listed and allowed. Fatal when nothing fits.
FormatChoice ChooseSurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats, bool hdr_allowed);
// The requested mode by name when the surface lists it, else FIFO; logs why.
vk::PresentModeKHR ChoosePresentMode(std::string_view requested,
                                     std::span<const vk::PresentModeKHR> available);
std::string_view PresentModeName(vk::PresentModeKHR mode);
// The current extent, or the request clamped to the limits when the surface lets us choose.
vk::Extent2D ChooseExtent(const vk::SurfaceCapabilitiesKHR& caps, u32 width, u32 height);
// One above the minimum, within a non-zero maximum.
u32 ChooseImageCount(const vk::SurfaceCapabilitiesKHR& caps);

enum class SwapOutcome {
    Done,     // the image was acquired or queued
    Stale,    // ... it was, but the swapchain no longer fits the surface
    Recreate, // ... or not, and the swapchain no longer fits the surface
    Fatal,
};
SwapOutcome AcquireOutcome(vk::Result result);
SwapOutcome PresentOutcome(vk::Result result);

class Swapchain {
public:
    Swapchain(const Instance& instance, const Frontend::WindowSDL& window);
    // At width x height, with the surface's answers given (tests); the surface may be null.
    Swapchain(const Instance& instance, u32 width, u32 height, vk::SurfaceKHR surface,
              std::unique_ptr<SurfaceQueries> queries);
    ~Swapchain();

    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    void Create(u32 width, u32 height);
    void Recreate(u32 width, u32 height);
    void SetHDR(bool hdr);
    // True when an image was acquired: it must be presented, for only that
    // waits on its semaphore, even when NeedsRecreation() says the swapchain
    // is to be made again afterwards.
    bool AcquireNextImage();
    // Called with the submit mutex held.
    bool Present();
    void Destroy();

    // The surface's answers come from `queries_` from now on (tests).
    void SetSurfaceQueries(std::unique_ptr<SurfaceQueries> queries_) {
        queries = std::move(queries_);
    }

    vk::SurfaceKHR GetSurface() const {
        return surface;
    }
    vk::SwapchainKHR GetHandle() const {
        return swapchain;
    }
    vk::SurfaceFormatKHR GetSurfaceFormat() const {
        return surface_format;
    }
    // The format of the images and their views: HDR10's while in HDR.
    vk::Format GetImageFormat() const {
        return NeedsHdr() ? SURFACE_FORMAT_HDR.format : surface_format.format;
    }
    vk::PresentModeKHR GetPresentMode() const {
        return present_mode;
    }
    vk::Extent2D GetExtent() const {
        return extent;
    }
    u32 GetWidth() const {
        return width;
    }
    u32 GetHeight() const {
        return height;
    }
    u32 GetImageCount() const {
        return image_count;
    }
    u32 GetImageIndex() const {
        return image_index;
    }
    u32 GetFrameIndex() const {
        return frame_index;
    }
    vk::Image GetImage() const {
        return images[image_index];
    }
    vk::ImageView GetImageView() const {
        return images_view[image_index];
    }
    vk::Semaphore GetImageAcquiredSemaphore() const {
        return image_acquired[frame_index];
    }
    vk::Semaphore GetPresentReadySemaphore() const {
        return present_ready[image_index];
    }
    bool IsZeroExtent() const {
        return zero_extent;
    }
    bool NeedsRecreation() const {
        return needs_recreation;
    }
    bool NeedsHdr() const {
        return needs_hdr.load(std::memory_order_relaxed);
    }
    bool SupportsHdr() const {
        return supports_hdr;
    }

private:
    void FindPresentFormat();
    void FindPresentMode();
    void SetupImages();
    void RefreshSemaphores();

    const Instance& instance;
    std::unique_ptr<SurfaceQueries> queries;
    vk::SwapchainKHR swapchain{};
    vk::SurfaceKHR surface{};
    bool owns_surface = false;
    vk::SurfaceFormatKHR surface_format;
    vk::PresentModeKHR present_mode = vk::PresentModeKHR::eFifo;
    vk::Extent2D extent;
    vk::SurfaceTransformFlagBitsKHR transform = vk::SurfaceTransformFlagBitsKHR::eIdentity;
    vk::CompositeAlphaFlagBitsKHR composite_alpha = vk::CompositeAlphaFlagBitsKHR::eOpaque;
    std::vector<vk::Image> images;
    std::vector<vk::ImageView> images_view;
    std::vector<vk::Semaphore> image_acquired;
    std::vector<vk::Semaphore> present_ready;
    u32 width = 0;
    u32 height = 0;
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool needs_recreation = true;
    bool zero_extent = false;
    std::atomic<bool> needs_hdr{false};
    bool supports_hdr = false;
};

} // namespace Vulkan
