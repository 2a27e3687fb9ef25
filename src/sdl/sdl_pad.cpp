/*
 * Reads controllers and the keyboard through SDL2 behind SDL3-style calls. Devices are first
 * listed by index, then opened into a Gamepad pointer, which is the SDL2 controller pointer under
 * another type. State is polled: the calls that need fresh data update SDL themselves instead of
 * relying on an event loop. Two atomic hooks can alter the gamepad state or replace the keyboard.
 */
#include "sdl_pad.h"

#include <SDL.h>

#include <atomic>

namespace SDL3 {

namespace {

std::atomic<void (*)(Gamepad*, GamepadState*)> state_hook{nullptr};
std::atomic<const uint8_t* (*)(int*)> keyboard_hook{nullptr};

SDL_GameController* controller_of(Gamepad* gamepad) {
    return reinterpret_cast<SDL_GameController*>(gamepad);
}

void guid_text(SDL_JoystickGUID guid, char out[33]) {
    // 33 bytes hold the 32 hexadecimal digits of a GUID and the terminating zero.
    SDL_JoystickGetGUIDString(guid, out, 33);
}

int16_t axis(SDL_GameController* controller, SDL_GameControllerAxis which) {
    return SDL_GameControllerGetAxis(controller, which);
}

}  // namespace

bool SetHint(const char* name, const char* value) {
    return SDL_SetHint(name, value) == SDL_TRUE;
}

const char* GetHint(const char* name) {
    return SDL_GetHint(name);
}

int GetVersion() {
    SDL_version version;
    SDL_GetVersion(&version);
    // Packs the version of the SDL library actually loaded into one number: 2.30.1 becomes
    // 2030001.
    return version.major * 1000000 + version.minor * 1000 + version.patch;
}

bool InitGamepadSubSystem() {
    // SDL counts subsystem starts, so returning early keeps repeated calls from raising the count.
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER)) {
        return true;
    }
    return SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
}

// SDL's keyboard state is fed by the video subsystem's window events, so without video only a hook
// can supply keys.
bool KeyboardReady() {
    return keyboard_hook.load(std::memory_order_acquire) != nullptr ||
           SDL_WasInit(SDL_INIT_VIDEO) != 0;
}

int GetJoystickCount() {
    const int count = SDL_NumJoysticks();
    // SDL reports failure as a negative count; 0 lets callers loop without a separate check.
    return count < 0 ? 0 : count;
}

bool IsGamepad(int index) {
    return SDL_IsGameController(index) == SDL_TRUE;
}

const char* GetJoystickNameForIndex(int index) {
    return SDL_JoystickNameForIndex(index);
}

void GetJoystickGUIDForIndex(int index, char out[33]) {
    guid_text(SDL_JoystickGetDeviceGUID(index), out);
}

uint16_t GetJoystickVendorForIndex(int index) {
    return SDL_JoystickGetDeviceVendor(index);
}

uint16_t GetJoystickProductForIndex(int index) {
    return SDL_JoystickGetDeviceProduct(index);
}

uint32_t GetJoystickIdForIndex(int index) {
    // An invalid index gives -1 in SDL, which becomes 4294967295 here.
    return uint32_t(SDL_JoystickGetDeviceInstanceID(index));
}

Gamepad* OpenGamepad(int index) {
    return reinterpret_cast<Gamepad*>(SDL_GameControllerOpen(index));
}

void CloseGamepad(Gamepad* gamepad) {
    SDL_GameControllerClose(controller_of(gamepad));
}

bool GamepadConnected(Gamepad* gamepad) {
    // Refreshes SDL's view first, so that an unplugged controller is noticed even when no events
    // are being pumped.
    SDL_GameControllerUpdate();
    return SDL_GameControllerGetAttached(controller_of(gamepad)) == SDL_TRUE;
}

bool GamepadIsIndex(Gamepad* gamepad, int index) {
    SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller_of(gamepad));
    // Compares instance ids because an index can shift as devices come and go, while the instance
    // id stays with the device for as long as it is connected.
    return SDL_JoystickInstanceID(joystick) == SDL_JoystickGetDeviceInstanceID(index);
}

const char* GetGamepadName(Gamepad* gamepad) {
    return SDL_GameControllerName(controller_of(gamepad));
}

void GetGamepadGUID(Gamepad* gamepad, char out[33]) {
    guid_text(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(controller_of(gamepad))), out);
}

// Builds the state from zero on each call, so nothing from an earlier reading remains. The update
// comes first, since the getters below only return what SDL last read.
void GetGamepadState(Gamepad* gamepad, GamepadState* state) {
    SDL_GameControllerUpdate();
    SDL_GameController* controller = controller_of(gamepad);
    *state = GamepadState{};
    // SDL2's buttons 0..20 carry SDL3's numbers; SDL3's 21..25 do not exist.
    for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; button++) {
        if (SDL_GameControllerGetButton(controller, SDL_GameControllerButton(button))) {
            // Button n sets bit n: buttons 0 and 3 held together give 9.
            state->buttons |= 1u << button;
        }
    }
    state->left_x = axis(controller, SDL_CONTROLLER_AXIS_LEFTX);
    state->left_y = axis(controller, SDL_CONTROLLER_AXIS_LEFTY);
    state->right_x = axis(controller, SDL_CONTROLLER_AXIS_RIGHTX);
    state->right_y = axis(controller, SDL_CONTROLLER_AXIS_RIGHTY);
    state->left_trigger = axis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    state->right_trigger = axis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    // Only the first touchpad is read, and at most four fingers of it.
    if (SDL_GameControllerGetNumTouchpads(controller) > 0) {
        const int fingers = SDL_GameControllerGetNumTouchpadFingers(controller, 0);
        for (int f = 0; f < fingers && f < 4; f++) {
            Uint8 down = 0;
            float x = 0, y = 0;
            SDL_GameControllerGetTouchpadFinger(controller, 0, f, &down, &x, &y, nullptr);
            state->fingers[f] = {down != 0, x, y};
            // Counts the finger slots read, not the fingers touching: a pad with two slots gives 2
            // even when both are up, so check each slot's own flag.
            state->finger_count = f + 1;
        }
    }
    // Runs last, so the hook sees the finished state and its changes are what the caller gets.
    if (auto hook = state_hook.load(std::memory_order_acquire)) {
        hook(gamepad, state);
    }
}

bool RumbleGamepad(Gamepad* gamepad, uint16_t low, uint16_t high, uint32_t ms) {
    return SDL_GameControllerRumble(controller_of(gamepad), low, high, ms) == 0;
}

bool SetGamepadLED(Gamepad* gamepad, uint8_t red, uint8_t green, uint8_t blue) {
    return SDL_GameControllerSetLED(controller_of(gamepad), red, green, blue) == 0;
}

const uint8_t* GetKeyboardState(int* count) {
    // A hook replaces SDL's array entirely and must then fill in the count itself.
    if (auto hook = keyboard_hook.load(std::memory_order_acquire)) {
        return hook(count);
    }
    return SDL_GetKeyboardState(count);
}

int GetScancodeFromName(const char* name) {
    // An unknown name gives 0, SDL's unknown scancode.
    return int(SDL_GetScancodeFromName(name));
}

void SetGamepadStateHook(void (*hook)(Gamepad*, GamepadState*)) {
    // The release store pairs with the acquire loads above, so data prepared before the hook was
    // set is visible when it runs. Null removes the hook.
    state_hook.store(hook, std::memory_order_release);
}

void SetKeyboardStateHook(const uint8_t* (*hook)(int*)) {
    keyboard_hook.store(hook, std::memory_order_release);
}

}  // namespace SDL3
