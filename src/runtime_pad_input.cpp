/*
 * Builds the pad record from four sources: a gamepad reading, held keys, scripted words and
 * recorded samples. Defaults and then settings lines fill the bindings, which choose the keys and
 * gamepad buttons behind each input, and kInputs supplies the button bit that input sets. Order
 * matters: pad_apply_gamepad overwrites sticks and touches, while the keyboard and scripted steps
 * lay their input over what is already there, so they belong after it. pad_touch_ids needs the
 * final touch count and therefore comes after the steps that place touches. Replay picks the
 * sample for a given time, and pad_sample_apply writes it over the record.
 */
#include "runtime_pad_input.h"

#include "sdl_pad_names.h"

#include <SDL2/SDL_scancode.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The triggers are numbered from 26, directly after SDL3's buttons. A different button count would
// make those numbers collide or leave a gap in the name search.
static_assert(PAD_BUTTON_NUMBERS == SDL3::GAMEPAD_BUTTON_COUNT);

struct InputInfo {
    const char* name;
    // 0 for inputs without a button bit; OR-ing it into the record changes nothing.
    uint32_t button;
    int32_t key;
    int32_t pad[2];  // -1: none
};

// Rows must stand in PadInput order, since IN_ values index this table. A missing row would still
// compile, shift the rows after it and leave a null name at the end for pad_input_find to pass to
// strlen.
constexpr InputInfo kInputs[IN_COUNT] = {
    {"cross", PAD_BUTTON_CROSS, SDL_SCANCODE_SPACE, {PAD_SOUTH, -1}},
    {"circle", PAD_BUTTON_CIRCLE, SDL_SCANCODE_LSHIFT, {PAD_EAST, -1}},
    {"square", PAD_BUTTON_SQUARE, SDL_SCANCODE_E, {PAD_WEST, -1}},
    {"triangle", PAD_BUTTON_TRIANGLE, SDL_SCANCODE_Q, {PAD_NORTH, -1}},
    {"l1", PAD_BUTTON_L1, SDL_SCANCODE_1, {PAD_LEFT_SHOULDER, -1}},
    {"r1", PAD_BUTTON_R1, SDL_SCANCODE_3, {PAD_RIGHT_SHOULDER, -1}},
    {"l2", PAD_BUTTON_L2, SDL_SCANCODE_R, {PAD_LEFT_TRIGGER, -1}},
    {"r2", PAD_BUTTON_R2, SDL_SCANCODE_F, {PAD_RIGHT_TRIGGER, -1}},
    {"l3", PAD_BUTTON_L3, SDL_SCANCODE_Z, {PAD_LEFT_STICK, -1}},
    {"r3", PAD_BUTTON_R3, SDL_SCANCODE_C, {PAD_RIGHT_STICK, -1}},
    {"options", PAD_BUTTON_OPTIONS, SDL_SCANCODE_RETURN, {PAD_START, -1}},
    {"touchpad", PAD_BUTTON_TOUCHPAD, SDL_SCANCODE_TAB, {PAD_BACK, PAD_TOUCHPAD_BUTTON}},
    {"touchpad_right", 0, SDL_SCANCODE_BACKSPACE, {-1, -1}},
    {"up", PAD_BUTTON_UP, SDL_SCANCODE_I, {PAD_DPAD_UP, -1}},
    {"down", PAD_BUTTON_DOWN, SDL_SCANCODE_K, {PAD_DPAD_DOWN, -1}},
    {"left", PAD_BUTTON_LEFT, SDL_SCANCODE_J, {PAD_DPAD_LEFT, -1}},
    {"right", PAD_BUTTON_RIGHT, SDL_SCANCODE_L, {PAD_DPAD_RIGHT, -1}},
    {"move_up", 0, SDL_SCANCODE_W, {-1, -1}},
    {"move_down", 0, SDL_SCANCODE_S, {-1, -1}},
    {"move_left", 0, SDL_SCANCODE_A, {-1, -1}},
    {"move_right", 0, SDL_SCANCODE_D, {-1, -1}},
    {"look_up", 0, SDL_SCANCODE_UP, {-1, -1}},
    {"look_down", 0, SDL_SCANCODE_DOWN, {-1, -1}},
    {"look_left", 0, SDL_SCANCODE_LEFT, {-1, -1}},
    {"look_right", 0, SDL_SCANCODE_RIGHT, {-1, -1}},
};

