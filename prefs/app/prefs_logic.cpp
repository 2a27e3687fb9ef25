/*
 * Works out scroll positions, builds the speaker-test WAV in memory, translates SDL keys to
 * Windows codes and decides which gamepad button a capture binds. Nothing here keeps state between
 * calls; a running capture lives in the ZovPadCapture passed in. Its masks come from ZovPadMaskOf:
 * one goes to ZovPadCaptureStart as the baseline, then a fresh one to each ZovPadCaptureTick until
 * the result is no longer Continue.
 */
#include "prefs_logic.h"

#include <SDL_keycode.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sdl_pad_names.h"

// --- Display page scrolling ---------------------------------------------

int ZovScrollTo(int position, ZovScroll request, int value, int client_height,
                int content_height) {
    constexpr int kLine = 20;
    constexpr int kNotch = 40;
    switch (request) {
    case ZovScroll::LineUp:
        position -= kLine;
        break;
    case ZovScroll::LineDown:
        position += kLine;
        break;
    case ZovScroll::PageUp:
        position -= client_height;
        break;
    case ZovScroll::PageDown:
        position += client_height;
        break;
    case ZovScroll::Thumb:
        position = value;
        break;
    // Integer division drops part notches: a value of 119 moves nothing, 240 moves 80 px up.
    case ZovScroll::Wheel:
        // A positive delta (wheel away from the user) scrolls up.
        position -= value / 120 * kNotch;
        break;
    case ZovScroll::Other:
        return position;
    }
    // The inner max keeps the upper bound from falling below 0, which std::clamp requires. Content
    // of 686 in a client of 506 stops at 180.
    return std::clamp(position, 0, std::max(0, content_height - client_height));
}

// --- Test tone ------------------------------------------------------------

