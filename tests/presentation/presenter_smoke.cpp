// Opens the game window on the test's X server, builds the presenter on it
// and plays one scenario (the first argument), printing what it saw; the
// screen is read back from the X server itself. Ends through the window's
// close path (exit code 0) unless the scenario stops the process.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "core/emulator_settings.h"
#include "core/libraries/videoout/buffer.h"
#include "overlay/zov_overlay.h"
#include "guest_pages.h"
#include "screen_grab.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_display_upscaler.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/texture_cache/texture_cache.h"
#include "window.h"
#include "zov_settings.h"

namespace {

using namespace std::chrono_literals;
using Libraries::VideoOut::BufferAttributeGroup;
using Libraries::VideoOut::PixelFormat;

// The pixels in guest memory of their own, where the rasterizer's texture
// cache reads display buffers from.
VAddr GuestPixels(const std::vector<u8>& pixels) {
    static VAddr next = GuestPages::kBase;
    const VAddr address = next;
    const u64 size = std::max<u64>(pixels.size(), 1);
    GuestPages::Map(address, size);
    std::memcpy(reinterpret_cast<void*>(address), pixels.data(), pixels.size());
    next += (size + GuestPages::kRegion - 1) / GuestPages::kRegion * GuestPages::kRegion;
    return address;
}

BufferAttributeGroup Group(PixelFormat format, u32 width, u32 height) {
    BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib.pixel_format = format;
    group.attrib.tiling_mode = Libraries::VideoOut::TilingMode::Linear;
    group.attrib.width = width;
    group.attrib.height = height;
    group.attrib.pitch_in_pixel = width;
    return group;
}

// Four colour blocks (red, green, blue, white quarters) in R, G, B, A byte order.
constexpr u8 kBlocks[4][4] = {{200, 30, 40, 255}, {20, 180, 60, 255}, {10, 40, 220, 255},
                              {250, 250, 250, 255}};

std::vector<u8> BlockImage(u32 width, u32 height) {
    std::vector<u8> pixels(std::size_t{width} * height * 4);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const u8* colour = kBlocks[(y * 2 / height) * 2 + x * 2 / width];
            std::memcpy(&pixels[(std::size_t{y} * width + x) * 4], colour, 4);
        }
    }
    return pixels;
}

// Gives the X server time to show the last present, then prints the screen's
// size, the colours at the block interiors of the image shown from column
// left, width wide, and how many pixels of the bars beside it are lit.
void PrintShownBlocks(u32 left, u32 width) {
    std::this_thread::sleep_for(300ms);
    const auto screen = TestSupport::GrabScreen(std::getenv("DISPLAY"));
    std::printf("Screen %dx%d\n", screen.width, screen.height);
    // Block interiors: the centres of the four quarters of the shown image.
    for (int block = 0; block < 4; ++block) {
        const int x = static_cast<int>(left + width / 4 + (block % 2) * width / 2);
        const int y = screen.height / 4 + (block / 2) * screen.height / 2;
        const u8* p = screen.At(x, y);
        std::printf("Block %d: %d %d %d\n", block, p[0], p[1], p[2]);
    }
    u32 lit = 0;
    for (int y = 0; y < screen.height; y += 7) {
        for (int x = 0; x < screen.width; ++x) {
            const bool bar = x < static_cast<int>(left) || x >= static_cast<int>(left + width);
            const u8* p = screen.At(x, y);
            lit += bar && (p[0] | p[1] | p[2]) != 0;
        }
    }
    std::printf("Lit bar pixels: %u\n", lit);
}

