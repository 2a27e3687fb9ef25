/*
 * Turns a surface's answers into swapchain settings and runs the swapchain through creation,
 * acquire, present and teardown. Free functions make the choices from plain values, and the class
 * feeds them what its SurfaceQueries object returns. Format and present mode are picked once, in
 * the constructor, while extent and image count are worked out again at each Create. A frame goes
 * through AcquireNextImage, then Present; both record a bad fit in needs_recreation and leave it
 * to the caller to call Recreate. frame_index picks the acquire semaphore, image_index the image
 * and the semaphore that present waits on.
 */
#include "video_core/renderer_vulkan/vk_swapchain.h"

#include <algorithm>
#include <cstdio>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "video_core/renderer_vulkan/vk_enumerate.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "window.h"

namespace Vulkan {

namespace {

// Answers from the real device. It borrows both handles and destroys neither, so it must not be
// asked after the surface is gone.
class DeviceSurfaceQueries final : public SurfaceQueries {
public:
    DeviceSurfaceQueries(vk::PhysicalDevice physical_device_, vk::SurfaceKHR surface_)
        : physical_device{physical_device_}, surface{surface_} {}

    vk::Result Formats(std::vector<vk::SurfaceFormatKHR>& out) const override {
        // The lambda has the count-and-data form of Vulkan's enumeration calls, which lets
        // EnumerateAll serve formats, present modes and swapchain images alike.
        return EnumerateAll(out, [this](u32* count, vk::SurfaceFormatKHR* data) {
            return physical_device.getSurfaceFormatsKHR(surface, count, data);
        });
    }
    vk::Result PresentModes(std::vector<vk::PresentModeKHR>& out) const override {
        return EnumerateAll(out, [this](u32* count, vk::PresentModeKHR* data) {
            return physical_device.getSurfacePresentModesKHR(surface, count, data);
        });
    }
    vk::Result Capabilities(vk::SurfaceCapabilitiesKHR& out) const override {
        return physical_device.getSurfaceCapabilitiesKHR(surface, &out);
    }

private:
    vk::PhysicalDevice physical_device;
    vk::SurfaceKHR surface;
};

// Gates the stdout line about the present mode. ChoosePresentMode prints it on the normal path and
// FindPresentMode when the query fails, so either path reports the mode.
bool FrameStatsOn() {
    return EmulatorSettingsImpl::Flag("ZOV_FRAME_STATS", false);
}

} // namespace

std::unique_ptr<SurfaceQueries> MakeSurfaceQueries(vk::PhysicalDevice physical_device,
                                                   vk::SurfaceKHR surface) {
    return std::make_unique<DeviceSurfaceQueries>(physical_device, surface);
}

FormatChoice ChooseSurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats, bool hdr_allowed) {
    FormatChoice choice{};
    // Settled before the early return below, so that both ways out carry the HDR answer. The
    // comparison covers format and colour space together: the 10-bit format in another colour
    // space does not count.
    choice.supports_hdr = hdr_allowed && std::ranges::any_of(formats, [](const auto& format) {
                              return format == SURFACE_FORMAT_HDR;
                          });
    // An UNDEFINED first entry is how a surface says that it has no preferred format, so there is
    // no entry to copy and one is made up.
    if (!formats.empty() && formats[0].format == vk::Format::eUndefined) {
        choice.surface_format = {vk::Format::eR8G8B8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
        return choice;
    }
    // The surface's order decides, not the order of the two tests: for B8G8R8A8_SRGB,
    // R8G8B8A8_UNORM, B8G8R8A8_UNORM the second entry wins. An empty list ends in the fatal branch
    // too.
    const auto found = std::ranges::find_if(formats, [](const auto& format) {
        return format.format == vk::Format::eB8G8R8A8Unorm ||
               format.format == vk::Format::eR8G8B8A8Unorm;
    });
    if (found == formats.end()) {
        UNREACHABLE_MSG("Unable to find required swapchain format!");
    }
    // The whole entry is taken, so the colour space is the one the surface listed with this
    // format.
    choice.surface_format = *found;
    return choice;
}

// The views point at string literals and stay valid for good. The first four names are spelled as
// ChoosePresentMode expects them in the setting.
std::string_view PresentModeName(vk::PresentModeKHR mode) {
    switch (mode) {
    case vk::PresentModeKHR::eImmediate:
        return "Immediate";
    case vk::PresentModeKHR::eMailbox:
        return "Mailbox";
    case vk::PresentModeKHR::eFifo:
        return "Fifo";
    case vk::PresentModeKHR::eFifoRelaxed:
        return "FifoRelaxed";
    case vk::PresentModeKHR::eSharedDemandRefresh:
        return "SharedDemandRefresh";
    case vk::PresentModeKHR::eSharedContinuousRefresh:
        return "SharedContinuousRefresh";
    default:
        return "FifoLatestReady";
    }
}

vk::PresentModeKHR ChoosePresentMode(std::string_view requested,
                                     std::span<const vk::PresentModeKHR> available) {
    // An unknown name keeps this value and still goes through the availability test: "abc" on a
    // surface that lists just Fifo logs the error, then the warning, and gives Fifo.
    vk::PresentModeKHR mode = vk::PresentModeKHR::eMailbox;
    if (requested == "Fifo") {
        mode = vk::PresentModeKHR::eFifo;
    } else if (requested == "Mailbox") {
        mode = vk::PresentModeKHR::eMailbox;
    } else if (requested == "Immediate") {
        mode = vk::PresentModeKHR::eImmediate;
    } else if (requested == "FifoRelaxed") {
        mode = vk::PresentModeKHR::eFifoRelaxed;
    } else {
        LOG_ERROR("Render.Vulkan", "Unknown present mode {}, defaulting to Mailbox.", requested);
    }
    if (std::ranges::find(available, mode) == available.end()) {
        LOG_WARNING("Render", "Requested present mode {} is not supported, falling back to {}.",
                    PresentModeName(mode), "Fifo");
        // Needs no check against the list, because Vulkan requires every surface that can present
        // to support FIFO.
        mode = vk::PresentModeKHR::eFifo;
    }
    if (FrameStatsOn()) {
        // printf needs a terminated string, which a string_view does not promise; the temporary
        // string lives until the call returns.
        std::printf("Frame pacing: Vulkan present mode %s\n",
                    std::string{PresentModeName(mode)}.c_str());
        std::fflush(stdout);
    }
    return mode;
}

vk::Extent2D ChooseExtent(const vk::SurfaceCapabilitiesKHR& caps, u32 width, u32 height) {
    // A width of 0xFFFFFFFF is Vulkan's mark for a surface that takes its size from the swapchain;
    // Vulkan sets both dimensions so, and testing one is enough. Any other value overrides the
    // request.
    if (caps.currentExtent.width != 0xFFFFFFFFu) {
        return caps.currentExtent;
    }
    // Each side is clamped by itself, so the aspect ratio can change: 5000x100 with limits 1x1 to
    // 4096x4096 gives 4096x100.
    return {std::clamp(width, caps.minImageExtent.width, caps.maxImageExtent.width),
            std::clamp(height, caps.minImageExtent.height, caps.maxImageExtent.height)};
}

u32 ChooseImageCount(const vk::SurfaceCapabilitiesKHR& caps) {
    const u32 count = caps.minImageCount + 1;
    // A maximum of 0 means no limit, hence the separate test. Minimum 2 gives 3 with maximum 0 or
    // 8, and 2 with maximum 2.
    return caps.maxImageCount != 0 && caps.maxImageCount < count ? caps.maxImageCount : count;
}

// Timeout and not-ready codes land in Fatal: AcquireNextImage waits without a limit, so neither is
// an expected answer.
SwapOutcome AcquireOutcome(vk::Result result) {
    switch (result) {
    case vk::Result::eSuccess:
        return SwapOutcome::Done;
    case vk::Result::eSuboptimalKHR:
        return SwapOutcome::Stale;
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorSurfaceLostKHR:
    case vk::Result::eErrorUnknown:
        return SwapOutcome::Recreate;
    default:
        return SwapOutcome::Fatal;
    }
}

// Stricter than AcquireOutcome: a lost surface or an unknown error is Fatal here, and out-of-date
// is the one failure answered by re-creation.
SwapOutcome PresentOutcome(vk::Result result) {
    switch (result) {
    case vk::Result::eSuccess:
        return SwapOutcome::Done;
    case vk::Result::eSuboptimalKHR:
        return SwapOutcome::Stale;
    case vk::Result::eErrorOutOfDateKHR:
        return SwapOutcome::Recreate;
    default:
        return SwapOutcome::Fatal;
    }
}

Swapchain::Swapchain(const Instance& instance_, const Frontend::WindowSDL& window_)
    : Swapchain(instance_, static_cast<u32>(window_.GetWidth()),
                static_cast<u32>(window_.GetHeight()),
                CreateSurface(instance_.GetInstance(), window_), nullptr) {
    // Set only on this path. With the other constructor the flag stays false, and the destructor
    // leaves the surface to whoever passed it in.
    owns_surface = true;
}

Swapchain::Swapchain(const Instance& instance_, u32 width_, u32 height_, vk::SurfaceKHR surface_,
                     std::unique_ptr<SurfaceQueries> queries_)
    : instance{instance_}, queries{std::move(queries_)}, surface{surface_} {
    if (!queries) {
        queries = MakeSurfaceQueries(instance.GetPhysicalDevice(), surface);
    }
    // Create puts the chosen format and present mode into the swapchain, so both must be known
    // first.
    FindPresentFormat();
    FindPresentMode();
    Create(width_, height_);
}

Swapchain::~Swapchain() {
    // The swapchain has to go before its surface, as Vulkan forbids destroying a surface that
    // still has one.
    Destroy();
    if (owns_surface) {
        instance.GetInstance().destroySurfaceKHR(surface);
    }
}

void Swapchain::FindPresentFormat() {
    std::vector<vk::SurfaceFormatKHR> formats;
    const vk::Result result = queries->Formats(formats);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface formats: {}",
               vk::to_string(result));
    const FormatChoice choice =
        ChooseSurfaceFormat(formats, EmulatorSettingsImpl::IsHdrAllowed());
    surface_format = choice.surface_format;
    supports_hdr = choice.supports_hdr;
}

