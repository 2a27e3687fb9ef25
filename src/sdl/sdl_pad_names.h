// SDL3's gamepad button names (its mapping-string names) by SDL3 button
// number, as SDL_GetGamepadStringForButton gives them. SDL2 lacks buttons
// 21 to 25 and names some others differently, so the table is ours; the
// settings file stores these names.
#pragma once

namespace SDL3 {

inline constexpr int GAMEPAD_BUTTON_COUNT = 26;

inline constexpr const char* kGamepadButtonNames[GAMEPAD_BUTTON_COUNT] = {
    "a",         "b",          "x",            "y",             "back",   "guide",
    "start",     "leftstick",  "rightstick",   "leftshoulder",  "rightshoulder",
    "dpup",      "dpdown",     "dpleft",       "dpright",       "misc1",  "paddle1",
    "paddle2",   "paddle3",    "paddle4",      "touchpad",      "misc2",  "misc3",
    "misc4",     "misc5",      "misc6",
};

// The name of an SDL3 button number, or null for none.
inline const char* GetGamepadStringForButton(int button) {
    return button >= 0 && button < GAMEPAD_BUTTON_COUNT ? kGamepadButtonNames[button] : nullptr;
}

}  // namespace SDL3
