// The display keys of the Display and Audio pages: defaults, clamping, and
// their load from and save to the settings file.

#include <cstring>
#include <string>

#include "zov_ini.h"
#include "zov_ini_file.h"

// The widths, heights and labels are parallel arrays, and their index is the value of the
// resolution field. Height 768 occurs twice, so a lookup needs both numbers.
const int kZovResolutionWidths[kZovResolutionCount] = {640, 800, 1024, 1280, 1366, 1600, 1920};
const int kZovResolutionHeights[kZovResolutionCount] = {480, 600, 768, 720, 768, 900, 1080};
const char* const kZovResolutionLabels[kZovResolutionCount] = {
    "(640x480) 4:3",    "(800x600) 4:3",    "(1024x768) 4:3",   "(1280x720) 16:9",
    "(1366x768) 16:9", "(1600x900) 16:9", "(1920x1080) 16:9"};

namespace {

// The index of 1920x1080. ZovDisplayClamp falls back to the same index.
constexpr int kDefaultResolution = 6;
constexpr int kValueBuffer = 64;
// The index is the value of the quality field; loading accepts either the name or that digit.
constexpr const char* kQualityNames[] = {"low", "medium", "high"};

bool IsMotionBlurStep(int level) {
    return level == 0 || level == 25 || level == 50 || level == 75 || level == 100;
}

// The last line's value of key as a decimal integer.
bool LoadNumber(const char* path, const char* key, int* out) {
    char value[kValueBuffer];
    // Text after the digits is ignored, so "60fps" reads as 60. On failure *out keeps its old
    // value.
    return ZovIniLoadValue(path, key, value, sizeof value) && ZovIni::ParseDecimal(value, out);
}

// "<width>x<height>", each a decimal integer.
bool ParseSize(const char* text, int* width, int* height) {
    std::string_view rest;
    // For "1280x720" the first call leaves "x720" in rest. The width is already written when the
    // height turns out to be bad, so callers must look at the result first.
    return ZovIni::ParseDecimal(text, width, &rest) && rest.starts_with('x') &&
           ZovIni::ParseDecimal(rest.substr(1), height);
}

// True when the file holds an output_res size the 7-size list lacks.
bool HasUnlistedOutputSize(const char* path) {
    char value[kValueBuffer];
    int width = 0, height = 0;
    return ZovIniLoadValue(path, "output_res", value, sizeof value) &&
           ParseSize(value, &width, &height) && ZovResolutionIndex(width, height) < 0;
}

} // namespace

// Replaces the whole struct. Call it before ZovIniLoadDisplay, which leaves a field alone when the
// file has nothing usable for it.
void ZovDisplayDefaults(ZovDisplayValues* values) {
    *values = ZovDisplayValues{0, kDefaultResolution, 2, 1, 60, 30, 1, 100, 0, 3};
}

// Repairs in itself and then copies it, so both structs change; passing the same one twice is
// fine, as ZovIniSaveDisplay does. A bad value goes to a fixed fallback and not to the nearest
// one: motion_blur 60 becomes 100, not 50.
void ZovDisplayClamp(ZovDisplayValues* out, ZovDisplayValues* in) {
    // The cast also catches negative values, which become huge.
    if (static_cast<unsigned>(in->mode) >= 3) in->mode = 0;
    if (static_cast<unsigned>(in->resolution) >= kZovResolutionCount) in->resolution = 6;
    if (static_cast<unsigned>(in->quality) >= 3) in->quality = 2;
    in->vsync = in->vsync != 0 ? 1 : 0;
    if (in->fps_ingame != 30 && in->fps_ingame != 60) in->fps_ingame = 60;
    // Replay has a single allowed rate, so no test is needed.
    in->fps_replay = 30;
    // Accepts 1 to 8: subtracting 1 after the cast wraps 0 round to the largest unsigned value,
    // which fails the test as 9 does.
    if (static_cast<unsigned>(in->audio_buffer) - 1 >= 8) in->audio_buffer = 1;
    if (!IsMotionBlurStep(in->motion_blur)) in->motion_blur = 100;
    in->fsr_on = in->fsr_on != 0 ? 1 : 0;
    if (static_cast<unsigned>(in->fsr_mode) >= 4) in->fsr_mode = 3;
    *out = *in;
}

