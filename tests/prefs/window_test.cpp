#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "prefs_app.h"
#include "read_file.h"
#include "run_program.h"
#include "sdl_audio.h"
#include "ui_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace TestSupport;

class PrefsWindowTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zov_prefs_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "zovrun.ini").string();
    }
    void TearDown() override {
        if (open_) {
            PrefsClose(&app_);
        }
        fs::remove_all(dir_);
    }
    void Open() {
        ASSERT_TRUE(PrefsOpen(&app_, path_.c_str())) << "no window (is DISPLAY set?)";
        open_ = true;
        Frame();
        Frame();
    }
    // Hands the queued events to the program and draws a frame.
    void Frame() {
        SDL_Event event;
        while (!app_.done && SDL_PollEvent(&event)) {
            PrefsHandleEvent(&app_, event);
        }
        now_ms_ += 16;
        if (!app_.done) {
            PrefsFrame(&app_, now_ms_);
        }
    }
    void Click(const std::string& label) {
        int x = 0, y = 0;
        ASSERT_TRUE(CentreOf(label, &x, &y)) << label << " was not drawn";
        PushMouseMove(x, y);
        Frame();
        PushMouseButton(true, x, y);
        Frame();
        PushMouseButton(false, x, y);
        Frame();
        Frame();
    }
    // Answers the box shown by clicking its button.
    void Answer(const std::string& button) {
        WaitUntilSettled("box " + button, [this] { Frame(); });
        Click("box " + button);
    }
    void Key(SDL_Keycode key) {
        PushKey(key);
        Frame();
    }

    fs::path dir_;
    std::string path_;
    PrefsApp app_;
    bool open_ = false;
    uint64_t now_ms_ = 1000;
};

// OK with nothing changed leaves the file exactly as it was, whatever the
// settings program can or cannot show of it; a missing file stays missing.
TEST_F(PrefsWindowTest, OkWithNothingChangedKeepsTheFile) {
    const char* const files[] = {
        "key.cross=F1, Space\nkey.options=Escape\npad_input=directinput\npad.cross=y\n"
        "key.move_up=Keypad +\npreset=0\nvsync=4294967296\naudio_buffer=9\nupscaler=dlss\n"
        "motion_blur=33\n",
        // as the game writes it: no binding lines, so the game's own bindings hold
        "# zov settings (in-game menu: Insert / L3+R3)\r\nmenu_language=en\r\nupscaler=off\r\n"
        "preset=0\r\nfullscreen=0\r\ndisplay_mode=windowed\r\nvsync=1\r\nfps_ingame=60\r\n"
        "fps_replay=30\r\naudio_buffer=1\r\nquality=high\r\noutput_res=2560x1440\r\n",
    };
    for (const char* text : files) {
        std::ofstream(path_, std::ios::binary) << text;
        Open();
        Click("OK");
        EXPECT_TRUE(app_.done);
        EXPECT_EQ(ReadFile(path_), text);
        PrefsClose(&app_);
        open_ = false;
        app_ = PrefsApp{};
    }
    fs::remove(path_);
    Open();
    Click("OK");
    EXPECT_TRUE(app_.done);
    EXPECT_TRUE(app_.ui.messages.empty());
    EXPECT_FALSE(fs::exists(path_));
}

// A change writes its own keys and leaves every other line as it was.
TEST_F(PrefsWindowTest, OkWritesOnlyWhatChanged) {
    std::ofstream(path_, std::ios::binary)
        << "key.cross=F1, Space\npreset=0\nvsync=0\r\npad_input=directinput\npad.cross=y\n";
    Open();
    Click("Vertical sync");
    Click("Keyboard");
    Click("key2");  // circle
    Key(SDLK_g);
    Click("OK");
    ASSERT_TRUE(app_.done);
    EXPECT_EQ(ReadFile(path_),
              "key.cross=F1, Space\npreset=0\nvsync=1\npad_input=directinput\npad.cross=y\n"
              "# bindings (settings screen)\nkey.circle=G\n");
}

