#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <imgui.h>

#include "launcher_app.h"
#include "launcher_argv.h"
#include "close_window.h"
#include "read_file.h"
#include "ui_driver.h"
#include "zov_ini.h"

namespace {

namespace fs = std::filesystem;
using namespace TestSupport;

void WriteText(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) {
        chmod(path.c_str(), 0755);
    }
}

class LauncherWindowTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zov_launcher_ui_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        config_ = (dir_ / "bin" / "zovrun.ini").string();
        folders_ = ZovLauncherFoldersOf((dir_ / "bin" / "ZovLauncher").string());
        game_ = (dir_ / "My \"Game\" \\").string();
        WriteText(fs::path(game_) / "eboot.bin", "e");
        // zovrun and zovprefs stubs write their folder and arguments.
        for (const char* name : {"zovrun", "zovprefs"}) {
            WriteText(fs::path(folders_.launcher) / name,
                      "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > "
                      "\"$0.record\"\n",
                      true);
        }
    }
    void TearDown() override {
        if (open_) {
            LauncherClose(&app_);
        }
        fs::remove_all(dir_);
    }
    void Open() {
        ASSERT_TRUE(LauncherOpen(&app_, folders_, config_.c_str())) << "no window";
        open_ = true;
        Frame();
        Frame();
    }
    void Frame() {
        SDL_Event event;
        while (!app_.done && SDL_PollEvent(&event)) {
            LauncherHandleEvent(&app_, event);
        }
        if (!app_.done) {
            LauncherFrame(&app_);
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
    }
    // The message boxes waiting in the window, the one shown first.
    const std::deque<ZovMessage>& Boxes() { return app_.ui.messages; }
    // Answers the box shown by clicking its button: "OK", "Yes" or "No".
    void Answer(const std::string& button) {
        WaitUntilSettled("box " + button, [this] { Frame(); });
        Click("box " + button);
    }
    // Frames until the preparation has ended.
    void WaitWhileBusy() {
        for (int i = 0; i < 1000 && app_.busy; ++i) {
            Frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(app_.busy);
    }
    // A bundled interpreter stub that fails the script named fail and makes
    // the three files in its --out folder. A held stub waits for Release()
    // before each script, so the test acts while the preparation still runs.
    void Interpreter(const std::string& fail, bool held = false) {
        const std::string wait =
            held ? "i=0; while [ ! -e '" + ReleasePath() + "' ] && [ $i -lt 3000 ]; do "
                   "sleep 0.01; i=$((i+1)); done\n"
                 : "";
        WriteText(fs::path(folders_.launcher) / "python" / "bin" / "python3",
                  "#!/bin/sh\n" + wait + "script=$(basename \"$1\")\necho ran $script\n"
                  "[ \"$script\" = \"" + fail + "\" ] && exit 1\nfor out; do :; done\n"
                  "[ \"$script\" = link_modules.py ] && touch \"$out/boot-linked.bin\" "
                  "\"$out/import-aliases.txt\" \"$out/content.bin\"\nexit 0\n",
                  true);
    }
    std::string ReleasePath() const { return (dir_ / "release").string(); }
    void Release() { WriteText(ReleasePath(), ""); }
    std::string Record(const char* program) {
        const std::string path = folders_.launcher + "/" + program + ".record";
        for (int i = 0; i < 500 && ReadFile(path).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ReadFile(path);
    }

    fs::path dir_;
    std::string config_;
    ZovLauncherFolders folders_;
    std::string game_;
    LauncherApp app_;
    bool open_ = false;
};

TEST_F(LauncherWindowTest, TilesAndKeysFollowTheGameFolder) {
    Open();
    EXPECT_FALSE(ZovWidgets::Find("PLAY")->enabled);
    EXPECT_STREQ(LauncherPlayHint(app_), "Install first: choose the game folder");
    Click("PLAY");
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, "Choose the game folder first (Install).");
    // The box covers the tiles: a click reaches only its button.
    Click("EXIT");
    EXPECT_FALSE(app_.done);
    Answer("OK");
    EXPECT_TRUE(Boxes().empty());

    // Another program sets game_dir; the launcher sees it when focused.
    const char* key = "game_dir";
    const char* value = game_.c_str();
    ASSERT_EQ(ZovIniSaveValues(config_.c_str(), &key, &value, 1), 1);
    SDL_Event focus{};
    focus.type = SDL_WINDOWEVENT;
    focus.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
    SDL_PushEvent(&focus);
    Frame();
    Frame();
    EXPECT_EQ(app_.game, game_);
    EXPECT_TRUE(ZovWidgets::Find("PLAY")->enabled);
    EXPECT_STREQ(LauncherPlayHint(app_), "First start: the game is prepared once");

    // Enter with no keyboard tile does nothing; the first arrow picks tile 1.
    PushKey(SDLK_RETURN);
    Frame();
    EXPECT_TRUE(Boxes().empty());
    PushKey(SDLK_RIGHT);
    Frame();
    EXPECT_EQ(app_.keyboard, kTilePlay);
    EXPECT_TRUE(LauncherTileSelected(app_, kTilePlay));
    PushKey(SDLK_DOWN);
    Frame();
    EXPECT_EQ(app_.keyboard, kTileExit);
    PushKey(SDLK_UP);
    PushKey(SDLK_SPACE);  // Play on an unprepared game asks; No leaves it
    Frame();
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].caption, "Play");
    EXPECT_EQ(Boxes()[0].icon, ZovMessageIcon::Question);
    Answer("No");
    EXPECT_TRUE(Boxes().empty());
    EXPECT_FALSE(app_.busy);
    Click("SETTINGS");
    EXPECT_EQ(Record("zovprefs"), folders_.launcher + "\n");
    EXPECT_EQ(LauncherTileAt(49, 140), -1);
    EXPECT_EQ(LauncherTileAt(749, 499), kTileExit);
    EXPECT_EQ(LauncherTileAt(750, 499), -1);
}

