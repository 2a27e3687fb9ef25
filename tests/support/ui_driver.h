#pragma once

// Drives a tool's window in tests: SDL events pushed into the queue, clicks
// aimed at the rectangle an item had in the last frame, and a recorder in
// place of message boxes. Header-only: only the window tests include it, and
// they link SDL and ImGui through the tool they test.

#include <SDL.h>

#include <string>
#include <vector>

#include "message_box.h"
#include "widget_rects.h"

namespace TestSupport {

struct RecordedMessage {
    std::string caption;
    std::string text;
    ZovMessageIcon icon;
    bool yes_no;
};

inline std::vector<RecordedMessage>& Messages() {
    static std::vector<RecordedMessage> messages;
    return messages;
}

// The answer the recorder gives to Yes/No questions.
inline int& MessageAnswer() {
    static int answer = 1;
    return answer;
}

inline int RecordMessage(const char* caption, const char* text, ZovMessageIcon icon, bool yes_no) {
    Messages().push_back({caption, text, icon, yes_no});
    return yes_no ? MessageAnswer() : 1;
}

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

} // namespace TestSupport