// Needs an exact match of both numbers, else -1.
int ZovResolutionIndex(int width, int height) {
    for (int i = 0; i < kZovResolutionCount; ++i) {
        if (kZovResolutionWidths[i] == width && kZovResolutionHeights[i] == height) {
            return i;
        }
    }
    return -1;
}

// These are the spellings the file uses. Every mode other than 1 and 2 gives "windowed".
const char* ZovDisplayModeName(int mode) {
    return mode == 1 ? "borderless" : mode == 2 ? "fullscreen" : "windowed";
}

// Returns 1 even when there is no file; the values then stay as the caller set them.
int ZovIniLoadDisplay(const char* path, ZovDisplayValues* values) {
    char text[kValueBuffer];
    int number = 0;
    // "fullscreen" is consulted only when there is no display_mode line. An unknown display_mode
    // text leaves the mode as it was and does not fall through to it.
    if (ZovIniLoadValue(path, "display_mode", text, sizeof text)) {
        for (int mode = 0; mode < 3; ++mode) {
            if (std::strcmp(text, ZovDisplayModeName(mode)) == 0) {
                values->mode = mode;
            }
        }
    } else if (LoadNumber(path, "fullscreen", &number)) {
        // This key cannot tell borderless from fullscreen, as the save writes 1 for both, so it
        // loads as borderless.
        values->mode = number != 0 ? 1 : 0;
    }
    int width = 0, height = 0;
    if (ZovIniLoadValue(path, "output_res", text, sizeof text) &&
        ParseSize(text, &width, &height)) {
        const int index = ZovResolutionIndex(width, height);
        // A well-formed size that is not in the list is shown as the default; ZovIniSaveDisplay
        // takes care not to overwrite it.
        values->resolution = index >= 0 ? index : kDefaultResolution;
    }
    if (LoadNumber(path, "vsync", &number)) {
        values->vsync = number != 0 ? 1 : 0;
    }
    if (LoadNumber(path, "fps_ingame", &number) && (number == 60 || number == 30)) {
        values->fps_ingame = number;
    }
    if (LoadNumber(path, "fps_replay", &number) && number == 30) {
        values->fps_replay = number;
    }
    if (ZovIniLoadValue(path, "quality", text, sizeof text)) {
        for (int quality = 0; quality < 3; ++quality) {
            // The test of the second character keeps "20" from passing as "2".
            if (std::strcmp(text, kQualityNames[quality]) == 0 ||
                (text[0] == '0' + quality && text[1] == '\0')) {
                values->quality = quality;
            }
        }
    }
    // The percentage wins over the on/off key, which is read only when motion_blur is absent or no
    // number. A percentage between the steps, such as 60, becomes 100.
    if (LoadNumber(path, "motion_blur", &number)) {
        values->motion_blur = IsMotionBlurStep(number) ? number : 100;
    } else if (LoadNumber(path, "effect_motion_blur", &number)) {
        values->motion_blur = number != 0 ? 100 : 0;
    }
    if (ZovIniLoadValue(path, "upscaler", text, sizeof text)) {
        // Any upscaler name but "off" counts as on, not only the one the save writes.
        values->fsr_on = text[0] != '\0' && std::strcmp(text, "off") != 0 ? 1 : 0;
    }
    if (ZovIniLoadValue(path, "preset", text, sizeof text)) {
        const bool numeric = ZovIni::ParseDecimal(text, &number);
        // Undoes the 4 - fsr_mode of the save: presets 2, 3 and 4 give modes 2, 1 and 0.
        // Everything else, text included, gives mode 3.
        values->fsr_mode = !numeric ? 3 : number == 2 ? 2 : number == 3 ? 1 : number == 4 ? 0 : 3;
    }
    return 1;
}