TEST_F(LauncherWindowTest, InstallPreparesAndPlayStartsTheGame) {
    Interpreter("none", true);
    Open();
    LauncherInstallFolder(&app_, (dir_ / "elsewhere").string());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].caption, "Install");
    EXPECT_EQ(Boxes()[0].icon, ZovMessageIcon::Warning);
    EXPECT_TRUE(ReadFile(config_).empty());
    PushKey(SDLK_ESCAPE);  // answers the box, and does not end the launcher
    Frame();
    Frame();
    EXPECT_TRUE(Boxes().empty());
    EXPECT_FALSE(app_.done);

    LauncherInstallFolder(&app_, game_);
    EXPECT_TRUE(app_.busy);
    Frame();
    for (int tile = 0; tile < kTileCount; ++tile) {
        EXPECT_TRUE(LauncherTileDisabled(app_, tile));
    }
    // Neither Escape nor closing ends the launcher while it prepares.
    PushKey(SDLK_ESCAPE);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    Frame();
    EXPECT_TRUE(app_.busy);
    Release();
    WaitWhileBusy();
    EXPECT_FALSE(app_.done);
    ASSERT_EQ(Boxes().size(), 2u);
    EXPECT_EQ(Boxes()[0].text, "The game is being prepared. Please wait until it has finished.");
    EXPECT_EQ(Boxes()[1].text, "The game is ready. Press Play.");
    Answer("OK");
    Answer("OK");
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(ReadFile(config_), "game_dir=" + game_ + "\n");
    EXPECT_EQ(ReadFile(folders_.data + "/prepared.stamp"), "v1\n" + game_ + "\n");

    Click("PLAY");
    EXPECT_TRUE(app_.done);
    ZovArgv argv;
    ASSERT_EQ(ZovLauncherPlayArgv(&argv, folders_.data, game_), 1);
    std::string expected = folders_.launcher + "\n";
    for (const std::string& item : argv) {
        expected += "[" + item + "]\n";
    }
    EXPECT_EQ(Record("zovrun"), expected);
}