TEST_F(PrefsWindowTest, KeyCaptureTakesEnterAndEscapeCancels) {
    Open();
    Click("Keyboard");
    ASSERT_EQ(app_.tab, PrefsTab::Keyboard);
    Click("key1");  // cross
    EXPECT_EQ(app_.key_capture, 1);
    Key(SDLK_RETURN);  // captured, not OK
    EXPECT_FALSE(app_.done);
    EXPECT_EQ(app_.key_codes[1], 13);
    EXPECT_EQ(app_.key_capture, -1);

    Click("key2");
    Key(SDLK_ESCAPE);
    EXPECT_EQ(app_.key_codes[2], 16);
    Click("key2");
    Key(SDLK_F1);  // no file name: refused
    EXPECT_EQ(app_.key_codes[2], 16);
    Click("key3");
    Key(SDLK_a);  // moves from move_left
    EXPECT_EQ(app_.key_codes[3], 'A');
    EXPECT_EQ(app_.key_codes[18], 0);

    Click("OK");
    ASSERT_TRUE(app_.done);
    const std::string file = ReadFile(path_);
    EXPECT_NE(file.find("\nkey.cross=Return\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\nkey.move_left=\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\nkey.options=\n"), std::string::npos) << file;  // Return moved
    EXPECT_EQ(file.find("key.square"), std::string::npos) << file;
}

TEST_F(PrefsWindowTest, CancelWritesNothing) {
    std::ofstream(path_) << "vsync=0\r\n";
    Open();
    EXPECT_EQ(app_.display.vsync, 0);
    Click("Vertical sync");
    EXPECT_EQ(app_.display.vsync, 1);
    Click("Cancel");
    EXPECT_TRUE(app_.done);
    EXPECT_EQ(ReadFile(path_), "vsync=0\r\n");
}

TEST_F(PrefsWindowTest, FailedSaveKeepsTheWindowOpen) {
    // A settings file that cannot be read cannot be saved.
    fs::create_directory(path_);
    Open();
    Click("Vertical sync");
    testing::internal::CaptureStderr();
    Click("OK");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Settings: The settings could not be saved.\n");
    EXPECT_FALSE(app_.done);
    ASSERT_EQ(app_.ui.messages.size(), 1u);
    EXPECT_EQ(app_.ui.messages[0].caption, "Settings");
    EXPECT_EQ(app_.ui.messages[0].icon, ZovMessageIcon::Error);
    // The box is drawn in the window; Enter answers it and does not press OK.
    WaitUntilSettled("box OK", [this] { Frame(); });
    ASSERT_NE(ZovWidgets::Find("box OK"), nullptr);
    Key(SDLK_RETURN);
    Frame();
    EXPECT_TRUE(app_.ui.messages.empty());
    EXPECT_FALSE(app_.done);
}

TEST_F(PrefsWindowTest, FsrBoxEnablesTheModeListAndTheWheelScrolls) {
    Open();
    ASSERT_NE(ZovWidgets::Find("##fsr_mode"), nullptr);
    EXPECT_FALSE(ZovWidgets::Find("##fsr_mode")->enabled);
    Click("Enable FSR 3.1");
    EXPECT_EQ(app_.display.fsr_on, 1);
    EXPECT_TRUE(ZovWidgets::Find("##fsr_mode")->enabled);

    int x = 0, y = 0;
    ASSERT_TRUE(CentreOf("display page", &x, &y));
    PushMouseMove(x, y);
    Frame();
    PushWheel(-1);
    Frame();
    EXPECT_EQ(app_.scroll, 40);
    for (int notch = 0; notch < 10; ++notch) {
        PushWheel(-1);
        Frame();
    }
    EXPECT_EQ(app_.scroll, kZovDisplayContentHeight - 506);
}