namespace {

// Low byte first, as WAV stores numbers, whatever the machine's own byte order.
void Put16(unsigned char* at, unsigned value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void Put32(unsigned char* at, unsigned value) {
    Put16(at, value & 0xFFFF);
    Put16(at + 2, value >> 16);
}

struct Speaker {
    double frequency, left, right;
};
constexpr Speaker kSpeakers[6] = {
    {440, 1.0, 0.0},       {660, 0.0, 1.0},    {550, 0.7071, 0.7071},
    {60, 0.7071, 0.7071},  {330, 0.7071, 0.0}, {880, 0.0, 0.7071},
};

// The cast cuts towards zero, so half a unit is added first: -2.6 becomes -3.1, then -3.
int16_t Sample(double value) {
    return static_cast<int16_t>(value >= 0 ? value + 0.5 : value - 0.5);
}

} // namespace

int ZovToneSize() {
    return kZovToneSize;
}

int ZovToneWav(int index, void* buffer, int size) {
    if (index < 0 || index > 5 || buffer == nullptr || size < kZovToneSize) {
        return 0;
    }
    constexpr int kFrames = 48000;
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::memcpy(bytes, "RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk header: 192044 - 8 = 192036.
    Put32(bytes + 4, kZovToneSize - 8);
    std::memcpy(bytes + 8, "WAVEfmt ", 8);
    Put32(bytes + 16, 16);
    Put16(bytes + 20, 1);
    Put16(bytes + 22, 2);
    Put32(bytes + 24, 48000);
    // Bytes per second: 48000 frames of 4 bytes, two 16-bit channels each.
    Put32(bytes + 28, 192000);
    Put16(bytes + 32, 4);
    Put16(bytes + 34, 16);
    std::memcpy(bytes + 36, "data", 4);
    Put32(bytes + 40, kFrames * 4);
    const Speaker& speaker = kSpeakers[index];
    for (int f = 0; f < kFrames; ++f) {
        // Fades in and out over 960 frames (20 ms) so the tone does not start or stop with a jump;
        // frames 480 and 47520 both get 0.5.
        const double envelope =
            f < 960 ? f / 960.0 : f < 47040 ? 1.0 : (kFrames - f) / 960.0;
        const double signal =
            std::sin(2.0 * M_PI * speaker.frequency * f / 48000.0) * envelope * 0.25;
        unsigned char* frame = bytes + 44 + 4 * f;
        Put16(frame, static_cast<uint16_t>(Sample(signal * speaker.left * 32767.0)));
        Put16(frame + 2, static_cast<uint16_t>(Sample(signal * speaker.right * 32767.0)));
    }
    return kZovToneSize;
}

// --- Keys -------------------------------------------------------------------

int ZovVirtualKeyOfSdl(int key) {
    if (key >= SDLK_a && key <= SDLK_z) {
        return 'A' + (key - SDLK_a);
    }
    if (key >= SDLK_0 && key <= SDLK_9) {
        return key;  // '0'..'9'
    }
    // SDL numbers keypad 1 to 9 in a row with 0 after the 9, so keypad 0 needs its own entry in
    // the table below.
    if (key >= SDLK_KP_1 && key <= SDLK_KP_9) {
        return 97 + (key - SDLK_KP_1);
    }
    if (key >= SDLK_F1 && key <= SDLK_F12) {
        return 112 + (key - SDLK_F1);
    }
    static constexpr struct {
        int sdl;
        int vk;
    } kKeys[] = {
        {SDLK_BACKSPACE, 8}, {SDLK_TAB, 9},     {SDLK_RETURN, 13},  {SDLK_KP_ENTER, 13},
        {SDLK_LSHIFT, 16},   {SDLK_RSHIFT, 16}, {SDLK_LCTRL, 17},   {SDLK_RCTRL, 17},
        {SDLK_LALT, 18},     {SDLK_RALT, 18},   {SDLK_PAUSE, 19},   {SDLK_CAPSLOCK, 20},
        {SDLK_ESCAPE, 27},   {SDLK_SPACE, 32},  {SDLK_PAGEUP, 33},  {SDLK_PAGEDOWN, 34},
        {SDLK_END, 35},      {SDLK_HOME, 36},   {SDLK_LEFT, 37},    {SDLK_UP, 38},
        {SDLK_RIGHT, 39},    {SDLK_DOWN, 40},   {SDLK_INSERT, 45},  {SDLK_DELETE, 46},
        {SDLK_KP_0, 96},
    };
    for (const auto& entry : kKeys) {
        if (entry.sdl == key) {
            return entry.vk;
        }
    }
    return 0;
}

// --- Gamepad-button capture ---------------------------------------------

uint32_t ZovPadMaskOf(uint32_t buttons, int left_trigger, int right_trigger) {
    constexpr int kTriggerHeld = 16001;
    // Bits above 25 are cleared so that no button can pass for a trigger.
    uint32_t mask = buttons & kZovButtonBits;
    if (left_trigger >= kTriggerHeld) {
        mask |= kZovLeftTriggerBit;
    }
    if (right_trigger >= kTriggerHeld) {
        mask |= kZovRightTriggerBit;
    }
    return mask;
}

void ZovPadCaptureStart(ZovPadCapture* capture, int slot, uint32_t held, uint64_t now_ms) {
    capture->slot = slot;
    capture->baseline = held;
    capture->deadline_ms = now_ms + kZovCaptureMs;
}

ZovPadTick ZovPadCaptureTick(ZovPadCapture* capture, bool has_pad, uint32_t held,
                             uint64_t now_ms, const char** name) {
    *name = nullptr;
    // Checked before the buttons and has_pad, so a capture also ends without a gamepad, and a
    // press first seen at the deadline is not bound.
    if (now_ms >= capture->deadline_ms) {
        return ZovPadTick::TimedOut;
    }
    if (!has_pad) {
        return ZovPadTick::Continue;
    }
    // With baseline 0b01 and held 0b11, fresh is 0b10: only the second button counts.
    const uint32_t fresh = held & ~capture->baseline;
    // A button held when the capture began counts once it was let go.
    capture->baseline &= held;
    // The lowest new button wins, and any button wins over a trigger. The test also keeps zero
    // from __builtin_ctz, which has no defined result for it.
    if (fresh & kZovButtonBits) {
        *name = SDL3::GetGamepadStringForButton(__builtin_ctz(fresh & kZovButtonBits));
        return *name != nullptr ? ZovPadTick::Bound : ZovPadTick::Continue;
    }
    if (fresh & kZovLeftTriggerBit) {
        *name = "lefttrigger";
    } else if (fresh & kZovRightTriggerBit) {
        *name = "righttrigger";
    }
    return *name != nullptr ? ZovPadTick::Bound : ZovPadTick::Continue;
}
