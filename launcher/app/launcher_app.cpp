/*
 * Runs the launcher's event loop and decides what a tile press, a key or a worker event leads to.
 * LauncherRun passes SDL events to LauncherHandleEvent, which turns clicks and keys into
 * LauncherActivate, and then draws a frame. Install goes through the folder picker to
 * LauncherInstallFolder and LauncherStartPrepare; the worker thread started there reports back
 * through two registered SDL events, and PrepareEnded joins it on the window thread. Play starts a
 * prepared game or asks to prepare it first. While the busy flag is set, tiles, closing and a
 * second preparation are blocked.
 */
#include "launcher_app.h"

#include <SDL.h>

#include <cstdio>

#include "launcher_argv.h"
#include "launcher_prepare.h"
#include "launcher_process.h"
#include "message_box.h"
#include "zov_ini.h"

namespace {

void ReadGameDir(LauncherApp* app) {
    // Room for 1023 characters and the nul, the same limit LauncherInstallFolder puts on a folder
    // before saving it.
    char value[1024];
    ZovIniLoadValue(app->config, "game_dir", value, sizeof value);
    app->game = value;
}

// Starts a program of ours from the launcher's folder.
bool Start(LauncherApp* app, const char* name, const ZovArgv& arguments) {
    int error = 0;
    if (ZovLauncherSpawn(app->folders.launcher + "/" + name, arguments, app->folders.launcher,
                         &error)) {
        return true;
    }
    ZovMessageBox(&app->ui, "Launcher", ZovLauncherStartFailureText(name, error).c_str(),
                  ZovMessageIcon::Error);
    return false;
}

// SDL_PushEvent may be called from another thread, so the worker uses it to wake the window thread
// out of SDL_WaitEventTimeout.
void PushWorkerEvent(uint32_t type, int code) {
    SDL_Event event{};
    event.type = type;
    event.user.code = code;
    SDL_PushEvent(&event);
}

void PrepareThread(LauncherApp* app) {
    const uint32_t step_event = app->first_event;
    const ZovPrepareOutcome outcome =
        ZovLauncherPrepare(app->folders, app->worker_game, [app, step_event](int step) {
            // The step is stored before its event is pushed, so the frame drawn for that event
            // shows the new step.
            app->step = step;
            PushWorkerEvent(step_event, 0);
        });
    // The error is written before the end event is pushed, and PrepareEnded joins the thread
    // before reading it, so the plain string needs no lock.
    app->error = outcome.error;
    PushWorkerEvent(app->first_event + 1, outcome.ok);
}

void PrepareEnded(LauncherApp* app, bool ok) {
    if (app->worker.joinable()) {
        // The worker pushed its end event as its last act, so this wait is short. The thread must
        // be joined before LauncherStartPrepare assigns a new one: assigning over a joinable
        // std::thread ends the process.
        app->worker.join();
    }
    app->busy = false;
    if (ok && app->play_after) {
        LauncherPlay(app);
    } else if (ok) {
        ZovMessageBox(&app->ui, "Install", "The game is ready. Press Play.",
                      ZovMessageIcon::Information);
    } else {
        ZovMessageBox(&app->ui, "Install",
                      app->error.empty() ? "Preparing the game failed." : app->error.c_str(),
                      ZovMessageIcon::Error);
    }
}

void HandleKey(LauncherApp* app, int key) {
    switch (key) {
    case SDLK_LEFT:
    case SDLK_RIGHT:
    case SDLK_UP:
    case SDLK_DOWN:
        app->keyboard = LauncherMoveTile(app->keyboard, key);
        // LauncherTileSelected prefers the hovered tile, so the hover is dropped or the cursor key
        // would show no effect until the mouse left the tile.
        app->hover = -1;
        break;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
    case SDLK_SPACE:
        // No keyboard tile exists until the first cursor key, so Enter and Space do nothing before
        // that, even with the mouse over a tile.
        if (app->keyboard >= 0) {
            LauncherActivate(app, app->keyboard);
        }
        break;
    case SDLK_ESCAPE:
        if (!app->busy) {
            app->done = true;
        }
        break;
    default:
        break;
    }
}

} // namespace

// The right and bottom edges are exclusive. Tile 0 covers x from 50 to 389; x from 390 to 409 is
// the gap before tile 1 and gives -1.
int LauncherTileAt(int x, int y) {
    for (int tile = 0; tile < kTileCount; ++tile) {
        if (x >= kTileLeft[tile] && x < kTileLeft[tile] + kTileWidth && y >= kTileTop[tile] &&
            y < kTileTop[tile] + kTileHeight) {
            return tile;
        }
    }
    return -1;
}