struct NamedButton {
    const char* name;
    int button;
};
// The triggers are here because their numbers lie past SDL3's buttons, where the name loop does
// not reach.
constexpr NamedButton kButtonAliases[] = {
    {"south", PAD_SOUTH},           {"east", PAD_EAST},
    {"west", PAD_WEST},             {"north", PAD_NORTH},
    {"lefttrigger", PAD_LEFT_TRIGGER}, {"righttrigger", PAD_RIGHT_TRIGGER},
};

// The settings program names the left modifiers as Windows does; SDL's own
// names for them are "Left Shift", "Left Ctrl" and "Left Alt".
constexpr struct {
    const char* name;
    int32_t scancode;
} kKeyAliases[] = {
    {"LShift", SDL_SCANCODE_LSHIFT},
    {"LCtrl", SDL_SCANCODE_LCTRL},
    {"LAlt", SDL_SCANCODE_LALT},
};

// Aliases are compared first and with exact case; other names go to the caller's lookup.
int key_from_name(const char* name, int (*key_lookup)(const char*)) {
    for (const auto& alias : kKeyAliases) {
        if (std::strcmp(name, alias.name) == 0) {
            return alias.scancode;
        }
    }
    return key_lookup(name);
}

// Sticks driven by key pairs: {axis offset in PadData, input giving 0, input giving 255}.
struct StickPair {
    // The keyboard step writes a single byte at this offset, so each field named below must be one
    // byte wide.
    size_t offset;
    int low, high;
};
constexpr StickPair kStickPairs[] = {
    {offsetof(PadData, left_x), IN_MOVE_LEFT, IN_MOVE_RIGHT},
    {offsetof(PadData, left_y), IN_MOVE_UP, IN_MOVE_DOWN},
    {offsetof(PadData, right_x), IN_LOOK_LEFT, IN_LOOK_RIGHT},
    {offsetof(PadData, right_y), IN_LOOK_UP, IN_LOOK_DOWN},
};

// Threshold on the 0..255 scale shared by triggers and buttons. A trigger axis of 3968 gives 3968
// >> 7 = 31 and counts as pressed, 3967 gives 30 and does not; a held button reads 255.
constexpr int kPressed = 31;
// Positions for touches that have no real finger: the middle of the left half, the middle of the
// right half and half of the 942 height.
constexpr uint16_t kLeftX = 480, kRightX = 1440, kMiddleY = 471;

// Replaces whatever touches were stored with a single one. Its id stays 0 until pad_touch_ids
// fills it in.
void set_touch(PadData* data, uint16_t x) {
    data->buttons |= PAD_BUTTON_TOUCHPAD;
    data->touch_count = 1;
    data->touches[0] = PadTouch{x, kMiddleY, 0, {}};
}

uint16_t scale(float position, uint16_t most) {
    // Written as a negated test so that NaN also gives 0 and never reaches the integer conversion.
    if (!(position > 0.0f)) {
        return 0;
    }
    if (position >= 1.0f) {
        return most;
    }
    // Adding a half rounds to nearest: 0.5 with a most of 1919 gives 959.5 + 0.5 = 960.
    return uint16_t(position * float(most) + 0.5f);
}

uint8_t stick(int16_t axis) {
    // Keeps the high byte and moves the centre to 128: -32768 becomes 0, 0 becomes 128 and 32767
    // becomes 255.
    return uint8_t((axis >> 8) + 128);
}

bool any_key_down(const Binding& binding, const uint8_t* keys, int key_count) {
    for (int i = 0; i < binding.key_count; i++) {
        const int32_t key = binding.keys[i];
        // The range check comes first, because a scancode may lie outside the array the caller
        // passed.
        if (key >= 0 && key < key_count && keys[key]) {
            return true;
        }
    }
    return false;
}

