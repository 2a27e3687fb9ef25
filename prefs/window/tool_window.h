#pragma once

// The window of a tool: one fixed-size SDL window drawn by Dear ImGui through
// SDL_Renderer (software rendering works without a GPU), with DejaVu Sans.
// One thread owns it.

#include <deque>

#include "message_box.h"

union SDL_Event;
struct SDL_Renderer;
struct SDL_Window;
struct ImFont;

namespace ZovUi {

struct Fonts {
    ImFont* small;     // 15 px
    ImFont* normal;    // 17 px
    ImFont* large;     // 26 px
    ImFont* label;     // 34 px bold
    ImFont* title;     // 58 px bold
};

struct Window {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    Fonts fonts{};
    // The mouse as its events tell: ImGui 1.86's SDL back end asks the X
    // server, which neither pushed events nor an unfocused window move.
    float mouse_x = -1.0f, mouse_y = -1.0f;
    bool mouse_down = false;
    bool mouse_pressed = false;  // went down since the last frame
    // The boxes waiting to be answered, the one shown first, and the key
    // pressed to answer it: Enter 1, Escape 0, none -1.
    std::deque<ZovMessage> messages;
    int message_key = -1;
};

// Starts SDL's video, opens the window and the ImGui context. False (with
// the reason on standard error) when there is no window, and when there is no
// window system to show it on.
bool Open(Window* ui, const char* title, int width, int height);
void Close(Window* ui);
// Hands one event to ImGui; Enter and Escape answer a message box.
void HandleEvent(Window* ui, const SDL_Event& event);
void BeginFrame(Window* ui);
// Draws the first waiting message box over the frame, then shows it.
void EndFrame(Window* ui);

} // namespace ZovUi
