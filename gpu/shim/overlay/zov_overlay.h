#pragma once

// The in-game overlay (Dear ImGui over the presented frame): set-up, the
// input it takes from the window's events, the menu's open state with the
// save on close, and the per-frame driver that records it into the
// presenter's command buffer. What it draws lives in zov_overlay_menu.cpp.
//
// Threads: Init on the thread that builds the presenter; HandleEvent and
// UpdateTextInput on the window thread; Render on the presenting thread. Each
// takes the overlay's mutex around every ImGui access; Render records the draw
// data under Scheduler::submit_mutex, taken inside the overlay's mutex.

#include <SDL.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace ZovOverlay {

// Once, with the swapchain's surface format and image count. Prints
// "Overlay: menu ready (Insert or L3+R3)", or on failure
// "Overlay: ImGui Vulkan backend init failed" and stays inert.
void Init(const Vulkan::Instance& instance, vk::Format format, u32 image_count);

// True when the overlay consumed the event.
bool HandleEvent(const SDL_Event& event);
// SDL text input on exactly while the open menu wants text.
void UpdateTextInput(SDL_Window* window);

bool Visible();
bool CapturesInput();

// Draws over `target` (colour-attachment-optimal, left so) with `cmd`
// recording outside any render pass.
void Render(vk::CommandBuffer cmd, vk::ImageView target, vk::Extent2D extent);
// Forgets the framebuffers over swapchain views (the swapchain was re-created;
// a new view may reuse an old handle); when the images took another format
// (an HDR switch), draws in that one from now on, or on failure prints the
// init failure line and stays inert. The caller has waited for the GPU.
void DropTargets(vk::Format format);

// The trophy service and the restart, which the bridge supplies.
using TrophyFn = int (*)(int id, const char** name, const char** description, int* grade,
                         int* hidden, long long* unlock_time);
using RestartFn = void (*)();
void SetServiceHooks(TrophyFn trophy, RestartFn restart);

} // namespace ZovOverlay