// The tiles form a two by two grid in which bit 0 of the number is the column and bit 1 the row,
// so flipping a bit moves and also wraps around. Down from tile 1 gives 3, and Right from tile 1
// gives 0. With no tile yet, the move starts from 0, so the first Right gives 1.
int LauncherMoveTile(int tile, int key) {
    tile = tile < 0 ? 0 : tile;
    if (key == SDLK_LEFT || key == SDLK_RIGHT) {
        return tile ^ 1;
    }
    if (key == SDLK_UP || key == SDLK_DOWN) {
        return tile ^ 2;
    }
    return tile;
}

bool LauncherOpen(LauncherApp* app, const ZovLauncherFolders& folders, const char* config) {
    app->folders = folders;
    app->config = config;
    ReadGameDir(app);
    if (!ZovUi::Open(&app->ui, "ZOVRUN Launcher", 800, 560)) {
        return false;
    }
    // SDL hands out consecutive event numbers: the first means a changed step, the next one the
    // end of the worker. It returns the largest uint32_t value when too few are left.
    app->first_event = SDL_RegisterEvents(2);
    return app->first_event != static_cast<uint32_t>(-1);
}

void LauncherClose(LauncherApp* app) {
    // Destroying a joinable std::thread ends the process, so a worker still running is waited for
    // here.
    if (app->worker.joinable()) {
        app->worker.join();
    }
    ZovUi::Close(&app->ui);
}

void LauncherRequestClose(LauncherApp* app) {
    if (app->busy) {
        ZovMessageBox(&app->ui, "Launcher",
                      "The game is being prepared. Please wait until it has finished.",
                      ZovMessageIcon::Information);
        return;
    }
    app->done = true;
}

void LauncherHandleEvent(LauncherApp* app, const SDL_Event& event) {
    if (event.type == app->first_event) {
        return;  // the step changed: the next frame shows it
    }
    // The worker's end is handled before the picker and message box test below; otherwise an open
    // box would swallow it and busy would stay set.
    if (event.type == app->first_event + 1) {
        PrepareEnded(app, event.user.code != 0);
        return;
    }
    if (event.type == SDL_QUIT ||
        (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
        LauncherRequestClose(app);
        return;
    }
    // While busy the folder is not read again, so game keeps naming the folder that is being
    // prepared.
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED &&
        !app->busy) {
        ReadGameDir(app);  // another program may have changed it
    }
    ZovUi::HandleEvent(&app->ui, event);
    if (app->picker.open || !app->ui.messages.empty()) {
        return;  // the picker or a message box has the window's input
    }
    switch (event.type) {
    case SDL_MOUSEMOTION:
        app->hover = LauncherTileAt(event.motion.x, event.motion.y);
        break;
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_LEAVE) {
            app->hover = -1;
        }
        break;
    case SDL_MOUSEBUTTONUP:
        if (event.button.button == SDL_BUTTON_LEFT) {
            const int tile = LauncherTileAt(event.button.x, event.button.y);
            if (tile >= 0) {
                LauncherActivate(app, tile);
            }
        }
        break;
    case SDL_KEYDOWN:
        HandleKey(app, event.key.keysym.sym);
        break;
    default:
        break;
    }
}

void LauncherFrame(LauncherApp* app) {
    ReapStartedChildren();
    ZovUi::BeginFrame(&app->ui);
    LauncherPaint(app);
    std::string chosen;
    // The picker is drawn after the tiles, inside the same ImGui frame. A chosen folder is handled
    // at once, and messages it raises go to the same window.
    if (FolderPickerDraw(&app->picker,
                         "Choose the folder of the PS4 game (the one with eboot.bin, e.g. "
                         "CUSA58213).",
                         &chosen)) {
        LauncherInstallFolder(app, chosen);
    }
    ZovUi::EndFrame(&app->ui);
}

int LauncherRun(LauncherApp* app) {
    SDL_Cursor* hand = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
    SDL_Cursor* arrow = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
    while (!app->done) {
        SDL_Event event;
        // Waits at most 100 ms, so frames go on without input. The inner loop then empties the
        // queue, so a burst of mouse moves costs one frame, and it stops as soon as an event sets
        // done.
        if (SDL_WaitEventTimeout(&event, 100)) {
            LauncherHandleEvent(app, event);
            while (!app->done && SDL_PollEvent(&event)) {
                LauncherHandleEvent(app, event);
            }
        }
        const bool covered = app->picker.open || !app->ui.messages.empty();
        SDL_SetCursor(app->hover >= 0 && !app->busy && !covered ? hand : arrow);
        if (!app->done) {
            LauncherFrame(app);
        }
    }
    SDL_FreeCursor(hand);
    SDL_FreeCursor(arrow);
    return 0;
}

