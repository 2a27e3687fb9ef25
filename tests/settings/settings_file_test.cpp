/*
 * Checks how the settings file is read into the shared settings object and written back. The
 * fixture gives each test its own folder and points ZOV_CONFIG at a file in it; the tests then
 * write a text, load it, perhaps change fields, save, and compare fields, printed messages and
 * file bytes. Load and Save run in the test process itself, so the settings object outlives a
 * single row or test. A test therefore has to set up the values it relies on.
 */
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "zov_settings.h"

namespace {

namespace fs = std::filesystem;
using ZovSettings::Get;

// Holds the temporary folder and the settings path for one test. The path is only a name at first:
// no file exists there until a test writes or saves one.
class SettingsFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zov_settings_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ / "zovrun.ini";
        // Load and Save take their path from this variable, so it must be set before either is
        // called.
        setenv("ZOV_CONFIG", path_.c_str(), 1);
    }
    void TearDown() override {
        // The variable goes before the folder does, so nothing later in the process is directed to
        // a deleted path.
        unsetenv("ZOV_CONFIG");
        fs::remove_all(dir_);
    }

    void WriteFile(const std::string& text) {
        // Binary mode keeps "\r\n" and "\n" as written, which the line-ending checks depend on.
        // The stream closes at the end of the statement, before Load opens the file.
        std::ofstream(path_, std::ios::binary) << text;
    }
    std::string ReadFile() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Loads text as the settings file and returns what Load printed.
    std::string LoadText(const std::string& text) {
        // Replaces the whole file, so nothing of an earlier row's text or of an earlier Save
        // remains on disk.
        WriteFile(text);
        testing::internal::CaptureStdout();
        ZovSettings::Load();
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // Returns what Save printed. A successful Save prints nothing, so an empty string means
    // success.
    std::string SaveAndCapture() {
        testing::internal::CaptureStdout();
        ZovSettings::Save();
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    fs::path dir_;
    fs::path path_;
};

// Out-of-range numbers are mostly clamped: preset 9 becomes 4 and model_lod -7 becomes -2. Unknown
// words, numbers beyond int and nan leave the field as it was. An output size that is not on the
// list and a menu_pos with one bad half are dropped whole, so 0.1,1.5 does not move x either.
TEST_F(SettingsFileTest, LinesApplyInOrderWithRangesAndMessages) {
    // A reference to the one shared object, so the lambdas below see what each Load stores there.
    const auto& v = Get();
    // Many rows set the key twice: the first line establishes a known value, and the second shows
    // whether a doubtful line replaces it or is ignored. Without the first line, a value left over
    // from an earlier row could pass for the right answer.
    const struct {
        const char* file;
        // Reads the field after the load, not while the table is built. The common type double
        // lets switches, numbers and scales share one column.
        std::function<double()> field;
        double expected;
        // Empty for lines that are clamped or skipped silently; the comparison below covers the
        // whole output, so an unexpected message fails as well.
        const char* message; // printed besides the "Settings: <path>" line
    } rows[] = {
        // The older fullscreen switch and display_mode: the later line wins.
        {"display_mode=windowed\nfullscreen=1\n", [&] { return v.display_mode.load(); }, 1, ""},
        {"fullscreen=1\ndisplay_mode=windowed\n", [&] { return v.display_mode.load(); }, 0, ""},
        {"fullscreen=1\ndisplay_mode=windowed\n", [&] { return v.fullscreen.load(); }, 0, ""},
        {"display_mode=fullscreen\n", [&] { return v.fullscreen.load(); }, 1, ""},
        {"display_mode=windowed\ndisplay_mode=Windowed\n", [&] { return v.display_mode.load(); },
         0, "Settings: unknown display_mode 'Windowed' (windowed, borderless or fullscreen)\n"},
        {"preset=1\npreset=9\n", [&] { return v.preset.load(); }, 4, ""},
        {"preset=-3\n", [&] { return v.preset.load(); }, 0, ""},
        {"audio_buffer=0\n", [&] { return v.audio_buffer.load(); }, 1, ""},
        {"model_lod=-7\n", [&] { return v.model_lod.load(); }, -2, ""},
        // A number beyond the int range is ignored, not saturated.
        {"mouse_sensitivity=7\nmouse_sensitivity=99999999999\n",
         [&] { return v.mouse_sensitivity.load(); }, 7, ""},
        {"camera_fov_scale=inf\n", [&] { return v.camera_fov_scale.load(); }, 1.0, ""},
        {"graphics_bloom=nan\n", [&] { return v.graphics_bloom.load(); }, 1.0, ""},
        {"graphics_shadow_scale=0.2\n", [&] { return v.graphics_shadow_scale.load(); }, 1.0, ""},
        {"sharpness=-1\n", [&] { return v.sharpness.load(); }, 0, ""},
        {"reactive_scale=inf\n", [&] { return v.reactive_scale.load(); }, 16, ""},
        {"reactive_max=0.5\nreactive_max=nan\n", [&] { return v.reactive_max.load(); }, 0.5, ""},
        {"dlss_preset=k\n", [&] { return v.dlss_preset.load(); }, 11, ""},
        {"dlss_preset=k\ndlss_preset=Auto\n", [&] { return v.dlss_preset.load(); }, 0, ""},
        {"dlss_preset=AUTO\n", [&] { return v.dlss_preset.load(); }, 0,
         "Settings: DLSS model AUTO resolves to Auto\n"},
        {"dlss_preset=Z\n", [&] { return v.dlss_preset.load(); }, 0,
         "Settings: DLSS model Z resolves to Auto\n"},
        // Switches read the number: 2 and -1 are on, the words are off.
        {"sharpen=0\nsharpen=-1\n", [&] { return v.sharpen.load(); }, 1, ""},
        {"sharpen=1\nsharpen=true\n", [&] { return v.sharpen.load(); }, 0, ""},
        {"effect_ssr=2\n", [&] { return v.effects[6].load(); }, 1, ""},
        // A key written with a space before '=' matches nothing.
        {"vsync=1\nvsync = 0\n", [&] { return v.vsync.load(); }, 1, ""},
        {"vsync=1\n  vsync=0\n", [&] { return v.vsync.load(); }, 1, ""},
        {"vsync=1\n#vsync=0\nVSYNC=0\n", [&] { return v.vsync.load(); }, 1, ""},
        {"vsync=0 \t\r\n", [&] { return v.vsync.load(); }, 0, ""},
        {"upscaler=taa\nupscaler=FSR3\n", [&] { return v.upscaler.load(); }, 4, ""},
        {"fps_ingame=30\nfps_ingame=45\n", [&] { return v.fps_ingame.load(); }, 30,
         "Settings: fps_ingame must be 60 or 30, got '45'\n"},
        {"fps_replay=30\nfps_replay=x\n", [&] { return v.fps_replay.load(); }, 30,
         "Settings: fps_replay must be 60 or 30, got 'x'\n"},
        {"quality=medium\n", [&] { return v.quality.load(); }, 1, ""},
        {"quality=0\nquality=3\n", [&] { return v.quality.load(); }, 0,
         "Settings: unknown quality '3' (low, medium or high)\n"},
        {"pad_input=directinput\npad_input=sdl\n", [&] { return v.pad_input.load(); }, 1,
         "Settings: unknown pad_input 'sdl' (xinput or directinput)\n"},
        {"menu_language=ru\nmenu_language=de\n",
         [&] { return static_cast<int>(v.menu_language.load()); }, 1,
         "Settings: unknown menu_language 'de' (expected en or ru)\n"},
        {"live_resolution=auto\n", [&] { return v.live_resolution.load(); }, -1, ""},
        {"live_resolution=7\n", [&] { return v.live_resolution.load(); }, 1, ""},
        {"output_res=2560x1440\noutput_res=2560x1441\n", [&] { return v.output_res.load(); }, 2,
         ""},
        {"menu_pos=0.5,0.25\n", [&] { return v.menu_y.load(); }, 0.25, ""},
        {"menu_pos=0.5,0.25\nmenu_pos=0.1,1.5\n", [&] { return v.menu_x.load(); }, 0.5, ""},
        {"menu_pos=0.5,0.25\nmenu_pos=0.1\n", [&] { return v.menu_x.load(); }, 0.5, ""},
    };
    for (const auto& row : rows) {
        const std::string printed = LoadText(row.file);
        // The tolerance allows for values such as 1.5 or 0.25 being compared in double whatever
        // type the field has.
        EXPECT_NEAR(row.field(), row.expected, 1e-6) << row.file;
        // Messages about single lines come before the line that names the file.
        EXPECT_EQ(printed, std::string(row.message) + "Settings: " + path_.string() + "\n")
            << row.file;
    }
}

// The 255 x characters fill exactly one piece, so the next piece begins with "vsync=0" and is
// applied. The first line turns vsync on, so the final off can come only from that tail.
TEST_F(SettingsFileTest, OverlongLineIsReadAsSeveralPieces) {
    // The tail of a long foreign line still reads as a line of its own.
    LoadText("vsync=1\n" + std::string(255, 'x') + "vsync=0\n");
    EXPECT_FALSE(Get().vsync.load());
}

// Each file line sets a different value from the variable, so the expected result shows which one
// won. The variable's range is limited as in the file: preset 9 becomes 4. Names are stricter,
// though: "FSR3" is accepted in the file but gives 0 here, not the file's taa. A DLSS letter
// becomes its place in the alphabet, so m is 13.
TEST_F(SettingsFileTest, EnvironmentOverridesFollowTheFile) {
    const struct {
        const char* variable;
        const char* value;
        const char* file;
        std::function<double()> field;
        double expected;
    } rows[] = {
        {"ZOV_UPSCALER", "FSR3", "upscaler=taa\n", [] { return Get().upscaler.load(); }, 0},
        {"ZOV_UPSCALER", "dlss", "upscaler=taa\n", [] { return Get().upscaler.load(); }, 5},
        {"ZOV_UPSCALE_PRESET", "9", "preset=1\n", [] { return Get().preset.load(); }, 4},
        {"ZOV_FSR_SHARPNESS", "1.5", "sharpness=0.1\n", [] { return Get().sharpness.load(); },
         1.5},
        {"ZOV_OBJECT_MOTION", "0", "object_motion=1\n",
         [] { return Get().object_motion.load(); }, 0},
        {"ZOV_DLSS_PRESET", "m", "dlss_preset=A\n", [] { return Get().dlss_preset.load(); }, 13},
    };
    for (const auto& row : rows) {
        // The override takes effect during Load, so the variable must be set before it. It can be
        // removed before the check, because the result already sits in the settings object, and
        // the next row then starts without it.
        setenv(row.variable, row.value, 1);
        LoadText(row.file);
        unsetenv(row.variable);
        EXPECT_NEAR(row.field(), row.expected, 1e-6) << row.variable << "=" << row.value;
    }
}

// The first variable that is set and not empty decides alone: en_US in LC_ALL hides ru_RU in LANG,
// while an empty LC_ALL is passed over. The value counts as Russian when it starts with "ru" in
// any case, so "RU" and "rU" match and a single "r" does not.
TEST_F(SettingsFileTest, MenuLanguageFromFirstSetLocaleVariable) {
    const char* names[] = {"ZOV_MENU_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
    const struct {
        std::array<const char*, 5> values; // in the order of names; null: unset
        ZovSettings::MenuLanguage expected;
    } rows[] = {
        {{nullptr, nullptr, nullptr, nullptr, nullptr}, ZovSettings::MenuLanguage::English},
        {{nullptr, nullptr, nullptr, "ru_RU.UTF-8", nullptr}, ZovSettings::MenuLanguage::Russian},
        {{nullptr, "", nullptr, "RU", nullptr}, ZovSettings::MenuLanguage::Russian},
        {{nullptr, "en_US", nullptr, "ru_RU", nullptr}, ZovSettings::MenuLanguage::English},
        {{"rU", "en_US", nullptr, nullptr, nullptr}, ZovSettings::MenuLanguage::Russian},
        {{nullptr, nullptr, nullptr, nullptr, "r"}, ZovSettings::MenuLanguage::English},
    };
    for (const auto& row : rows) {
        // All five are set or removed for each row, so neither the previous row nor the locale of
        // the machine running the test can decide the result.
        for (std::size_t i = 0; i < 5; ++i) {
            if (row.values[i] != nullptr) {
                setenv(names[i], row.values[i], 1);
            } else {
                unsetenv(names[i]);
            }
        }
        // An empty file has no menu_language line, which leaves the choice to the environment.
        LoadText("");
        EXPECT_EQ(Get().menu_language.load(), row.expected) << &row - rows;
    }
    for (const char* name : names) {
        unsetenv(name);
    }
}

// The text is in exactly the form Save produces, including key order and decimals: scales have two
// places and menu_pos has four. A new saved key or another format has to be entered here too. The
// fullscreen and display_mode lines describe the same state and must agree, or the saved text
// would differ.
TEST_F(SettingsFileTest, CanonicalFileSurvivesLoadAndSaveTwice) {
    const std::string canonical = "# zov settings (in-game menu: Insert / L3+R3)\n"
                                  "menu_language=ru\n"
                                  "upscaler=fsr411\n"
                                  "preset=3\n"
                                  "dlss_preset=K\n"
                                  "sharpen=0\n"
                                  "sharpness=1.25\n"
                                  "jitter=0\n"
                                  "reactive=1\n"
                                  "object_motion=0\n"
                                  "reactive_scale=2.50\n"
                                  "reactive_threshold=0.30\n"
                                  "reactive_max=0.75\n"
                                  "debug_view=2\n"
                                  "show_fps=1\n"
                                  "fsr4_auto_exposure=0\n"
                                  "fsr4_invert_jitter=1\n"
                                  "effect_chromatic_aberration=0\n"
                                  "effect_dof=1\n"
                                  "effect_motion_blur=0\n"
                                  "effect_ssao=1\n"
                                  "effect_game_aa=0\n"
                                  "effect_dynamic_shadows=1\n"
                                  "effect_ssr=1\n"
                                  "skip_intro=1\n"
                                  "debug_camera=0\n"
                                  "debug_menu=1\n"
                                  "fullscreen=1\n"
                                  "display_mode=fullscreen\n"
                                  "vsync=0\n"
                                  "fps_ingame=30\n"
                                  "fps_replay=60\n"
                                  "audio_buffer=4\n"
                                  "quality=medium\n"
                                  "graphics_controls=1\n"
                                  "graphics_vignette=0\n"
                                  "graphics_ao_strength=1.50\n"
                                  "graphics_shadow_scale=2.00\n"
                                  "graphics_bloom=0.40\n"
                                  "graphics_saturation=0.80\n"
                                  "camera_controls=1\n"
                                  "widescreen=0\n"
                                  "pc_controls=0\n"
                                  "mouse_camera=0\n"
                                  "mouse_menu=0\n"
                                  "mouse_invert_x=1\n"
                                  "mouse_invert_y=1\n"
                                  "mouse_auto_rotation=1\n"
                                  "mouse_sensitivity=7\n"
                                  "change_appearance=1\n"
                                  "rebirth=1\n"
                                  "camera_fov_scale=1.20\n"
                                  "camera_distance_scale=0.70\n"
                                  "camera_height_scale=1.30\n"
                                  "model_lod=-1\n"
                                  "output_res=3440x1440\n"
                                  "live_resolution=auto\n"
                                  "menu_pos=0.1250,0.7500\n";
    // Each round writes the text anew and loads it over the values the previous round left in
    // memory, so the result must not depend on what was there before.
    for (int round = 0; round < 2; ++round) {
        LoadText(canonical);
        EXPECT_EQ(SaveAndCapture(), "");
        EXPECT_EQ(ReadFile(), canonical) << "round " << round;
    }
    // Nothing may be left behind under the temporary name next to the settings file.
    EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
}

// Lines Save does not own come back unchanged, apart from "\r\n" turning into "\n". Owned keys are
// rewritten where they stand, and keys not found are added at the end, starting with
// menu_language. "vsync = 0" is ignored by Load because of the blanks, yet Save recognises it as
// the vsync line and replaces it. The line with 700 k characters must stay whole, although Load
// reads such a line in pieces.
TEST_F(SettingsFileTest, SaveKeepsForeignLinesAndReplacesOwnedKeysInPlace) {
    const std::string original = "# my comment\r\n"
                                 "\n"
                                 "key_cross=Space\n"
                                 "pad_input=directinput\n"
                                 "vsync = 0\n"
                                 "game_dir=C:\\Games\\x=y\n"
                                 "motion_blur=0\n"
                                 "#preset=3\n"
                                 "menu_pos=bad\n" +
                                 std::string(700, 'k') + "=long\n" + "preset=2\n" + "preset=4\n";
    LoadText(original);
    // Changed after loading, so the saved values must come from memory: the file's last preset is
    // 4, but both preset lines have to become 1.
    Get().vsync.exchange(true);
    Get().preset.exchange(1);
    // A negative x means that no menu position is stored. Save then leaves the unusable menu_pos
    // line as it is and adds none of its own.
    Get().menu_x.exchange(-1.0f);
    SaveAndCapture();
    const std::string first = ReadFile();
    const std::string expected_head = "# my comment\n"
                                      "\n"
                                      "key_cross=Space\n"
                                      "pad_input=directinput\n"
                                      "vsync=1\n"
                                      "game_dir=C:\\Games\\x=y\n"
                                      "motion_blur=0\n"
                                      "#preset=3\n"
                                      "menu_pos=bad\n" +
                                      std::string(700, 'k') + "=long\n" + "preset=1\n" +
                                      "preset=1\n" + "menu_language=";
    // The expected text ends inside the first added line, which fixes where the added keys begin
    // without listing them all.
    EXPECT_EQ(first.substr(0, expected_head.size()), expected_head);
    // Searching from the end of the head finds only added lines. A key already replaced in place
    // must not be added again, since the later line would win at the next load.
    EXPECT_EQ(first.find("\nvsync=", expected_head.size()), std::string::npos);
    EXPECT_EQ(first.find("\npreset=", expected_head.size()), std::string::npos);
    EXPECT_EQ(first.find("menu_pos=", expected_head.size()), std::string::npos);
    // pad_input is read from the file but not written by Save, so the user's line stays and no
    // second one appears.
    EXPECT_EQ(first.find("pad_input", expected_head.size()), std::string::npos);

    LoadText(first);
    SaveAndCapture();
    // Saving an already saved file changes nothing, so added keys do not pile up with repeated
    // saves.
    EXPECT_EQ(ReadFile(), first);
}

TEST_F(SettingsFileTest, SaveWithoutFileStartsWithHeaderAndListsEveryKey) {
    // Does nothing if the file is absent, as it is after SetUp; the test then states its own
    // precondition.
    fs::remove(path_);
    SaveAndCapture();
    const std::string text = ReadFile();
    EXPECT_TRUE(text.starts_with("# zov settings (in-game menu: Insert / L3+R3)\nmenu_language="));
    // Sampled keys stand for the list: output_res comes late in it, and pad_input is left out
    // because Save does not write it.
    EXPECT_NE(text.find("\noutput_res="), std::string::npos);
    EXPECT_EQ(text.find("pad_input"), std::string::npos);
}

// Save must report the failure and leave the old bytes in place. Replacing a file by renaming
// needs write access only to its folder, which is granted here, so the read-only mode of the file
// has to be respected by Save itself.
TEST_F(SettingsFileTest, FailedWriteLeavesOldFileWhole) {
    const struct {
        const char* name;
        std::function<void()> sabotage;
    } rows[] = {
        {"the file is read-only",
         [&] {
             fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read |
                                        fs::perms::others_read);
         }},
    };
    for (const auto& row : rows) {
        // Clears what an earlier row left at the path, so that each row can write its own file.
        fs::remove_all(path_);
        const std::string old_text = "vsync=0\nkey_circle=Escape\n";
        LoadText(old_text);
        // Has to follow LoadText, which could not write the file once it is read-only.
        row.sabotage();
        EXPECT_EQ(SaveAndCapture(), "Settings: cannot write " + path_.string() + "\n") << row.name;
        EXPECT_EQ(ReadFile(), old_text) << row.name;
        // Exactly one entry in the folder means that no temporary file was left beside the
        // settings file.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
            << row.name;
    }
}

// A settings file that exists but cannot be read is not replaced by one that
// holds only the owned keys: nothing is written.
TEST_F(SettingsFileTest, UnreadableFileIsLeftAlone) {
    const struct {
        const char* name;
        // The second row uses the settings file's own path as a folder, so opening anything below
        // it fails with "Not a directory".
        fs::path settings;  // made unreadable by its setup
        std::function<void()> setup;
        const char* reason;
    } rows[] = {
        {"a folder in its place", path_,
         [&] {
             fs::remove(path_);
             fs::create_directories(path_ / "inside");
         },
         "Is a directory"},
        {"a file where its folder belongs", path_ / "zovrun.ini",
         [&] { WriteFile("key_circle=Escape\n"); }, "Not a directory"},
    };
    for (const auto& row : rows) {
        // The first row leaves a folder at this path, which has to go, with its content, before a
        // file can be written there.
        fs::remove_all(path_);
        // Loads while the variable still names a readable file, so that only the Save below meets
        // the unreadable one.
        LoadText("vsync=0\n");
        row.setup();
        setenv("ZOV_CONFIG", row.settings.c_str(), 1);
        // The reason in brackets is the system's own error text, which tells the two cases apart.
        EXPECT_EQ(SaveAndCapture(), "Settings: cannot read " + row.settings.string() + " (" +
                                        row.reason + "), nothing written\n")
            << row.name;
        // Restored before the next row, whose LoadText writes to path_ and must load from there
        // too.
        setenv("ZOV_CONFIG", path_.c_str(), 1);
        EXPECT_FALSE(fs::exists(row.settings.string() + ".tmp")) << row.name;
        // The object at the path keeps its kind: still a folder in the first case, still a plain
        // file in the second.
        EXPECT_EQ(fs::is_directory(path_), std::string(row.reason) == "Is a directory")
            << row.name;
    }
    // Reads what the last row's setup wrote, so the row order matters: a row added at the end
    // would change this text.
    EXPECT_EQ(ReadFile(), "key_circle=Escape\n");
}

// The replacement keeps the file's permissions and writes no file that a
// link at the old temporary name points to.
TEST_F(SettingsFileTest, SaveKeepsTheModeAndLeavesALinkAtTheOldTemporaryName) {
    // Stands for a file that has nothing to do with the settings; its content shows whether Save
    // wrote through the link.
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "untouched\n";
    LoadText("key_circle=Escape\n");
    // Set after LoadText has created the file. The mode lets only the owner read and write, which
    // is usually narrower than what a new file gets, so a replacement with default permissions
    // would show.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(victim, path_.string() + ".tmp");
    EXPECT_EQ(SaveAndCapture(), "");
    EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Proves that Save really replaced the file: the foreign line is kept and the owned keys
    // follow it.
    EXPECT_TRUE(ReadFile().starts_with("key_circle=Escape\nmenu_language="));
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "untouched");
    // The link itself must survive too, so Save neither removes it nor renames it over the
    // settings file.
    EXPECT_TRUE(fs::is_symlink(path_.string() + ".tmp"));
}

} // namespace