// Narrows the range from both ends without writing to the text. A piece of blanks alone ends with
// begin equal to end.
void trim(const char** begin, const char** end) {
    while (*begin < *end && **begin == ' ') {
        ++*begin;
    }
    while (*end > *begin && (*end)[-1] == ' ') {
        --*end;
    }
}

}  // namespace

int pad_input_find(const char* name, size_t length) {
    for (int i = 0; i < IN_COUNT; i++) {
        // The length must match as well, so "l" does not find "l1". `name` needs no terminator,
        // which lets the caller pass part of a settings line.
        if (std::strlen(kInputs[i].name) == length && std::memcmp(kInputs[i].name, name, length) == 0) {
            return i;
        }
    }
    return -1;
}

const char* pad_input_name(int input) {
    return input >= 0 && input < IN_COUNT ? kInputs[input].name : "";
}

int pad_button_from_name(const char* name) {
    for (int i = 0; i < PAD_BUTTON_NUMBERS; i++) {
        if (strcasecmp(name, SDL3::GetGamepadStringForButton(i)) == 0) {
            return i;
        }
    }
    for (const NamedButton& alias : kButtonAliases) {
        if (strcasecmp(name, alias.name) == 0) {
            return alias.button;
        }
    }
    return -1;
}

void pad_bindings_default(PadBindings* bindings) {
    // Zeroes the counts, which the appends below use as their write positions.
    std::memset(bindings, 0, sizeof *bindings);
    for (int i = 0; i < IN_COUNT; i++) {
        Binding& binding = bindings->input[i];
        binding.keys[binding.key_count++] = kInputs[i].key;
        for (int32_t button : kInputs[i].pad) {
            if (button >= 0) {
                binding.pad[binding.pad_count++] = button;
            }
        }
    }
}

void pad_bindings_line(PadBindings* bindings, const char* line, int (*key_lookup)(const char*)) {
    const bool is_key = std::strncmp(line, "key.", 4) == 0;
    if (!is_key && std::strncmp(line, "pad.", 4) != 0) {
        return;
    }
    const char* equals = std::strchr(line, '=');
    if (equals == nullptr) {
        return;
    }
    // The prefix holds no '=', so the length cannot go below zero. In "key.cross=Space" the '=' is
    // at offset 9, which leaves 5 characters for "cross".
    const int input = pad_input_find(line + 4, size_t(equals - line - 4));
    if (input < 0 || (!is_key && input >= IN_GAMEPAD_COUNT)) {
        std::printf("Runtime: controls: unknown input %.*s\n", int(equals - line), line);
        return;
    }
    // From here on the old list is dropped, even if no name on the line turns out valid, so
    // "key.cross=" unbinds the input. An unknown input has already returned with its bindings
    // untouched.
    Binding& binding = bindings->input[input];
    int32_t* list = is_key ? binding.keys : binding.pad;
    int32_t* count = is_key ? &binding.key_count : &binding.pad_count;
    *count = 0;
    const char* piece = equals + 1;
    while (*piece != '\0') {
        const char* end = piece + std::strcspn(piece, ",\r\n");
        // Worked out before trim, which may move `end` back from the separator.
        const char* next = *end != '\0' ? end + 1 : end;
        trim(&piece, &end);
        if (piece < end) {
            char name[512];
            // A longer name is cut to 511 bytes to leave room for the terminator.
            const size_t length = std::min(size_t(end - piece), sizeof name - 1);
            std::memcpy(name, piece, length);
            name[length] = '\0';
            const int value = is_key ? key_from_name(name, key_lookup) : pad_button_from_name(name);
            // The two lists mark failure differently: 0 is an unknown key, but as a gamepad button
            // 0 is PAD_SOUTH, so there only negative values fail. Valid names beyond
            // PAD_MAX_BINDINGS are dropped without a message.
            if (is_key ? value == 0 : value < 0) {
                std::printf(is_key ? "Runtime: controls: unknown key \"%s\" for %s\n"
                                   : "Runtime: controls: unknown gamepad button \"%s\" for %s\n",
                            name, kInputs[input].name);
            } else if (*count < PAD_MAX_BINDINGS) {
                list[(*count)++] = value;
            }
        }
        piece = next;
    }
}

