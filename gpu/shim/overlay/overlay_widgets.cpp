/*
 * Wraps ImGui's widgets so that a setting held in an atomic is edited through a plain local copy
 * and written back when ImGui reports a change. BeginDisabled and EndDisabled keep a nesting count
 * beside ImGui's own, and RecordItem passes the resulting enabled state on with the label. That
 * count is plain shared state, so callers hold the overlay's mutex.
 */
#include "overlay/overlay_widgets.h"

#include <vector>

#include <imgui.h>

#include "overlay/overlay_state.h"
#include "widget_rects.h"

namespace ZovOverlay::Detail {
namespace {

// Under imgui_mutex: the kind of each open BeginDisabled, and how many disable.
std::vector<bool> disabled_stack;
int disabled_depth = 0;

} // namespace

bool ItemsEnabled() {
    return disabled_depth == 0;
}

void BeginDisabled(bool disabled) {
    ImGui::BeginDisabled(disabled);
    // Only a true argument raises the depth: after true, then false, it is 1, and items stay
    // disabled until the outer scope ends.
    disabled_depth += disabled ? 1 : 0;
    disabled_stack.push_back(disabled);
}

void EndDisabled() {
    // An unmatched call leaves the depth alone, so it can't drop below zero.
    if (!disabled_stack.empty()) {
        disabled_depth -= disabled_stack.back() ? 1 : 0;
        disabled_stack.pop_back();
    }
    ImGui::EndDisabled();
}

void RecordItem(const char* label) {
    ZovWidgets::Record(label, ItemsEnabled());
}

bool Checkbox(const char* label, std::atomic<bool>& value) {
    bool shown = value.load();
    const bool changed = ImGui::Checkbox(label, &shown);
    RecordItem(label);
    if (changed) {
        value.store(shown);
        Get().dirty = true;
    }
    return changed;
}

bool Slider(const char* label, std::atomic<float>& value, float min, float max) {
    float shown = value.load();
    const bool changed = ImGui::SliderFloat(label, &shown, min, max, "%.2f");
    RecordItem(label);
    if (changed) {
        value.store(shown);
        Get().dirty = true;
    }
    return changed;
}

void HelpMarker(const char* text) {
    ImGui::SameLine();
    ImGui::TextDisabled("(?)");
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
        ImGui::TextUnformatted(text);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

void SeparatorText(const char* text) {
    ImGui::Spacing();
    ImGui::TextUnformatted(text);
    ImGui::Separator();
}

} // namespace ZovOverlay::Detail
