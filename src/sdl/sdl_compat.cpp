/*
 * Serves SDL3-style window, property and event calls on top of SDL2. Since properties here are
 * kept apart from SDL2, a process-wide registry holds the property sets, the set belonging to each
 * window and the fullscreen mode chosen for it, all behind one mutex. Window creation reads its
 * settings from a caller's set, then makes a second set holding the native handles. PollEvent
 * translates SDL2 events one at a time and keeps the raw event beside the result.
 */
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include <SDL_syswm.h>
#include <SDL_vulkan.h>

#include "sdl_compat.h"

namespace SDL3 {

namespace {

using Value = std::variant<std::string, s64, bool, void*>;

// The mutex guards all the other fields. It is not recursive, so no function here may call another
// locking one while holding it.
struct Registry {
    std::mutex mutex;
    // Ids start at 1, which leaves 0 free for GetWindowProperties to mean an unknown window.
    PropertiesID next_id = 1;
    std::unordered_map<PropertiesID, std::map<std::string, Value>> sets;
    std::unordered_map<SDL_Window*, PropertiesID> window_props;
    // The mode each window uses while fullscreen (absent: borderless desktop).
    std::unordered_map<SDL_Window*, SDL_DisplayMode> fullscreen_modes;
};

Registry& GetRegistry() {
    // Built on first use, and C++ makes that initialization thread-safe.
    static Registry registry;
    return registry;
}

// An unknown id is ignored without a report. An existing property is replaced, even by a value of
// another type.
void Set(PropertiesID props, const char* name, Value value) {
    Registry& r = GetRegistry();
    std::scoped_lock lock{r.mutex};
    const auto it = r.sets.find(props);
    if (it != r.sets.end()) {
        it->second.insert_or_assign(name, std::move(value));
    }
}

// The fallback covers three cases: an unknown set, a missing name and a value stored under another
// type. Nothing is converted, so asking for a number where a boolean is stored gives the fallback.
template <typename T>
T Get(PropertiesID props, const char* name, T fallback) {
    Registry& r = GetRegistry();
    std::scoped_lock lock{r.mutex};
    const auto set = r.sets.find(props);
    if (set == r.sets.end()) {
        return fallback;
    }
    const auto it = set->second.find(name);
    if (it == set->second.end() || !std::holds_alternative<T>(it->second)) {
        return fallback;
    }
    return std::get<T>(it->second);
}

// The native handles SDL3 publishes as window properties.
void PublishNativeHandles(SDL_Window* window, PropertiesID props) {
    SDL_SysWMinfo info;
    // SDL requires the version to be filled in before the query, because it tells SDL which layout
    // of the structure the caller was built with.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info)) {
        return;
    }
    // Under any other window system the set stays empty, and readers get their fallbacks.
    switch (info.subsystem) {
    case SDL_SYSWM_X11:
        SetPointerProperty(props, PROP_WINDOW_X11_DISPLAY_POINTER, info.info.x11.display);
        SetNumberProperty(props, PROP_WINDOW_X11_WINDOW_NUMBER,
                          static_cast<s64>(info.info.x11.window));
        break;
    case SDL_SYSWM_WAYLAND:
        SetPointerProperty(props, PROP_WINDOW_WAYLAND_DISPLAY_POINTER, info.info.wl.display);
        SetPointerProperty(props, PROP_WINDOW_WAYLAND_SURFACE_POINTER, info.info.wl.surface);
        break;
    default:
        break;
    }
}

} // namespace

// The new set is empty, and the caller owns it until it passes the id to DestroyProperties.
PropertiesID CreateProperties() {
    Registry& r = GetRegistry();
    std::scoped_lock lock{r.mutex};
    const PropertiesID id = r.next_id++;
    r.sets.emplace(id, std::map<std::string, Value>{});
    return id;
}

void DestroyProperties(PropertiesID props) {
    Registry& r = GetRegistry();
    std::scoped_lock lock{r.mutex};
    r.sets.erase(props);
}