void Swapchain::FindPresentMode() {
    std::vector<vk::PresentModeKHR> modes;
    // Unlike a failed format query, this one is survivable, since FIFO can be used without asking.
    if (queries->PresentModes(modes) != vk::Result::eSuccess) {
        LOG_ERROR("Render", "Failed to query available present modes, falling back to Fifo as "
                            "guaranteed supported option.");
        present_mode = vk::PresentModeKHR::eFifo;
        if (FrameStatsOn()) {
            std::printf("Frame pacing: Vulkan present mode Fifo (surface query fallback)\n");
            std::fflush(stdout);
        }
        return;
    }
    present_mode = ChoosePresentMode(EmulatorSettingsImpl::GetPresentMode(), modes);
}

// Serves the first creation and each later one. The capabilities are read afresh because the
// surface may have been resized since. Nothing old is torn down until the extent is known to be
// usable.
void Swapchain::Create(u32 width_, u32 height_) {
    // Keeps the size asked for, not the one obtained: SetHDR passes it on again, while extent
    // holds what the images really measure.
    width = width_;
    height = height_;
    needs_recreation = false;
    vk::SurfaceCapabilitiesKHR caps;
    const vk::Result caps_result = queries->Capabilities(caps);
    ASSERT_MSG(caps_result == vk::Result::eSuccess, "Failed to query surface capabilities: {}",
               vk::to_string(caps_result));
    const vk::Extent2D wanted = ChooseExtent(caps, width, height);
    const u32 wanted_count = ChooseImageCount(caps);
    transform = (caps.supportedTransforms & vk::SurfaceTransformFlagBitsKHR::eIdentity)
                    ? vk::SurfaceTransformFlagBitsKHR::eIdentity
                    : caps.currentTransform;
    composite_alpha = (caps.supportedCompositeAlpha & vk::CompositeAlphaFlagBitsKHR::eOpaque)
                          ? vk::CompositeAlphaFlagBitsKHR::eOpaque
                          : vk::CompositeAlphaFlagBitsKHR::eInherit;
    // Vulkan does not allow a swapchain with a zero side. Returning ahead of Destroy is what keeps
    // the old one alive, along with its extent and image_count.
    if (wanted.width == 0 || wanted.height == 0) {
        // A minimised window: the old swapchain, if any, stays until the next try.
        needs_recreation = true;
        zero_extent = true;
        return;
    }
    zero_extent = false;
    extent = wanted;
    image_count = wanted_count;
    // Must come before creation: it frees the surface for the new swapchain, which is why no old
    // swapchain is passed in the create info, and it empties the lists that the two setup calls
    // fill.
    Destroy();

    const bool hdr = NeedsHdr();
    const vk::SurfaceFormatKHR format = hdr ? SURFACE_FORMAT_HDR : surface_format;
    const u32 family = instance.GetPresentQueueFamilyIndex();
    // The image count is a minimum, so the driver may make more. Under exclusive sharing Vulkan
    // ignores the queue family list.
    const vk::SwapchainCreateInfoKHR create_info{{},
                                                 surface,
                                                 image_count,
                                                 format.format,
                                                 format.colorSpace,
                                                 extent,
                                                 1,
                                                 vk::ImageUsageFlagBits::eColorAttachment |
                                                     vk::ImageUsageFlagBits::eTransferSrc |
                                                     vk::ImageUsageFlagBits::eTransferDst,
                                                 vk::SharingMode::eExclusive,
                                                 1,
                                                 &family,
                                                 transform,
                                                 composite_alpha,
                                                 present_mode,
                                                 VK_TRUE,
                                                 {}};
    const vk::Device device = instance.GetDevice();
    const auto [result, created] = device.createSwapchainKHR(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain: {}",
               vk::to_string(result));
    swapchain = created;
    // Goes first because it sets image_count to the real number, which sizes the semaphore lists.
    SetupImages();
    RefreshSemaphores();
}

