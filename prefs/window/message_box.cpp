#include "message_box.h"

#include <SDL.h>

namespace {

ZovMessageHook message_hook = nullptr;

Uint32 FlagOf(ZovMessageIcon icon) {
    switch (icon) {
    case ZovMessageIcon::Warning:
        return SDL_MESSAGEBOX_WARNING;
    case ZovMessageIcon::Error:
        return SDL_MESSAGEBOX_ERROR;
    default:  // SDL has no question icon
        return SDL_MESSAGEBOX_INFORMATION;
    }
}

} // namespace

int ZovMessageBox(SDL_Window* parent, const char* caption, const char* text, ZovMessageIcon icon,
                  bool yes_no) {
    if (message_hook != nullptr) {
        return message_hook(caption, text, icon, yes_no);
    }
    const SDL_MessageBoxButtonData ok[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 1, "OK"}};
    const SDL_MessageBoxButtonData yes_or_no[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"}};
    const SDL_MessageBoxData box{FlagOf(icon), parent, caption, text, yes_no ? 2 : 1,
                                 yes_no ? yes_or_no : ok, nullptr};
    int pressed = 0;
    return SDL_ShowMessageBox(&box, &pressed) == 0 ? pressed : 0;
}

void ZovSetMessageHook(ZovMessageHook hook) {
    message_hook = hook;
}
