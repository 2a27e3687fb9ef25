// Whether a window system is there to show windows on. Without one SDL falls
// back to drawing into memory nobody sees, and a program would run on,
// invisible; the programs refuse to start instead.
#pragma once

namespace SDL3 {

// What a program says when it refuses.
inline constexpr const char* kNoDisplay = "no display (DISPLAY or WAYLAND_DISPLAY not set)";

// DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool HaveDisplay();

// With SDL's video running: its driver shows windows on a window system.
bool VideoOnWindowSystem();

} // namespace SDL3
