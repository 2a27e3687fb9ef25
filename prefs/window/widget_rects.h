#pragma once

// Where the last frame drew each labelled ImGui item, and whether it was
// enabled: tests click items by label through it. Drawing code records an
// item right after submitting it.

#include <string>

namespace ZovWidgets {

struct Rect {
    std::string label;
    float x0, y0, x1, y1;
    bool enabled;
};

// Records ImGui's last item under label.
void Record(const char* label, bool enabled = true);
// Starts a new frame's list.
void BeginFrame();
// The item of the last finished frame, or null.
const Rect* Find(const std::string& label);

} // namespace ZovWidgets