// A host buffer the GPU copies to or from, mapped for the test.
struct HostBuffer {
    HostBuffer(const Vulkan::Instance& instance_, u64 size_, vk::BufferUsageFlags usage)
        : instance{instance_}, size{size_} {
        const VkBufferCreateInfo info = vk::BufferCreateInfo{{}, size, usage};
        const VmaAllocationCreateInfo alloc{
            .flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT,
            .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
            .requiredFlags = 0,
            .preferredFlags = 0,
            .memoryTypeBits = 0,
        };
        VmaAllocationInfo mapped{};
        VkBuffer handle = VK_NULL_HANDLE;
        if (vmaCreateBuffer(instance.GetAllocator(), &info, &alloc, &handle, &allocation,
                            &mapped) != VK_SUCCESS) {
            std::abort();
        }
        buffer = handle;
        data = static_cast<u8*>(mapped.pMappedData);
    }
    ~HostBuffer() {
        vmaDestroyBuffer(instance.GetAllocator(), buffer, allocation);
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    const Vulkan::Instance& instance;
    u64 size;
    vk::Buffer buffer;
    VmaAllocation allocation = VK_NULL_HANDLE;
    u8* data = nullptr;
};

// The upscaler as flip preparation sees it. With a host image, every
// override redraws it the way a redirected display pass would (here: an
// upload of the four blocks, alpha 0) and hands it over in GENERAL. Dumps
// fall due on the presents `dump_due` names, and each copies the shown
// buffer back for the test.
class TestUpscaler final : public Vulkan::DisplayUpscaler {
public:
    TestUpscaler(Vulkan::Presenter& presenter_, bool host_image, std::vector<bool> dump_due_)
        : presenter{presenter_}, dump_due{std::move(dump_due_)} {
        if (!host_image) {
            return;
        }
        const Vulkan::Instance& instance = presenter.GetInstance();
        upload = std::make_unique<HostBuffer>(instance, u64{1440} * 1080 * 4,
                                              vk::BufferUsageFlagBits::eTransferSrc);
        std::vector<u8> blocks = BlockImage(1440, 1080);
        for (std::size_t i = 3; i < blocks.size(); i += 4) {
            blocks[i] = 0;
        }
        std::memcpy(upload->data, blocks.data(), blocks.size());
        // As the upscaler makes it: the guest's format, viewed in others.
        const VkImageCreateInfo info = vk::ImageCreateInfo{
            vk::ImageCreateFlagBits::eMutableFormat, vk::ImageType::e2D,
            vk::Format::eR8G8B8A8Unorm, vk::Extent3D{1440, 1080, 1}, 1, 1,
            vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
            vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment};
        const VmaAllocationCreateInfo alloc{
            .flags = 0,
            .usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
            .requiredFlags = 0,
            .preferredFlags = 0,
            .memoryTypeBits = 0,
        };
        VkImage handle = VK_NULL_HANDLE;
        if (vmaCreateImage(instance.GetAllocator(), &info, &alloc, &handle, &image_allocation,
                           nullptr) != VK_SUCCESS) {
            std::abort();
        }
        image = handle;
    }
    ~TestUpscaler() override {
        if (image) {
            vmaDestroyImage(presenter.GetInstance().GetAllocator(), image, image_allocation);
        }
    }

    bool DisplayOverride(u64 address, Display& display) override {
        ++overrides;
        last_address = address;
        if (!image) {
            return false;
        }
        Vulkan::Scheduler& scheduler = presenter.GetDrawScheduler();
        scheduler.EndRendering();
        scheduler.Record([image = image, buffer = upload->buffer](vk::CommandBuffer cmd) {
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            const vk::ImageMemoryBarrier2 to_transfer{
                vk::PipelineStageFlagBits2::eAllCommands, {},
                vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal, 0, 0, image,
                range};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_transfer});
            cmd.copyBufferToImage(
                buffer, image, vk::ImageLayout::eTransferDstOptimal,
                vk::BufferImageCopy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {},
                                    vk::Extent3D{1440, 1080, 1}});
            const vk::ImageMemoryBarrier2 to_general{
                vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite, vk::ImageLayout::eTransferDstOptimal,
                vk::ImageLayout::eGeneral, 0, 0, image, range};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_general});
        });
        display = Display{image, vk::Format::eR8G8B8A8Unorm, 1440, 1080};
        return true;
    }

    bool PresentDumpDue() override {
        const std::size_t present = dump_questions++;
        return present < dump_due.size() && dump_due[present];
    }

    void DumpPresented(vk::Image shown, u32 width, u32 height, vk::Format format) override {
        ++dumps;
        dump_size = vk::Extent2D{width, height};
        dump_format = format;
        const auto& readback = readbacks.emplace_back(std::make_unique<HostBuffer>(
            presenter.GetInstance(), u64{width} * height * 4, vk::BufferUsageFlagBits::eTransferDst));
        Vulkan::Scheduler& scheduler = presenter.GetDrawScheduler();
        scheduler.EndRendering();
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        cmd.copyImageToBuffer(
            shown, vk::ImageLayout::eGeneral, readback->buffer,
            vk::BufferImageCopy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {},
                                vk::Extent3D{width, height, 1}});
        const vk::BufferMemoryBarrier2 to_host{
            vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eHost,     vk::AccessFlagBits2::eHostRead,
            0,                                     0,
            readback->buffer,                      0,
            VK_WHOLE_SIZE};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, to_host, {}});
    }

    Vulkan::Presenter& presenter;
    std::vector<bool> dump_due;
    std::unique_ptr<HostBuffer> upload;
    vk::Image image;
    VmaAllocation image_allocation = VK_NULL_HANDLE;
    u32 overrides = 0;
    u64 last_address = 0;
    std::size_t dump_questions = 0;
    u32 dumps = 0;
    vk::Extent2D dump_size;
    vk::Format dump_format = vk::Format::eUndefined;
    std::vector<std::unique_ptr<HostBuffer>> readbacks;
};

