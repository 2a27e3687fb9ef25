/*
 * Turns key=value text into one process-wide record of atomics and turns that record back into
 * text. The kKeys table drives both directions: Set looks a key up and lets its setter parse and
 * bound the value, while Save asks each entry for its text and merges the results into the lines
 * already on disk. Load layers its sources so that a later one wins: defaults, then the file, then
 * environment overrides, and last the startup snapshots. The remaining functions answer questions
 * from the live record, some by comparing it with those snapshots, so they depend on Load having
 * run.
 */
#include "zov_settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"

namespace ZovSettings {
namespace {

// The position in this array is the number held in Values::upscaler, and the constants below
// repeat those positions, so a name inserted in the middle must move them too. The file stores the
// name, not the number.
constexpr std::array<const char*, 6> kUpscalerNames{"off", "fsr3", "fsr4", "fsr411", "taa", "dlss"};
constexpr int kUpscalerOff = 0;
constexpr int kUpscalerFsr3 = 1;
constexpr int kUpscalerFsr4 = 2;
constexpr int kUpscalerFsr411 = 3;
constexpr int kUpscalerTaa = 4;
constexpr int kUpscalerDlss = 5;

constexpr std::array<const char*, 5> kPresetNames{"Native AA", "Quality", "Balanced",
                                                  "Performance", "Ultra Performance"};
// Runs parallel to kPresetNames: preset 3 is "Performance" with a scale of 2.0. A preset added to
// one array needs its partner here, and the upper bound of the preset key in kKeys has to follow.
constexpr std::array<float, 5> kPresetScales{1.0f, 1.5f, 1.7f, 2.0f, 3.0f};
constexpr std::array<const char*, 3> kDisplayModes{"windowed", "borderless", "fullscreen"};
constexpr std::array<const char*, 3> kQualities{"low", "medium", "high"};
constexpr std::array<const char*, 2> kPadInputs{"xinput", "directinput"};

constexpr const char* kHeaderLine = "# zov settings (in-game menu: Insert / L3+R3)";

// Constant-initialised: readable from any static initialiser.
constinit Values g_values;

// A value as the file gives it, with its two numeric readings made once.
// n is empty for a number beyond the int range: such a value is invalid, as
// the tools read it too, and its key keeps what it had.
struct Text {
    // Borrowed for the length of one setter call. From LoadFile it points into a line buffer that
    // the next line overwrites, so a setter must not keep it.
    const char* value;
    // Comes from atof, so text without a number reads as 0 and is then clamped:
    // graphics_shadow_scale=abc ends as 1.0, the low end of its range.
    double f;
    std::optional<int> n;
};

// Like atoi, but a number beyond the int range gives nothing instead of being
// undefined.
std::optional<int> ToInt(const char* value) {
    // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would reject a good number.
    errno = 0;
    const long parsed = std::strtol(value, nullptr, 10);
    // Where long has 64 bits, 3000000000 parses without an error and only the INT_MAX test stops
    // it; where long has 32 bits, ERANGE does.
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(parsed);
}

// The match is exact, including case and blanks. LoadFile strips blanks from the end of a line but
// not those after the equals sign, so "upscaler= fsr3" finds no name, whereas a number may follow
// blanks because strtol skips them.
template <std::size_t N>
std::optional<int> IndexOf(const std::array<const char*, N>& names, const char* value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (std::strcmp(names[i], value) == 0) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

// Rounds to the given number of decimals, so a sharpness of 0.333 is saved as 0.33 and comes back
// as that after a restart.
std::string FormatFloat(float value, int precision) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.*f", precision, static_cast<double>(value));
    return buffer;
}

// The index must be below kOutputSizeCount, as it is not checked here. Index 1 gives "1920x1080";
// storing the size instead of the index keeps a saved choice independent of the table order.
std::string OutputSizeText(std::size_t index) {
    return std::to_string(OutputWidths[index]) + "x" + std::to_string(OutputHeights[index]);
}

// The keys of the file, in the order Save writes them. A null save means the
// key is read but never written; an empty result means "not this time".
struct Key {
    const char* name;
    // Called by Set with text straight from the user, so each setter decides for itself whether
    // bad input is clamped, ignored or reported.
    void (*set)(const Text&);
    std::optional<std::string> (*save)();
};

// The member pointer is a template argument so that each field gets a plain function whose address
// fits Key::set. Any nonzero number switches on, and a word such as "on" reads as 0 and switches
// off.
template <auto Field>
void SetSwitch(const Text& text) {
    if (text.n) {
        (g_values.*Field).exchange(*text.n != 0);
    }
}
template <auto Field>
std::optional<std::string> SaveSwitch() {
    return (g_values.*Field).load() ? "1" : "0";
}

// A number outside the range is moved to the nearest bound, not refused: preset=9 stores 4 and
// audio_buffer=0 stores 1. Only a number that does not fit an int leaves the field alone.
template <auto Field, int Lo, int Hi>
void SetClampedInt(const Text& text) {
    if (text.n) {
        (g_values.*Field).exchange(std::clamp(*text.n, Lo, Hi));
    }
}
template <auto Field>
std::optional<std::string> SaveInt() {
    return std::to_string((g_values.*Field).load());
}

// Keys with a finiteness test read an infinite or NaN value as 1.0. The
// others clamp infinities; a NaN, which no clamp can bound, leaves them
// unchanged rather than reaching the upscaler.
template <auto Field, float Lo, float Hi, bool FiniteTest>
void SetClampedFloat(const Text& text) {
    float value = static_cast<float>(text.f);
    if (FiniteTest && !std::isfinite(value)) {
        // 1.0 is the default of each field that uses this test and lies inside each of their
        // ranges, so the clamp below passes it through. A new key with the test needs a range that
        // contains 1.0.
        value = 1.0f;
    }
    if (std::isnan(value)) {
        return;
    }
    (g_values.*Field).exchange(std::clamp(value, Lo, Hi));
}
template <auto Field>
std::optional<std::string> SaveFloat() {
    return FormatFloat((g_values.*Field).load(), 2);
}

// Effects are selected by index because a member pointer can name the array but not one of its
// elements.
template <std::size_t I>
void SetEffect(const Text& text) {
    if (text.n) {
        g_values.effects[I].exchange(*text.n != 0);
    }
}
template <std::size_t I>
std::optional<std::string> SaveEffect() {
    return g_values.effects[I].load() ? "1" : "0";
}

// Load has already stored the language found in the environment, so an unknown value here keeps
// that choice.
void SetMenuLanguage(const Text& text) {
    if (std::strcmp(text.value, "en") == 0) {
        g_values.menu_language.exchange(MenuLanguage::English);
    } else if (std::strcmp(text.value, "ru") == 0) {
        g_values.menu_language.exchange(MenuLanguage::Russian);
    } else {
        std::printf("Settings: unknown menu_language '%s' (expected en or ru)\n", text.value);
    }
}
std::optional<std::string> SaveMenuLanguage() {
    return g_values.menu_language.load() == MenuLanguage::Russian ? "ru" : "en";
}

// An unknown name is ignored silently and the earlier choice stays. Whether the GPU can run the
// choice is not tested here; ConfigureUpscalerSupport does that.
void SetUpscaler(const Text& text) {
    if (const auto index = IndexOf(kUpscalerNames, text.value)) {
        g_values.upscaler.exchange(*index);
    }
}
// Writes what the record holds now. After a fallback in ConfigureUpscalerSupport that is fsr3, not
// the name the user had picked.
std::optional<std::string> SaveUpscaler() {
    return UpscalerName(g_values.upscaler.load());
}

void SetDlssPreset(const Text& text) {
    const int preset = ParseDlssPreset(text.value);
    g_values.dlss_preset.exchange(preset);
    static constexpr std::array<const char*, 4> kAutoTexts{"Auto", "auto", "0", "DEFAULT"};
    // A result of 0 can mean that Auto was requested or that the text resolved to it, so the
    // spellings that request it are listed and only other texts are reported.
    if (preset == 0 && !IndexOf(kAutoTexts, text.value)) {
        std::printf("Settings: DLSS model %s resolves to Auto\n", text.value);
    }
}
std::optional<std::string> SaveDlssPreset() {
    return std::string(DlssPresetName(g_values.dlss_preset.load()));
}

void SetMenuPos(const Text& text) {
    float x = 0.0f;
    float y = 0.0f;
    // Both numbers must parse and lie in 0 to 1 before either is stored, so "0.5,1.2" changes
    // nothing. A NaN fails the comparisons and is refused as well.
    if (std::sscanf(text.value, "%f,%f", &x, &y) == 2 && x >= 0.0f && x <= 1.0f && y >= 0.0f &&
        y <= 1.0f) {
        g_values.menu_x.exchange(x);
        g_values.menu_y.exchange(y);
    }
}
std::optional<std::string> SaveMenuPos() {
    const float x = g_values.menu_x.load();
    const float y = g_values.menu_y.load();
    // Both coordinates start at -1, meaning no position has been chosen. Returning nothing makes
    // Save write no menu_pos, and a line already in the file stays as it is.
    if (x < 0.0f || y < 0.0f) {
        return std::nullopt;
    }
    return FormatFloat(x, 4) + "," + FormatFloat(y, 4);
}

void SetDisplayMode(const Text& text) {
    if (const auto index = IndexOf(kDisplayModes, text.value)) {
        g_values.display_mode.exchange(*index);
    } else {
        std::printf("Settings: unknown display_mode '%s' (windowed, borderless or fullscreen)\n",
                    text.value);
    }
    // Runs after an unknown mode too, where it derives the flag again from the mode that was kept.
    // "fullscreen" gives mode 2 and sets the flag; "windowed" gives mode 0 and clears it.
    g_values.fullscreen.exchange(g_values.display_mode.load() != 0);
}
std::optional<std::string> SaveDisplayMode() {
    return kDisplayModes[std::clamp(g_values.display_mode.load(), 0, 2)];
}

// The older form of display_mode: switching it on picks borderless.
void SetFullscreen(const Text& text) {
    if (!text.n) {
        return;
    }
    g_values.fullscreen.exchange(*text.n != 0);
    // Only the windowed mode is raised to borderless; a mode of 2 chosen earlier is not lowered to
    // 1.
    if (g_values.fullscreen.load() && g_values.display_mode.load() == 0) {
        g_values.display_mode.exchange(1);
    }
}
// SetFullscreen can clear the flag without touching display_mode, so both are asked and a mode
// other than windowed is saved as "1".
std::optional<std::string> SaveFullscreen() {
    return g_values.fullscreen.load() || g_values.display_mode.load() != 0 ? "1" : "0";
}

template <auto Field, const char* Name>
void SetFrameRate(const Text& text) {
    // An empty optional equals neither number, so an out-of-range value goes to the message and
    // the dereference below happens only when there is a number.
    if (text.n == 60 || text.n == 30) {
        (g_values.*Field).exchange(*text.n);
    } else {
        std::printf("Settings: %s must be 60 or 30, got '%s'\n", Name, text.value);
    }
}
// A string literal cannot be a template argument, so the names that SetFrameRate prints are kept
// in named arrays.
constexpr char kFpsIngame[] = "fps_ingame";
constexpr char kFpsReplay[] = "fps_replay";

void SetPadInput(const Text& text) {
    if (const auto index = IndexOf(kPadInputs, text.value)) {
        g_values.pad_input.exchange(*index);
    } else {
        std::printf("Settings: unknown pad_input '%s' (xinput or directinput)\n", text.value);
    }
}

void SetQuality(const Text& text) {
    static constexpr std::array<const char*, 3> kDigits{"0", "1", "2"};
    auto index = IndexOf(kQualities, text.value);
    if (!index) {
        // The digits are accepted as a second spelling, so "2" and "high" both store 2.
        // SaveQuality writes the word in either case.
        index = IndexOf(kDigits, text.value);
    }
    if (index) {
        g_values.quality.exchange(*index);
    } else {
        std::printf("Settings: unknown quality '%s' (low, medium or high)\n", text.value);
    }
}
std::optional<std::string> SaveQuality() {
    return kQualities[std::clamp(g_values.quality.load(), 0, 2)];
}

void SetLiveResolution(const Text& text) {
    // This test has to come before the numeric one, because "auto" reads as the number 0 and would
    // otherwise switch the setting off. The record holds -1 for auto, 0 for off and 1 for on; a
    // negative number in the file counts as off, not as auto.
    if (std::strcmp(text.value, "auto") == 0) {
        g_values.live_resolution.exchange(-1);
    } else if (text.n) {
        g_values.live_resolution.exchange(*text.n > 0 ? 1 : 0);
    }
}
std::optional<std::string> SaveLiveResolution() {
    const int value = g_values.live_resolution.load();
    return value < 0 ? "auto" : value > 0 ? "1" : "0";
}

void SetOutputRes(const Text& text) {
    for (std::size_t i = 0; i < kOutputSizeCount; ++i) {
        // Compares with the text SaveOutputRes produces, so only listed sizes in that spelling are
        // accepted; another size keeps the current choice.
        if (OutputSizeText(i) == text.value) {
            g_values.output_res.exchange(static_cast<int>(i));
            return;
        }
    }
}
std::optional<std::string> SaveOutputRes() {
    return OutputSizeText(static_cast<std::size_t>(
        std::clamp(g_values.output_res.load(), 0, static_cast<int>(kOutputSizeCount) - 1)));
}

// The member's own name becomes the key in the file, so renaming a field in Values also renames
// its key, and lines saved under the old name are no longer read.
#define ZOV_SWITCH(field) {#field, SetSwitch<&Values::field>, SaveSwitch<&Values::field>}
#define ZOV_INT(field, lo, hi) {#field, SetClampedInt<&Values::field, lo, hi>, SaveInt<&Values::field>}
#define ZOV_FLOAT(field, lo, hi, finite)                                                           \
    {#field, SetClampedFloat<&Values::field, lo, hi, finite>, SaveFloat<&Values::field>}
// Takes the key from the Effects table. An effect added there also needs its own line in kKeys,
// otherwise it is neither read nor saved.
#define ZOV_EFFECT(i) {Effects[i].key, SetEffect<i>, SaveEffect<i>}

// Names must be unique, since Set stops at the first match. The order matters for fullscreen and
// display_mode: a new file lists display_mode second, so reading fullscreen=1 and then
// display_mode=windowed ends windowed. In the reverse order fullscreen=1 would turn it into
// borderless.
const Key kKeys[] = {
    {"menu_language", SetMenuLanguage, SaveMenuLanguage},
    {"upscaler", SetUpscaler, SaveUpscaler},
    ZOV_INT(preset, 0, 4),
    {"dlss_preset", SetDlssPreset, SaveDlssPreset},
    ZOV_SWITCH(sharpen),
    ZOV_FLOAT(sharpness, 0.0f, 2.0f, false),
    ZOV_SWITCH(jitter),
    ZOV_SWITCH(reactive),
    ZOV_SWITCH(object_motion),
    ZOV_FLOAT(reactive_scale, 0.0f, 16.0f, false),
    ZOV_FLOAT(reactive_threshold, 0.0f, 1.0f, false),
    ZOV_FLOAT(reactive_max, 0.0f, 1.0f, false),
    ZOV_INT(debug_view, 0, 2),
    ZOV_SWITCH(show_fps),
    ZOV_SWITCH(fsr4_auto_exposure),
    ZOV_SWITCH(fsr4_invert_jitter),
    ZOV_EFFECT(0),
    ZOV_EFFECT(1),
    ZOV_EFFECT(2),
    ZOV_EFFECT(3),
    ZOV_EFFECT(4),
    ZOV_EFFECT(5),
    ZOV_EFFECT(6),
    ZOV_EFFECT(7),
    ZOV_EFFECT(8),
    ZOV_EFFECT(9),
    {"fullscreen", SetFullscreen, SaveFullscreen},
    {"display_mode", SetDisplayMode, SaveDisplayMode},
    ZOV_SWITCH(vsync),
    {"fps_ingame", SetFrameRate<&Values::fps_ingame, kFpsIngame>, SaveInt<&Values::fps_ingame>},
    {"fps_replay", SetFrameRate<&Values::fps_replay, kFpsReplay>, SaveInt<&Values::fps_replay>},
    ZOV_INT(audio_buffer, 1, 8),
    {"quality", SetQuality, SaveQuality},
    ZOV_SWITCH(graphics_controls),
    ZOV_SWITCH(graphics_vignette),
    ZOV_FLOAT(graphics_ao_strength, 0.0f, 2.0f, true),
    ZOV_FLOAT(graphics_shadow_scale, 1.0f, 3.0f, true),
    ZOV_FLOAT(graphics_bloom, 0.0f, 1.0f, true),
    ZOV_FLOAT(graphics_saturation, 0.0f, 2.0f, true),
    ZOV_SWITCH(camera_controls),
    ZOV_SWITCH(widescreen),
    ZOV_SWITCH(pc_controls),
    ZOV_SWITCH(mouse_camera),
    ZOV_SWITCH(mouse_menu),
    ZOV_SWITCH(mouse_invert_x),
    ZOV_SWITCH(mouse_invert_y),
    ZOV_SWITCH(mouse_auto_rotation),
    ZOV_INT(mouse_sensitivity, 0, 10),
    ZOV_SWITCH(change_appearance),
    ZOV_SWITCH(rebirth),
    ZOV_FLOAT(camera_fov_scale, 1.0f, 1.5f, true),
    ZOV_FLOAT(camera_distance_scale, 0.5f, 1.5f, true),
    ZOV_FLOAT(camera_height_scale, 0.5f, 1.5f, true),
    ZOV_INT(model_lod, -2, 2),
    {"output_res", SetOutputRes, SaveOutputRes},
    {"live_resolution", SetLiveResolution, SaveLiveResolution},
    {"menu_pos", SetMenuPos, SaveMenuPos},
    {"pad_input", SetPadInput, nullptr},
};

#undef ZOV_SWITCH
#undef ZOV_INT
#undef ZOV_FLOAT
#undef ZOV_EFFECT

// Unknown keys are ignored without a message.
void Set(const std::string& key, const char* value) {
    for (const Key& entry : kKeys) {
        if (key == entry.name) {
            // The value must not be null, because both conversions read it. They are made only
            // once a key has matched.
            entry.set(Text{value, std::atof(value), ToInt(value)});
            return;
        }
    }
}

// Treats a variable that is set but empty like one that is not set, so callers test for null
// alone.
const char* EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Worked out anew by Load and Save. The default name is relative, so both reach the same file only
// while the working directory and ZOV_CONFIG stay the same.
std::string SettingsPath() {
    const char* path = EnvText("ZOV_CONFIG");
    return path != nullptr ? path : "zovrun.ini";
}

MenuLanguage LanguageFromEnvironment() {
    for (const char* name : {"ZOV_MENU_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
        // The first variable with any text decides, even when it is not Russian:
        // ZOV_MENU_LANGUAGE=de with LANG=ru_RU gives English. Only the first two letters are
        // compared, so a suffix such as _RU.UTF-8 does not matter.
        if (const char* value = EnvText(name)) {
            const bool russian =
                (value[0] == 'r' || value[0] == 'R') && (value[1] == 'u' || value[1] == 'U');
            return russian ? MenuLanguage::Russian : MenuLanguage::English;
        }
    }
    return MenuLanguage::English;
}

// The whole file into text; a missing file reads as empty. False with errno
// when the file exists but cannot be read.
bool ReadWholeFile(const std::string& path, std::string* text) {
    text->clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        // A missing file counts as success with empty text, which lets Save create it; any other
        // failure keeps its errno for the caller's message.
        return errno == ENOENT;
    }
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        text->append(chunk, got);
    }
    // Saved before fclose, which may change errno, and put back afterwards so that Save prints the
    // reason for the failed read.
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    errno = error;
    return error == 0;
}

void LoadFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return;
    }
    // A line longer than the buffer is read as several pieces, each taken as
    // a line of its own.
    char line[256];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        std::size_t length = std::strlen(line);
        // Removes the line end together with trailing blanks, including the carriage return of
        // files with Windows line ends.
        while (length > 0 && std::strchr(" \t\r\n", line[length - 1]) != nullptr) {
            line[--length] = '\0';
        }
        const char* equals = std::strchr(line, '=');
        if (length == 0 || equals == nullptr || line[0] == '#') {
            continue;
        }
        // Splits at the first equals sign, so a value may contain further ones. When a key appears
        // twice, the later line wins because its setter runs last.
        Set(std::string(line, static_cast<std::size_t>(equals - line)), equals + 1);
    }
    std::fclose(file);
    std::printf("Settings: %s\n", path.c_str());
}