void SetStringProperty(PropertiesID props, const char* name, const char* value) {
    // The text is copied, so the caller's buffer may go away afterwards. The value must not be
    // null, since a std::string cannot be built from a null pointer.
    Set(props, name, std::string{value});
}
void SetNumberProperty(PropertiesID props, const char* name, s64 value) {
    Set(props, name, value);
}
void SetBooleanProperty(PropertiesID props, const char* name, bool value) {
    Set(props, name, value);
}
void SetPointerProperty(PropertiesID props, const char* name, void* value) {
    Set(props, name, value);
}

// Does its own lookup instead of using Get, which returns by value: a pointer into that temporary
// string would dangle as soon as the call returned.
const char* GetStringProperty(PropertiesID props, const char* name, const char* fallback) {
    Registry& r = GetRegistry();
    std::scoped_lock lock{r.mutex};
    const auto set = r.sets.find(props);
    if (set == r.sets.end()) {
        return fallback;
    }
    const auto it = set->second.find(name);
    if (it == set->second.end() || !std::holds_alternative<std::string>(it->second)) {
        return fallback;
    }
    // Stable while the property is neither changed nor destroyed, as in SDL3.
    return std::get<std::string>(it->second).c_str();
}
s64 GetNumberProperty(PropertiesID props, const char* name, s64 fallback) {
    return Get<s64>(props, name, fallback);
}
bool GetBooleanProperty(PropertiesID props, const char* name, bool fallback) {
    return Get<bool>(props, name, fallback);
}
void* GetPointerProperty(PropertiesID props, const char* name, void* fallback) {
    return Get<void*>(props, name, fallback);
}

bool InitSubSystem(u32 flags) {
    return SDL_InitSubSystem(flags) == 0;
}

// Absent properties fall back to an untitled window at a position SDL picks, with width and height
// 0 and no optional flags. The caller's set is only read, so it can be destroyed once this
// returns.
SDL_Window* CreateWindowWithProperties(PropertiesID props) {
    const char* title = GetStringProperty(props, PROP_WINDOW_CREATE_TITLE_STRING, "");
    const auto x = static_cast<int>(
        GetNumberProperty(props, PROP_WINDOW_CREATE_X_NUMBER, SDL_WINDOWPOS_UNDEFINED));
    const auto y = static_cast<int>(
        GetNumberProperty(props, PROP_WINDOW_CREATE_Y_NUMBER, SDL_WINDOWPOS_UNDEFINED));
    const auto w = static_cast<int>(GetNumberProperty(props, PROP_WINDOW_CREATE_WIDTH_NUMBER, 0));
    const auto h = static_cast<int>(GetNumberProperty(props, PROP_WINDOW_CREATE_HEIGHT_NUMBER, 0));
    // SDL3 sizes are in points with pixel sizes read separately, as with high-DPI on.
    u32 flags = SDL_WINDOW_ALLOW_HIGHDPI;
    if (GetBooleanProperty(props, PROP_WINDOW_CREATE_RESIZABLE_BOOLEAN, false)) {
        flags |= SDL_WINDOW_RESIZABLE;
    }
    if (GetBooleanProperty(props, PROP_WINDOW_CREATE_VULKAN_BOOLEAN, false)) {
        flags |= SDL_WINDOW_VULKAN;
    }
    if (GetBooleanProperty(props, PROP_WINDOW_CREATE_FULLSCREEN_BOOLEAN, false)) {
        // Creation uses borderless desktop fullscreen, as no mode can have been stored for a
        // window that does not exist yet.
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    }
    SDL_Window* window = SDL_CreateWindow(title, x, y, w, h, flags);
    if (window == nullptr) {
        return nullptr;
    }
    // These two calls take the registry mutex themselves, so the lock below must come after them;
    // taking it earlier would deadlock.
    const PropertiesID window_props = CreateProperties();
    PublishNativeHandles(window, window_props);
    Registry& r = GetRegistry();
    std::scoped_lock lock{r.mutex};
    r.window_props.emplace(window, window_props);
    return window;
}

PropertiesID GetWindowProperties(SDL_Window* window) {
    Registry& r = GetRegistry();
    std::scoped_lock lock{r.mutex};
    const auto it = r.window_props.find(window);
    return it != r.window_props.end() ? it->second : 0;
}