// Waits until the window has taken in its new size (and the X server with it).
void ResizeWindow(Frontend::WindowSDL& window, int width, int height) {
    SDL_SetWindowSize(window.GetSDLWindow(), width, height);
    for (int i = 0; i < 200 && (window.GetWidth() != width || window.GetHeight() != height);
         ++i) {
        std::this_thread::sleep_for(10ms);
    }
}

// What a window manager would send on iconifying and restoring the window
// (the test's X server has none); waits until the window has taken it in.
void SetMinimised(Frontend::WindowSDL& window, bool minimised) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.type = SDL_WINDOWEVENT;
    event.window.windowID = SDL_GetWindowID(window.GetSDLWindow());
    event.window.event = minimised ? SDL_WINDOWEVENT_MINIMIZED : SDL_WINDOWEVENT_RESTORED;
    SDL_PushEvent(&event);
    for (int i = 0; i < 500 && (window.GetWidth() == 0) != minimised; ++i) {
        std::this_thread::sleep_for(10ms);
    }
}

// F11, as the player switches fullscreen on or off; waits until the window
// has switched, and on into fullscreen until it has the desktop's size.
void ToggleFullscreen(Frontend::WindowSDL& window) {
    SDL_Window* sdl = window.GetSDLWindow();
    const auto fullscreen = [sdl] {
        return (SDL_GetWindowFlags(sdl) & SDL_WINDOW_FULLSCREEN) != 0;
    };
    const bool before = fullscreen();
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.type = SDL_KEYDOWN;
    event.key.windowID = SDL_GetWindowID(sdl);
    event.key.state = SDL_PRESSED;
    event.key.keysym.sym = SDLK_F11;
    event.key.keysym.scancode = SDL_SCANCODE_F11;
    SDL_PushEvent(&event);
    SDL_DisplayMode desktop{};
    SDL_GetDesktopDisplayMode(0, &desktop);
    for (int i = 0; i < 200 && (fullscreen() == before ||
                                (!before && (window.GetWidth() != desktop.w ||
                                             window.GetHeight() != desktop.h)));
         ++i) {
        std::this_thread::sleep_for(10ms);
    }
}

// The surface's own answers, with a current extent of 0 x 0 while `zero` is
// set: what some systems report for a minimised window.
class MinimisableSurface final : public Vulkan::SurfaceQueries {
public:
    MinimisableSurface(std::unique_ptr<Vulkan::SurfaceQueries> real_, const bool& zero_)
        : real{std::move(real_)}, zero{zero_} {}
    vk::Result Formats(std::vector<vk::SurfaceFormatKHR>& out) const override {
        return real->Formats(out);
    }
    vk::Result PresentModes(std::vector<vk::PresentModeKHR>& out) const override {
        return real->PresentModes(out);
    }
    vk::Result Capabilities(vk::SurfaceCapabilitiesKHR& out) const override {
        const vk::Result result = real->Capabilities(out);
        if (zero) {
            out.currentExtent = vk::Extent2D{0, 0};
        }
        return result;
    }

private:
    std::unique_ptr<Vulkan::SurfaceQueries> real;
    const bool& zero;
};

