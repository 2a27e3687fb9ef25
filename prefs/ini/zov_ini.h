#pragma once

// The settings-file library of the two tools: reads and rewrites zovrun.ini,
// the file zovrun, zovprefs and ZovLauncher share. Every call reads the file
// afresh and every save rewrites it whole through a temporary, keeping the
// lines it does not own byte for byte. Functions return 1 for success and 0
// for failure unless told otherwise. One thread per tool uses it.

#include <cstdint>

inline constexpr int kZovSlotCount = 24;     // binding slots (keys)
inline constexpr int kZovPadSlotCount = 16;  // slots that take a gamepad button
inline constexpr int kZovPadNameSize = 24;   // a button name of up to 23 bytes

using ZovPadNames = char[kZovSlotCount][kZovPadNameSize];

// The keys the Display and Audio pages share with the file.
struct ZovDisplayValues {
    int32_t mode;          // 0 windowed, 1 borderless, 2 fullscreen
    int32_t resolution;    // index into the 7 sizes (6 = 1920x1080)
    int32_t quality;       // 0 low, 1 medium, 2 high
    int32_t vsync;         // 0 or 1
    int32_t fps_ingame;    // 30 or 60
    int32_t fps_replay;    // always 30
    int32_t audio_buffer;  // 1..8
    int32_t motion_blur;   // 0, 25, 50, 75 or 100
    int32_t fsr_on;        // 0 or 1
    int32_t fsr_mode;      // 0 ultra performance .. 3 quality (preset 4..1)
};

inline constexpr int kZovResolutionCount = 7;
extern const int kZovResolutionWidths[kZovResolutionCount];
extern const int kZovResolutionHeights[kZovResolutionCount];
extern const char* const kZovResolutionLabels[kZovResolutionCount];

// ZOV_CONFIG when set and not empty (read on every call), else zovrun.ini in
// this program's folder (built once).
const char* ZovConfigPath();

int ZovIniLoadValue(const char* path, const char* key, char* out, int size);
int ZovIniLoadInt(const char* path, const char* key, int* out);
// 1 when value reads back as written: it holds no line break (CR or LF) and
// does not end in a blank (space or tab), which readers trim.
int ZovIniValueFits(const char* value);
// count must be 1..32, and every value must fit.
int ZovIniSaveValues(const char* path, const char* const* keys, const char* const* values,
                     int count);
int ZovIniSaveInt(const char* path, const char* key, int value);

// The load changes only fields whose keys are present and valid; always 1.
int ZovIniLoadDisplay(const char* path, ZovDisplayValues* values);
// Clamps the record in place first. With loaded (the record as the file gave
// it), only the keys of fields that differ from it are written, and nothing
// at all when none does.
int ZovIniSaveDisplay(const char* path, ZovDisplayValues* values,
                      const ZovDisplayValues* loaded = nullptr);

// Bit 0: a key slot line was read, bit 1: a pad slot line; 0 also when the
// file cannot be read. Each slot with a line takes its value; the others keep
// theirs, as the game keeps its own binding for an input without a line.
int ZovIniLoadBindings(const char* path, int key_codes[kZovSlotCount], ZovPadNames pad_names);
// Writes the slots whose bits are set (bit n = slot n) and no others: the
// first line of such a slot is replaced in place and its repeats dropped, a
// slot without a line is appended under the bindings comment. The lines of
// every other slot stay as they are, names this library cannot show included.
int ZovIniSaveBindings(const char* path, const int key_codes[kZovSlotCount],
                       const ZovPadNames pad_names, uint32_t key_slots, uint32_t pad_slots);

// method: 0 XInput, 1 DirectInput.
int ZovIniLoadPadMethod(const char* path, int* method);
int ZovIniSavePadMethod(const char* path, int method);

void ZovDisplayDefaults(ZovDisplayValues* values);
void ZovDisplayClamp(ZovDisplayValues* out, ZovDisplayValues* in);
int ZovResolutionIndex(int width, int height);  // -1 when not listed
const char* ZovDisplayModeName(int mode);

// Key codes are Windows virtual-key codes, 0 = none.
void ZovKeyboardDefaults(int key_codes[kZovSlotCount]);
int ZovKeyboardBind(int key_codes[kZovSlotCount], int slot, int code);
int ZovKeySdlName(int code, char* out, int size);
int ZovKeyFromSdlName(const char* name);
void ZovKeyName(int code, char* out, int size);

void ZovPadDefaults(ZovPadNames pad_names);
int ZovPadBindable(int slot);
int ZovPadBind(ZovPadNames pad_names, int slot, const char* name);
void ZovPadLabel(const char* name, char* out, int size);
const char* ZovPadNameFromXInput(unsigned buttons, int left_trigger, int right_trigger);
const char* ZovSlotInputName(int slot);
const char* ZovPadSlotLabel(int slot);
