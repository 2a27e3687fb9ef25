/*
 * Checks how the ZovIni functions read and rewrite the key=value settings file, and that the main
 * program's ZovSettings reads the same text in agreement with them. The fixture makes a temporary
 * directory per test and points ZOV_CONFIG at a file in it; a test then writes raw text, calls a
 * load or save, and compares exact bytes or the loaded values. ZovSettings::Get() is shared by the
 * whole process, so a test that depends on its values sets them or loads them first. The later
 * tests of keys, pad buttons and clamping use in-memory arrays and structs and need no file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "read_file.h"
#include "zov_ini.h"
#include "zov_settings.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::ReadFile;

// Bit i selects slot i, so 0b11 means slots 0 and 1. The formula needs a slot count below 32,
// because shifting a 32-bit value by its full width is undefined.
constexpr uint32_t kAllKeySlots = (1u << kZovSlotCount) - 1;
// Fewer slots take a pad button than a key. ZovPadNames still has an entry at index 16, but a mask
// bit there writes no line, as the binding test checks.
constexpr uint32_t kAllPadSlots = (1u << kZovPadSlotCount) - 1;

class IniTest : public testing::Test {
protected:
    // mkdtemp fills in the X characters in place, so the pattern has to be a writable array and
    // not a string literal. If the assertion fails, the test body is skipped.
    void SetUp() override {
        char pattern[] = "/tmp/zov_ini_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "zovrun.ini").string();
        // ZovSettings::Load and Save take no path, so this variable is how they reach the test's
        // file. The final 1 replaces a value inherited from the shell.
        setenv("ZOV_CONFIG", path_.c_str(), 1);
    }
    void TearDown() override {
        // The variable belongs to the process, so it is cleared before its directory goes away and
        // later tests do not inherit a dead path.
        unsetenv("ZOV_CONFIG");
        fs::remove_all(dir_);
    }
    // Replaces the whole file. Binary mode keeps "\r\n" as given, and the temporary stream closes
    // at the end of the statement, so the next call sees the complete text.
    void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string Read() { return ReadFile(path_); }
    // The pointer stays valid for the whole test because path_ is assigned only in SetUp.
    const char* Path() { return path_.c_str(); }
    // What the main program's settings record reads from the file.
    void LoadInMainProgram() {
        // The load reports its path and rejected values on stdout, so the text is kept in
        // main_output_ for tests to compare. Settings without a valid line keep the value they had
        // before, which may come from an earlier test.
        testing::internal::CaptureStdout();
        ZovSettings::Load();
        main_output_ = testing::internal::GetCapturedStdout();
    }
    ZovDisplayValues LoadDisplay() {
        ZovDisplayValues values;
        // The defaults go in first because a missing file or an invalid number leaves them
        // standing. A missing file still has to return 1 here, unlike ZovIniLoadBindings, which
        // returns 0 for one.
        ZovDisplayDefaults(&values);
        EXPECT_EQ(ZovIniLoadDisplay(Path(), &values), 1);
        return values;
    }
    // What the settings program's OK does, in its order.
    int SaveLikeOk(ZovDisplayValues display) {
        int keys[kZovSlotCount];
        ZovPadNames pads;
        ZovKeyboardDefaults(keys);
        ZovPadDefaults(pads);
        // The && chain stops at the first failed save, so 1 means that all four succeeded. The
        // order also decides where new lines land: bindings, then pad_input, audio_buffer and the
        // display keys, which the test of a missing file checks.
        return ZovIniSaveBindings(Path(), keys, pads, kAllKeySlots, kAllPadSlots) &&
               ZovIniSavePadMethod(Path(), 0) &&
               ZovIniSaveInt(Path(), "audio_buffer", display.audio_buffer) &&
               ZovIniSaveDisplay(Path(), &display);
    }

    fs::path dir_;
    std::string path_;
    std::string main_output_;
};

// Counts non-overlapping matches anywhere in the text, not only whole lines, and returns the count
// as decimal text. The searched string must not be empty, since the position would then never
// advance.
std::string CountedLines(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) {
        ++count;
    }
    return std::to_string(count);
}

// --- The edge cases of the file format, against the main program ---------

TEST_F(IniTest, MissingFileShowsDefaultsAndOkWritesEverything) {
    ZovDisplayValues defaults;
    ZovDisplayDefaults(&defaults);
    const ZovDisplayValues loaded = LoadDisplay();
    // One memcmp covers every field at once, which works as long as the struct has no padding
    // bytes.
    EXPECT_EQ(std::memcmp(&loaded, &defaults, sizeof loaded), 0);
    // Starting from "x" shows that a failed ZovIniLoadValue clears the buffer instead of leaving
    // old text in it.
    char value[8] = "x";
    EXPECT_EQ(ZovIniLoadValue(Path(), "vsync", value, sizeof value), 0);
    EXPECT_STREQ(value, "");
    // The 7 and "kept" are markers: with no file, ZovIniLoadBindings has to leave both arrays
    // untouched.
    int keys[kZovSlotCount] = {7};
    ZovPadNames pads = {"kept"};
    EXPECT_EQ(ZovIniLoadBindings(Path(), keys, pads), 0);
    EXPECT_EQ(keys[0], 7);
    EXPECT_STREQ(pads[0], "kept");

    ASSERT_EQ(SaveLikeOk(defaults), 1);
    const std::string file = Read();
    // Strings with several lines check that those lines are neighbours in that order. The leading
    // newline ties a match to the start of a line, so "key.up" cannot match inside a longer key.
    for (const char* line :
         {"# bindings (settings screen)\nkey.square=E\n", "\nkey.up=I\n",
          "\nkey.move_up=W\n", "\nkey.l3=Z\n", "\nkey.look_right=Right\n", "\npad.l2=lefttrigger\npad.r2=righttrigger\n",
          "\npad.right=dpright\npad_input=xinput\naudio_buffer=1\ndisplay_mode=windowed\n",
          "\nfullscreen=0\noutput_res=1920x1080\nvsync=1\nfps_ingame=60\nfps_replay=30\n",
          "\nquality=high\neffect_motion_blur=1\nmotion_blur=100\nupscaler=off\npreset=1\n"}) {
        EXPECT_NE(file.find(line), std::string::npos) << line << "\nin\n" << file;
    }
    EXPECT_TRUE(file.starts_with("# bindings (settings screen)\n"));
    EXPECT_EQ(file.find("pad.move_up"), std::string::npos);

    LoadInMainProgram();
    // An exact match means the game accepted every written line, because a rejected value adds a
    // message of its own.
    EXPECT_EQ(main_output_, "Settings: " + path_ + "\n");
    const auto& v = ZovSettings::Get();
    // The two programs number sizes differently: 1920x1080 is 1 in ZovSettings::output_res but 6
    // in ZovDisplayValues::resolution.
    EXPECT_EQ(v.output_res.load(), 1);
    EXPECT_EQ(v.preset.load(), 1);
    EXPECT_EQ(v.upscaler.load(), 0);
    EXPECT_EQ(v.quality.load(), 2);
    EXPECT_EQ(v.fps_ingame.load(), 60);
}

TEST_F(IniTest, MainProgramFileKeepsItsLinesAndUnlistedSize) {
    // The main program's own save, with the CR LF line ends it writes on
    // Windows in text mode.
    Write("");
    ZovSettings::Get().preset = 0;
    ZovSettings::Get().output_res = 2;  // 2560x1440
    testing::internal::CaptureStdout();
    ZovSettings::Save();
    testing::internal::GetCapturedStdout();
    std::string crlf;
    for (char c : Read()) {
        // The save on this platform ends lines with a plain "\n", so each one is expanded by hand
        // to get the Windows form.
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    Write(crlf);
    ASSERT_NE(crlf.find("output_res=2560x1440\r\n"), std::string::npos);
    ASSERT_NE(crlf.find("preset=0\r\n"), std::string::npos);

    ZovDisplayValues values = LoadDisplay();
    EXPECT_EQ(values.fsr_mode, 3);    // Quality
    EXPECT_EQ(values.resolution, 6);  // 1920x1080
    ASSERT_EQ(ZovIniSaveDisplay(Path(), &values), 1);
    const std::string file = Read();
    // The size was not changed, so its line survives byte for byte, CR LF included.
    EXPECT_NE(file.find("\r\noutput_res=2560x1440\r\n"), std::string::npos);
    // The written preset is 4 minus fsr_mode: mode 3 gives preset=1, and on load preset=4 gives
    // mode 0. The file's preset=0 has no mode of its own and loads as 3, so saving turns it into
    // 1.
    EXPECT_NE(file.find("\npreset=1\n"), std::string::npos);
    EXPECT_NE(file.find("\r\nsharpness=0.30\r\n"), std::string::npos);
    EXPECT_NE(file.find("\nvsync=1\n"), std::string::npos);
    // Rewritten lines end in a bare "\n" while untouched ones keep "\r\n". Finding no "\r\nvsync"
    // shows that the line before vsync was rewritten too.
    EXPECT_EQ(file.find("\r\nvsync"), std::string::npos);

    LoadInMainProgram();
    EXPECT_EQ(ZovSettings::Get().output_res.load(), 2);
    EXPECT_EQ(ZovSettings::Get().preset.load(), 1);

    // Choosing a listed size replaces the unlisted one.
    values.resolution = 3;
    ASSERT_EQ(ZovIniSaveDisplay(Path(), &values), 1);
    EXPECT_NE(Read().find("\noutput_res=1280x720\n"), std::string::npos);
}

// Loads each text, sets the FSR box, saves, and checks the result. With the box on, dlss is kept
// and off becomes fsr3; with it off, off is written. A motion_blur number wins over
// effect_motion_blur, and a number that is not offered, such as 33, shows as 100. For fps_ingame
// the last line decides alone: 30 followed by 45 shows the default 60, not the earlier 30.
TEST_F(IniTest, DisplayKeysReadAndWriteByTheirRules) {
    const struct {
        const char* file;
        int fsr_on;             // the FSR box when saving
        const char* upscaler;   // written
        int motion_blur;        // shown
        int fps_ingame;         // shown
        const char* written;    // a further line the save writes
    } rows[] = {
        {"upscaler=dlss\n", 1, "dlss", 100, 60, "\npreset=1\n"},
        {"upscaler=dlss\n", 0, "off", 100, 60, "\neffect_motion_blur=1\n"},
        {"upscaler=off\n", 1, "fsr3", 100, 60, "\nmotion_blur=100\n"},
        {"upscaler=fsr3\n", 1, "fsr3", 100, 60, "\nquality=high\n"},
        {"motion_blur=50\neffect_motion_blur=0\n", 0, "off", 50, 60, "effect_motion_blur=1\n"},
        {"effect_motion_blur=0\n", 0, "off", 0, 60, "\nmotion_blur=0\n"},
        {"motion_blur=33\n", 0, "off", 100, 60, "motion_blur=100\n"},
        {"fps_ingame=30\nfps_ingame=45\n", 0, "off", 100, 60, "\nfps_ingame=60\n"},
        {"fps_ingame=60\nfps_ingame=30\n", 0, "off", 100, 30, "\nfps_ingame=30\n"},
    };
    for (const auto& row : rows) {
        Write(row.file);
        ZovDisplayValues values = LoadDisplay();
        EXPECT_EQ(values.motion_blur, row.motion_blur) << row.file;
        EXPECT_EQ(values.fps_ingame, row.fps_ingame) << row.file;
        // The box is set after the load because it is an input of the case, independent of the
        // file's upscaler line.
        values.fsr_on = row.fsr_on;
        ASSERT_EQ(ZovIniSaveDisplay(Path(), &values), 1);
        // The added newline lets a key on the first line of the file match the same "\nkey="
        // pattern as the others.
        const std::string file = "\n" + Read();
        EXPECT_NE(file.find("\nupscaler=" + std::string(row.upscaler) + "\n"), std::string::npos)
            << row.file << file;
        EXPECT_NE(file.find(row.written), std::string::npos) << row.file << file;
    }
    // The main program reads a 45 after a 30 as the 30, with its message.
    Write("fps_ingame=30\nfps_ingame=45\n");
    LoadInMainProgram();
    EXPECT_EQ(ZovSettings::Get().fps_ingame.load(), 30);
    EXPECT_NE(main_output_.find("fps_ingame must be 60 or 30, got '45'"), std::string::npos);
}

TEST_F(IniTest, LoadsMapModesPresetsAndQualities) {
    const struct {
        const char* file;
        // Mode is 0 for windowed, 1 for fullscreen=1 and 2 for display_mode=fullscreen. A
        // display_mode line overrides fullscreen, and names are case-sensitive, so a last line of
        // "Fullscreen" gives 0. Quality takes a number or a name and ignores trailing blanks and
        // CR, while an unknown name gives the default 2.
        int mode, resolution, quality, fsr_mode;
    } rows[] = {
        {"", 0, 6, 2, 3},
        {"fullscreen=1\n", 1, 6, 2, 3},
        {"fullscreen=1\ndisplay_mode=windowed\n", 0, 6, 2, 3},
        {"display_mode=fullscreen\ndisplay_mode=Fullscreen\n", 0, 6, 2, 3},
        {"display_mode=fullscreen\n", 2, 6, 2, 3},
        {"output_res=1024x768\n", 0, 2, 2, 3},
        {"output_res=1024x768\noutput_res=big\n", 0, 6, 2, 3},  // no fallback to the earlier line
        {"quality=0\n", 0, 6, 0, 3},
        {"quality=medium \r\n", 0, 6, 1, 3},
        {"quality=ultra\n", 0, 6, 2, 3},
        {"preset=4\n", 0, 6, 2, 0},
        {"preset=2\n", 0, 6, 2, 2},
        {"preset=0\n", 0, 6, 2, 3},
        {"preset=x\n", 0, 6, 2, 3},
    };
    for (const auto& row : rows) {
        Write(row.file);
        const ZovDisplayValues values = LoadDisplay();
        EXPECT_EQ(values.mode, row.mode) << row.file;
        EXPECT_EQ(values.resolution, row.resolution) << row.file;
        EXPECT_EQ(values.quality, row.quality) << row.file;
        EXPECT_EQ(values.fsr_mode, row.fsr_mode) << row.file;
    }
}

// A number beyond the int range is invalid: the tools and the game both
// ignore it, so its key keeps what it had.
TEST_F(IniTest, NumbersBeyondTheIntRangeAreIgnoredByEveryReader) {
    // Each number is 2^32 plus a small one. Cut to 32 bits they would turn into 2, 0, 30, 4, 640
    // and 25, so a reader that wraps would pick up plausible settings instead of ignoring the
    // line.
    Write("audio_buffer=4294967298\nvsync=4294967296\nfps_ingame=4294967326\n"
          "preset=4294967300\noutput_res=4294967936x480\nmotion_blur=4294967321\n");
    int number = 7;
    EXPECT_EQ(ZovIniLoadInt(Path(), "audio_buffer", &number), 0);
    EXPECT_EQ(number, 7);
    ZovDisplayValues defaults;
    ZovDisplayDefaults(&defaults);
    const ZovDisplayValues loaded = LoadDisplay();
    EXPECT_EQ(loaded.vsync, defaults.vsync);
    EXPECT_EQ(loaded.fps_ingame, defaults.fps_ingame);
    EXPECT_EQ(loaded.fsr_mode, defaults.fsr_mode);
    EXPECT_EQ(loaded.resolution, defaults.resolution);
    EXPECT_EQ(loaded.motion_blur, defaults.motion_blur);

    // The load leaves a setting alone when its line is invalid, so these values have to survive. A
    // wrapped read would show: audio_buffer would become 2 instead of 3, and preset 4 instead of
    // 2.
    auto& values = ZovSettings::Get();
    values.audio_buffer = 3;
    values.vsync = false;
    values.preset = 2;
    values.fps_ingame = 30;
    LoadInMainProgram();
    EXPECT_EQ(values.audio_buffer.load(), 3);
    EXPECT_FALSE(values.vsync.load());
    EXPECT_EQ(values.preset.load(), 2);
    EXPECT_EQ(values.fps_ingame.load(), 30);
    EXPECT_NE(main_output_.find("fps_ingame must be 60 or 30, got '4294967326'"),
              std::string::npos);
}

TEST_F(IniTest, SaveValuesReplacesInPlaceDropsRepeatsAndAppends) {
    // The first vsync line takes the new value and the repeat is dropped, while vsyncx stays
    // because the whole key has to match. The last line has no newline, so one is added before
    // fps_ingame is appended.
    Write("# mine\nvsync=0\nother=1\nvsync=1\nvsyncx=2\nlast=no end");
    const char* keys[] = {"vsync", "fps_ingame"};
    const char* values[] = {"1", "30"};
    ASSERT_EQ(ZovIniSaveValues(Path(), keys, values, 2), 1);
    EXPECT_EQ(Read(), "# mine\nvsync=1\nother=1\nvsyncx=2\nlast=no end\nfps_ingame=30\n");
    EXPECT_EQ(ZovIniSaveValues(Path(), keys, values, 0), 0);
    // The arrays hold two entries, so a count of 33 has to be refused before any entry is read.
    EXPECT_EQ(ZovIniSaveValues(Path(), keys, values, 33), 0);
    // A value that would not read back as written is refused.
    for (const char* unfit : {"1\nupscaler=dlss", "1\r", "1 ", "1\t"}) {
        EXPECT_EQ(ZovIniSaveValues(Path(), keys, &unfit, 1), 0) << unfit;
    }
    EXPECT_EQ(Read(), "# mine\nvsync=1\nother=1\nvsyncx=2\nlast=no end\nfps_ingame=30\n");

    // Unlike ZovIniSaveValues, ZovIniSaveInt removes the old line and appends the new one, so
    // vsync moves to the end.
    ASSERT_EQ(ZovIniSaveInt(Path(), "vsync", -4), 1);
    EXPECT_EQ(Read(), "# mine\nother=1\nvsyncx=2\nlast=no end\nfps_ingame=30\nvsync=-4\n");
    // The last line that holds an integer wins.
    Write("audio_buffer=3\naudio_buffer= -2x\naudio_buffer=none\n");
    int number = 0;
    // Leading blanks and trailing text around a number are accepted, so "= -2x" gives -2. The
    // later "none" holds no number and does not override it.
    EXPECT_EQ(ZovIniLoadInt(Path(), "audio_buffer", &number), 1);
    EXPECT_EQ(number, -2);
    // Six bytes hold the four characters of " a b" and the terminator. The blank after the equals
    // sign is part of the value; the trailing space, tab and CR are not.
    char value[6];
    Write("key= a b \t\r\n");
    EXPECT_EQ(ZovIniLoadValue(Path(), "key", value, sizeof value), 1);
    EXPECT_STREQ(value, " a b");
    EXPECT_EQ(ZovIniLoadValue(Path(), "ke", value, sizeof value), 0);
}

TEST_F(IniTest, BindingSlotsLoadOneByOneAndSaveInPlace) {
    Write("key.cross=Space,Return\nfoo=1\nkey.options=F1, Space\npad.cross=b\nkey.cross=Tab\n"
          "key.touchpad_right=Tab\npad.move_up=a\n");
    int keys[kZovSlotCount];
    ZovPadNames pads;
    ZovKeyboardDefaults(keys);
    ZovPadDefaults(pads);
    EXPECT_EQ(ZovIniLoadBindings(Path(), keys, pads), 3);
    EXPECT_EQ(keys[1], 9);    // the last line, and only the first of its names
    EXPECT_EQ(keys[0], 'E');  // no line: keeps what it had
    // Only the first name of a list counts: key.options=F1, Space gives 0 because F1 has no usable
    // name, and Space is not tried instead.
    EXPECT_EQ(keys[8], 0);    // a name the settings program cannot show
    EXPECT_STREQ(pads[1], "b");
    EXPECT_STREQ(pads[0], "x");
    // pad.move_up is ignored on load because slot 16 takes no pad button.
    EXPECT_STREQ(pads[16], "");

    keys[0] = 'G';
    keys[1] = ' ';
    ASSERT_EQ(ZovPadBind(pads, 2, "y"), 1);  // moves from triangle
    // The masks limit the save to key slots 0 and 1 and pad slot 2; bit 16 has no effect. The
    // first key.cross line is rewritten and the second dropped, while square and circle are new
    // and go below the header. key.options keeps "F1, Space" although keys[8] is 0, because its
    // bit is not set.
    ASSERT_EQ(ZovIniSaveBindings(Path(), keys, pads, 0b11, (1u << 2) | (1u << 16)), 1);
    const std::string kept = "foo=1\nkey.options=F1, Space\npad.cross=b\nkey.touchpad_right=Tab\n"
                             "pad.move_up=a\n";
    EXPECT_EQ(Read(), "key.cross=Space\n" + kept + "# bindings (settings screen)\n"
                      "key.square=G\npad.circle=y\n");
    EXPECT_STREQ(pads[3], "");  // moved, but not asked to be written
    // The next save finds the lines where they are.
    keys[0] = 'H';
    // key.square already has a line, so it is changed there and no second header is added.
    ASSERT_EQ(ZovIniSaveBindings(Path(), keys, pads, 0b11, 1u << 2), 1);
    EXPECT_EQ(Read(), "key.cross=Space\n" + kept + "# bindings (settings screen)\n"
                      "key.square=H\npad.circle=y\n");
    // Empty masks count as success here, while ZovIniSaveValues returns 0 for a count of zero.
    ASSERT_EQ(ZovIniSaveBindings(Path(), keys, pads, 0, 0), 1);
    EXPECT_EQ(CountedLines(Read(), "# bindings"), "1");
}

TEST_F(IniTest, PadMethodLastLineWinsAndSavesOnce) {
    Write("pad_input=directinput\npad_input=xinput2\nx=1\n");
    int method = 7;
    // The last line alone decides: the unknown name xinput2 gives 0, the XInput method, and the
    // earlier directinput is not used as a fallback.
    EXPECT_EQ(ZovIniLoadPadMethod(Path(), &method), 1);
    EXPECT_EQ(method, 0);
    ASSERT_EQ(ZovIniSavePadMethod(Path(), 1), 1);
    // Both old lines are removed and a single one is appended, so pad_input ends up after x=1.
    EXPECT_EQ(Read(), "x=1\npad_input=directinput\n");
    EXPECT_EQ(ZovIniLoadPadMethod(Path(), &method), 1);
    EXPECT_EQ(method, 1);
}

TEST_F(IniTest, FailedSavesLeaveNothingBehind) {
    // A directory at the path cannot be read: nothing is written.
    fs::create_directory(path_);
    EXPECT_EQ(ZovIniSaveInt(Path(), "vsync", 1), 0);
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    EXPECT_TRUE(fs::is_directory(path_));
    fs::remove(path_);

    // A path whose temporary name would not fit 1024 bytes fails the save
    // instead of writing to a cut name.
    fs::path deep = dir_;
    // Directory names stop at 200 characters because file systems limit the length of one name.
    // The loop ends with a path of 1000 or 1001 characters.
    while (deep.string().size() < 1000) {
        deep /= std::string(std::min<std::size_t>(200, 1000 - deep.string().size()), 'd');
    }
    fs::create_directories(deep);
    // For a directory path of 1001 characters the name gets 17, and with the slash the whole is
    // 1019. Adding ".tmp" and the terminator fills 1024 bytes exactly, so one more character is
    // too long.
    const std::string longest = (deep / std::string(1018 - deep.string().size(), 'f')).string();
    ASSERT_EQ(longest.size() + 4, 1023u);  // "%s.tmp" and its terminator just fit
    EXPECT_EQ(ZovIniSaveInt(longest.c_str(), "vsync", 1), 1);
    const std::string too_long = longest + "x";
    std::ofstream(too_long) << "vsync=0\n";
    EXPECT_EQ(ZovIniSaveInt(too_long.c_str(), "vsync", 1), 0);
    EXPECT_EQ(ReadFile(too_long), "vsync=0\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(deep)) {
        ++entries;
    }
    // Only the two settings files remain: the first created by its successful save, the second by
    // the stream above. A leftover temporary file would make it three.
    EXPECT_EQ(entries, 2u);
}

// The settings program and the game save the one file at the same time:
// every save succeeds and the file is always one writer's whole version.
TEST_F(IniTest, ToolAndGameSavingAtOnceBothSucceed) {
    Write("vsync=0\n");
    LoadInMainProgram();
    constexpr int kSaves = 100;
    int tool_failures = 0;
    // The capture starts before the thread and ends after join, so it holds everything the game's
    // saves print.
    testing::internal::CaptureStdout();
    std::thread game([] {
        for (int i = 0; i < kSaves; ++i) {
            ZovSettings::Save();
        }
    });
    for (int i = 0; i < kSaves; ++i) {
        // The value cycles through 1 to 8. Only this thread touches tool_failures, so the counter
        // needs no lock.
        tool_failures += ZovIniSaveInt(Path(), "audio_buffer", 1 + i % 8) == 1 ? 0 : 1;
    }
    game.join();
    const std::string game_output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tool_failures, 0);
    EXPECT_EQ(game_output, "");

    const std::string file = Read();
    std::set<std::string> keys;
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        // insert reports false for a key seen before, so a line doubled by mixing two versions
        // fails here. A line without an equals sign is compared whole, because substr then takes
        // everything.
        EXPECT_TRUE(keys.insert(line.substr(0, line.find('='))).second) << line << "\n" << file;
    }
    for (const char* key : {"vsync", "menu_language", "model_lod", "audio_buffer"}) {
        EXPECT_EQ(keys.count(key), 1u) << key << "\n" << file;
    }
    EXPECT_TRUE(file.ends_with("\n"));
    // Only the settings file may remain in the directory; a temporary file left by either writer
    // would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A settings file that is a link is saved through the link, by the tools and
// by the game; a read-only one is refused and left as it was.
TEST_F(IniTest, SavesFollowLinksAndRefuseReadOnlyFiles) {
    const fs::path real = dir_ / "real.ini";
    std::ofstream(real) << "vsync=0\n";
    // The relative target is resolved from the link's own directory, so it names the real.ini
    // beside it.
    fs::create_symlink("real.ini", path_);
    ASSERT_EQ(ZovIniSaveInt(Path(), "audio_buffer", 4), 1);
    // Renaming a new file onto path_ would replace the link itself, so the save has to resolve it
    // first and write the target.
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(ReadFile(real), "vsync=0\naudio_buffer=4\n");
    LoadInMainProgram();
    testing::internal::CaptureStdout();
    ZovSettings::Save();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_NE(ReadFile(real).find("\nmenu_language="), std::string::npos);

    fs::remove(path_);
    fs::remove(real);
    Write("vsync=0\n");
    // Renaming over a file needs write permission on the directory, not on the file, so the
    // refusal cannot rest on the rename failing.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(ZovIniSaveInt(Path(), "vsync", 1), 0);
    const char* keys[] = {"vsync"};
    const char* values[] = {"1"};
    EXPECT_EQ(ZovIniSaveValues(Path(), keys, values, 1), 0);
    EXPECT_EQ(Read(), "vsync=0\n");
    EXPECT_EQ(fs::status(path_).permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(IniTest, ConfigPathFollowsTheEnvironmentElseTheProgramFolder) {
    EXPECT_STREQ(ZovConfigPath(), Path());
    // An empty variable counts as unset: both cases give zovrun.ini beside the running executable,
    // here the test binary, which /proc/self/exe names.
    setenv("ZOV_CONFIG", "", 1);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(std::string(ZovConfigPath()), (self.parent_path() / "zovrun.ini").string());
    unsetenv("ZOV_CONFIG");
    EXPECT_EQ(std::string(ZovConfigPath()), (self.parent_path() / "zovrun.ini").string());
}

// --- Keys and buttons ----------------------------------------------------

TEST(IniKeysTest, KeyNamesRoundTripAndOnlyNamedKeysBind) {
    const struct {
        int code;
        const char* file;  // "" = no file name
        const char* shown;
    } rows[] = {
        {0, "", ""},           {8, "Backspace", "Backspace"}, {13, "Return", "Enter"},
        {16, "LShift", "Shift"}, {17, "LCtrl", "Ctrl"},       {18, "LAlt", "Alt"},
        {27, "Escape", "Esc"}, {32, "Space", "Space"},        {40, "Down", "Down"},
        {'0', "0", "0"},       {'Z', "Z", "Z"},               {96, "Keypad 0", "Num 0"},
        {105, "Keypad 9", "Num 9"}, {112, "", "Key 0x70"},    {91, "", "Key 0x5B"},
        {106, "", "Key 0x6A"},
    };
    for (const auto& row : rows) {
        char name[16];
        // The return value says whether the key has a name for the file. Without one the name
        // comes back empty, yet ZovKeyName still gives a label from the code in hex: 112 is 0x70,
        // so it shows "Key 0x70".
        EXPECT_EQ(ZovKeySdlName(row.code, name, sizeof name), row.file[0] != '\0') << row.code;
        EXPECT_STREQ(name, row.file);
        EXPECT_EQ(ZovKeyFromSdlName(row.file), row.file[0] ? row.code : 0) << row.file;
        ZovKeyName(row.code, name, sizeof name);
        EXPECT_STREQ(name, row.shown);
    }
    EXPECT_EQ(ZovKeyFromSdlName("space"), 0);

    int keys[kZovSlotCount];
    ZovKeyboardDefaults(keys);
    EXPECT_EQ(ZovKeyboardBind(keys, 2, 112), 0);  // F1 has no file name
    EXPECT_EQ(keys[2], 16);
    // Slots run from 0 to 23, so 24 is the first one refused.
    EXPECT_EQ(ZovKeyboardBind(keys, 24, 'A'), 0);
    EXPECT_EQ(ZovKeyboardBind(keys, 0, 255), 0);
    // A key serves one slot at a time, so binding 'A' to slot 2 empties slot 18. Code 0 below
    // clears a slot and counts as success.
    EXPECT_EQ(ZovKeyboardBind(keys, 2, 'A'), 1);  // moves from move_left
    EXPECT_EQ(keys[18], 0);
    EXPECT_EQ(keys[2], 'A');
    EXPECT_EQ(ZovKeyboardBind(keys, 2, 0), 1);
    EXPECT_EQ(keys[2], 0);
}

TEST(IniKeysTest, PadButtonsBindMoveAndLabel) {
    ZovPadNames pads;
    ZovPadDefaults(pads);
    EXPECT_EQ(ZovPadBind(pads, 16, "a"), 0);
    EXPECT_EQ(ZovPadBind(pads, 0, std::string(24, 'n').c_str()), 0);
    EXPECT_EQ(ZovPadBind(pads, 0, "a"), 1);  // moves from slot 1
    EXPECT_STREQ(pads[0], "a");
    EXPECT_STREQ(pads[1], "");
    // A null name clears the slot, the counterpart of code 0 for keys.
    EXPECT_EQ(ZovPadBind(pads, 3, nullptr), 1);
    EXPECT_STREQ(pads[3], "");
    char label[16];
    for (const auto& [name, shown] : std::initializer_list<std::pair<const char*, const char*>>{
             {"leftstick", "LS press"}, {"lefttrigger", "LT"}, {"misc2", "misc2"}, {"", ""}}) {
        ZovPadLabel(name, label, sizeof label);
        EXPECT_STREQ(label, shown);
    }
    // Buttons come before triggers, and "a" before the direction pad, so one name results even
    // when several inputs are held. The trigger case below puts the limit between 127 and 128.
    EXPECT_STREQ(ZovPadNameFromXInput(0x1000 | 0x1, 255, 0), "a");
    EXPECT_STREQ(ZovPadNameFromXInput(0x8, 0, 0), "dpright");
    EXPECT_STREQ(ZovPadNameFromXInput(0, 127, 128), "righttrigger");
    EXPECT_STREQ(ZovPadNameFromXInput(0, 0, 0), "");
    EXPECT_STREQ(ZovSlotInputName(23), "look_right");
    EXPECT_STREQ(ZovSlotInputName(24), "");
    EXPECT_STREQ(ZovPadSlotLabel(10), "LS press");
}

TEST(IniDisplayTest, ClampMapsEveryFieldIntoRange) {
    ZovDisplayValues in{3, -1, 7, 5, 45, 60, 9, 10, 2, 4};
    ZovDisplayValues out{};
    // A value out of range becomes the default, not the nearest valid one: audio_buffer 9 gives 1
    // although 8 is allowed. The corrected values are also written back to the input, which is why
    // both structs are compared.
    ZovDisplayClamp(&out, &in);
    const ZovDisplayValues expected{0, 6, 2, 1, 60, 30, 1, 100, 1, 3};
    EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
    EXPECT_EQ(std::memcmp(&in, &expected, sizeof in), 0);
    ZovDisplayValues kept{2, 0, 0, 0, 30, 30, 8, 75, 0, 0};
    ZovDisplayClamp(&out, &kept);
    EXPECT_EQ(out.fps_ingame, 30);
    EXPECT_EQ(out.audio_buffer, 8);
    EXPECT_EQ(out.motion_blur, 75);
    EXPECT_EQ(ZovResolutionIndex(1366, 768), 4);
    // A size outside the list gives -1, as for the unlisted 2560x1440 in the file tests.
    EXPECT_EQ(ZovResolutionIndex(2560, 1440), -1);
}

} // namespace