void Swapchain::Recreate(u32 width_, u32 height_) {
    LOG_DEBUG("Render.Vulkan", "Recreate the swapchain: width={} height={} HDR={}", width_,
              height_, NeedsHdr());
    Create(width_, height_);
}

void Swapchain::SetHDR(bool hdr) {
    if (NeedsHdr() == hdr) {
        return;
    }
    const vk::Result idle = instance.GetDevice().waitIdle();
    if (idle != vk::Result::eSuccess) {
        LOG_WARNING("ImGui", "Failed to wait for Vulkan device idle on mode change: {}",
                    vk::to_string(idle));
    }
    // Stored before Recreate, since Create and GetImageFormat read it to pick the format of the
    // new images and views.
    needs_hdr.store(hdr, std::memory_order_relaxed);
    Recreate(width, height);
}

// The semaphore is picked by frame_index because the image index is not known until the call
// returns. image_index is meaningful only after a true result. The pointer form of the call hands
// back the raw code, so suboptimal and out-of-date reach the switch.
bool Swapchain::AcquireNextImage() {
    const vk::Result result = instance.GetDevice().acquireNextImageKHR(
        swapchain, ~u64{0}, image_acquired[frame_index], {}, &image_index);
    switch (AcquireOutcome(result)) {
    case SwapOutcome::Done:
        return true;
    case SwapOutcome::Stale:
        // Re-creating now would destroy the semaphore with its signal pending.
        needs_recreation = true;
        return true;
    case SwapOutcome::Recreate:
        needs_recreation = true;
        return false;
    case SwapOutcome::Fatal:
        break;
    }
    LOG_CRITICAL("Render.Vulkan", "Swapchain acquire returned unknown result {}",
                 vk::to_string(result));
    UNREACHABLE();
}