void ApplyEnvironment() {
    if (const char* value = std::getenv("ZOV_UPSCALER")) {
        // Unlike the same name in the file, an unknown name here turns upscaling off instead of
        // keeping the earlier choice.
        g_values.upscaler.exchange(IndexOf(kUpscalerNames, value).value_or(kUpscalerOff));
    }
    // These go through Set and so get the same bounds as the file: ZOV_UPSCALE_PRESET=7 stores 4.
    // They land in the ordinary record, so a later Save writes them to the file as well.
    static constexpr struct {
        const char* variable;
        const char* key;
    } kOverrides[] = {
        {"ZOV_FSR_SHARPNESS", "sharpness"},
        {"ZOV_JITTER", "jitter"},
        {"ZOV_REACTIVE", "reactive"},
        {"ZOV_REACTIVE_SCALE", "reactive_scale"},
        {"ZOV_REACTIVE_THRESHOLD", "reactive_threshold"},
        {"ZOV_REACTIVE_MAX", "reactive_max"},
        {"ZOV_DLSS_PRESET", "dlss_preset"},
        {"ZOV_UPSCALE_PRESET", "preset"},
        {"ZOV_OBJECT_MOTION", "object_motion"},
    };
    for (const auto& entry : kOverrides) {
        if (const char* value = std::getenv(entry.variable)) {
            Set(entry.key, value);
        }
    }
}

