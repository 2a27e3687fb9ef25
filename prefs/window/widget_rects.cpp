/*
 * Keeps two lists of item rectangles: Record fills the one for the frame in progress, BeginFrame
 * swaps it out, and Find searches the finished one, so a lookup doesn't meet a half-drawn frame.
 */
#include "widget_rects.h"

#include <imgui.h>

#include <vector>

namespace ZovWidgets {
namespace {

std::vector<Rect> drawing;
std::vector<Rect> drawn;

} // namespace

void Record(const char* label, bool enabled) {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    drawing.push_back({label, min.x, min.y, max.x, max.y, enabled});
}

void BeginFrame() {
    drawn.swap(drawing);
    drawing.clear();
}

// The first of several equal labels wins; the pointer holds until the next BeginFrame.
const Rect* Find(const std::string& label) {
    for (const Rect& rect : drawn) {
        if (rect.label == label) {
            return &rect;
        }
    }
    return nullptr;
}

} // namespace ZovWidgets
