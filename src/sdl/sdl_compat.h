#pragma once

// The SDL3 calls the graphics stack is written against, served by SDL2:
// window creation from a property set, window properties with the native
// handles, pixel sizes, fullscreen modes, subsystem start-up and events under
// SDL3's event names. Each call runs on the thread that owns the window, as
// in SDL3.

#include <SDL.h>
#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace SDL3 {

using u32 = std::uint32_t;
using s64 = std::int64_t;
using PropertiesID = u32;
using DisplayID = int;

// Property names of window creation and of a created window.
inline constexpr const char* PROP_WINDOW_CREATE_TITLE_STRING = "SDL.window.create.title";
inline constexpr const char* PROP_WINDOW_CREATE_X_NUMBER = "SDL.window.create.x";
inline constexpr const char* PROP_WINDOW_CREATE_Y_NUMBER = "SDL.window.create.y";
inline constexpr const char* PROP_WINDOW_CREATE_WIDTH_NUMBER = "SDL.window.create.width";
inline constexpr const char* PROP_WINDOW_CREATE_HEIGHT_NUMBER = "SDL.window.create.height";
inline constexpr const char* PROP_WINDOW_CREATE_RESIZABLE_BOOLEAN = "SDL.window.create.resizable";
inline constexpr const char* PROP_WINDOW_CREATE_VULKAN_BOOLEAN = "SDL.window.create.vulkan";
inline constexpr const char* PROP_WINDOW_CREATE_FULLSCREEN_BOOLEAN =
    "SDL.window.create.fullscreen";
inline constexpr const char* PROP_WINDOW_X11_DISPLAY_POINTER = "SDL.window.x11.display";
inline constexpr const char* PROP_WINDOW_X11_WINDOW_NUMBER = "SDL.window.x11.window";
inline constexpr const char* PROP_WINDOW_WAYLAND_DISPLAY_POINTER = "SDL.window.wayland.display";
inline constexpr const char* PROP_WINDOW_WAYLAND_SURFACE_POINTER = "SDL.window.wayland.surface";

inline constexpr u32 INIT_VIDEO = SDL_INIT_VIDEO;
inline constexpr u32 INIT_GAMEPAD = SDL_INIT_GAMECONTROLLER;
inline constexpr int WINDOWPOS_CENTERED = SDL_WINDOWPOS_CENTERED;

PropertiesID CreateProperties();
void DestroyProperties(PropertiesID props);
void SetStringProperty(PropertiesID props, const char* name, const char* value);
void SetNumberProperty(PropertiesID props, const char* name, s64 value);
void SetBooleanProperty(PropertiesID props, const char* name, bool value);
void SetPointerProperty(PropertiesID props, const char* name, void* value);
const char* GetStringProperty(PropertiesID props, const char* name, const char* fallback);
s64 GetNumberProperty(PropertiesID props, const char* name, s64 fallback);
bool GetBooleanProperty(PropertiesID props, const char* name, bool fallback);
void* GetPointerProperty(PropertiesID props, const char* name, void* fallback);

bool InitSubSystem(u32 flags);
// Null on failure (SDL_GetError tells why).
SDL_Window* CreateWindowWithProperties(PropertiesID props);
// The window's native handles under the property names above; 0 for an unknown window.
PropertiesID GetWindowProperties(SDL_Window* window);
bool GetWindowSizeInPixels(SDL_Window* window, int* width, int* height);
DisplayID GetDisplayForWindow(SDL_Window* window);
// The desktop mode of a display, or null.
const SDL_DisplayMode* GetDesktopDisplayMode(DisplayID display);
// The mode used while fullscreen; null means borderless desktop fullscreen.
bool SetWindowFullscreenMode(SDL_Window* window, const SDL_DisplayMode* mode);
bool SetWindowFullscreen(SDL_Window* window, bool fullscreen);
bool IsWindowFullscreen(SDL_Window* window);
// A presentation surface for a window created with the Vulkan property, on an instance
// with the surface extensions of the window's system. False on failure (SDL_GetError
// tells why).
bool Vulkan_CreateSurface(SDL_Window* window, VkInstance instance, VkSurfaceKHR* surface);

enum class EventType {
    Quit,
    WindowCloseRequested,
    WindowResized,
    WindowPixelSizeChanged,
    WindowMinimized,
    WindowRestored,
    WindowMaximized,
    KeyDown,
    Other,
};

struct Event {
    EventType type;
    SDL_Keycode key; // KeyDown
    bool repeat;     // KeyDown
    SDL_Event raw;   // as SDL2 delivered it
};

bool PollEvent(Event* event);

} // namespace SDL3