bool Swapchain::Present() {
    // Chosen by image, not by frame: a present gives no sign of when it has finished with its
    // semaphore, but acquiring the same image again shows that the earlier wait is over.
    const vk::Semaphore wait = present_ready[image_index];
    const vk::PresentInfoKHR present_info{1, &wait, 1, &swapchain, &image_index, nullptr};
    const vk::Result result = instance.GetPresentQueue().presentKHR(&present_info);
    const SwapOutcome outcome = PresentOutcome(result);
    ASSERT_MSG(outcome != SwapOutcome::Fatal, "Swapchain presentation failed: {}",
               vk::to_string(result));
    if (outcome != SwapOutcome::Done) {
        needs_recreation = true;
    }
    // Advances even when the swapchain is stale, so the next acquire uses another semaphore: with
    // 3 images the index runs 0, 1, 2, 0.
    frame_index = (frame_index + 1) % image_count;
    // Also false when the present went well but the acquire before it was suboptimal, as the flag
    // stays set until Create clears it.
    return !needs_recreation;
}

// Can be called repeatedly: the lists are emptied and the handle is nulled, so a second call finds
// nothing to destroy. Create and the destructor both rely on this.
void Swapchain::Destroy() {
    const vk::Device device = instance.GetDevice();
    // Views, images and semaphores may still be in use by submitted work, so the wait comes first.
    // If it fails, teardown goes on after a warning.
    const vk::Result idle = device.waitIdle();
    if (idle != vk::Result::eSuccess) {
        LOG_WARNING("Render.Vulkan", "Failed to wait for device to become idle: {}",
                    vk::to_string(idle));
    }
    // Views go before the swapchain that owns their images. The images themselves are never
    // destroyed one by one; they vanish with the swapchain.
    for (const vk::ImageView view : images_view) {
        device.destroyImageView(view);
    }
    images_view.clear();
    if (swapchain) {
        device.destroySwapchainKHR(swapchain);
        swapchain = vk::SwapchainKHR{};
    }
    for (const vk::Semaphore semaphore : image_acquired) {
        device.destroySemaphore(semaphore);
    }
    for (const vk::Semaphore semaphore : present_ready) {
        device.destroySemaphore(semaphore);
    }
    image_acquired.clear();
    present_ready.clear();
}

