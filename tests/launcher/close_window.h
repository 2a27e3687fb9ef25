#pragma once

// Closing a tool's window from outside, as a window manager does: the X server
// hands it WM_DELETE_WINDOW. Apart from the tests, whose test framework and
// Xlib's macros do not mix.

struct SDL_Window;

// False when the window is not an X11 window.
bool CloseFromOutside(SDL_Window* window);
