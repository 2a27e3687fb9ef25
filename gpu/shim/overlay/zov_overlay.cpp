/*
 * Draws the ImGui overlay over a frame that is already rendered and owns the Vulkan objects needed
 * for it. Init builds the context, a descriptor pool, a render pass and the font atlas, then
 * connects the window's event hooks. Render times each frame, builds the menu or the FPS counter,
 * and records the draw data into the caller's command buffer. DropTargets clears the cached
 * framebuffers after a swapchain change and restarts the back end if the format differs. The
 * shared state sits in State and targets, and the ImGui work runs under imgui_mutex.
 */
#include "overlay/zov_overlay.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <map>
#include <utility>

#include <SDL_vulkan.h>

#include <imgui_impl_vulkan.h>

#include "overlay/overlay_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "window.h"
#include "zov_settings.h"
#include "widget_rects.h"

// DejaVu Sans, carried by the program (overlay_font.S).
extern "C" const unsigned char zov_dejavu_sans[];
extern "C" const unsigned char zov_dejavu_sans_end[];

namespace ZovOverlay {
namespace Detail {

State& Get() {
    static State* state = new State; // lives until the process ends
    return *state;
}

namespace {

constexpr float kFontPixels = 18.0f;
constexpr u32 kPoolSamplers = 16;

bool fail_next_init = false;
// Set by the back end's result check; a failed set-up takes the failure path.
bool backend_failed = false;

// What the overlay creates on the device. The render pass fits one format, and the framebuffers
// are keyed by raw view handle, so entries must go before a destroyed view's handle can come back
// for another image.
struct Targets {
    const Vulkan::Instance* instance = nullptr;
    vk::Device device;
    vk::Format format = vk::Format::eUndefined;
    u32 image_count = 0;
    vk::RenderPass render_pass;
    vk::DescriptorPool pool;
    struct Framebuffer {
        vk::Framebuffer handle;
        vk::Extent2D extent;
    };
    std::map<VkImageView, Framebuffer> framebuffers;
};
Targets targets;

void CheckResult(VkResult result) {
    // Negative VkResult values are errors; positive ones, such as a suboptimal swapchain, are not.
    // The callback returns nothing, so the flag carries the failure to StartBackend and
    // UploadFonts.
    if (result < 0) {
        backend_failed = true;
    }
}

void ApplyStyle() {
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name ImGui neither reads nor writes its layout file.
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    // ImGui ignores gamepad navigation unless the back end declares a gamepad as well as the
    // config enabling it.
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.BackendPlatformName = "zov";
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
    style.GrabRounding = 4.0f;
    style.Colors[ImGuiCol_WindowBg].w = 0.92f;
    ImFontConfig config;
    // The font bytes are part of the program image, so the atlas must not free them when the
    // context is destroyed.
    config.FontDataOwnedByAtlas = false;
    io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(zov_dejavu_sans),
                                   static_cast<int>(zov_dejavu_sans_end - zov_dejavu_sans),
                                   kFontPixels, &config, io.Fonts->GetGlyphRangesCyrillic());
    MapKeys(io);
}

// The font atlas on a one-shot command buffer of the graphics queue.
bool UploadFonts(const Vulkan::Instance& instance) {
    const vk::Device device = instance.GetDevice();
    const auto [pool_result, pool] = device.createCommandPool(
        {vk::CommandPoolCreateFlagBits::eTransient, instance.GetGraphicsQueueFamilyIndex()});
    if (pool_result != vk::Result::eSuccess) {
        return false;
    }
    bool ok = false;
    const auto [alloc_result, buffers] =
        device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1});
    if (alloc_result == vk::Result::eSuccess) {
        const vk::CommandBuffer cmd = buffers[0];
        // The chain stops at the first failure, so nothing is submitted unless recording began,
        // the atlas commands were recorded and recording ended.
        ok = cmd.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}) == vk::Result::eSuccess &&
             ImGui_ImplVulkan_CreateFontsTexture(static_cast<VkCommandBuffer>(cmd)) &&
             cmd.end() == vk::Result::eSuccess;
        if (ok) {
            // Vulkan wants access to a queue serialised, and the scheduler submits under this same
            // mutex. Init already holds imgui_mutex here, the same nesting as in Render.
            std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
            const vk::SubmitInfo submit{{}, {}, cmd};
            const vk::Queue queue = instance.GetGraphicsQueue();
            // The wait lets the upload objects and the command pool be destroyed below while the
            // GPU no longer uses them.
            ok = queue.submit(submit) == vk::Result::eSuccess &&
                 queue.waitIdle() == vk::Result::eSuccess;
        }
        ImGui_ImplVulkan_DestroyFontUploadObjects();
    }
    device.destroyCommandPool(pool);
    // Back-end errors seen only by CheckResult also count as a failed upload.
    return ok && !backend_failed;
}

