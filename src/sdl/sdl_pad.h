// The SDL3 gamepad and keyboard calls the pad library is written against,
// served by SDL2's game-controller and keyboard API. Gamepad readings and the
// keyboard state can be substituted by tests (SDL2's virtual controller has
// no touchpad, and tests have no keyboard).
#pragma once

#include <cstdint>

namespace SDL3 {

struct Gamepad;

// One read of a gamepad: buttons by SDL3 number, axes, touchpad 0.
struct GamepadState {
    uint32_t buttons;  // bit n: button n pressed
    int16_t left_x, left_y, right_x, right_y;
    int16_t left_trigger, right_trigger;
    int finger_count;  // fingers of touchpad 0 read (0 without a touchpad)
    struct {
        bool down;
        float x, y;  // 0..1
    } fingers[4];
};

bool SetHint(const char* name, const char* value);
// The hint's value, or null when unset.
const char* GetHint(const char* name);
// The linked SDL's version as major * 1,000,000 + minor * 1,000 + patch.
int GetVersion();
// Starts the gamepad subsystem unless it runs; false on failure.
bool InitGamepadSubSystem();
// True while the keyboard state can be read: SDL's video part runs, or a
// test substitutes the state.
bool KeyboardReady();

// Joysticks by index 0..count-1, as the last event pump saw them.
int GetJoystickCount();
bool IsGamepad(int index);
const char* GetJoystickNameForIndex(int index);  // null when unknown
// The GUID as 32 lower-case hex digits.
void GetJoystickGUIDForIndex(int index, char out[33]);
uint16_t GetJoystickVendorForIndex(int index);
uint16_t GetJoystickProductForIndex(int index);
// The joystick's instance id.
uint32_t GetJoystickIdForIndex(int index);

// Null on failure (GetError tells why).
Gamepad* OpenGamepad(int index);
void CloseGamepad(Gamepad* gamepad);
bool GamepadConnected(Gamepad* gamepad);
// True when the gamepad is the joystick at `index`.
bool GamepadIsIndex(Gamepad* gamepad, int index);
const char* GetGamepadName(Gamepad* gamepad);
void GetGamepadGUID(Gamepad* gamepad, char out[33]);
// Pumps gamepad events (nothing else pumps them without a window), then reads.
void GetGamepadState(Gamepad* gamepad, GamepadState* state);
bool RumbleGamepad(Gamepad* gamepad, uint16_t low, uint16_t high, uint32_t ms);
bool SetGamepadLED(Gamepad* gamepad, uint8_t red, uint8_t green, uint8_t blue);

// The keyboard state indexed by scancode; `count` receives its length.
const uint8_t* GetKeyboardState(int* count);
// 0 (SDL_SCANCODE_UNKNOWN) for an unknown name.
int GetScancodeFromName(const char* name);
// SDL's last error text (defined with the audio calls).
const char* GetError();

// Substitutes what GetGamepadState answers: the hook receives SDL's reading
// and may change it. Null restores SDL's reading.
void SetGamepadStateHook(void (*hook)(Gamepad* gamepad, GamepadState* state));
// Substitutes the keyboard state. Null restores SDL's.
void SetKeyboardStateHook(const uint8_t* (*hook)(int* count));

}  // namespace SDL3
