#pragma once

// The tools' message boxes: modal boxes that Dear ImGui draws inside the
// tool's own window, so they show wherever the window does, with nothing of
// the system's to fail. A box shows from the next frame on, over everything
// else, until the user answers it; boxes wait their turn. Every text also
// goes to standard error.

#include <functional>
#include <string>

namespace ZovUi {
struct Window;
}

enum class ZovMessageIcon { Information, Warning, Error, Question };

struct ZovMessage {
    std::string caption;
    std::string text;
    ZovMessageIcon icon;
    std::function<void(bool yes)> answer;  // a Yes/No question; empty for OK
};

// A box with OK.
void ZovMessageBox(ZovUi::Window* ui, const char* caption, const char* text, ZovMessageIcon icon);
// A question with Yes and No; answer runs with the choice once the user made it.
void ZovAskYesNo(ZovUi::Window* ui, const char* caption, const char* text,
                 std::function<void(bool yes)> answer);
// Draws the first waiting box (EndFrame calls it). Enter answers OK or Yes,
// Escape OK or No; the buttons are recorded as "box OK", "box Yes" and
// "box No".
void ZovDrawMessageBox(ZovUi::Window* ui);