// Loads and stores the presented image: the overlay draws over it.
bool CreateRenderPass(vk::Format format) {
    const vk::AttachmentDescription attachment{{},
                                               format,
                                               vk::SampleCountFlagBits::e1,
                                               vk::AttachmentLoadOp::eLoad,
                                               vk::AttachmentStoreOp::eStore,
                                               vk::AttachmentLoadOp::eDontCare,
                                               vk::AttachmentStoreOp::eDontCare,
                                               vk::ImageLayout::eColorAttachmentOptimal,
                                               vk::ImageLayout::eColorAttachmentOptimal};
    // The attachment stays in the same layout before, during and after the pass, so the caller
    // must hand the image over as a colour attachment.
    const vk::AttachmentReference color{0, vk::ImageLayout::eColorAttachmentOptimal};
    const vk::SubpassDescription subpass{{}, vk::PipelineBindPoint::eGraphics, {}, color};
    const auto [pass_result, render_pass] =
        targets.device.createRenderPass({{}, attachment, subpass});
    if (pass_result != vk::Result::eSuccess) {
        return false;
    }
    targets.render_pass = render_pass;
    // DropTargets compares the next swapchain format with this one to decide whether a restart is
    // needed.
    targets.format = format;
    return true;
}

// The back end on the current render pass, with its font atlas uploaded.
bool StartBackend() {
    const Vulkan::Instance& instance = *targets.instance;
    // ImGui's back end requires at least 2 images: counts of 0 to 2 give 2, and 3 or more pass
    // through unchanged.
    const u32 count = targets.image_count < 3 ? 2 : targets.image_count;
    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = instance.GetInstance();
    info.PhysicalDevice = instance.GetPhysicalDevice();
    info.Device = targets.device;
    info.QueueFamily = instance.GetGraphicsQueueFamilyIndex();
    info.Queue = instance.GetGraphicsQueue();
    info.DescriptorPool = targets.pool;
    info.MinImageCount = count;
    info.ImageCount = count;
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    info.CheckVkResultFn = CheckResult;
    // The flag is sticky, so an error from an earlier start must be cleared before this one is
    // judged.
    backend_failed = false;
    if (!ImGui_ImplVulkan_Init(&info, targets.render_pass) || backend_failed) {
        return false;
    }
    if (!UploadFonts(instance)) {
        ImGui_ImplVulkan_Shutdown();
        return false;
    }
    return true;
}

// Stores each object in targets as soon as it exists. On failure it leaves the finished part
// there, and Init calls DestroyTargets to release it.
bool InitBackend(const Vulkan::Instance& instance, vk::Format format, u32 image_count) {
    const vk::Device device = instance.GetDevice();
    targets.instance = &instance;
    targets.device = device;
    targets.image_count = image_count;
    const vk::DescriptorPoolSize size{vk::DescriptorType::eCombinedImageSampler, kPoolSamplers};
    const auto [pool_result, pool] = device.createDescriptorPool(
        {vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, kPoolSamplers, size});
    if (pool_result != vk::Result::eSuccess) {
        return false;
    }
    targets.pool = pool;
    return CreateRenderPass(format) && StartBackend();
}

// The back end's pipeline belongs to a render pass of one format: a swapchain
// in another format (an HDR switch) needs a new pass and the back end started
// over on it. Its only descriptor set, the font's, goes with the old one.
bool RestartBackend(vk::Format format) {
    // The back end goes first because its pipeline was built on the render pass destroyed next.
    // DropTargets has already destroyed the framebuffers made for that pass.
    ImGui_ImplVulkan_Shutdown();
    targets.device.destroyRenderPass(targets.render_pass);
    // If creating the new pass fails, no stale handle is left behind.
    targets.render_pass = nullptr;
    targets.device.resetDescriptorPool(targets.pool);
    return CreateRenderPass(format) && StartBackend();
}

// Copes with a partial set-up: destroying a null Vulkan handle does nothing, and a null device
// means InitBackend never ran, as after FailNextInit.
void DestroyTargets() {
    if (!targets.device) {
        return;
    }
    for (const auto& [view, framebuffer] : targets.framebuffers) {
        targets.device.destroyFramebuffer(framebuffer.handle);
    }
    targets.framebuffers.clear();
    targets.device.destroyRenderPass(targets.render_pass);
    targets.device.destroyDescriptorPool(targets.pool);
    targets.render_pass = nullptr;
    targets.pool = nullptr;
}

