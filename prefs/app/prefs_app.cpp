/*
 * Runs the settings window: it loads the values from the settings file, edits them in memory and
 * saves the changes on OK. PrefsRun feeds events to PrefsHandleEvent, where a running key or
 * button capture gets them before the window does, and then draws a frame that also advances the
 * button capture. The loaded snapshot is what PrefsOk compares against to find the changes.
 * PrefsOpen has to succeed before PrefsRun, and PrefsClose releases the controller, the tone
 * stream and the window.
 */
#include "prefs_app.h"

#include <SDL.h>

#include <cstring>
#include <vector>

#include "launcher_process.h"
#include "message_box.h"
#include "prefs_pages.h"
#include "sdl_audio.h"
#include "sdl_pad.h"

namespace {

// Sets defaults before each read, so a value the file doesn't supply has a usable start. The
// snapshot is taken at the end, after clamping and range checks, so that a corrected value doesn't
// look like an edit by the user.
void LoadPages(PrefsApp* app) {
    ZovDisplayDefaults(&app->display);
    ZovIniLoadDisplay(app->path, &app->display);
    ZovDisplayClamp(&app->display, &app->display);

    // Keys and button names are loaded by one call, so the half not wanted goes into a throwaway
    // array. Button names are taken from the file for method 1 alone; otherwise the defaults stay.
    ZovPadNames unused_names;
    ZovKeyboardDefaults(app->key_codes);
    ZovIniLoadBindings(app->path, app->key_codes, unused_names);

    app->method = 0;
    ZovIniLoadPadMethod(app->path, &app->method);
    ZovPadDefaults(app->pad_names);
    if (app->method == 1) {
        int unused_keys[kZovSlotCount];
        ZovIniLoadBindings(app->path, unused_keys, app->pad_names);
    }

    // The method is unchanged here, so the button names just loaded are kept; the call looks for a
    // controller and sets the device text.
    PrefsSetMethod(app, app->method);

    app->audio_buffer = 1;
    int buffer = 1;
    // Values outside 1 to 8 are ignored, so 0 or 9 in the file leaves the buffer at 1.
    if (ZovIniLoadInt(app->path, "audio_buffer", &buffer) && buffer >= 1 && buffer <= 8) {
        app->audio_buffer = buffer;
    }

    app->loaded.display = PrefsDisplayValues(*app);
    std::memcpy(app->loaded.key_codes, app->key_codes, sizeof app->key_codes);
    std::memcpy(app->loaded.pad_names, app->pad_names, sizeof app->pad_names);
    app->loaded.method = app->method;
    app->loaded.audio_buffer = app->audio_buffer;
}

// While a key capture runs, every key goes to it, Enter, Tab and Space too.
bool KeyboardFilter(PrefsApp* app, const SDL_Event& event) {
    if (app->key_capture < 0 || event.type != SDL_KEYDOWN) {
        return false;
    }
    const int slot = app->key_capture;
    // The first key pressed ends the capture, whether it is bound, refused or Escape.
    app->key_capture = -1;
    if (event.key.keysym.sym != SDLK_ESCAPE) {
        const int code = ZovVirtualKeyOfSdl(event.key.keysym.sym);
        // A key without a file name is refused: the slot keeps its key.
        if (code != 0) {
            ZovKeyboardBind(app->key_codes, slot, code);
        }
    }
    return true;
}

// Escape cancels a button capture; other events pass on to the window.
bool ControllerFilter(PrefsApp* app, const SDL_Event& event) {
    if (app->pad_capture.slot < 0 || event.type != SDL_KEYDOWN ||
        event.key.keysym.sym != SDLK_ESCAPE) {
        return false;
    }
    app->pad_capture.slot = -1;
    return true;
}

// Advances a button capture at most once per tick interval, however often frames are drawn.
void CaptureTick(PrefsApp* app, uint64_t now_ms) {
    if (app->pad_capture.slot < 0 || now_ms < app->next_tick_ms) {
        return;
    }
    app->next_tick_ms = now_ms + kZovCaptureTickMs;
    SDL3::Gamepad* gamepad = nullptr;
    SDL3::GamepadState state{};
    // Past the deadline the controller is no longer read, so the tick below is told there is none
    // and gets a mask made from the zeroed state.
    if (now_ms < app->pad_capture.deadline_ms) {
        gamepad = PrefsGamepad(app);
        if (gamepad != nullptr) {
            SDL3::GetGamepadState(gamepad, &state);
        }
    }
    const char* name = nullptr;
    // The slot is copied first, because the call below gets a pointer to the capture and the
    // binding still needs the number.
    const int slot = app->pad_capture.slot;
    const ZovPadTick tick = ZovPadCaptureTick(
        &app->pad_capture, gamepad != nullptr,
        ZovPadMaskOf(state.buttons, state.left_trigger, state.right_trigger), now_ms, &name);
    if (tick == ZovPadTick::Bound) {
        ZovPadBind(app->pad_names, slot, name);
    }
    // A binding and every other result except Continue end the capture.
    if (tick != ZovPadTick::Continue) {
        app->pad_capture.slot = -1;
    }
}

} // namespace

