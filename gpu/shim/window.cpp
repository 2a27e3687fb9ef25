/*
 * Creates the SDL window from the saved settings, publishes it to other threads, and pumps its
 * events until it is closed. WindowThreadMain constructs WindowSDL, sets the shared globals under
 * their mutex, then calls PollEvents in a loop. Each event goes to the installed hook first and
 * reaches the window's own handling only if the hook declines it. Size changes go into atomics for
 * other threads to read. Closing the window runs the shutdown save and ends the process.
 */
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/assert.h"
#include "common/thread.h"
#include "sdl_compat.h"
#include "window.h"
#include "zov_settings.h"

namespace Frontend {

WindowSDL* g_window = nullptr;
std::mutex g_window_mutex;
bool g_window_ready = false;
std::condition_variable g_window_cv;
std::thread g_window_thread;

namespace {

// Atomic because other threads install these hooks while the window thread may be reading them;
// null means not installed.
std::atomic<void (*)()> g_shutdown_save{nullptr};
std::atomic<EventHook> g_event_hook{nullptr};
std::atomic<TextInputHook> g_text_input_hook{nullptr};

constexpr int kPadInputDirectInput = 1;
constexpr int kDisplayModeExclusive = 2;

// Tries real fullscreen in the desktop's own mode. If a step fails, it clears the window's mode,
// which in SDL means borderless fullscreen, and asks for fullscreen again.
void SwitchToExclusiveFullscreen(SDL_Window* window) {
    const SDL_DisplayMode* mode = SDL3::GetDesktopDisplayMode(SDL3::GetDisplayForWindow(window));
    if (mode != nullptr && SDL3::SetWindowFullscreenMode(window, mode) &&
        SDL3::SetWindowFullscreen(window, true)) {
        std::printf("Display: exclusive fullscreen %dx%d @ %.0f Hz\n", mode->w, mode->h,
                    static_cast<double>(mode->refresh_rate));
        return;
    }
    std::printf("Display: exclusive fullscreen unavailable (%s); borderless instead\n",
                SDL_GetError());
    SDL3::SetWindowFullscreenMode(window, nullptr);
    SDL3::SetWindowFullscreen(window, true);
}

} // namespace

void SetShutdownSave(void (*save)()) {
    g_shutdown_save.store(save);
}

WindowSDL::WindowSDL(int width_, int height_, const char* title) : width{width_}, height{height_} {
    const ZovSettings::Values& settings = ZovSettings::Get();
    // The joystick hints must precede InitSubSystem, because SDL's gamepad drivers read them as
    // they start.
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    if (settings.pad_input.load() == kPadInputDirectInput) {
        SDL_SetHint("SDL_XINPUT_ENABLED", "0");
        SDL_SetHint("SDL_JOYSTICK_RAWINPUT", "0");
        SDL_SetHint("SDL_JOYSTICK_DIRECTINPUT", "1");
        std::printf("Gamepads: DirectInput\n");
    } else {
        SDL_SetHint("SDL_JOYSTICK_DIRECTINPUT", "0");
        std::printf("Gamepads: XInput\n");
    }
    if (!SDL3::InitSubSystem(SDL3::INIT_VIDEO | SDL3::INIT_GAMEPAD)) {
        UNREACHABLE_MSG("Failed to initialize SDL video: {}", SDL_GetError());
    }

    const SDL3::PropertiesID props = SDL3::CreateProperties();
    SDL3::SetStringProperty(props, SDL3::PROP_WINDOW_CREATE_TITLE_STRING, title);
    SDL3::SetNumberProperty(props, SDL3::PROP_WINDOW_CREATE_X_NUMBER, SDL3::WINDOWPOS_CENTERED);
    SDL3::SetNumberProperty(props, SDL3::PROP_WINDOW_CREATE_Y_NUMBER, SDL3::WINDOWPOS_CENTERED);
    std::printf("Display: window %dx%d\n", width_, height_);
    SDL3::SetNumberProperty(props, SDL3::PROP_WINDOW_CREATE_WIDTH_NUMBER, width_);
    SDL3::SetNumberProperty(props, SDL3::PROP_WINDOW_CREATE_HEIGHT_NUMBER, height_);
    SDL3::SetBooleanProperty(props, SDL3::PROP_WINDOW_CREATE_RESIZABLE_BOOLEAN, true);
    SDL3::SetBooleanProperty(props, SDL3::PROP_WINDOW_CREATE_VULKAN_BOOLEAN, true);

    bool exclusive = false;
    bool fullscreen = settings.fullscreen.load();
    // When set, the variable overrides both settings: a value starting with '1' gives fullscreen,
    // anything else a plain window, and exclusive mode is not tried.
    if (const char* forced = std::getenv("ZOV_FULLSCREEN")) {
        fullscreen = forced[0] == '1';
    } else if (settings.display_mode.load() == kDisplayModeExclusive) {
        // Exclusive mode starts from a normal window, because SwitchToExclusiveFullscreen needs an
        // existing window to find its display.
        fullscreen = false;
        exclusive = true;
        SDL_SetHint("SDL_VIDEO_MINIMIZE_ON_FOCUS_LOSS", "1");
    }
    SDL3::SetBooleanProperty(props, SDL3::PROP_WINDOW_CREATE_FULLSCREEN_BOOLEAN, fullscreen);

    base_title = title;
    window = SDL3::CreateWindowWithProperties(props);
    SDL3::DestroyProperties(props);
    ASSERT_MSG(window != nullptr, "Failed to create window: {}", SDL_GetError());
    if (exclusive) {
        SwitchToExclusiveFullscreen(window);
    }

    const char* driver = SDL_GetCurrentVideoDriver();
    const std::string_view driver_name = driver != nullptr ? driver : "";
    const SDL3::PropertiesID window_props = SDL3::GetWindowProperties(window);
    if (driver_name == "x11") {
        window_info.type = WindowSystemType::X11;
        window_info.display_connection =
            SDL3::GetPointerProperty(window_props, SDL3::PROP_WINDOW_X11_DISPLAY_POINTER, nullptr);
        // An X11 window is a number, not a pointer, so it is widened to pointer size and carried
        // in the void pointer field.
        window_info.render_surface = reinterpret_cast<void*>(static_cast<uptr>(
            SDL3::GetNumberProperty(window_props, SDL3::PROP_WINDOW_X11_WINDOW_NUMBER, 0)));
    } else if (driver_name == "wayland") {
        window_info.type = WindowSystemType::Wayland;
        window_info.display_connection = SDL3::GetPointerProperty(
            window_props, SDL3::PROP_WINDOW_WAYLAND_DISPLAY_POINTER, nullptr);
        window_info.render_surface = SDL3::GetPointerProperty(
            window_props, SDL3::PROP_WINDOW_WAYLAND_SURFACE_POINTER, nullptr);
    } else {
        UNREACHABLE_MSG("Unsupported SDL video driver {}", driver != nullptr ? driver : "(none)");
    }

    // Replaces the requested size with the real one in pixels; on a display scaled by 2, a
    // 1280x720 request may read back as 2560x1440.
    ReadPixelSize();
    LOG_INFO("Frontend", "Window {}x{} on {}", GetWidth(), GetHeight(), driver_name);
}

void WindowSDL::ReadPixelSize() {
    int w = 0;
    int h = 0;
    SDL3::GetWindowSizeInPixels(window, &w, &h);
    width.store(w);
    height.store(h);
}

void SetEventHooks(EventHook handle, TextInputHook text_input) {
    g_text_input_hook.store(text_input);
    g_event_hook.store(handle);
}

bool WindowSDL::PollEvents() {
    if (const TextInputHook text_input = g_text_input_hook.load()) {
        text_input(window);
    }
    // Loaded once per drain, so a hook installed meanwhile takes effect from the next call.
    const EventHook hook = g_event_hook.load();
    SDL3::Event event;
    while (SDL3::PollEvent(&event)) {
        // A consumed event skips everything below, so a hook that took resize or close events
        // would keep the window from acting on them.
        if (hook != nullptr && hook(event.raw)) {
            continue;
        }
        switch (event.type) {
        case SDL3::EventType::Quit:
        case SDL3::EventType::WindowCloseRequested:
            is_open.store(false);
            break;
        case SDL3::EventType::WindowResized:
        case SDL3::EventType::WindowPixelSizeChanged:
        case SDL3::EventType::WindowRestored:
        case SDL3::EventType::WindowMaximized:
            // Restoring needs this as much as resizing does, since minimising stored 0 x 0.
            ReadPixelSize();
            break;
        case SDL3::EventType::WindowMinimized:
            // Nothing is shown while minimised: the presenter skips its frames.
            width.store(0);
            height.store(0);
            break;
        case SDL3::EventType::KeyDown:
            // Key repeats are ignored, or holding F11 would keep toggling fullscreen.
            if (event.key == SDLK_F11 && !event.repeat) {
                SDL3::SetWindowFullscreen(window, !SDL3::IsWindowFullscreen(window));
            }
            break;
        case SDL3::EventType::Other:
            break;
        }
    }
    return IsOpen();
}

void WindowThreadMain(int width, int height, std::string title) {
    Common::SetCurrentThreadName("zov:window");
    auto* window = new WindowSDL(width, height, title.c_str());
    {
        // The window is fully built before the lock is taken, so a thread that sees g_window_ready
        // set also sees a usable pointer.
        std::scoped_lock lock{g_window_mutex};
        g_window = window;
        g_window_ready = true;
    }
    g_window_cv.notify_all();
    while (window->PollEvents()) {
        SDL_Delay(2);
    }
    LOG_INFO("Frontend", "Window closed by user");
    // The save must run here, since _exit runs no destructors or exit handlers that could do it
    // later.
    if (auto save = g_shutdown_save.load()) {
        save();
    }
    // _exit does not flush stdio, so buffered output would otherwise be lost.
    std::fflush(stdout);
    _exit(0);
}

} // namespace Frontend