// The snapshots are plain fields, not atomics, so they must be filled before another thread can
// read them. A later fallback in ConfigureUpscalerSupport changes upscaler but leaves
// startup_upscaler as it was.
void TakeSnapshots() {
    g_values.startup_preset = g_values.preset.load();
    g_values.startup_upscaler = g_values.upscaler.load();
    g_values.startup_object_motion = g_values.object_motion.load();
    for (std::size_t i = 0; i < kEffectCount; ++i) {
        g_values.startup_effects[i] = g_values.effects[i].load();
    }
    g_values.startup_model_lod = g_values.model_lod.load();
    g_values.startup_output_res = g_values.output_res.load();
    g_values.startup_live_resolution = g_values.live_resolution.load();
}

std::string TrimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    // The last position is inclusive, hence the + 1: for " vsync " first is 1 and last is 5, which
    // gives a length of 5. The early return above guarantees that a last position exists.
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

} // namespace

Values& Get() {
    return g_values;
}

void Load() {
    for (std::size_t i = 0; i < kEffectCount; ++i) {
        g_values.effects[i].exchange(Effects[i].default_on);
    }
    // Has to precede LoadFile, so that a menu_language line in the file overrides the guess from
    // the environment.
    g_values.menu_language.exchange(LanguageFromEnvironment());
    LoadFile(SettingsPath());
    ApplyEnvironment();
    TakeSnapshots();
}

