// zovprefs: edits zovrun.ini outside the game. Exit code 1 without a window.
#include <SDL.h>

#include "prefs_app.h"

int main(int, char**) {
    PrefsApp app;
    if (!PrefsOpen(&app, ZovConfigPath())) {
        return 1;
    }
    const int code = PrefsRun(&app);
    PrefsClose(&app);
    SDL_Quit();
    return code;
}
