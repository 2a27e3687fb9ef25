#pragma once

// The tools' message boxes, through a seam: SDL_ShowMessageBox, or a
// recorder that tests install.

struct SDL_Window;

enum class ZovMessageIcon { Information, Warning, Error, Question };

// Shows text under caption; with yes_no the buttons are Yes and No. 1 for OK
// or Yes, 0 for No or when the box could not be shown.
int ZovMessageBox(SDL_Window* parent, const char* caption, const char* text, ZovMessageIcon icon,
                  bool yes_no = false);

// Replaces the box: the hook's result is the answer. Null restores SDL's.
using ZovMessageHook = int (*)(const char* caption, const char* text, ZovMessageIcon icon,
                               bool yes_no);
void ZovSetMessageHook(ZovMessageHook hook);
