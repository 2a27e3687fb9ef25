#pragma once

// Drives a tool's window in tests: SDL events pushed into the queue and clicks
// aimed at the rectangle an item had in the last frame; message boxes are the
// real ones, answered by clicking their buttons. Header-only: only the window
// tests include it, and they link SDL and ImGui through the tool they test.

#include <SDL.h>

#include <string>
#include <vector>

#include "widget_rects.h"

namespace TestSupport {

inline void PushKey(SDL_Keycode key) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = key;
    event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    SDL_PushEvent(&event);
    event.type = SDL_KEYUP;
    SDL_PushEvent(&event);
}

inline void PushMouseMove(int x, int y) {
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.x = x;
    event.motion.y = y;
    SDL_PushEvent(&event);
}

inline void PushMouseButton(bool down, int x, int y) {
    SDL_Event event{};
    event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.button = SDL_BUTTON_LEFT;
    event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.button.x = x;
    event.button.y = y;
    SDL_PushEvent(&event);
}

inline void PushWheel(int y) {
    SDL_Event event{};
    event.type = SDL_MOUSEWHEEL;
    event.wheel.y = y;
    SDL_PushEvent(&event);
}

// The centre of an item of the last frame; false when it was not drawn.
inline bool CentreOf(const std::string& label, int* x, int* y) {
    const ZovWidgets::Rect* rect = ZovWidgets::Find(label);
    if (rect == nullptr) {
        return false;
    }
    *x = static_cast<int>((rect->x0 + rect->x1) / 2);
    *y = static_cast<int>((rect->y0 + rect->y1) / 2);
    return true;
}

// Draws frames until the item labelled label stays where it is, at most ten:
// a window that fits its contents finds its place over a few frames.
template <typename DrawFrame>
void WaitUntilSettled(const std::string& label, DrawFrame draw_frame) {
    ZovWidgets::Rect last{};
    for (int i = 0; i < 10; ++i) {
        draw_frame();
        const ZovWidgets::Rect* rect = ZovWidgets::Find(label);
        if (rect != nullptr && rect->x0 == last.x0 && rect->y0 == last.y0) {
            return;
        }
        last = rect != nullptr ? *rect : ZovWidgets::Rect{};
    }
}

} // namespace TestSupport