void pad_apply_gamepad(const PadBindings* bindings, const SDL3::GamepadState* reading,
                       PadData* data) {
    // Applied after the fingers are stored, because set_touch replaces them.
    bool right_half = false;
    for (int i = 0; i < IN_GAMEPAD_COUNT; i++) {
        const Binding& binding = bindings->input[i];
        // The strongest bound control wins. Any control can serve any input: a button bound to l2
        // gives a full 255, and a trigger bound to cross presses it once past the threshold.
        int value = 0;
        for (int j = 0; j < binding.pad_count; j++) {
            const int32_t entry = binding.pad[j];
            int reading_value = 0;
            if (entry == PAD_LEFT_TRIGGER || entry == PAD_RIGHT_TRIGGER) {
                const int16_t axis =
                    entry == PAD_LEFT_TRIGGER ? reading->left_trigger : reading->right_trigger;
                // Maps 0..32767 onto 0..255; negative readings count as released.
                reading_value = axis > 0 ? axis >> 7 : 0;
            } else if (entry >= 0 && entry <= PAD_TOUCHPAD_BUTTON &&
                       (reading->buttons >> entry) & 1) {
                // SDL3's buttons past the touchpad do not exist in SDL2.
                reading_value = 255;
            }
            value = std::max(value, reading_value);
        }
        if (i == IN_TOUCHPAD_RIGHT) {
            right_half = value >= kPressed;
            continue;
        }
        if (i == IN_L2) {
            data->l2 = uint8_t(value);
        } else if (i == IN_R2) {
            data->r2 = uint8_t(value);
        }
        if (value >= kPressed) {
            data->buttons |= kInputs[i].button;
        }
    }
    // Assigned outright, unlike the buttons above, which are added to the bits already in the
    // record.
    data->left_x = stick(reading->left_x);
    data->left_y = stick(reading->left_y);
    data->right_x = stick(reading->right_x);
    data->right_y = stick(reading->right_y);

    int stored = 0;
    const int fingers = std::min(reading->finger_count, 4);
    // Looks at up to four fingers and keeps the first two that are down. The finger's index stands
    // in the id field until pad_touch_ids replaces it.
    for (int f = 0; f < fingers && stored < 2; f++) {
        if (reading->fingers[f].down) {
            data->touches[stored++] = PadTouch{scale(reading->fingers[f].x, 1919),
                                               scale(reading->fingers[f].y, 942), uint8_t(f), {}};
        }
    }
    data->touch_count = uint8_t(stored);
    // A touchpad press without a finger still gets a touch, on the left half. The right-half input
    // below then overrides both this and real fingers.
    if ((data->buttons & PAD_BUTTON_TOUCHPAD) && stored == 0) {
        set_touch(data, kLeftX);
    }
    if (right_half) {
        set_touch(data, kRightX);
    }
}

void pad_apply_keyboard(const PadBindings* bindings, const uint8_t* keys, int key_count,
                        PadData* data) {
    // Adds to the record and clears nothing. IN_TOUCHPAD_RIGHT follows IN_TOUCHPAD in the loop, so
    // with both held the right-half touch remains.
    for (int i = 0; i < IN_GAMEPAD_COUNT; i++) {
        if (!any_key_down(bindings->input[i], keys, key_count)) {
            continue;
        }
        if (i == IN_TOUCHPAD) {
            set_touch(data, kLeftX);
        } else if (i == IN_TOUCHPAD_RIGHT) {
            set_touch(data, kRightX);
        } else {
            data->buttons |= kInputs[i].button;
        }
        if (i == IN_L2) {
            data->l2 = 255;
        } else if (i == IN_R2) {
            data->r2 = 255;
        }
    }
    for (const StickPair& pair : kStickPairs) {
        const bool low = any_key_down(bindings->input[pair.low], keys, key_count);
        const bool high = any_key_down(bindings->input[pair.high], keys, key_count);
        // With neither key held the axis keeps its earlier value, such as the gamepad's. Holding
        // up alone writes 0, down alone 255, and both together cancel to 127.
        if (low || high) {
            reinterpret_cast<uint8_t*>(data)[pair.offset] = low && high ? 127 : low ? 0 : 255;
        }
    }
}