// A swapchain on the window's real surface: a zero extent leaves the one it
// has in place; the next non-zero extent makes a new one.
void ZeroExtentScenario(Frontend::WindowSDL& window) {
    const Vulkan::Instance instance{window.GetWindowInfo(), EmulatorSettingsImpl::GetGpuId(),
                                    EmulatorSettingsImpl::IsVkValidationEnabled(), false};
    const vk::SurfaceKHR surface = Vulkan::CreateSurface(instance.GetInstance(), window);
    bool zero = false;
    {
        Vulkan::Swapchain swapchain{
            instance, 1920, 1080, surface,
            std::make_unique<MinimisableSurface>(
                Vulkan::MakeSurfaceQueries(instance.GetPhysicalDevice(), surface), zero)};
        const vk::SwapchainKHR first = swapchain.GetHandle();
        const u32 images = swapchain.GetImageCount();
        zero = true;
        swapchain.Recreate(1280, 720);
        std::printf("Zero extent: same swapchain %d, extent %ux%u, images kept %d, zero %d, "
                    "recreate %d\n",
                    first && swapchain.GetHandle() == first ? 1 : 0, swapchain.GetExtent().width,
                    swapchain.GetExtent().height, swapchain.GetImageCount() == images ? 1 : 0,
                    swapchain.IsZeroExtent() ? 1 : 0, swapchain.NeedsRecreation() ? 1 : 0);
        zero = false;
        swapchain.Recreate(1920, 1080);
        std::printf("Restored: swapchain %d, extent %ux%u, zero %d, recreate %d\n",
                    swapchain.GetHandle() ? 1 : 0, swapchain.GetExtent().width,
                    swapchain.GetExtent().height, swapchain.IsZeroExtent() ? 1 : 0,
                    swapchain.NeedsRecreation() ? 1 : 0);
    }
    instance.GetInstance().destroySurfaceKHR(surface);
}