void Save() {
    struct Owned {
        const char* key;
        std::string text;
        // Set once a line of the file has been replaced; keys still unset after the merge are
        // appended at the end.
        bool written = false;
    };
    std::vector<Owned> owned;
    for (const Key& entry : kKeys) {
        if (entry.save == nullptr) {
            // An entry without a save function never enters the owned list, so a pad_input line in
            // the file is copied like a foreign one.
            continue;
        }
        if (auto text = entry.save()) {
            owned.push_back({entry.name, std::move(*text)});
        }
    }

    const std::string path = SettingsPath();
    // Only a missing file starts afresh: rewriting one that cannot be read
    // would drop every key this record does not own.
    std::string existing;
    if (!ReadWholeFile(path, &existing)) {
        std::printf("Settings: cannot read %s (%s), nothing written\n", path.c_str(),
                    std::strerror(errno));
        return;
    }
    std::string output;
    // Whole lines, however long, so that foreign lines survive unchanged.
    for (std::size_t start = 0; start < existing.size();) {
        std::size_t end = existing.find('\n', start);
        if (end == std::string::npos) {
            end = existing.size();
        }
        std::string line = existing.substr(start, end - start);
        // Steps over the newline. For a last line without one, end is the size of the text and
        // start becomes size + 1, which ends the loop; that line gains a newline in the output.
        start = end + 1;
        // Carriage returns are dropped from foreign lines as well, so a file with Windows line
        // ends is put together again with plain newlines.
        while (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto equals = line.find('=');
        if (equals != std::string::npos && !line.starts_with('#')) {
            // Blanks around the key are ignored when matching, and the line is then rebuilt
            // without them: with vsync off, "  vsync = 1" becomes "vsync=0". If a key occurs
            // twice, both lines receive the same text.
            const std::string key = TrimBlanks(std::string_view(line).substr(0, equals));
            const auto match = std::find_if(owned.begin(), owned.end(),
                                            [&](const Owned& pair) { return key == pair.key; });
            if (match != owned.end()) {
                line = key + "=" + match->text;
                match->written = true;
            }
        }
        output += line;
        output += '\n';
    }
    // True only when the file was missing or empty, since each existing line adds at least a
    // newline.
    if (output.empty()) {
        output = std::string(kHeaderLine) + "\n";
    }
    for (const Owned& pair : owned) {
        if (!pair.written) {
            output += std::string(pair.key) + "=" + pair.text + "\n";
        }
    }
    if (!Common::FS::WriteFileAtomically(path, output)) {
        std::printf("Settings: cannot write %s\n", path.c_str());
    }
}

const char* MenuText(const char* english, const char* russian) {
    return g_values.menu_language.load() == MenuLanguage::Russian ? russian : english;
}

// Clamping means that -1 gives "off" and 9 gives "dlss" instead of reading past the table.
const char* UpscalerName(int upscaler) {
    return kUpscalerNames[std::clamp(upscaler, 0, static_cast<int>(kUpscalerNames.size()) - 1)];
}

const char* PresetName(int preset) {
    return kPresetNames[std::clamp(preset, 0, static_cast<int>(kPresetNames.size()) - 1)];
}

float PresetScale(int preset) {
    return kPresetScales[std::clamp(preset, 0, static_cast<int>(kPresetScales.size()) - 1)];
}

void ConfigureUpscalerSupport(bool fsr4, bool fsr411, bool dlss) {
    g_values.fsr4_supported.exchange(fsr4);
    // Support for fsr411 is recorded only together with fsr4, and the fallback test below uses the
    // same combination.
    g_values.fsr411_supported.exchange(fsr4 && fsr411);
    g_values.dlss_supported.exchange(dlss);
    const int upscaler = g_values.upscaler.load();
    if (upscaler == kUpscalerDlss && !dlss) {
        // The field holds a bare pointer, so only text that lives as long as the process, such as
        // a literal, may be stored. It carries the DLSS message too, despite its name.
        g_values.fsr4_problem.exchange(
            "DLSS needs an NVIDIA RTX GPU, its driver's NGX and nvngx_dlss; using FSR 3.1");
        std::printf("Upscaler: dlss unavailable; falling back to FSR 3.1 before the first frame\n");
        g_values.upscaler.exchange(kUpscalerFsr3);
    } else if ((upscaler == kUpscalerFsr4 && !fsr4) ||
               (upscaler == kUpscalerFsr411 && !(fsr4 && fsr411))) {
        g_values.fsr4_problem.exchange(
            "GPU does not support the selected FSR 4 shaders; using FSR 3.1");
        std::printf("Upscaler: %s unsupported on this GPU; falling back to FSR 3.1 before the "
                    "first frame\n",
                    UpscalerName(upscaler));
        g_values.upscaler.exchange(kUpscalerFsr3);
    }
}

bool FixedRenderSession() {
    // Read once, on the first call. Later changes to the variable have no effect, so RenderPreset
    // and ResolutionNeedsRestart keep agreeing for the whole run.
    static const bool fixed = EnvText("ZOV_RENDER_RES") != nullptr;
    return fixed;
}

int RenderPreset() {
    if (FixedRenderSession()) {
        return g_values.startup_preset;
    }
    // TAA is always given preset 0, whose scale is 1.0, while the user's preset stays in the
    // record and applies again once another upscaler is chosen.
    return g_values.upscaler.load() == kUpscalerTaa ? 0 : g_values.preset.load();
}

bool ResolutionNeedsRestart() {
    if (!FixedRenderSession()) {
        return false;
    }
    const int upscaler = g_values.upscaler.load();
    const int startup = g_values.startup_upscaler;
    // Among upscaler changes only a move into or out of off or taa counts: fsr3 to dlss needs no
    // restart, off to fsr3 does. Each pair is reduced to two booleans, so != is true exactly when
    // one side matches and the other does not.
    return g_values.preset.load() != g_values.startup_preset ||
           g_values.output_res.load() != g_values.startup_output_res ||
           (upscaler == kUpscalerOff) != (startup == kUpscalerOff) ||
           (upscaler == kUpscalerTaa) != (startup == kUpscalerTaa);
}

int ZovFpsInGame() {
    return g_values.fps_ingame.load();
}

int ZovFpsCutscene() {
    return 30;
}

bool ZovVsync() {
    return g_values.vsync.load();
}

} // namespace ZovSettings
