#pragma once

// The overlay's state shared by its set-up, input, driver and drawing files.
// Everything not atomic is guarded by imgui_mutex.

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

#include <imgui.h>

#include "overlay/zov_overlay.h"

namespace ZovOverlay::Detail {

struct State {
    std::mutex imgui_mutex;
    std::atomic<bool> initialized{false};
    std::atomic<bool> menu_open{false};
    bool trophies_open = false;
    bool dirty = false;
    bool l3_down = false;
    bool r3_down = false;
    float base_scale = 1.0f;
    float frame_ms_avg = 0.0f;
    std::chrono::steady_clock::time_point last_present{};
    // Gamepad navigation held from the button events, written before each frame.
    std::array<float, ImGuiNavInput_COUNT> nav_inputs{};
    int trophy_filter = 0;
    TrophyFn trophy = nullptr;
    RestartFn restart = nullptr;
};

State& Get();

// Opens or closes the menu; closing with changes saves the settings once.
// Under imgui_mutex.
void SetOpen(bool open);

// The drawing steps of one frame, under imgui_mutex inside an ImGui frame.
// Menu returns true when the user asked to close it.
bool Menu(float scale);
void TrophyList(float scale);
void FpsCounter(float scale);

// ImGui's key map onto SDL scancodes (io.KeysDown is indexed by scancode).
void MapKeys(ImGuiIO& io);
// SDL's pixel density of a window; 1 for an unknown window or no positive density.
float WindowPixelDensity(Uint32 window_id);

// Test seam: the next Init fails as a failed back-end set-up would.
void FailNextInit();

} // namespace ZovOverlay::Detail
