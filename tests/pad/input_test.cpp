/*
 * Checks how controller input is put together: settings lines become bindings, and the bindings
 * turn gamepad and keyboard state into one PadData. Most tests start from the default bindings and
 * a neutral pad, apply one source and compare the fields. Others cover touch ids, scripted input,
 * and the recording and replay of samples through temporary files. The last two hold the settings
 * program's key names and defaults against what the binding parser accepts and what the game binds
 * by default.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <SDL_keyboard.h>

#include "runtime_pad_input.h"
#include "zov_ini.h"

namespace {

// A key-name lookup standing in for SDL's: single letters A..Z.
int letter_key(const char* name) {
    // A is 4 and Z is 29, matching SDL's scancodes; 0 means no such key. The check on the second
    // character turns away longer names such as "AB".
    return name[0] >= 'A' && name[0] <= 'Z' && name[1] == '\0' ? 4 + (name[0] - 'A') : 0;
}

// Sticks rest at 128, not 0, so a zeroed PadData would read as every stick pushed fully up and
// left.
PadData neutral() {
    PadData data{};
    data.left_x = data.left_y = data.right_x = data.right_y = 128;
    return data;
}

// Rewound so that a reader starts at the first byte. The caller closes the file, and closing
// deletes it.
FILE* text_file(const char* text) {
    FILE* file = std::tmpfile();
    std::fputs(text, file);
    std::rewind(file);
    return file;
}

TEST(PadInputTest, ButtonNamesAreCaseInsensitiveWithAliasesAndTriggers) {
    // A name and the button number it should give; -1 means unknown, which includes the empty
    // name. Aliases share a number ("a" and "south" are both 0), and the two triggers are numbered
    // after the last misc button as if they were buttons.
    const struct {
        const char* name;
        int button;
    } cases[] = {
        {"a", 0},          {"B", 1},           {"leftshoulder", 9}, {"DPRight", 14},
        {"touchpad", 20},  {"misc2", 21},      {"misc6", 25},       {"south", 0},
        {"North", 3},      {"lefttrigger", 26}, {"RIGHTTRIGGER", 27}, {"", -1},
        {"lefttrigger2", -1}, {"misc7", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pad_button_from_name(c.name), c.button) << c.name;
    }
}

TEST(PadInputTest, BindingLinesReplaceListsAndReportProblems) {
    PadBindings bindings;
    pad_bindings_default(&bindings);
    // The parser reports problems on standard output, so the lines are fed in under one capture
    // and the messages compared as a whole, order included.
    testing::internal::CaptureStdout();
    pad_bindings_line(&bindings, "key.cross=A, B\n", letter_key);
    // Blanks around the names and the carriage return are dropped, so "a" and "b" bind; only "c"
    // is reported.
    pad_bindings_line(&bindings, "pad.square= a , b ,c\r\n", letter_key);
    pad_bindings_line(&bindings, "pad.circle=a,b,x,y,start\n", letter_key);
    pad_bindings_line(&bindings, "pad.move_up=a\n", letter_key);
    pad_bindings_line(&bindings, "key.jump=A\n", letter_key);
    // The empty and the blank piece are skipped without a message; "nokey" is reported, and A
    // still binds.
    pad_bindings_line(&bindings, "key.l1=A,nokey,,  \n", letter_key);
    pad_bindings_line(&bindings, "pad.r1=lefttrigger,bogus\n", letter_key);
    pad_bindings_line(&bindings, "key.r3\n", letter_key);
    pad_bindings_line(&bindings, "pad_input=1\n", letter_key);
    pad_bindings_line(&bindings, "key.options=\n", letter_key);
    const std::string out = testing::internal::GetCapturedStdout();
    // Five messages for ten lines: a list that is too long, a line with no '=', a setting of
    // another kind and an empty value pass in silence.
    EXPECT_EQ(out,
              "Runtime: controls: unknown gamepad button \"c\" for square\n"
              "Runtime: controls: unknown input pad.move_up\n"
              "Runtime: controls: unknown input key.jump\n"
              "Runtime: controls: unknown key \"nokey\" for l1\n"
              "Runtime: controls: unknown gamepad button \"bogus\" for r1\n");
    const Binding& cross = bindings.input[IN_CROSS];
    ASSERT_EQ(cross.key_count, 2);
    EXPECT_EQ(cross.keys[0], 4);
    EXPECT_EQ(cross.keys[1], 5);
    EXPECT_EQ(cross.pad_count, 1);  // the gamepad list keeps its default
    const Binding& square = bindings.input[IN_SQUARE];
    ASSERT_EQ(square.pad_count, 2);  // "x" would be 2; "c" is no button
    // An unknown name takes up no place in the list, so "b" is the second and last entry.
    EXPECT_EQ(square.pad[1], PAD_EAST);
    const Binding& circle = bindings.input[IN_CIRCLE];
    ASSERT_EQ(circle.pad_count, 4);  // the fifth piece is dropped
    EXPECT_EQ(circle.pad[3], PAD_NORTH);
    EXPECT_EQ(bindings.input[IN_L1].key_count, 1);
    EXPECT_EQ(bindings.input[IN_R1].pad[0], PAD_LEFT_TRIGGER);
    EXPECT_EQ(bindings.input[IN_R3].key_count, 1);  // no '=': ignored
    EXPECT_EQ(bindings.input[IN_OPTIONS].key_count, 0);  // an empty value unbinds
}

TEST(PadInputTest, GamepadTriggersSticksAndTouches) {
    PadBindings bindings;
    pad_bindings_default(&bindings);
    // A raw trigger axis, the analog value it should give and whether the L2 button counts as
    // pressed.
    struct Case {
        int16_t trigger;
        uint8_t l2;
        bool bit;
    };
    // Readings shift right by 7; 31 (axis 3968) is the first that presses.
    const Case triggers[] = {{-32768, 0, false}, {0, 0, false}, {3967, 30, false},
                             {3968, 31, true},   {16383, 127, true}, {32767, 255, true}};
    // Negative readings give 0 instead of a shifted negative. 3967 >> 7 is 30 and 3968 >> 7 is 31,
    // so the analog value already moves below the point where the button bit is set.
    for (const Case& c : triggers) {
        SDL3::GamepadState state{};
        state.left_trigger = c.trigger;
        PadData data = neutral();
        pad_apply_gamepad(&bindings, &state, &data);
        EXPECT_EQ(data.l2, c.l2) << c.trigger;
        EXPECT_EQ((data.buttons & PAD_BUTTON_L2) != 0, c.bit) << c.trigger;
    }
    // The result is the axis shifted right by 8, plus 128: -1 gives -1 + 128 = 127, 255 still
    // gives 128, and 256 is the first to give 129. The ends reach 0 and 255 exactly.
    const struct {
        int16_t axis;
        uint8_t value;
    } sticks[] = {{-32768, 0}, {-1, 127}, {0, 128}, {255, 128}, {256, 129}, {32767, 255}};
    for (const auto& c : sticks) {
        SDL3::GamepadState state{};
        state.left_x = state.left_y = state.right_x = state.right_y = c.axis;
        PadData data = neutral();
        pad_apply_gamepad(&bindings, &state, &data);
        EXPECT_EQ(data.left_x, c.value) << c.axis;
        EXPECT_EQ(data.right_y, c.value) << c.axis;
    }
    // Fingers: up ones are skipped, positions scale to 1919 x 942.
    SDL3::GamepadState state{};
    // The first finger is up and leaves no gap in the output. The second lies outside the pad and
    // is clamped to 0 and 942. The third gives 0.5 * 1919 = 959.5 and 0.25 * 942 = 235.5, rounded
    // to 960 and 236. The ids are the fingers' places in the input, 1 and 2, not in the output.
    state.finger_count = 3;
    state.fingers[0] = {false, 0.5f, 0.5f};
    state.fingers[1] = {true, -0.2f, 1.5f};
    state.fingers[2] = {true, 0.5f, 0.25f};
    PadData data = neutral();
    pad_apply_gamepad(&bindings, &state, &data);
    ASSERT_EQ(data.touch_count, 2);
    EXPECT_EQ(data.touches[0].x, 0);
    EXPECT_EQ(data.touches[0].y, 942);
    EXPECT_EQ(data.touches[0].id, 1);
    EXPECT_EQ(data.touches[1].x, 960);
    EXPECT_EQ(data.touches[1].y, 236);
    EXPECT_EQ(data.touches[1].id, 2);
    // The back button presses the touchpad at its left half; a button bound to
    // the right half moves the touch there.
    pad_bindings_line(&bindings, "pad.touchpad_right=y\n", letter_key);
    // No finger is down in these cases, so the touch is made up from the button: a quarter or
    // three quarters of the way across a width of 1920, and halfway down, 942 / 2 = 471.
    const struct {
        uint32_t buttons;
        uint16_t x;
    } halves[] = {{1u << PAD_BACK, 480}, {1u << PAD_NORTH, 1440}};
    for (const auto& c : halves) {
        SDL3::GamepadState pressed{};
        pressed.buttons = c.buttons;
        PadData touched = neutral();
        pad_apply_gamepad(&bindings, &pressed, &touched);
        EXPECT_TRUE(touched.buttons & PAD_BUTTON_TOUCHPAD);
        EXPECT_EQ(touched.touch_count, 1);
        EXPECT_EQ(touched.touches[0].x, c.x);
        EXPECT_EQ(touched.touches[0].y, 471);
    }
    // SDL3-only buttons never read as pressed.
    pad_bindings_line(&bindings, "pad.cross=misc2\n", letter_key);
    SDL3::GamepadState all{};
    // Every bit is set, and cross is bound to misc2 alone, so no other button could press it.
    all.buttons = ~0u;
    PadData none = neutral();
    pad_apply_gamepad(&bindings, &all, &none);
    EXPECT_FALSE(none.buttons & PAD_BUTTON_CROSS);
}

TEST(PadInputTest, KeyboardStickPairsAndTouchHalves) {
    PadBindings bindings;
    pad_bindings_default(&bindings);
    // Indexed by scancode, one byte per key, as SDL's keyboard state is.
    uint8_t keys[512] = {};
    const int kA = 4, kD = 7, kTab = 43, kBackspace = 42, kR = 21;
    // With neither key down the value already there survives; one key drives the axis to its end;
    // both together cancel to 127, the middle of 0 and 255.
    const struct {
        bool left, right;
        uint8_t x;
    } pairs[] = {{false, false, 200}, {true, false, 0}, {false, true, 255}, {true, true, 127}};
    for (const auto& c : pairs) {
        keys[kA] = c.left;
        keys[kD] = c.right;
        PadData data = neutral();
        data.left_x = 200;  // as the gamepad left it
        pad_apply_keyboard(&bindings, keys, 512, &data);
        EXPECT_EQ(data.left_x, c.x) << c.left << c.right;
    }
    keys[kA] = keys[kD] = 0;
    keys[kBackspace] = 1;
    keys[kR] = 1;
    PadData data = neutral();
    pad_apply_keyboard(&bindings, keys, 512, &data);
    // An exact comparison: no other button may be set by these two keys. A key has no travel, so
    // L2 also gets its full analog value.
    EXPECT_EQ(data.buttons, PAD_BUTTON_TOUCHPAD | PAD_BUTTON_L2);
    EXPECT_EQ(data.l2, 255);
    EXPECT_EQ(data.touches[0].x, 1440);
    keys[kBackspace] = 0;
    keys[kTab] = 1;
    data = neutral();
    pad_apply_keyboard(&bindings, keys, 512, &data);
    EXPECT_EQ(data.touches[0].x, 480);
    // A bound key beyond the state array is never read.
    pad_bindings_line(&bindings, "key.cross=Z\n", letter_key);
    data = neutral();
    // Only the first 10 entries may be read. Z is 29 and the Tab key still held from above is 43,
    // so neither is looked at and nothing is pressed.
    pad_apply_keyboard(&bindings, keys, 10, &data);
    EXPECT_EQ(data.buttons, 0u);
}

TEST(PadInputTest, TouchIdsFollowFingersAndWrapAt127) {
    // Starts with 1 as the next id and no touch in progress.
    PadTouchIds ids{1, {}, {}, 0};
    PadData data = neutral();
    data.touch_count = 1;
    data.timestamp = 1000;
    pad_touch_ids(&ids, &data);
    EXPECT_EQ(data.touches[0].id, 1);
    EXPECT_EQ(data.touch_held_time, 0u);
    data.touch_count = 2;
    data.timestamp = 1500;
    pad_touch_ids(&ids, &data);
    EXPECT_EQ(data.touches[0].id, 1);  // still down
    EXPECT_EQ(data.touches[1].id, 2);
    // Held time runs from the first touch, 1500 - 1000 = 500; a second finger joining does not
    // restart it.
    EXPECT_EQ(data.touch_held_time, 500u);
    // Lifting the last finger clears the start time, so the next touch counts from zero again.
    data.touch_count = 0;
    pad_touch_ids(&ids, &data);
    EXPECT_EQ(data.touch_held_time, 0u);
    EXPECT_EQ(ids.since, 0u);
    // After 127 the next id is 1, so 0 is never handed out at the wrap.
    ids.next_id = 127;
    data.touch_count = 2;
    pad_touch_ids(&ids, &data);
    EXPECT_EQ(data.touches[0].id, 127);
    EXPECT_EQ(data.touches[1].id, 1);
}

TEST(PadInputTest, ScriptedWords) {
    PadInject inject;
    pad_inject_reset(&inject);
    // Words may be separated by several blanks or by line ends. 300 and -4 are limited to 255 and
    // 0, "1x" is no number and leaves that stick unset (-1), and a word must match whole, so
    // "touchpad_rightx" presses nothing.
    FILE* file = text_file("cross  l2\ntouchpad_right lx=300 ly=-4 rx=12 ry=1x bogus "
                           "touchpad_rightx replay\n");
    EXPECT_TRUE(pad_inject_read(&inject, file));
    std::fclose(file);
    EXPECT_EQ(inject.buttons, PAD_BUTTON_CROSS | PAD_BUTTON_L2 | PAD_BUTTON_TOUCHPAD);
    EXPECT_EQ(inject.stick[0], 255);
    EXPECT_EQ(inject.stick[1], 0);
    EXPECT_EQ(inject.stick[2], 12);
    EXPECT_EQ(inject.stick[3], -1);
    EXPECT_EQ(inject.touch_side, 1);
    // Only what the script set replaces the pad's value: the unset stick keeps its 128. L2 was
    // given as a button and also gets the full analog value, and side 1 places the touch in the
    // right half.
    PadData data = neutral();
    pad_inject_apply(&inject, &data);
    EXPECT_EQ(data.l2, 255);
    EXPECT_EQ(data.r2, 0);
    EXPECT_EQ(data.left_x, 255);
    EXPECT_EQ(data.right_y, 128);
    EXPECT_EQ(data.touch_count, 1);
    EXPECT_EQ(data.touches[0].x, 1440);
}

TEST(PadInputTest, ReplayHoldsTheLastSampleForItsTail) {
    // Eight numbers per line: time in ms, buttons, four stick axes and two triggers. Reading stops
    // at the first line that does not fit, so the valid line after it is not counted. 300 does not
    // fit a byte and is stored as 44.
    FILE* file = text_file("0 16384 1 2 3 4 5 6\n5000 8 300 0 0 0 0 0\n10000 0 128 128 128 128 0 0\n"
                           "not a sample\n20000 1 1 1 1 1 1 1\n");
    PadSample* samples = nullptr;
    const size_t count = pad_samples_read(file, &samples);
    std::fclose(file);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(samples[1].axes[0], 300 & 0xFF);
    PadReplay replay{PAD_REPLAY_RUNNING, samples, count, 0};
    // A sample holds until the time of the next one. The last has no successor and holds for 500
    // ms more: 10500 still returns it, 10501 ends the replay.
    const struct {
        uint64_t t;
        int sample;  // -1: none
    } steps[] = {{0, 0}, {4999, 0}, {5000, 1}, {10000, 2}, {10500, 2}};
    for (const auto& s : steps) {
        const PadSample* got = pad_replay_step(&replay, s.t);
        ASSERT_NE(got, nullptr) << s.t;
        // The step returns a pointer into the caller's array, so the difference is the sample's
        // index, and the array must outlive the replay.
        EXPECT_EQ(got - samples, s.sample) << s.t;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(pad_replay_step(&replay, 10501), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: pad replay finished\n");
    EXPECT_EQ(replay.state, PAD_REPLAY_FINISHED);
    // The reader allocated the array and the caller frees it.
    std::free(samples);
}

TEST(PadInputTest, RecordedSamplesReadBack) {
    PadData data = neutral();
    data.buttons = PAD_BUTTON_CROSS;
    data.l2 = 9;
    const PadSample written = pad_sample_of(&data, 1234);
    FILE* file = std::tmpfile();
    pad_sample_write(file, written);
    std::rewind(file);
    PadSample* samples = nullptr;
    ASSERT_EQ(pad_samples_read(file, &samples), 1u);
    std::fclose(file);
    EXPECT_EQ(samples[0].ms, 1234u);
    EXPECT_TRUE(pad_sample_same_input(samples[0], written));
    // The comparison leaves the time out, so the same input at another moment counts as unchanged,
    // while a trigger moved by 1 does not.
    PadSample later = written;
    later.ms = 9999;
    EXPECT_TRUE(pad_sample_same_input(later, written));
    later.r2 = 1;
    EXPECT_FALSE(pad_sample_same_input(later, written));
    std::free(samples);
}

// Every key name the settings program writes reaches a key through SDL's own
// lookup, as the pad service reads it; both keys of a list bind.
TEST(PadInputTest, KeysBoundInTheSettingsProgramWorkInTheGame) {
    // SDL returns 0 for a name it does not know, the same "no key" value that letter_key gives.
    const auto sdl_key = [](const char* name) { return int(SDL_GetScancodeFromName(name)); };
    int named = 0;
    // Codes for which the settings program has no name are skipped; they cannot be written to the
    // file.
    for (int code = 1; code <= 254; code++) {
        char name[16];
        if (!ZovKeySdlName(code, name, sizeof name)) {
            continue;
        }
        named++;
        PadBindings bindings;
        pad_bindings_default(&bindings);
        const std::string line = std::string("key.cross=") + name + "\n";
        testing::internal::CaptureStdout();
        pad_bindings_line(&bindings, line.c_str(), sdl_key);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << name;
        EXPECT_EQ(bindings.input[IN_CROSS].key_count, 1) << name;
    }
    // Pins how many codes have a name. Without it, a name table that turned every code away would
    // pass the loop unchecked.
    EXPECT_EQ(named, 58);
    // Names are split at commas only, so the blank inside "Keypad 8" belongs to the name, and the
    // carriage return after it does not.
    const struct {
        const char* line;
        int32_t keys[2];
    } rows[] = {
        {"key.cross=LShift,LCtrl\n", {SDL_SCANCODE_LSHIFT, SDL_SCANCODE_LCTRL}},
        {"key.cross=LAlt,Keypad 8\r\n", {SDL_SCANCODE_LALT, SDL_SCANCODE_KP_8}},
        {"key.cross=Space,Return\n", {SDL_SCANCODE_SPACE, SDL_SCANCODE_RETURN}},
    };
    for (const auto& row : rows) {
        PadBindings bindings;
        pad_bindings_default(&bindings);
        pad_bindings_line(&bindings, row.line, sdl_key);
        ASSERT_EQ(bindings.input[IN_CROSS].key_count, 2) << row.line;
        EXPECT_EQ(bindings.input[IN_CROSS].keys[0], row.keys[0]) << row.line;
        EXPECT_EQ(bindings.input[IN_CROSS].keys[1], row.keys[1]) << row.line;
    }
}

// The settings program's default keys and buttons are the game's own, so a
// slot the file leaves out shows what the game binds, and Revert to Default
// Settings changes nothing the game would not do without a line.
TEST(PadInputTest, SettingsProgramDefaultsAreTheGames) {
    const auto sdl_key = [](const char* name) { return int(SDL_GetScancodeFromName(name)); };
    // One entry per slot of the settings program, filled with its defaults below.
    int keys[kZovSlotCount];
    ZovPadNames pads;
    ZovKeyboardDefaults(keys);
    ZovPadDefaults(pads);
    PadBindings game;
    pad_bindings_default(&game);
    for (int slot = 0; slot < kZovSlotCount; ++slot) {
        const std::string input_name = ZovSlotInputName(slot);
        // The two sides number their inputs separately, so the name is the link between a slot and
        // the game's binding.
        const int input = pad_input_find(input_name.c_str(), input_name.size());
        ASSERT_GE(input, 0) << input_name;
        char name[16];
        ASSERT_EQ(ZovKeySdlName(keys[slot], name, sizeof name), 1) << input_name;
        // What the game reads from the line the settings program would write.
        PadBindings written;
        pad_bindings_default(&written);
        // Starting from the game's defaults is harmless here, because a line replaces the whole
        // list for its input.
        pad_bindings_line(&written, ("key." + input_name + "=" + name + "\n").c_str(), sdl_key);
        // Some slots have no gamepad button to choose, so only their key is compared.
        if (ZovPadBindable(slot)) {
            pad_bindings_line(&written, ("pad." + input_name + "=" + pads[slot] + "\n").c_str(),
                              sdl_key);
            // The first of the game's buttons (touchpad also takes the touchpad button).
            ASSERT_EQ(written.input[input].pad_count, 1) << input_name;
            EXPECT_EQ(written.input[input].pad[0], game.input[input].pad[0]) << input_name;
        }
        // Both sides must hold exactly one key; otherwise comparing the first entries would
        // overlook an extra one.
        ASSERT_EQ(written.input[input].key_count, 1) << input_name;
        ASSERT_EQ(game.input[input].key_count, 1) << input_name;
        EXPECT_EQ(written.input[input].keys[0], game.input[input].keys[0]) << input_name;
    }
}

}  // namespace