// Returns the cached framebuffer for a view, or creates one on first use. If the same view arrives
// with another extent, say 1920x1080 after 1280x720, the old entry is destroyed and replaced. A
// failed creation returns null and caches nothing, so the next frame tries again.
vk::Framebuffer FramebufferFor(vk::ImageView view, vk::Extent2D extent) {
    auto found = targets.framebuffers.find(static_cast<VkImageView>(view));
    if (found != targets.framebuffers.end() && found->second.extent == extent) {
        return found->second.handle;
    }
    if (found != targets.framebuffers.end()) {
        targets.device.destroyFramebuffer(found->second.handle);
        targets.framebuffers.erase(found);
    }
    const auto [result, framebuffer] = targets.device.createFramebuffer(
        {{}, targets.render_pass, view, extent.width, extent.height, 1});
    if (result != vk::Result::eSuccess) {
        return nullptr;
    }
    targets.framebuffers[static_cast<VkImageView>(view)] = {framebuffer, extent};
    return framebuffer;
}

// The pointer position in pixels, from SDL's window coordinates.
float PixelDensity(SDL_Window* window) {
    if (window == nullptr) {
        return 1.0f;
    }
    int w = 0, h = 0, pw = 0, ph = 0;
    SDL_GetWindowSize(window, &w, &h);
    SDL_Vulkan_GetDrawableSize(window, &pw, &ph);
    // A window 1280 units wide with a 2560 pixel drawable gives 2.0. A zero width on either side
    // falls back to 1.0, so callers can multiply by the result.
    const float density = w > 0 ? static_cast<float>(pw) / static_cast<float>(w) : 0.0f;
    return density > 0.0f ? density : 1.0f;
}

} // namespace

float WindowPixelDensity(Uint32 window_id) {
    return PixelDensity(SDL_GetWindowFromID(window_id));
}

// The exchange makes a repeated call with the same value a no-op, so the pointer set-up and the
// save happen only on a real change. It touches ImGui but takes no lock; Render calls it with
// imgui_mutex held.
void SetOpen(bool open) {
    State& state = Get();
    if (state.menu_open.exchange(open) == open) {
        return;
    }
    if (open) {
        // Gives ImGui the current pointer position without waiting for a motion event. With
        // density 2, SDL's (100, 50) becomes (200, 100). If the pointer is over no window of the
        // program, the old position stays.
        if (SDL_Window* focus = SDL_GetMouseFocus()) {
            int x = 0, y = 0;
            SDL_GetMouseState(&x, &y);
            const float density = PixelDensity(focus);
            ImGui::GetIO().MousePos = ImVec2(static_cast<float>(x) * density,
                                             static_cast<float>(y) * density);
        }
        return;
    }
    if (state.dirty) {
        state.dirty = false;
        ZovSettings::Save();
    }
}

void FailNextInit() {
    fail_next_init = true;
}

} // namespace Detail

using Detail::Get;

void Init(const Vulkan::Instance& instance, vk::Format format, u32 image_count) {
    Detail::State& state = Get();
    std::scoped_lock lock{state.imgui_mutex};
    if (state.initialized) {
        return;
    }
    ImGui::CreateContext();
    Detail::ApplyStyle();
    // The exchange clears the forced failure as it reads it, so it affects one Init only.
    const bool ok = !std::exchange(Detail::fail_next_init, false) &&
                    Detail::InitBackend(instance, format, image_count);
    if (!ok) {
        std::printf("Overlay: ImGui Vulkan backend init failed\n");
        std::fflush(stdout);
        Detail::DestroyTargets();
        ImGui::DestroyContext();
        return;
    }
    // Hooks are installed only after success, so a failed overlay gets no events. A hook call that
    // takes imgui_mutex waits until initialized is set below.
    Frontend::SetEventHooks(HandleEvent, UpdateTextInput);
    state.initialized = true;
    std::printf("Overlay: menu ready (Insert or L3+R3)\n");
    std::fflush(stdout);
}

void UpdateTextInput(SDL_Window*) {
    Detail::State& state = Get();
    bool want = false;
    {
        // The lock covers only the ImGui read; SDL is called after its release, and only when the
        // state has to change.
        std::scoped_lock lock{state.imgui_mutex};
        want = state.initialized && state.menu_open && ImGui::GetIO().WantTextInput;
    }
    // SDL2 keeps one text-input state for all windows.
    if (want && !SDL_IsTextInputActive()) {
        SDL_StartTextInput();
    } else if (!want && SDL_IsTextInputActive()) {
        SDL_StopTextInput();
    }
}

bool Visible() {
    const Detail::State& state = Get();
    return state.initialized &&
           (state.menu_open || ZovSettings::Get().show_fps.load(std::memory_order_relaxed));
}