TEST_F(PrefsWindowTest, ControllerPageKeepsXInputDefaultsAndAsksForAGamepad) {
    std::ofstream(path_) << "pad_input=directinput\npad.cross=y\n";
    Open();
    EXPECT_EQ(app_.method, 1);
    EXPECT_STREQ(app_.pad_names[1], "y");
    Click("Controller");
    ASSERT_NE(ZovWidgets::Find("pad1"), nullptr);
    EXPECT_TRUE(ZovWidgets::Find("pad1")->enabled);
    EXPECT_FALSE(ZovWidgets::Find("pad16")->enabled);
    Click("pad1");  // no gamepad here
    ASSERT_EQ(app_.ui.messages.size(), 1u);
    EXPECT_EQ(app_.ui.messages[0].text, "Connect a controller to set this button.");
    EXPECT_EQ(app_.pad_capture.slot, -1);
    Answer("OK");
    Click("XInput");
    EXPECT_EQ(app_.method, 0);
    EXPECT_STREQ(app_.pad_names[1], "a");
    EXPECT_FALSE(ZovWidgets::Find("pad1")->enabled);
    EXPECT_EQ(app_.device, "XInput: no controller");
}

// SDL's disk driver writes what the device plays: the right speaker's tone,
// after whatever silence the device played before it.
TEST(PrefsToneTest, SpeakerButtonPlaysItsToneWhole) {
    char pattern[] = "/tmp/zov_prefs_tone_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string capture = std::string(pattern) + "/played.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    PrefsApp app;
    PrefsPlayTone(&app, 0);  // a first tone, cut off by the next
    PrefsPlayTone(&app, 1);
    ASSERT_NE(app.tone_stream, nullptr) << SDL_GetError();
    for (int i = 0; i < 500 && SDL3::GetAudioStreamQueued(app.tone_stream) > 0; ++i) {
        SDL_Delay(10);
    }
    SDL3::DestroyAudioStream(app.tone_stream);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_DISKAUDIODELAY");

    std::string expected(kZovToneSize, '\0');
    ASSERT_EQ(ZovToneWav(1, expected.data(), kZovToneSize), kZovToneSize);
    const std::string played = ReadFile(capture);
    const std::size_t at = played.find(expected.substr(44 + 4, 4096));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(played.substr(at - 4, kZovToneSize - 44), expected.substr(44));
    // Nothing of the left speaker's tone was played after it began.
    std::string left(kZovToneSize, '\0');
    ZovToneWav(0, left.data(), kZovToneSize);
    EXPECT_EQ(played.find(left.substr(44 + 40000, 4096), at), std::string::npos);
    std::filesystem::remove_all(pattern);
}

// Without a window system the tools say so and end, instead of running on
// unseen: with SDL's own choice of driver, with X11 forced, and with a driver
// that draws into memory though an X server is there.
TEST(PrefsProgramTest, ToolsExitWithOneWithoutADisplay) {
    std::vector<std::string> bare = EnvironmentWithoutZov();
    std::erase_if(bare, [](const std::string& entry) {
        return entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
               entry.starts_with("SDL_VIDEODRIVER=");
    });
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "run under an X server";
    const std::string not_set = ": no display (DISPLAY or WAYLAND_DISPLAY not set)\n";
    const struct {
        const char* program;
        const char* name;
        std::vector<std::string> env;
        std::string err;
    } rows[] = {
        {ZOVPREFS_PATH, "zovprefs", {}, "Settings" + not_set},
        {ZOVPREFS_PATH, "zovprefs", {"SDL_VIDEODRIVER=x11"}, "Settings" + not_set},
        {ZOVPREFS_PATH, "zovprefs",
         {"SDL_VIDEODRIVER=offscreen", std::string("DISPLAY=") + display},
         "Settings: no display (SDL video driver offscreen shows no window)\n"},
        {ZOVLAUNCHER_PATH, "ZovLauncher", {}, "ZOVRUN Launcher" + not_set},
    };
    char pattern[] = "/tmp/zov_prefs_run_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    for (const auto& row : rows) {
        std::vector<std::string> env = bare;
        env.insert(env.end(), row.env.begin(), row.env.end());
        const ProgramOutcome run = RunProgram(pattern, row.program, {row.name}, env);
        EXPECT_EQ(run.code, 1) << row.name;
        EXPECT_EQ(run.err, row.err) << row.name;
    }
    std::filesystem::remove_all(pattern);
}

} // namespace
