/*
 * Checks for a window system in two ways: through the environment before video starts, and through
 * the name of SDL's active driver afterwards.
 */
#include "sdl_display.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>

namespace SDL3 {
namespace {

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

bool HaveDisplay() {
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
}

bool VideoOnWindowSystem() {
    const char* driver = SDL_GetCurrentVideoDriver();
    // The name is null until video is initialized, which counts as no window system.
    return driver != nullptr &&
           (std::strcmp(driver, "x11") == 0 || std::strcmp(driver, "wayland") == 0);
}

} // namespace SDL3
