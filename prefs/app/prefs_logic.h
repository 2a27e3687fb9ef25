#pragma once

// The settings program's rules that need no window: Display-page scrolling,
// the test tone, the key codes of SDL keys and the gamepad-button capture.

#include <cstdint>

// --- Display page scrolling ---------------------------------------------
inline constexpr int kZovDisplayContentHeight = 686;

enum class ZovScroll { LineUp, LineDown, PageUp, PageDown, Thumb, Wheel, Other };

// The new scroll position: lines move 20 px, pages the client height, the
// thumb goes to value, the wheel moves 40 px per whole notch of value (in
// 120ths); the result lies in 0..content - client (0 when it fits).
int ZovScrollTo(int position, ZovScroll request, int value, int client_height,
                int content_height = kZovDisplayContentHeight);

// --- Test tone ------------------------------------------------------------
inline constexpr int kZovToneSize = 192044;
int ZovToneSize();
// Writes speaker index's one-second WAV (0 L, 1 R, 2 C, 3 Lfe, 4 Ls, 5 Rs)
// and returns its size; 0 for an index over 5 or a missing or small buffer.
int ZovToneWav(int index, void* buffer, int size);

// --- Keys -------------------------------------------------------------------
// The Windows virtual-key code of an SDL key (both Shift, Ctrl and Alt keys
// give the one code Windows gives them), 0 for keys without one.
int ZovVirtualKeyOfSdl(int sdl_keycode);

// --- Gamepad-button capture ---------------------------------------------
inline constexpr uint32_t kZovLeftTriggerBit = 1u << 26;
inline constexpr uint32_t kZovRightTriggerBit = 1u << 27;
inline constexpr uint32_t kZovButtonBits = (1u << 26) - 1;
inline constexpr int kZovCaptureMs = 8000;
inline constexpr int kZovCaptureTickMs = 30;

// SDL buttons 0..25 as bits 0..25; a trigger from 16001 up as bit 26 or 27.
uint32_t ZovPadMaskOf(uint32_t buttons, int left_trigger, int right_trigger);

struct ZovPadCapture {
    int slot = -1;  // -1: no capture
    uint64_t deadline_ms = 0;
    uint32_t baseline = 0;  // held when the capture began, and still held
};

enum class ZovPadTick { Continue, Bound, TimedOut };

void ZovPadCaptureStart(ZovPadCapture* capture, int slot, uint32_t held, uint64_t now_ms);
// One timer tick: with a gamepad (has_pad), the buttons newly pressed since
// the baseline; *name is the button to bind when the result is Bound.
ZovPadTick ZovPadCaptureTick(ZovPadCapture* capture, bool has_pad, uint32_t held,
                             uint64_t now_ms, const char** name);