bool GetWindowSizeInPixels(SDL_Window* window, int* width, int* height) {
    SDL_GetWindowSizeInPixels(window, width, height);
    // The SDL2 call returns nothing, so success is assumed.
    return true;
}

DisplayID GetDisplayForWindow(SDL_Window* window) {
    // SDL2 gives a display index from 0 upwards, or a negative number on failure.
    return SDL_GetWindowDisplayIndex(window);
}

const SDL_DisplayMode* GetDesktopDisplayMode(DisplayID display) {
    // One buffer per thread: the returned pointer stays valid, but the next call on the same
    // thread overwrites what it points to.
    static thread_local SDL_DisplayMode mode;
    return SDL_GetDesktopDisplayMode(display, &mode) == 0 ? &mode : nullptr;
}

// Stores the choice that SetWindowFullscreen reads later. Null only forgets the stored mode and
// makes no SDL call; a mode is copied into the registry and also given to SDL, after the inner
// block has released the lock.
bool SetWindowFullscreenMode(SDL_Window* window, const SDL_DisplayMode* mode) {
    Registry& r = GetRegistry();
    {
        std::scoped_lock lock{r.mutex};
        if (mode == nullptr) {
            r.fullscreen_modes.erase(window);
            return true;
        }
        r.fullscreen_modes.insert_or_assign(window, *mode);
    }
    return SDL_SetWindowDisplayMode(window, mode) == 0;
}

bool SetWindowFullscreen(SDL_Window* window, bool fullscreen) {
    u32 flags = 0;
    if (fullscreen) {
        Registry& r = GetRegistry();
        std::scoped_lock lock{r.mutex};
        // A stored mode asks for real fullscreen in that mode; without one the window covers the
        // desktop at its current mode. Flags of 0 return to a normal window.
        flags = r.fullscreen_modes.contains(window) ? SDL_WINDOW_FULLSCREEN
                                                    : SDL_WINDOW_FULLSCREEN_DESKTOP;
    }
    return SDL_SetWindowFullscreen(window, flags) == 0;
}

bool IsWindowFullscreen(SDL_Window* window) {
    // SDL2's desktop fullscreen value includes the SDL_WINDOW_FULLSCREEN bit, so this test is true
    // for both kinds.
    return (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
}

bool Vulkan_CreateSurface(SDL_Window* window, VkInstance instance, VkSurfaceKHR* surface) {
    return SDL_Vulkan_CreateSurface(window, instance, surface) == SDL_TRUE;
}

// False means that the queue is empty. Events with no counterpart still return true, as Other, so
// a loop over this call drains the whole queue.
bool PollEvent(Event* event) {
    if (SDL_PollEvent(&event->raw) == 0) {
        return false;
    }
    const SDL_Event& raw = event->raw;
    // Reset first, because callers may reuse one Event and would otherwise see the previous key or
    // repeat flag.
    event->type = EventType::Other;
    event->key = SDLK_UNKNOWN;
    event->repeat = false;
    switch (raw.type) {
    case SDL_QUIT:
        event->type = EventType::Quit;
        break;
    case SDL_WINDOWEVENT:
        if (raw.window.event == SDL_WINDOWEVENT_CLOSE) {
            event->type = EventType::WindowCloseRequested;
        } else if (raw.window.event == SDL_WINDOWEVENT_RESIZED) {
            event->type = EventType::WindowResized;
        } else if (raw.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            event->type = EventType::WindowPixelSizeChanged;
        } else if (raw.window.event == SDL_WINDOWEVENT_MINIMIZED) {
            event->type = EventType::WindowMinimized;
        } else if (raw.window.event == SDL_WINDOWEVENT_RESTORED) {
            event->type = EventType::WindowRestored;
        } else if (raw.window.event == SDL_WINDOWEVENT_MAXIMIZED) {
            event->type = EventType::WindowMaximized;
        }
        break;
    case SDL_KEYDOWN:
        event->type = EventType::KeyDown;
        event->key = raw.key.keysym.sym;
        // Nonzero while a held key repeats, which lets callers act on the first press only.
        event->repeat = raw.key.repeat != 0;
        break;
    default:
        break;
    }
    return true;
}

} // namespace SDL3