// Clamps the caller's struct in place, then writes the keys of those fields that differ from
// loaded. A null loaded makes every field count as changed.
int ZovIniSaveDisplay(const char* path, ZovDisplayValues* values, const ZovDisplayValues* loaded) {
    ZovDisplayClamp(values, values);
    const ZovDisplayValues& v = *values;
    // A field as it was loaded keeps the file's lines of its keys.
    auto changed = [&](int32_t ZovDisplayValues::*field) {
        return loaded == nullptr || v.*field != loaded->*field;
    };

    std::string upscaler = "off";
    // When the file already names another upscaler, turning the switch on keeps that name; "fsr3"
    // is written only when the file has none or says "off".
    if (v.fsr_on) {
        char kept[32];
        const bool other = ZovIniLoadValue(path, "upscaler", kept, sizeof kept) &&
                           kept[0] != '\0' && std::strcmp(kept, "off") != 0 &&
                           std::strcmp(kept, "fsr3") != 0;
        upscaler = other ? kept : "fsr3";
    }
    // An unlisted size such as 2560x1440 was loaded as the default index, so that index may not be
    // the user's choice. The line is then kept; picking any other size replaces it.
    const bool keep_output_size = v.resolution == kDefaultResolution && HasUnlistedOutputSize(path);
    const std::string size = std::to_string(kZovResolutionWidths[v.resolution]) + "x" +
                             std::to_string(kZovResolutionHeights[v.resolution]);
    // Named strings, because texts holds bare pointers into them until ZovIniSaveValues returns.
    const std::string numbers[] = {
        v.mode != 0 ? "1" : "0",         std::to_string(v.vsync),
        std::to_string(v.fps_ingame),    std::to_string(v.fps_replay),
        v.motion_blur != 0 ? "1" : "0",  std::to_string(v.motion_blur),
        std::to_string(4 - v.fsr_mode),
    };
    // Eleven is the number of add calls below when every field has changed. A new key needs both
    // arrays enlarged, as add does not check the bound.
    const char* keys[11];
    const char* texts[11];
    int count = 0;
    auto add = [&](const char* key, const char* text) {
        keys[count] = key;
        texts[count++] = text;
    };
    // Both mode keys are written together, so that they cannot contradict each other.
    if (changed(&ZovDisplayValues::mode)) {
        add("display_mode", ZovDisplayModeName(v.mode));
        add("fullscreen", numbers[0].c_str());
    }
    if (changed(&ZovDisplayValues::resolution) && !keep_output_size) {
        add("output_res", size.c_str());
    }
    if (changed(&ZovDisplayValues::vsync)) {
        add("vsync", numbers[1].c_str());
    }
    if (changed(&ZovDisplayValues::fps_ingame)) {
        add("fps_ingame", numbers[2].c_str());
    }
    if (changed(&ZovDisplayValues::fps_replay)) {
        add("fps_replay", numbers[3].c_str());
    }
    if (changed(&ZovDisplayValues::quality)) {
        add("quality", kQualityNames[v.quality]);
    }
    if (changed(&ZovDisplayValues::motion_blur)) {
        add("effect_motion_blur", numbers[4].c_str());
        add("motion_blur", numbers[5].c_str());
    }
    if (changed(&ZovDisplayValues::fsr_on)) {
        add("upscaler", upscaler.c_str());
    }
    if (changed(&ZovDisplayValues::fsr_mode)) {
        add("preset", numbers[6].c_str());
    }
    // Nothing to write counts as success and leaves the file alone; ZovIniSaveValues would return
    // 0 for a count of 0.
    if (count == 0) {
        return 1;
    }
    return ZovIniSaveValues(path, keys, texts, count);
}
