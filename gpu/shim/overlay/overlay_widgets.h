#pragma once

// The menu's widgets over the settings record's atomics: each change is
// stored at once and marks the settings dirty; each item is recorded under
// its label with its enabled state (widget_rects.h) for the tests.

#include <atomic>

namespace ZovOverlay::Detail {

// Whether items drawn now are enabled (outside every BeginDisabled).
bool ItemsEnabled();
// BeginDisabled/EndDisabled that ItemsEnabled follows.
void BeginDisabled(bool disabled);
void EndDisabled();

// Records ImGui's last item under `label`.
void RecordItem(const char* label);

bool Checkbox(const char* label, std::atomic<bool>& value);
bool Slider(const char* label, std::atomic<float>& value, float min, float max);
// A dimmed "(?)" on the same line whose hover shows `text`.
void HelpMarker(const char* text);
// A titled separator (1.86 has no SeparatorText).
void SeparatorText(const char* text);

} // namespace ZovOverlay::Detail