void Swapchain::SetupImages() {
    const vk::Device device = instance.GetDevice();
    const vk::Result result = EnumerateAll(images, [&](u32* count, vk::Image* data) {
        return device.getSwapchainImagesKHR(swapchain, count, data);
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain images: {}",
               vk::to_string(result));
    // Replaces the requested count by the real one: 3 asked for may come back as 4, and the
    // indices and semaphore lists must cover each image.
    image_count = static_cast<u32>(images.size());
    // Follows the same HDR flag as Create, so the views match the format that the images were made
    // with.
    const vk::Format view_format = GetImageFormat();
    for (u32 i = 0; i < image_count; ++i) {
        const vk::ImageViewCreateInfo view_info{
            {},
            images[i],
            vk::ImageViewType::e2D,
            view_format,
            {},
            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        const auto [view_result, view] = device.createImageView(view_info);
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to create image view: {}",
                   vk::to_string(view_result));
        // Appending keeps view i beside image i only if the list was empty on entry, which Destroy
        // has seen to.
        images_view.push_back(view);
        SetObjectName(device, images[i], "Swapchain Image {}", i);
        SetObjectName(device, view, "Swapchain ImageView {}", i);
    }
    // Any index below the new count serves: every new semaphore starts unsignalled.
    frame_index %= image_count;
}

// Makes one semaphore of each kind per image. Old handles would be overwritten without being
// destroyed, so Destroy must have run before.
void Swapchain::RefreshSemaphores() {
    const vk::Device device = instance.GetDevice();
    image_acquired.resize(image_count);
    present_ready.resize(image_count);
    for (u32 i = 0; i < image_count; ++i) {
        const auto [result, semaphore] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Failed to create image acquired semaphore: {}", vk::to_string(result));
        image_acquired[i] = semaphore;
        SetObjectName(device, semaphore, "Swapchain Semaphore: image_acquired {}", i);
    }
    for (u32 i = 0; i < image_count; ++i) {
        const auto [result, semaphore] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create present ready semaphore: {}",
                   vk::to_string(result));
        present_ready[i] = semaphore;
        SetObjectName(device, semaphore, "Swapchain Semaphore: present_ready {}", i);
    }
}

} // namespace Vulkan
