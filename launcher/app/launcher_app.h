#pragma once

// The launcher: four tiles (Install, Play, Settings, Exit) in one window. It
// prepares the game once on a worker thread, starts zovrun and zovprefs, and
// keeps game_dir in the settings file. The window thread owns everything but
// the busy flag and the step, which the worker writes.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "folder_picker.h"
#include "launcher_files.h"
#include "tool_window.h"

union SDL_Event;

inline constexpr int kTileCount = 4;
enum LauncherTile { kTileInstall = 0, kTilePlay = 1, kTileSettings = 2, kTileExit = 3 };
// The tiles' places in the 800 by 560 window.
inline constexpr int kTileLeft[kTileCount] = {50, 410, 50, 410};
inline constexpr int kTileTop[kTileCount] = {140, 140, 330, 330};
inline constexpr int kTileWidth = 340, kTileHeight = 170;

struct LauncherApp {
    ZovUi::Window ui;
    ZovLauncherFolders folders;
    const char* config = nullptr;  // the settings file
    std::string game;              // game_dir
    std::atomic<bool> busy{false};
    std::atomic<int> step{0};
    bool play_after = false;
    std::string error;   // the worker's failure, read after its end event
    std::string worker_game;
    std::thread worker;
    uint32_t first_event = 0;  // the worker's two event types: step changed, ended
    int hover = -1;
    int keyboard = -1;
    FolderPicker picker;
    bool done = false;
};

// The tile under x, y, or -1.
int LauncherTileAt(int x, int y);
// The keyboard tile after a cursor key (SDL key code); tile -1 counts as 0.
int LauncherMoveTile(int tile, int key);

bool LauncherOpen(LauncherApp* app, const ZovLauncherFolders& folders, const char* config);
void LauncherClose(LauncherApp* app);
void LauncherHandleEvent(LauncherApp* app, const SDL_Event& event);
void LauncherFrame(LauncherApp* app);
int LauncherRun(LauncherApp* app);

void LauncherActivate(LauncherApp* app, int tile);
// What Install does with the folder the picker gave.
void LauncherInstallFolder(LauncherApp* app, const std::string& folder);
void LauncherPlay(LauncherApp* app);
void LauncherStartPrepare(LauncherApp* app, bool play_after);
// Closing the window: refused while the game is being prepared.
void LauncherRequestClose(LauncherApp* app);

// Whether a tile is drawn disabled or selected.
bool LauncherTileDisabled(const LauncherApp& app, int tile);
bool LauncherTileSelected(const LauncherApp& app, int tile);
// The line under the Play label ("" for none).
const char* LauncherPlayHint(const LauncherApp& app);
// The progress line while busy.
std::string LauncherProgressText(int step);

// Draws the window (launcher_paint.cpp).
void LauncherPaint(LauncherApp* app);