// A swapchain on the window's real surface, the window resized under it: the
// surface answers the next acquire with SUBOPTIMAL, which hands out an image
// all the same. It is queued for presentation, its submission waiting on the
// acquire's semaphore, and only then is the swapchain made again.
void StaleAcquireScenario(Frontend::WindowSDL& window) {
    const Vulkan::Instance instance{window.GetWindowInfo(), EmulatorSettingsImpl::GetGpuId(),
                                    EmulatorSettingsImpl::IsVkValidationEnabled(), false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Swapchain swapchain{instance, window};
    ResizeWindow(window, 1280, 720);
    const bool acquired = swapchain.AcquireNextImage();
    std::printf("Acquired after a resize: %d, re-create %d\n", acquired ? 1 : 0,
                swapchain.NeedsRecreation() ? 1 : 0);
    if (acquired) {
        const vk::ImageMemoryBarrier2 to_present{
            vk::PipelineStageFlagBits2::eColorAttachmentOutput, {},
            vk::PipelineStageFlagBits2::eColorAttachmentOutput, {},
            vk::ImageLayout::eUndefined, vk::ImageLayout::ePresentSrcKHR, 0, 0,
            swapchain.GetImage(), {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        scheduler.CommandBuffer().pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_present});
        Vulkan::SubmitInfo info{};
        info.AddWait(swapchain.GetImageAcquiredSemaphore(), 1);
        info.AddSignal(swapchain.GetPresentReadySemaphore(), 1);
        scheduler.Flush(info);
        const u32 index = swapchain.GetFrameIndex();
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        const bool presented = swapchain.Present();
        std::printf("Presented: %d, frame index advanced %d\n", presented ? 1 : 0,
                    swapchain.GetFrameIndex() != index ? 1 : 0);
    }
    {
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        swapchain.Recreate(1280, 720);
    }
    std::printf("Re-created: extent %ux%u\n", swapchain.GetExtent().width,
                swapchain.GetExtent().height);
    scheduler.Finish();
}

int Scenario(Vulkan::Presenter& presenter, Frontend::WindowSDL& window, const std::string& name) {
    if (name == "four-blocks" || name == "four-small-blocks") {
        // The small buffer is upscaled into every frame (by FSR 1 when on).
        const u32 width = name == "four-blocks" ? 1440 : 960;
        const u32 height = name == "four-blocks" ? 1080 : 720;
        const VAddr address = GuestPixels(BlockImage(width, height));
        const auto group = Group(PixelFormat::A8B8G8R8Srgb, width, height);
        presenter.RegisterDisplayBuffer(group, address);
        for (int i = 0; i < 4; ++i) {
            presenter.Present(presenter.PrepareFrame(group, address), false, true);
        }
        presenter.GetDrawScheduler().Finish();
        PrintShownBlocks(240, 1440);
        return 0;
    }
    if (name == "fsr-sizes") {
        // Each frame size lasts more flips than the passes have slots, so
        // every slot of the FSR 1 pass is remade at each change: 1440x1080
        // for a 4:3 buffer, 960x720 in a smaller window, 1280x720 for a 16:9
        // buffer there, and 1440x1080 again in the first window.
        const auto flips = [&](u32 width, u32 height) {
            const VAddr address = GuestPixels(BlockImage(width, height));
            const auto group = Group(PixelFormat::A8B8G8R8Srgb, width, height);
            for (u32 i = 0; i <= presenter.FrameCount(); ++i) {
                presenter.Present(presenter.PrepareFrame(group, address), false, true);
            }
        };
        flips(640, 480);
        ResizeWindow(window, 1280, 720);
        flips(640, 480);
        flips(640, 360);
        ResizeWindow(window, 1920, 1080);
        flips(640, 480);
        presenter.GetDrawScheduler().Finish();
        PrintShownBlocks(240, 1440);
        return 0;
    }
    if (name == "zero-extent-overlay") {
        // The frame counter draws through framebuffers over the swapchain's
        // views. A resize that the surface answers with a zero extent keeps
        // that swapchain, while the present before it may still be drawing
        // through one; the next usable extent makes a new swapchain.
        ZovSettings::Get().show_fps = true;
        Vulkan::Swapchain& swapchain = presenter.GetSwapchain();
        static bool zero = false;
        swapchain.SetSurfaceQueries(std::make_unique<MinimisableSurface>(
            Vulkan::MakeSurfaceQueries(presenter.GetInstance().GetPhysicalDevice(),
                                       swapchain.GetSurface()),
            zero));
        presenter.Present(presenter.PrepareBlankFrame(true), false, false);
        const vk::SwapchainKHR first = swapchain.GetHandle();
        zero = true;
        ResizeWindow(window, 1280, 720);
        presenter.Present(presenter.PrepareBlankFrame(true), false, false);
        std::printf("Zero extent: same swapchain %d, zero %d\n",
                    swapchain.GetHandle() == first ? 1 : 0, swapchain.IsZeroExtent() ? 1 : 0);
        zero = false;
        presenter.Present(presenter.PrepareBlankFrame(true), false, false);
        std::printf("Usable again: extent %ux%u, zero %d\n", swapchain.GetExtent().width,
                    swapchain.GetExtent().height, swapchain.IsZeroExtent() ? 1 : 0);
        return 0;
    }
    if (name.starts_with("storm-")) {
        // FSR 1 through as many resizes as the name says, each shown a 16:9
        // and a 4:3 buffer (the window now larger, now smaller than them),
        // with a minimise on the way and fullscreen on and off at the end;
        // the frame counter draws over them.
        ZovSettings::Get().show_fps = true;
        const int resizes = std::atoi(name.c_str() + 6);
        constexpr int kSizes[][2] = {{640, 360}, {400, 300}, {800, 450}, {320, 180},
                                     {512, 384}, {720, 405}, {480, 270}, {600, 450}};
        const VAddr wide = GuestPixels(BlockImage(480, 270));
        const auto wide_group = Group(PixelFormat::A8B8G8R8Srgb, 480, 270);
        const VAddr narrow = GuestPixels(BlockImage(400, 300));
        const auto narrow_group = Group(PixelFormat::A8B8G8R8Srgb, 400, 300);
        const auto flips = [&] {
            presenter.Present(presenter.PrepareFrame(wide_group, wide), false, true);
            presenter.Present(presenter.PrepareFrame(narrow_group, narrow), false, true);
        };
        for (int i = 0; i < resizes; ++i) {
            const auto& size = kSizes[i % std::size(kSizes)];
            ResizeWindow(window, size[0], size[1]);
            flips();
            if (i == resizes / 2) {
                SetMinimised(window, true);
                flips();
                SetMinimised(window, false);
                flips();
            }
        }
        ToggleFullscreen(window);
        std::printf("Fullscreen: %dx%d\n", window.GetWidth(), window.GetHeight());
        flips();
        ToggleFullscreen(window);
        const u32 flags = SDL_GetWindowFlags(window.GetSDLWindow());
        std::printf("Windowed again: %d\n", (flags & SDL_WINDOW_FULLSCREEN) == 0 ? 1 : 0);
        // Back at the screen's size (no window manager restores the old one),
        // the counter off: the 4:3 blocks are shown with their bars.
        ZovSettings::Get().show_fps = false;
        ResizeWindow(window, 1920, 1080);
        flips();
        presenter.Present(presenter.PrepareFrame(narrow_group, narrow), false, true);
        presenter.GetDrawScheduler().Finish();
        PrintShownBlocks(240, 1440);
        return 0;
    }
    if (name == "srgb-then-blocks") {
        // A 10-bit sRGB buffer is decoded in the pass; the 8-bit buffer after
        // it must not be (else the blocks would show darker).
        const std::vector<u8> dark(std::size_t{1440} * 1080 * 4);
        const auto ten_bit = Group(PixelFormat::A2R10G10B10Srgb, 1440, 1080);
        presenter.Present(presenter.PrepareFrame(ten_bit, GuestPixels(dark)), false, true);
        const u32 first = presenter.pp_settings.srgb_input.load();
        const VAddr address = GuestPixels(BlockImage(1440, 1080));
        const auto group = Group(PixelFormat::A8B8G8R8Srgb, 1440, 1080);
        for (int i = 0; i < 3; ++i) {
            presenter.Present(presenter.PrepareFrame(group, address), false, true);
        }
        presenter.GetDrawScheduler().Finish();
        std::printf("sRGB input: %u then %u\n", first, presenter.pp_settings.srgb_input.load());
        PrintShownBlocks(240, 1440);
        return 0;
    }
    if (name == "host-image") {
        // The upscaler's image stands in for the buffer, whose memory holds
        // black: the blocks on the screen can only come from the host image,
        // and the buffer is never read. No presentation dump is asked for.
        TestUpscaler upscaler{presenter, true, {true, true, true, true}};
        presenter.SetUpscaler(&upscaler);
        const std::vector<u8> black(std::size_t{1440} * 1080 * 4);
        const VAddr address = GuestPixels(black);
        const auto group = Group(PixelFormat::A8B8G8R8Srgb, 1440, 1080);
        for (int i = 0; i < 4; ++i) {
            presenter.Present(presenter.PrepareFrame(group, address), false, true);
        }
        presenter.GetDrawScheduler().Finish();
        const bool looked_up =
            presenter.GetRasterizer().GetTextureCache().FindImageFromRange(
                address, black.size(), false) != VideoCore::kInvalidImageId;
        std::printf("Overrides %u, at the buffer %d, buffer image %d, dumps asked %zu\n",
                    upscaler.overrides, upscaler.last_address == address ? 1 : 0,
                    looked_up ? 1 : 0, upscaler.dump_questions);
        PrintShownBlocks(240, 1440);
        presenter.SetUpscaler(nullptr);
        return 0;
    }
    if (name == "present-dump") {
        // No host image: the guest buffer is shown, and dumped on the two
        // presents that are due, from GENERAL, before the passes read it.
        TestUpscaler upscaler{presenter, false, {false, true, true, false}};
        presenter.SetUpscaler(&upscaler);
        const std::vector<u8> pixels = BlockImage(1440, 1080);
        const VAddr address = GuestPixels(pixels);
        const auto group = Group(PixelFormat::A8B8G8R8Srgb, 1440, 1080);
        std::string dumped;
        for (int i = 0; i < 4; ++i) {
            const u32 before = upscaler.dumps;
            presenter.Present(presenter.PrepareFrame(group, address), false, true);
            dumped += upscaler.dumps != before ? "dumped;" : "shown;";
        }
        presenter.GetDrawScheduler().Finish();
        bool same = !upscaler.readbacks.empty();
        for (const auto& readback : upscaler.readbacks) {
            same = same && std::memcmp(readback->data, pixels.data(), pixels.size()) == 0;
        }
        std::printf("Overrides %u, presents: %s\n", upscaler.overrides, dumped.c_str());
        std::printf("Dump %ux%u %s, bytes as written %d\n", upscaler.dump_size.width,
                    upscaler.dump_size.height, vk::to_string(upscaler.dump_format).c_str(),
                    same ? 1 : 0);
        PrintShownBlocks(240, 1440);
        presenter.SetUpscaler(nullptr);
        return 0;
    }
    if (name == "pool-blocks") {
        // Every frame held: the next take waits until a present returns one.
        std::vector<Vulkan::Frame*> held;
        for (u32 i = 0; i < presenter.FrameCount(); ++i) {
            held.push_back(presenter.PrepareBlankFrame(false));
        }
        std::atomic<bool> taken{false};
        auto waiter = std::async(std::launch::async, [&] {
            Vulkan::Frame* frame = presenter.PrepareBlankFrame(false);
            taken = true;
            return frame;
        });
        std::this_thread::sleep_for(300ms);
        std::printf("Taken while all held: %d\n", taken.load() ? 1 : 0);
        // The presentation thread's own blank frame never waits: only its
        // presents would give a frame back.
        std::printf("Present-thread blank frame while all held: %s\n",
                    presenter.PrepareBlankFrame(true) == nullptr ? "none" : "taken");
        presenter.Present(held.back(), false, false);
        held.pop_back();
        Vulkan::Frame* frame = waiter.get();
        std::printf("Taken after a present: %d\n", taken.load() ? 1 : 0);
        held.push_back(frame);
        for (Vulkan::Frame* f : held) {
            presenter.Present(f, false, false);
        }
        return 0;
    }
    if (name == "resize") {
        presenter.Present(presenter.PrepareBlankFrame(true), false, false);
        const u32 before = presenter.GetSwapchain().GetExtent().width;
        ResizeWindow(window, 1280, 720);
        presenter.Present(presenter.PrepareBlankFrame(true), false, false);
        std::printf("Swapchain width %u then %u\n", before,
                    presenter.GetSwapchain().GetExtent().width);
        return 0;
    }
    if (name == "minimised") {
        // Minimised, frames come back at once with their fences still
        // signalled, and nothing reaches the swapchain; restored, presents
        // go on.
        const Vulkan::Swapchain& swapchain = presenter.GetSwapchain();
        const vk::Device device = presenter.GetInstance().GetDevice();
        const auto present = [&] {
            Vulkan::Frame* frame = presenter.PrepareBlankFrame(true);
            if (frame == nullptr) {
                return std::string{"no frame"};
            }
            const u32 index = swapchain.GetFrameIndex();
            presenter.Present(frame, false, false);
            const bool signalled =
                device.getFenceStatus(frame->present_done) == vk::Result::eSuccess;
            return std::string{swapchain.GetFrameIndex() != index ? "presented" : "skipped"} +
                   (signalled ? "" : " (fence reset)");
        };
        std::printf("Before: %s\n", present().c_str());
        SetMinimised(window, true);
        std::printf("Window %dx%d\n", window.GetWidth(), window.GetHeight());
        std::string minimised;
        for (u32 i = 0; i < presenter.FrameCount() + 2; ++i) {
            minimised += present() + ";";
        }
        std::printf("Minimised: %s\n", minimised.c_str());
        SetMinimised(window, false);
        std::printf("Restored %dx%d: %s\n", window.GetWidth(), window.GetHeight(),
                    present().c_str());
        return 0;
    }
    if (name == "minimised-flips") {
        // Flips while minimised come back unpresented, so no present waits
        // for their drawing: each must be drawn before it is back in the
        // pool, since restored with a 4:3 buffer the frames are remade.
        const vk::Device device = presenter.GetInstance().GetDevice();
        const auto flip = [&](const BufferAttributeGroup& group, VAddr address) {
            Vulkan::Frame* frame = presenter.PrepareFrame(group, address);
            presenter.Present(frame, false, true);
            const auto [result, reached] = device.getSemaphoreCounterValue(frame->ready_semaphore);
            return result == vk::Result::eSuccess && reached >= frame->ready_tick ? "drawn;"
                                                                                   : "drawing;";
        };
        const auto blocks = Group(PixelFormat::A8B8G8R8Srgb, 1440, 1080);
        const VAddr address = GuestPixels(BlockImage(1440, 1080));
        const auto wide = Group(PixelFormat::A8B8G8R8Srgb, 1920, 1080);
        flip(wide, GuestPixels(std::vector<u8>(std::size_t{1920} * 1080 * 4)));
        SetMinimised(window, true);
        std::string minimised;
        for (u32 i = 0; i <= presenter.FrameCount(); ++i) {
            minimised += flip(blocks, address);
        }
        std::printf("Minimised: %s\n", minimised.c_str());
        SetMinimised(window, false);
        for (u32 i = 0; i <= presenter.FrameCount(); ++i) {
            flip(blocks, address);
        }
        presenter.GetDrawScheduler().Finish();
        PrintShownBlocks(240, 1440);
        return 0;
    }
    if (name == "breadcrumbs") {
        // A flip notes its two passes on the draw scheduler's stream, in
        // order: with the GPU stuck in the second, the report names both.
        static u32 markers[Vulkan::Breadcrumbs::MarkerBufferSize / sizeof(u32)];
        Vulkan::Breadcrumbs::EnableOverHostMarkers(markers);
        const auto group = Group(PixelFormat::A8B8G8R8Srgb, 1440, 1080);
        presenter.Present(presenter.PrepareFrame(group, GuestPixels(BlockImage(1440, 1080))),
                          false, true);
        presenter.GetDrawScheduler().Finish();
        const u32 stream = presenter.GetDrawScheduler().CrumbStream();
        const u32 next =
            Vulkan::Breadcrumbs::Note(stream, {Vulkan::Breadcrumbs::Kind::Pass, "probe"});
        // The GPU began the flip's last note, having finished the one before.
        markers[stream * (Vulkan::Breadcrumbs::StreamStride / sizeof(u32))] = (next - 1) * 2;
        Vulkan::Breadcrumbs::ReportStuck("presenter test");
        return 0;
    }
    if (name == "zero-side") {
        const auto group = Group(PixelFormat::A8B8G8R8Srgb, 0, 1080);
        presenter.Present(presenter.PrepareFrame(group, GuestPixels(std::vector<u8>(16))), false,
                          true);
        std::printf("Zero side shown\n");
        return 0;
    }
    if (name == "float-format") {
        const auto group = Group(PixelFormat::A16R16G16B16Float, 4, 4);
        presenter.PrepareFrame(group, GuestPixels(std::vector<u8>(64)));
        std::printf("Float format prepared\n");
        return 0;
    }
    if (name == "fps-overlay") {
        // Black frames with the frame counter on: only its corner lights up.
        ZovSettings::Get().show_fps = true;
        for (int i = 0; i < 4; ++i) {
            presenter.Present(presenter.PrepareBlankFrame(true), false, false);
        }
        presenter.GetDrawScheduler().Finish();
        std::printf("Overlay visible: %d\n", ZovOverlay::Visible() ? 1 : 0);
        std::this_thread::sleep_for(300ms);
        const auto screen = TestSupport::GrabScreen(std::getenv("DISPLAY"));
        u32 corner = 0, elsewhere = 0;
        for (int y = 0; y < screen.height; ++y) {
            for (int x = 0; x < screen.width; ++x) {
                const u8* p = screen.At(x, y);
                const bool in_corner = x >= screen.width - 400 && y < 100;
                if ((p[0] | p[1] | p[2]) != 0) {
                    ++(in_corner ? corner : elsewhere);
                }
            }
        }
        std::printf("Lit corner pixels: %u, elsewhere: %u\n", corner, elsewhere);
        return 0;
    }
    std::printf("Unknown scenario %s\n", name.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    Frontend::g_window_thread = std::thread(Frontend::WindowThreadMain, 1920, 1080,
                                            std::string{"Kestrum presenter test"});
    Frontend::g_window_thread.detach();
    Frontend::WindowSDL* window = nullptr;
    {
        std::unique_lock lock{Frontend::g_window_mutex};
        if (!Frontend::g_window_cv.wait_for(lock, 60s, [] { return Frontend::g_window_ready; })) {
            std::fprintf(stderr, "the window did not open\n");
            return 2;
        }
        window = Frontend::g_window;
    }
    // Lives until the process ends, as in the game.
    std::unique_ptr<Vulkan::Presenter> presenter;
    if (scenario == "zero-extent" || scenario == "stale-acquire") {
        if (scenario == "zero-extent") {
            ZeroExtentScenario(*window);
        } else {
            StaleAcquireScenario(*window);
        }
        std::fflush(stdout);
    } else {
        // The pipeline cache names its disk cache after the game.
        Common::ElfInfo* elf = Common::Singleton<Common::ElfInfo>::Instance();
        elf->initialized = true;
        elf->game_serial = "CUSA58213";
        // Never destroyed: the process ends through the window's close path.
        static auto* liverpool = new AmdGpu::Liverpool;
        presenter = std::make_unique<Vulkan::Presenter>(*window, liverpool);
        const int result = Scenario(*presenter, *window, scenario);
        std::fflush(stdout);
        if (result != 0) {
            return result;
        }
        presenter->GetDrawScheduler().Finish();
    }
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    std::this_thread::sleep_for(60s);
    std::fprintf(stderr, "the window thread did not end the process\n");
    return 3;
}
