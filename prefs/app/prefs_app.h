#pragma once

// The settings program: one window with the Display, Keyboard, Controller,
// Audio and Online pages. It reads the settings file once when the pages are
// made and writes it only on OK. One thread.

#include <cstdint>
#include <string>

#include "prefs_logic.h"
#include "tool_window.h"
#include "zov_ini.h"

namespace SDL3 {
struct AudioStream;
struct Gamepad;
} // namespace SDL3

enum class PrefsTab { Display, Keyboard, Controller, Audio, Online };

struct PrefsApp {
    ZovUi::Window ui;
    const char* path = nullptr;  // the settings file
    PrefsTab tab = PrefsTab::Display;
    bool done = false;

    // Display page: what its controls hold.
    ZovDisplayValues display{};
    int scroll = 0;  // pixels

    // Keyboard page.
    int key_codes[kZovSlotCount]{};
    int key_capture = -1;

    // Controller page.
    int method = 0;  // 0 XInput, 1 DirectInput
    ZovPadNames pad_names{};
    ZovPadCapture pad_capture;
    uint64_t next_tick_ms = 0;
    int sdl_method = -1;  // the method SDL's gamepads run for, -1 none
    SDL3::Gamepad* gamepad = nullptr;
    std::string device;  // the device list's one entry

    // Audio page.
    int audio_buffer = 1;
    SDL3::AudioStream* tone_stream = nullptr;

    // What the pages showed when they were made: OK writes only what the
    // user changed, so everything else keeps the file's own text.
    struct {
        ZovDisplayValues display{};
        int key_codes[kZovSlotCount]{};
        ZovPadNames pad_names{};
        int method = 0;
        int audio_buffer = 1;
    } loaded;
};

// Makes the window and its pages from the file at path. False when there is
// no window.
bool PrefsOpen(PrefsApp* app, const char* path);
void PrefsClose(PrefsApp* app);
// One event: the capture filters first, then the window's controls.
void PrefsHandleEvent(PrefsApp* app, const union SDL_Event& event);
// Runs the capture timer and draws one frame.
void PrefsFrame(PrefsApp* app, uint64_t now_ms);
// OK: the four saves in order, each only for what changed; closes on
// success. 1 when all succeeded.
int PrefsOk(PrefsApp* app);
// Until OK, Cancel or closing; the exit code.
int PrefsRun(PrefsApp* app);

// The pages' values, as OK writes them.
ZovDisplayValues PrefsDisplayValues(const PrefsApp& app);

// The Controller page's gamepad, looked up for the chosen method; null for none.
SDL3::Gamepad* PrefsGamepad(PrefsApp* app);
// Sets the Controller page's method: ends a capture, restores the default
// buttons for XInput and looks the gamepad up for the device list.
void PrefsSetMethod(PrefsApp* app, int method);
// Starts capturing a button for slot, or tells that no gamepad is there.
void PrefsStartPadCapture(PrefsApp* app, int slot, uint64_t now_ms);
// Plays speaker index's tone, replacing the one playing.
void PrefsPlayTone(PrefsApp* app, int index);
