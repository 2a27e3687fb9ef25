// The pad library's input logic on host data: bindings and their settings
// lines, gamepad and keyboard readings onto the pad record, touch ids, the
// scripted input file's words and the replay of recorded samples. Pure
// functions; the module (runtime_pad.cpp) supplies SDL readings, files and
// the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime_pad.h"
#include "sdl_pad.h"

enum PadInput {
    IN_CROSS,
    IN_CIRCLE,
    IN_SQUARE,
    IN_TRIANGLE,
    IN_L1,
    IN_R1,
    IN_L2,
    IN_R2,
    IN_L3,
    IN_R3,
    IN_OPTIONS,
    IN_TOUCHPAD,
    IN_TOUCHPAD_RIGHT,
    IN_UP,
    IN_DOWN,
    IN_LEFT,
    IN_RIGHT,
    IN_MOVE_UP,
    IN_MOVE_DOWN,
    IN_MOVE_LEFT,
    IN_MOVE_RIGHT,
    IN_LOOK_UP,
    IN_LOOK_DOWN,
    IN_LOOK_LEFT,
    IN_LOOK_RIGHT,
    IN_COUNT
};
// Inputs 0..16 take gamepad bindings; the stick inputs take keys only.
constexpr int IN_GAMEPAD_COUNT = 17;

// Button bits of PadData::buttons.
constexpr uint32_t PAD_BUTTON_L3 = 0x2;
constexpr uint32_t PAD_BUTTON_R3 = 0x4;
constexpr uint32_t PAD_BUTTON_OPTIONS = 0x8;
constexpr uint32_t PAD_BUTTON_UP = 0x10;
constexpr uint32_t PAD_BUTTON_RIGHT = 0x20;
constexpr uint32_t PAD_BUTTON_DOWN = 0x40;
constexpr uint32_t PAD_BUTTON_LEFT = 0x80;
constexpr uint32_t PAD_BUTTON_L2 = 0x100;
constexpr uint32_t PAD_BUTTON_R2 = 0x200;
constexpr uint32_t PAD_BUTTON_L1 = 0x400;
constexpr uint32_t PAD_BUTTON_R1 = 0x800;
constexpr uint32_t PAD_BUTTON_TRIANGLE = 0x1000;
constexpr uint32_t PAD_BUTTON_CIRCLE = 0x2000;
constexpr uint32_t PAD_BUTTON_CROSS = 0x4000;
constexpr uint32_t PAD_BUTTON_SQUARE = 0x8000;
constexpr uint32_t PAD_BUTTON_TOUCHPAD = 0x100000;

// Gamepad button numbers (SDL3's, equal to SDL2's up to 20); 21..25 exist
// only in SDL3 and never read as pressed. The two analog triggers follow.
enum PadButton {
    PAD_SOUTH,
    PAD_EAST,
    PAD_WEST,
    PAD_NORTH,
    PAD_BACK,
    PAD_GUIDE,
    PAD_START,
    PAD_LEFT_STICK,
    PAD_RIGHT_STICK,
    PAD_LEFT_SHOULDER,
    PAD_RIGHT_SHOULDER,
    PAD_DPAD_UP,
    PAD_DPAD_DOWN,
    PAD_DPAD_LEFT,
    PAD_DPAD_RIGHT,
    PAD_TOUCHPAD_BUTTON = 20,
    PAD_BUTTON_NUMBERS = 26,
    PAD_LEFT_TRIGGER = 26,
    PAD_RIGHT_TRIGGER = 27,
};

constexpr int PAD_MAX_BINDINGS = 4;

struct Binding {
    int32_t key_count;
    int32_t pad_count;
    int32_t keys[PAD_MAX_BINDINGS];  // SDL scancodes
    int32_t pad[PAD_MAX_BINDINGS];   // PadButton numbers
};

struct PadBindings {
    Binding input[IN_COUNT];
};

// The input named by `length` characters of `name`, or -1.
int pad_input_find(const char* name, size_t length);
const char* pad_input_name(int input);

// The gamepad button of a settings-file name, case-insensitive: SDL3's
// mapping-string names ("a", "leftshoulder", "misc2", ...), the positional
// aliases "south", "east", "west", "north", and "lefttrigger" and
// "righttrigger". -1 for an unknown name.
int pad_button_from_name(const char* name);

// The defaults: one key per input, the gamepad bindings of inputs 0..16.
void pad_bindings_default(PadBindings* bindings);

// Applies one line of the settings file: "key.<input>=<keys>" or
// "pad.<input>=<buttons>" replaces that input's list; other lines are
// ignored. `key_lookup` gives a key name's scancode, 0 when unknown.
// Problems are printed as "Runtime: controls: ..." lines.
void pad_bindings_line(PadBindings* bindings, const char* line, int (*key_lookup)(const char*));

// The gamepad part of a read: buttons, triggers, sticks and touches.
void pad_apply_gamepad(const PadBindings* bindings, const SDL3::GamepadState* reading,
                       PadData* data);
// The keyboard part of a read: `keys[scancode]` non-zero while down.
void pad_apply_keyboard(const PadBindings* bindings, const uint8_t* keys, int key_count,
                        PadData* data);

// Touch-id state across reads.
struct PadTouchIds {
    uint8_t next_id;  // 1..127
    uint8_t ids[2];
    bool down[2];
    uint64_t since;
};
void pad_touch_ids(PadTouchIds* state, PadData* data);

// The scripted input file's state.
struct PadInject {
    uint32_t buttons;
    int32_t stick[4];   // -1: not set
    int32_t touch_side;  // -1 none, 0 left, 1 right
};
void pad_inject_reset(PadInject* inject);
// Reads the file's whitespace-separated words into `inject`; true when the
// word "replay" was among them.
bool pad_inject_read(PadInject* inject, FILE* file);
void pad_inject_apply(const PadInject* inject, PadData* data);

// One recorded sample.
struct PadSample {
    uint32_t ms;
    uint32_t buttons;
    uint8_t axes[4];  // left x, left y, right x, right y
    uint8_t l2, r2;
};
PadSample pad_sample_of(const PadData* data, uint32_t ms);
// True when the samples hold the same input, whatever their times.
bool pad_sample_same_input(const PadSample& a, const PadSample& b);
void pad_sample_write(FILE* file, const PadSample& sample);
// Reads lines of eight numbers until one does not hold eight; the array is
// malloc'ed (free it), and a failed allocation ends the load early.
size_t pad_samples_read(FILE* file, PadSample** samples);
void pad_sample_apply(const PadSample& sample, PadData* data);

enum PadReplayState { PAD_REPLAY_OFF, PAD_REPLAY_RUNNING, PAD_REPLAY_FINISHED };

struct PadReplay {
    PadReplayState state;
    const PadSample* samples;
    size_t count;
    size_t next;
};
// Advances a running replay to `t_ms` after its start: the sample to apply,
// or null. Past the last sample's 500 ms tail it prints the finished line and
// the replay becomes finished.
const PadSample* pad_replay_step(PadReplay* replay, uint64_t t_ms);