// Gives each touch slot an id that lasts as long as the slot stays in use. Needs data->timestamp
// set beforehand, and a state that begins with next_id at 1 to keep ids within 1..127.
void pad_touch_ids(PadTouchIds* state, PadData* data) {
    if (data->touch_count == 0) {
        state->down[0] = state->down[1] = false;
        state->since = 0;
        data->touch_held_time = 0;
        return;
    }
    for (int i = 0; i < 2; i++) {
        if (i >= data->touch_count) {
            state->down[i] = false;
            continue;
        }
        if (!state->down[i]) {
            state->ids[i] = state->next_id;
            // Wraps from 127 back to 1, so 0 is not handed out again.
            state->next_id = state->next_id >= 127 ? 1 : uint8_t(state->next_id + 1);
            state->down[i] = true;
        }
        data->touches[i].id = state->ids[i];
    }
    // 0 means no touch is in progress. The start time is kept while at least one touch remains, so
    // adding a second finger does not restart the held time.
    if (state->since == 0) {
        state->since = data->timestamp;
    }
    data->touch_held_time = uint32_t(data->timestamp - state->since);
}

void pad_inject_reset(PadInject* inject) {
    inject->buttons = 0;
    for (int32_t& value : inject->stick) {
        // 0 is a real stick position, so "not set" needs a value outside 0..255.
        value = -1;
    }
    inject->touch_side = -1;
}

// Adds to `inject` without clearing it, so pad_inject_reset must run first if old input should go.
// Words it does not know are skipped.
bool pad_inject_read(PadInject* inject, FILE* file) {
    static constexpr const char* kSticks[4] = {"lx=", "ly=", "rx=", "ry="};
    bool replay = false;
    char word[64];
    while (std::fscanf(file, "%63s", word) == 1) {
        if (std::strcmp(word, "replay") == 0) {
            replay = true;
            continue;
        }
        // Tested before the table search, whose "touchpad_right" row has no button bit to set.
        // Index 9 is the first letter after "touchpad_".
        if (std::strcmp(word, "touchpad_left") == 0 || std::strcmp(word, "touchpad_right") == 0) {
            inject->buttons |= PAD_BUTTON_TOUCHPAD;
            inject->touch_side = word[9] == 'r' ? 1 : 0;
            continue;
        }
        const int input = pad_input_find(word, std::strlen(word));
        // Plain "touchpad" lands here and sets only the bit; pad_inject_apply then supplies a
        // left-half touch. The move and look names are not accepted.
        if (input >= 0 && input < IN_GAMEPAD_COUNT && input != IN_TOUCHPAD_RIGHT) {
            inject->buttons |= kInputs[input].button;
            continue;
        }
        for (int s = 0; s < 4; s++) {
            // A bare "lx=" is refused here, since strtol would turn the empty rest into 0.
            if (std::strncmp(word, kSticks[s], 3) != 0 || word[3] == '\0') {
                continue;
            }
            char* end = nullptr;
            const long value = std::strtol(word + 3, &end, 10);
            // The rest of the word must be a number to its end: "lx=12a" is ignored, while
            // "lx=300" becomes 255 and "lx=-5" becomes 0.
            if (*end == '\0') {
                inject->stick[s] = int32_t(std::clamp(value, 0l, 255l));
            }
        }
    }
    return replay;
}

