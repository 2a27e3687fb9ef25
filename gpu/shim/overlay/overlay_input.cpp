// The window's events into ImGui 1.86, which takes held keys by scancode
// (io.KeysDown with io.KeyMap), the mouse as held state, and gamepads as
// navigation inputs: the menu's keys and the rule that an open menu takes
// the keyboard and the mouse.
#include <utility>

#include "overlay/overlay_state.h"
#include "overlay/zov_overlay.h"

namespace ZovOverlay {
namespace Detail {
namespace {

// One pad button and the ImGui navigation slot it drives while the menu is open.
struct NavButton {
    SDL_GameControllerButton button;
    ImGuiNavInput input;
};
// Back and Start have no navigation input in 1.86.
constexpr NavButton kNavButtons[] = {
    {SDL_CONTROLLER_BUTTON_A, ImGuiNavInput_Activate},
    {SDL_CONTROLLER_BUTTON_B, ImGuiNavInput_Cancel},
    {SDL_CONTROLLER_BUTTON_X, ImGuiNavInput_Menu},
    {SDL_CONTROLLER_BUTTON_Y, ImGuiNavInput_Input},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, ImGuiNavInput_DpadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, ImGuiNavInput_DpadRight},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, ImGuiNavInput_DpadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, ImGuiNavInput_DpadDown},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, ImGuiNavInput_FocusPrev},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, ImGuiNavInput_FocusNext},
};

// True means that the menu consumed the key. Insert is tested before the open check because it
// must also work while the menu is closed.
bool KeyEvent(State& state, const SDL_KeyboardEvent& key) {
    const bool down = key.type == SDL_KEYDOWN;
    // Key repeats are ignored here; holding Insert would otherwise flip the menu open and shut.
    if (down && !key.repeat && key.keysym.sym == SDLK_INSERT) {
        SetOpen(!state.menu_open);
        return true;
    }
    if (!state.menu_open) {
        return false;
    }
    if (down && !key.repeat && key.keysym.sym == SDLK_ESCAPE) {
        SetOpen(false);
        return true;
    }
    ImGuiIO& io = ImGui::GetIO();
    const SDL_Keymod mods = static_cast<SDL_Keymod>(key.keysym.mod);
    // The modifiers come from the mask carried by each event, so they are right even if the
    // modifier's own key press was never seen here.
    io.KeyCtrl = (mods & KMOD_CTRL) != 0;
    io.KeyShift = (mods & KMOD_SHIFT) != 0;
    io.KeyAlt = (mods & KMOD_ALT) != 0;
    const int scancode = key.keysym.scancode;
    // A scancode beyond the KeysDown array is not stored, but is still consumed below.
    if (scancode >= 0 && scancode < static_cast<int>(std::size(io.KeysDown))) {
        io.KeysDown[scancode] = down;
    }
    return true;
}

bool ButtonEvent(State& state, const SDL_ControllerButtonEvent& event) {
    const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
    // The stick state is recorded before the open check, since the L3+R3 chord has to be
    // recognised while the menu is closed.
    if (event.button == SDL_CONTROLLER_BUTTON_LEFTSTICK) {
        state.l3_down = down;
    } else if (event.button == SDL_CONTROLLER_BUTTON_RIGHTSTICK) {
        state.r3_down = down;
    }
    const bool stick = event.button == SDL_CONTROLLER_BUTTON_LEFTSTICK ||
                       event.button == SDL_CONTROLLER_BUTTON_RIGHTSTICK;
    // The event itself must be a stick press: pressing A while both sticks are held down does not
    // toggle the menu again.
    if (down && stick && state.l3_down && state.r3_down) {
        SetOpen(!state.menu_open);
        return true;
    }
    if (!state.menu_open) {
        return false;
    }
    for (const NavButton& nav : kNavButtons) {
        if (nav.button == event.button) {
            // Navigation inputs are analog in ImGui, so a button is either fully pressed or
            // released. The value stays in the state until the release event arrives.
            state.nav_inputs[nav.input] = down ? 1.0f : 0.0f;
        }
    }
    // Buttons without a mapping, such as Start, are consumed too.
    return true;
}

bool MouseEvent(const SDL_Event& event) {
    ImGuiIO& io = ImGui::GetIO();
    switch (event.type) {
    case SDL_MOUSEMOTION: {
        // SDL reports window coordinates, while ImGui is given pixels: at a density of 2, x = 300
        // becomes 600.
        const float density = WindowPixelDensity(event.motion.windowID);
        io.MousePos = ImVec2(static_cast<float>(event.motion.x) * density,
                             static_cast<float>(event.motion.y) * density);
        return true;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const bool down = event.type == SDL_MOUSEBUTTONDOWN;
        switch (event.button.button) {
        case SDL_BUTTON_LEFT:
            io.MouseDown[0] = down;
            break;
        case SDL_BUTTON_RIGHT:
            io.MouseDown[1] = down;
            break;
        case SDL_BUTTON_MIDDLE:
            io.MouseDown[2] = down;
            break;
        default:
            break;
        }
        return true;
    }
    case SDL_MOUSEWHEEL:
        if (event.wheel.x != 0 || event.wheel.y != 0) {
            // Added up, not assigned, because several wheel events can arrive before the next
            // frame reads them.
            io.MouseWheelH += static_cast<float>(event.wheel.x);
            io.MouseWheel += static_cast<float>(event.wheel.y);
        }
        return true;
    default:
        return false;
    }
}

} // namespace

// KeyMap holds indexes into KeysDown, so its values must be the same scancodes that KeyEvent uses
// as indexes.
void MapKeys(ImGuiIO& io) {
    constexpr std::pair<ImGuiKey, SDL_Scancode> keys[] = {
        {ImGuiKey_Tab, SDL_SCANCODE_TAB},
        {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
        {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT},
        {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
        {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},
        {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
        {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN},
        {ImGuiKey_Home, SDL_SCANCODE_HOME},
        {ImGuiKey_End, SDL_SCANCODE_END},
        {ImGuiKey_Delete, SDL_SCANCODE_DELETE},
        {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
        {ImGuiKey_Space, SDL_SCANCODE_SPACE},
        {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
        {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},
        {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
    };
    for (const auto& [key, scancode] : keys) {
        io.KeyMap[key] = scancode;
    }
}

} // namespace Detail

bool HandleEvent(const SDL_Event& event) {
    Detail::State& state = Detail::Get();
    // Held for the whole dispatch, as the handlers change both the shared state and ImGui's IO;
    // SetOpen is therefore called with this lock held.
    std::scoped_lock lock{state.imgui_mutex};
    // The handlers use ImGui::GetIO, which needs a live context.
    if (!state.initialized) {
        return false;
    }
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        // Keys and buttons are passed on even with the menu closed, because their handlers look
        // for the opening shortcut; text and mouse events are gated here instead.
        return Detail::KeyEvent(state, event.key);
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        return Detail::ButtonEvent(state, event.cbutton);
    case SDL_TEXTINPUT:
        if (!state.menu_open) {
            return false;
        }
        ImGui::GetIO().AddInputCharactersUTF8(event.text.text);
        return true;
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
        return state.menu_open && Detail::MouseEvent(event);
    default:
        return false;
    }
}

} // namespace ZovOverlay