void LauncherActivate(LauncherApp* app, int tile) {
    if (app->busy) {
        return;
    }
    switch (tile) {
    case kTileInstall:
        FolderPickerOpen(&app->picker, app->game);
        break;
    case kTilePlay:
        LauncherPlay(app);
        break;
    case kTileSettings:
        Start(app, "zovprefs", {});
        break;
    case kTileExit:
        app->done = true;
        break;
    default:
        break;
    }
}

void LauncherInstallFolder(LauncherApp* app, const std::string& folder) {
    // A longer path would not fit the 1024-byte buffer ReadGameDir loads it into.
    if (folder.size() > 1023 || !ZovLauncherIsGameDir(folder)) {
        ZovMessageBox(&app->ui, "Install",
                      "That folder does not hold the game: eboot.bin is missing.\nChoose the "
                      "game's own folder (for example CUSA58213).",
                      ZovMessageIcon::Warning);
        return;
    }
    if (!ZovIniValueFits(folder.c_str())) {
        ZovMessageBox(&app->ui, "Install",
                      "The settings file cannot keep that folder's path: it ends in a blank or "
                      "holds a line break.\nRename the folder, or choose another.",
                      ZovMessageIcon::Warning);
        return;
    }
    const char* key = "game_dir";
    const char* value = folder.c_str();
    if (!ZovIniSaveValues(app->config, &key, &value, 1)) {
        ZovMessageBox(&app->ui, "Install", "The game folder could not be saved.",
                      ZovMessageIcon::Error);
        return;
    }
    // The folder in use changes after the save has succeeded, so a failed save leaves both the old
    // folder and its preparation in place.
    app->game = folder;
    LauncherStartPrepare(app, false);
}

// Has three outcomes: without a game folder it points to Install, with a prepared game it starts
// zovrun and ends the launcher, and otherwise it offers to prepare. After a yes, PrepareEnded
// calls this again because play_after is set, and the prepared game then starts.
void LauncherPlay(LauncherApp* app) {
    if (!ZovLauncherIsGameDir(app->game)) {
        ZovMessageBox(&app->ui, "Play", "Choose the game folder first (Install).",
                      ZovMessageIcon::Information);
        return;
    }
    if (ZovLauncherPrepared(app->folders.data, app->game)) {
        ZovArgv arguments;
        if (!ZovLauncherPlayArgv(&arguments, app->folders.data, app->game)) {
            ZovMessageBox(&app->ui, "Play",
                          "The prepared game files are incomplete. Use Install again to prepare "
                          "them.",
                          ZovMessageIcon::Error);
        } else if (Start(app, "zovrun", arguments)) {
            app->done = true;
        }
        return;
    }
    ZovAskYesNo(&app->ui, "Play",
                "The game has to be prepared once before the first start. It can take a few "
                "minutes.\n\nPrepare it now?",
                [app](bool yes) {
                    if (yes) {
                        LauncherStartPrepare(app, true);
                    }
                });
}

void LauncherStartPrepare(LauncherApp* app, bool play_after) {
    if (app->busy) {
        return;
    }
    app->error.clear();
    app->play_after = play_after;
    // The worker gets its own copy of the path, so it does not share the string the window thread
    // may change. These fields are set before the thread exists, which makes them visible to it
    // without a lock.
    app->worker_game = app->game;
    ZovLauncherClearStamp(app->folders.data);
    app->step = 0;
    app->busy = true;
    try {
        app->worker = std::thread(PrepareThread, app);
    } catch (const std::system_error&) {
        // No thread means no end event will come, so busy is cleared here; left set, it would
        // block the tiles and closing for good.
        app->busy = false;
        ZovMessageBox(&app->ui, "Launcher", "Could not start the preparation.",
                      ZovMessageIcon::Error);
    }
}

// This affects drawing alone. LauncherActivate does not ask it, so a click on a greyed Play tile
// still reaches LauncherPlay and its message about choosing a folder.
bool LauncherTileDisabled(const LauncherApp& app, int tile) {
    return app.busy || (tile == kTilePlay && !ZovLauncherIsGameDir(app.game));
}

bool LauncherTileSelected(const LauncherApp& app, int tile) {
    if (app.busy) {
        return false;
    }
    // The mouse wins over the keyboard; the keyboard tile shows again once the hover is -1.
    return app.hover >= 0 ? app.hover == tile : app.keyboard == tile;
}

const char* LauncherPlayHint(const LauncherApp& app) {
    if (app.busy) {
        return "";
    }
    if (!ZovLauncherIsGameDir(app.game)) {
        return "Install first: choose the game folder";
    }
    return ZovLauncherPrepared(app.folders.data, app.game) ? ""
                                                           : "First start: the game is prepared once";
}

std::string LauncherProgressText(int step) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Preparing the game, step %d of %d: %s. This runs once and can take a few "
                  "minutes.",
                  step + 1, kZovPrepareSteps, ZovLauncherStepName(step));
    return text;
}