// The picker is opaque over the tiles, and Choose takes a typed path without
// Enter first.
TEST_F(LauncherWindowTest, PickerIsOpaqueAndChooseTakesTheTypedPath) {
    Interpreter("none");
    Open();
    Click("INSTALL");
    ASSERT_TRUE(app_.picker.open);
    WaitUntilSettled("picker Choose", [this] { Frame(); });
    // A point of the picker's list over the red Play tile: the window's own colour.
    uint8_t pixel[4] = {};
    const SDL_Rect point{720, 150, 1, 1};
    ASSERT_EQ(SDL_RenderReadPixels(app_.ui.renderer, &point, SDL_PIXELFORMAT_RGBA32, pixel, 4), 0);
    const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    EXPECT_EQ(pixel[0], static_cast<int>(background.x * 255.0f + 0.5f));
    EXPECT_EQ(pixel[1], static_cast<int>(background.y * 255.0f + 0.5f));
    EXPECT_EQ(pixel[2], static_cast<int>(background.z * 255.0f + 0.5f));

    std::snprintf(app_.picker.typed, sizeof app_.picker.typed, "%s", game_.c_str());
    Click("picker Choose");
    EXPECT_FALSE(app_.picker.open);
    WaitWhileBusy();
    EXPECT_EQ(ReadFile(config_), "game_dir=" + game_ + "\n");
}

// A folder whose path the settings file would change when reading it back,
// or that would add a line of its own, is refused and nothing is written.
TEST_F(LauncherWindowTest, InstallRefusesPathsTheSettingsFileCannotKeep) {
    Open();
    for (const std::string name : {"Game ", "Game\t", "Game\nupscaler=dlss", "Game\r"}) {
        const std::string folder = (dir_ / name).string();
        WriteText(fs::path(folder) / "eboot.bin", "e");
        LauncherInstallFolder(&app_, folder);
        ASSERT_EQ(Boxes().size(), 1u) << name;
        EXPECT_EQ(Boxes()[0].caption, "Install");
        EXPECT_EQ(Boxes()[0].icon, ZovMessageIcon::Warning);
        EXPECT_EQ(Boxes()[0].text,
                  "The settings file cannot keep that folder's path: it ends in a blank or holds "
                  "a line break.\nRename the folder, or choose another.");
        EXPECT_FALSE(app_.busy) << name;
        EXPECT_FALSE(fs::exists(config_)) << name;
        EXPECT_TRUE(app_.game.empty()) << name;
        Answer("OK");
    }
}

TEST_F(LauncherWindowTest, FailedStepIsReportedAndPlayAsksAgain) {
    Interpreter("content_profile.py");
    Open();
    LauncherInstallFolder(&app_, game_);
    Frame();
    const std::string progress = LauncherProgressText(app_.step);
    EXPECT_TRUE(progress.starts_with("Preparing the game, step ")) << progress;
    WaitWhileBusy();
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].caption, "Install");
    EXPECT_EQ(Boxes()[0].text,
              "Preparing the game failed at step 2 of 3 (the script reported an error).\nThe "
              "details are in:\n" + folders_.data + "/prepare.log");
    EXPECT_FALSE(fs::exists(folders_.data + "/prepared.stamp"));
    Answer("OK");

    // Play asks to prepare, in the window and on standard error; Yes prepares
    // and then starts the game.
    Interpreter("none");
    testing::internal::CaptureStderr();
    Click("PLAY");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Play: The game has to be prepared once before the first start. It can take a few "
              "minutes.\n\nPrepare it now?\n");
    ASSERT_EQ(Boxes().size(), 1u);
    Answer("Yes");
    EXPECT_TRUE(app_.busy);
    WaitWhileBusy();
    EXPECT_TRUE(app_.done);
    EXPECT_NE(Record("zovrun").find("[--app0]\n[" + game_ + "]\n"), std::string::npos);
}

// Closing the window once while the game is being prepared shows the refusal
// once.
TEST_F(LauncherWindowTest, OneCloseRequestShowsOneBox) {
    Open();
    app_.busy = true;  // as while the worker runs
    ASSERT_TRUE(CloseFromOutside(app_.ui.window)) << SDL_GetError();
    for (int i = 0; i < 200 && Boxes().empty(); ++i) {
        Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 5; ++i) {
        Frame();
    }
    app_.busy = false;
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, "The game is being prepared. Please wait until it has finished.");
    EXPECT_FALSE(app_.done);
}

TEST_F(LauncherWindowTest, ProgramsThatDoNotStartAreNamed) {
    fs::remove(fs::path(folders_.launcher) / "zovprefs");
    Open();
    Click("SETTINGS");
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].caption, "Launcher");
    EXPECT_TRUE(Boxes()[0].text.starts_with("Could not start zovprefs (error 2).\n"));
    Answer("OK");
    Click("EXIT");
    EXPECT_TRUE(app_.done);
}

} // namespace