bool PrefsOpen(PrefsApp* app, const char* path) {
    app->path = path;
    if (!ZovUi::Open(&app->ui, "Settings", 800, 716)) {
        return false;
    }
    LoadPages(app);
    return true;
}

void PrefsClose(PrefsApp* app) {
    // Pointers are cleared once released, so a later call doesn't release the controller or stream
    // twice.
    if (app->gamepad != nullptr) {
        SDL3::CloseGamepad(app->gamepad);
        app->gamepad = nullptr;
    }
    if (app->tone_stream != nullptr) {
        SDL3::DestroyAudioStream(app->tone_stream);
        app->tone_stream = nullptr;
    }
    ZovUi::Close(&app->ui);
}

void PrefsHandleEvent(PrefsApp* app, const SDL_Event& event) {
    // Captures come first: while a key capture runs, Enter is bound to the slot and doesn't press
    // OK.
    if (KeyboardFilter(app, event) || ControllerFilter(app, event)) {
        return;
    }
    if (event.type == SDL_QUIT ||
        (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
        app->done = true;  // closing acts as Cancel
        return;
    }
    // Enter presses OK, as in a dialog, unless it answers a message box.
    if (event.type == SDL_KEYDOWN && app->ui.messages.empty() &&
        (event.key.keysym.sym == SDLK_RETURN || event.key.keysym.sym == SDLK_KP_ENTER)) {
        PrefsOk(app);
        return;
    }
    ZovUi::HandleEvent(&app->ui, event);
}

void PrefsFrame(PrefsApp* app, uint64_t now_ms) {
    // The capture advances before drawing, so a new binding shows in the same frame.
    CaptureTick(app, now_ms);
    ZovUi::BeginFrame(&app->ui);
    PrefsDrawWindow(app, now_ms);
    ZovUi::EndFrame(&app->ui);
}

// Works on a copy, with the audio buffer merged in and the replay rate fixed at 30, and clamps the
// result. Both the loaded snapshot and the values to save come from here, which keeps them
// comparable.
ZovDisplayValues PrefsDisplayValues(const PrefsApp& app) {
    ZovDisplayValues values = app.display;
    values.audio_buffer = app.audio_buffer;
    values.fps_replay = 30;
    ZovDisplayClamp(&values, &values);
    return values;
}

// Saves what differs from the snapshot and closes the window on success. On failure the window
// stays open and the snapshot is untouched, so another OK tries the same changes again.
int PrefsOk(PrefsApp* app) {
    ZovDisplayValues display = PrefsDisplayValues(*app);
    uint32_t key_slots = 0;
    uint32_t pad_slots = 0;
    for (int slot = 0; slot < kZovSlotCount; ++slot) {
        if (app->key_codes[slot] != app->loaded.key_codes[slot]) {
            // One bit stands for each slot: a change in slot 3 sets the value 8. The slot count
            // must therefore not exceed 32.
            key_slots |= 1u << slot;
        }
        if (std::strcmp(app->pad_names[slot], app->loaded.pad_names[slot]) != 0) {
            pad_slots |= 1u << slot;
        }
    }
    // The saves are chained, so the first failure skips the later ones. Bindings, method and audio
    // buffer are skipped when unchanged, while the display save is called with the old values
    // beside the new.
    const int saved =
        ((key_slots | pad_slots) == 0 ||
         ZovIniSaveBindings(app->path, app->key_codes, app->pad_names, key_slots, pad_slots)) &&
        (app->method == app->loaded.method || ZovIniSavePadMethod(app->path, app->method)) &&
        (app->audio_buffer == app->loaded.audio_buffer ||
         ZovIniSaveInt(app->path, "audio_buffer", app->audio_buffer)) &&
        ZovIniSaveDisplay(app->path, &display, &app->loaded.display);
    if (!saved) {
        ZovMessageBox(&app->ui, "Settings", "The settings could not be saved.",
                      ZovMessageIcon::Error);
        return 0;
    }
    app->done = true;
    return 1;
}

int PrefsRun(PrefsApp* app) {
    while (!app->done) {
        SDL_Event event;
        // The timeout wakes the loop without input too, so that a capture and its deadline keep
        // advancing.
        if (SDL_WaitEventTimeout(&event, kZovCaptureTickMs)) {
            PrefsHandleEvent(app, event);
            // Waiting events are drained before drawing, so a burst of input costs one frame; once
            // done is set, the rest are left alone.
            while (!app->done && SDL_PollEvent(&event)) {
                PrefsHandleEvent(app, event);
            }
        }
        if (!app->done) {
            PrefsFrame(app, SDL_GetTicks64());
        }
    }
    return 0;
}

SDL3::Gamepad* PrefsGamepad(PrefsApp* app) {
    // sdl_method records the method the controller subsystem was last set up for, so a change of
    // method closes the open controller and sets the hints anew.
    if (app->sdl_method != app->method) {
        if (app->gamepad != nullptr) {
            SDL3::CloseGamepad(app->gamepad);
            app->gamepad = nullptr;
        }
        // The Windows input-method hints are kept for SDL builds that read them.
        const bool direct = app->method == 1;
        SDL3::SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
        SDL3::SetHint("SDL_XINPUT_ENABLED", direct ? "0" : "1");
        SDL3::SetHint("SDL_JOYSTICK_RAWINPUT", direct ? "0" : "1");
        SDL3::SetHint("SDL_JOYSTICK_DIRECTINPUT", direct ? "1" : "0");
        // After a failed start -1 is stored, which differs from methods 0 and 1, so the next call
        // tries again.
        app->sdl_method = SDL3::InitGamepadSubSystem() ? app->method : -1;
        if (app->sdl_method < 0) {
            return nullptr;
        }
    }
    if (app->gamepad != nullptr && SDL3::GamepadConnected(app->gamepad)) {
        return app->gamepad;
    }
    // A controller that was unplugged is closed before another is sought.
    if (app->gamepad != nullptr) {
        SDL3::CloseGamepad(app->gamepad);
        app->gamepad = nullptr;
    }
    SDL_GameControllerUpdate();
    // The first joystick that counts as a gamepad is taken; with none, the result is null and
    // callers must check for it.
    for (int index = 0; index < SDL3::GetJoystickCount(); ++index) {
        if (SDL3::IsGamepad(index)) {
            app->gamepad = SDL3::OpenGamepad(index);
            break;
        }
    }
    return app->gamepad;
}

void PrefsSetMethod(PrefsApp* app, int method) {
    // A capture started under the old method is dropped.
    app->pad_capture.slot = -1;
    // This compares with the old method and so must come before the assignment: going from 1 to 0
    // resets the names, while 0 to 0 or 0 to 1 keeps them.
    if (method == 0 && app->method != 0) {
        ZovPadDefaults(app->pad_names);  // XInput always uses the default buttons
    }
    app->method = method;
    // PrefsGamepad reads app->method, so the new value has to be stored already.
    SDL3::Gamepad* gamepad = PrefsGamepad(app);
    const char* name = gamepad != nullptr ? SDL3::GetGamepadName(gamepad) : nullptr;
    app->device = name != nullptr ? name
                  : method == 1   ? "DirectInput: no controller"
                                  : "XInput: no controller";
}

void PrefsStartPadCapture(PrefsApp* app, int slot, uint64_t now_ms) {
    if (app->method != 1 || !ZovPadBindable(slot)) {
        return;
    }
    SDL3::Gamepad* gamepad = PrefsGamepad(app);
    if (gamepad == nullptr) {
        ZovMessageBox(&app->ui, "Settings", "Connect a controller to set this button.",
                      ZovMessageIcon::Information);
        return;
    }
    SDL3::GamepadState state{};
    SDL3::GetGamepadState(gamepad, &state);
    // The capture receives the buttons and triggers already held at its start as its first mask.
    ZovPadCaptureStart(&app->pad_capture, slot,
                       ZovPadMaskOf(state.buttons, state.left_trigger, state.right_trigger),
                       now_ms);
    app->next_tick_ms = now_ms + kZovCaptureTickMs;
}

void PrefsPlayTone(PrefsApp* app, int index) {
    // The stream is opened at the first tone and kept for later ones; if opening fails, no tone
    // sounds and the next call tries again.
    if (app->tone_stream == nullptr) {
        if (!SDL3::InitAudioSubSystem()) {
            return;
        }
        app->tone_stream = SDL3::OpenAudioDeviceStream(48000, false, 2);
        if (app->tone_stream == nullptr) {
            return;
        }
        SDL3::ResumeAudioStreamDevice(app->tone_stream);
    }
    // Each tone has a buffer of its own, and the one playing is dropped first:
    // a tone is never rewritten while it plays.
    std::vector<unsigned char> tone(kZovToneSize);
    if (ZovToneWav(index, tone.data(), kZovToneSize) == 0) {
        return;
    }
    // The samples begin after the 44-byte WAV header, which would be heard as noise if it were
    // queued with them.
    constexpr int kHeader = 44;
    SDL3::ClearAudioStream(app->tone_stream);
    SDL3::PutAudioStreamData(app->tone_stream, tone.data() + kHeader, kZovToneSize - kHeader);
}