bool CapturesInput() {
    return Get().menu_open;
}

void Render(vk::CommandBuffer cmd, vk::ImageView target, vk::Extent2D extent) {
    Detail::State& state = Get();
    const auto now = std::chrono::steady_clock::now();
    // Timing runs before the visibility test, so the average is already current when the counter
    // is switched on.
    const float frame_ms =
        std::chrono::duration<float, std::milli>(now - state.last_present).count();
    state.last_present = now;
    // Gaps of a second or more, such as the first frame's or a long stall, stay out of the
    // average.
    const bool usable = frame_ms > 0.0f && frame_ms < 1000.0f;
    if (usable) {
        // The first sample is taken whole; later ones weigh 5%. An average of 16 ms followed by a
        // 36 ms frame becomes 15.2 + 1.8 = 17 ms.
        state.frame_ms_avg =
            state.frame_ms_avg == 0.0f ? frame_ms : state.frame_ms_avg * 0.95f + frame_ms * 0.05f;
    }
    if (!Visible()) {
        return;
    }
    std::scoped_lock lock{state.imgui_mutex};
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(extent.width), static_cast<float>(extent.height));
    // ImGui needs a positive time step, so an unusable interval is replaced by a sixtieth of a
    // second.
    io.DeltaTime = usable ? frame_ms / 1000.0f : 1.0f / 60.0f;
    // A height of 1080 gives 1.08; 720 would give 0.72 and is raised to 0.75.
    const float scale = std::max(0.75f, static_cast<float>(extent.height) / 1000.0f);
    if (std::abs(scale - state.base_scale) > 0.01f) {
        // ScaleAllSizes multiplies the sizes already in the style, so it gets the ratio to the
        // last applied scale: going from 1.08 to 2.16 passes 2. Passing the full scale each time
        // would compound it.
        ImGui::GetStyle().ScaleAllSizes(scale / state.base_scale);
        io.FontGlobalScale = scale;
        state.base_scale = scale;
    }
    // ImGui clears NavInputs at the end of a frame, so held buttons have to be copied in again for
    // each one.
    std::copy(state.nav_inputs.begin(), state.nav_inputs.end(), io.NavInputs);
    ImGui_ImplVulkan_NewFrame();
    ImGui::NewFrame();
    ZovWidgets::BeginFrame();
    bool close = false;
    if (state.menu_open) {
        close = Detail::Menu(scale);
        if (state.trophies_open) {
            Detail::TrophyList(scale);
        }
    } else if (ZovSettings::Get().show_fps) {
        Detail::FpsCounter(scale);
    }
    if (close) {
        Detail::SetOpen(false);
    }
    // Ends the ImGui frame even if no framebuffer can be had below, so each NewFrame has its
    // matching end.
    ImGui::Render();

    const vk::Framebuffer framebuffer = Detail::FramebufferFor(target, extent);
    if (!framebuffer) {
        return;
    }
    cmd.beginRenderPass({Detail::targets.render_pass, framebuffer, {{0, 0}, extent}},
                        vk::SubpassContents::eInline);
    {
        std::scoped_lock submit{Vulkan::Scheduler::submit_mutex};
        ImDrawData* data = ImGui::GetDrawData();
        if (data != nullptr && data->Valid) {
            ImGui_ImplVulkan_RenderDrawData(data, static_cast<VkCommandBuffer>(cmd));
        }
    }
    cmd.endRenderPass();
}

void DropTargets(vk::Format format) {
    Detail::State& state = Get();
    std::scoped_lock lock{state.imgui_mutex};
    for (const auto& [view, framebuffer] : Detail::targets.framebuffers) {
        Detail::targets.device.destroyFramebuffer(framebuffer.handle);
    }
    Detail::targets.framebuffers.clear();
    // With an unchanged format the render pass and pipeline stay valid, and Render recreates
    // framebuffers on demand.
    if (!state.initialized || format == Detail::targets.format) {
        return;
    }
    if (!Detail::RestartBackend(format)) {
        std::printf("Overlay: ImGui Vulkan backend init failed\n");
        std::fflush(stdout);
        // CapturesInput reads this flag alone, so leaving it set would keep input captured by a
        // menu that is no longer drawn.
        state.menu_open = false;
        state.initialized = false;
    }
}

void SetServiceHooks(TrophyFn trophy, RestartFn restart) {
    Detail::State& state = Get();
    // The menu is drawn under the same mutex, so it can't see one new hook beside an old one.
    std::scoped_lock lock{state.imgui_mutex};
    state.trophy = trophy;
    state.restart = restart;
}

} // namespace ZovOverlay
