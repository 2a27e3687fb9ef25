// ZovLauncher: prepares the game once and starts zovrun and zovprefs.
#include <SDL.h>

#include "launcher_app.h"
#include "zov_ini.h"

int main(int, char**) {
    LauncherApp app;
    if (!LauncherOpen(&app, ZovLauncherOwnFolders(), ZovConfigPath())) {
        return 1;
    }
    const int code = LauncherRun(&app);
    LauncherClose(&app);
    SDL_Quit();
    return code;
}