void pad_inject_apply(const PadInject* inject, PadData* data) {
    data->buttons |= inject->buttons;
    // A named side replaces existing touches. Without one, a touch is made up only if the touchpad
    // is pressed and has none.
    if (inject->touch_side >= 0) {
        set_touch(data, inject->touch_side ? kRightX : kLeftX);
    } else if ((data->buttons & PAD_BUTTON_TOUCHPAD) && data->touch_count == 0) {
        set_touch(data, kLeftX);
    }
    if (inject->buttons & PAD_BUTTON_L2) {
        data->l2 = 255;
    }
    if (inject->buttons & PAD_BUTTON_R2) {
        data->r2 = 255;
    }
    uint8_t* sticks[4] = {&data->left_x, &data->left_y, &data->right_x, &data->right_y};
    for (int s = 0; s < 4; s++) {
        if (inject->stick[s] >= 0) {
            *sticks[s] = uint8_t(inject->stick[s]);
        }
    }
}

// Touches are not part of a sample, so a recording keeps the touchpad's button bit but not the
// finger positions.
PadSample pad_sample_of(const PadData* data, uint32_t ms) {
    return PadSample{ms,
                     data->buttons,
                     {data->left_x, data->left_y, data->right_x, data->right_y},
                     data->l2,
                     data->r2};
}

bool pad_sample_same_input(const PadSample& a, const PadSample& b) {
    return a.buttons == b.buttons && std::memcmp(a.axes, b.axes, 4) == 0 &&
           a.l2 == b.l2 && a.r2 == b.r2;
}

// The field order must match the sscanf in pad_samples_read.
void pad_sample_write(FILE* file, const PadSample& sample) {
    std::fprintf(file, "%u %u %u %u %u %u %u %u\n", sample.ms, sample.buttons, sample.axes[0],
                 sample.axes[1], sample.axes[2], sample.axes[3], sample.l2, sample.r2);
}

size_t pad_samples_read(FILE* file, PadSample** samples) {
    size_t count = 0, capacity = 0;
    PadSample* array = nullptr;
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        unsigned v[8];
        if (std::sscanf(line, "%u %u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                        &v[6], &v[7]) != 8) {
            break;
        }
        if (count == capacity) {
            const size_t grown = capacity ? capacity * 2 : 1024;
            // The result goes into its own variable because a failed realloc leaves the old block
            // valid, and the samples read so far are still returned.
            auto* bigger = static_cast<PadSample*>(std::realloc(array, grown * sizeof(PadSample)));
            if (bigger == nullptr) {
                break;
            }
            array = bigger;
            capacity = grown;
        }
        array[count++] = PadSample{v[0],          v[1],          {uint8_t(v[2]), uint8_t(v[3]),
                                   uint8_t(v[4]), uint8_t(v[5])}, uint8_t(v[6]), uint8_t(v[7])};
    }
    *samples = array;
    return count;
}

// Overwrites the live input instead of merging with it; touches already in the record stay as they
// are.
void pad_sample_apply(const PadSample& sample, PadData* data) {
    data->buttons = sample.buttons;
    data->left_x = sample.axes[0];
    data->left_y = sample.axes[1];
    data->right_x = sample.axes[2];
    data->right_y = sample.axes[3];
    data->l2 = sample.l2;
    data->r2 = sample.r2;
}

const PadSample* pad_replay_step(PadReplay* replay, uint64_t t_ms) {
    constexpr uint64_t kTailMs = 500;
    // Moves `next` to the first sample later than t_ms, so the one in force is next - 1. This
    // needs samples in time order and a t_ms that does not go back, as `next` is never lowered.
    while (replay->next < replay->count && replay->samples[replay->next].ms <= t_ms) {
        replay->next++;
    }
    const uint64_t last_ms = replay->count ? replay->samples[replay->count - 1].ms : 0;
    const bool all_passed = replay->next == replay->count;
    // With samples at 0, 100 and 250, a t_ms of 120 gives the one at 100. The last is held through
    // 750, and 751 finishes the replay. Before the first sample's time the result is null and the
    // replay goes on.
    if (replay->next > 0 && (!all_passed || t_ms <= last_ms + kTailMs)) {
        return &replay->samples[replay->next - 1];
    }
    if (all_passed && t_ms > last_ms + kTailMs) {
        std::printf("Runtime: pad replay finished\n");
        replay->state = PAD_REPLAY_FINISHED;
    }
    return nullptr;
}
