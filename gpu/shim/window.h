#pragma once

// The game's one window: created by the "zov:window" thread, which pumps its
// events for the life of the process and ends the process when the window is
// closed. Other threads read its size and native handles.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/types.h"

struct SDL_Window;
union SDL_Event;

namespace Frontend {

enum class WindowSystemType : u8 {
    Headless = 0,
    Windows = 1,
    X11 = 2,
    Wayland = 3,
    Metal = 4,
};

struct WindowSystemInfo {
    void* display_connection = nullptr;
    void* render_surface = nullptr; // for X11 the window number, for Wayland the surface
    float render_surface_scale = 1.0f;
    WindowSystemType type = WindowSystemType::Headless;
};

// Constructed on the window thread and never destroyed; every SDL call on it
// belongs to that thread. width, height and is_open may be read from any thread.
class WindowSDL {
public:
    WindowSDL(int width, int height, const char* title);

    // Drains the event queue; returns whether the window is still open.
    bool PollEvents();

    // The client size in pixels; 0 x 0 while minimised.
    int GetWidth() const {
        return width.load(std::memory_order_relaxed);
    }
    int GetHeight() const {
        return height.load(std::memory_order_relaxed);
    }
    bool IsOpen() const {
        return is_open.load(std::memory_order_relaxed);
    }
    SDL_Window* GetSDLWindow() const {
        return window;
    }
    const WindowSystemInfo& GetWindowInfo() const {
        return window_info;
    }

private:
    void ReadPixelSize();

    std::atomic<int> width;
    std::atomic<int> height;
    std::atomic<bool> is_open{true};
    std::string base_title;
    SDL_Window* window = nullptr;
    WindowSystemInfo window_info;
};

// Publication of the window to the threads that wait for it.
extern WindowSDL* g_window;
extern std::mutex g_window_mutex;
extern bool g_window_ready;
extern std::condition_variable g_window_cv;
extern std::thread g_window_thread;

// What the close path runs before the process ends: the pipeline caches' shutdown
// save, installed by the renderer once it has caches (nothing by default).
void SetShutdownSave(void (*save)());

// The in-game overlay's share of the event pump, installed by the overlay once
// it is up (the overlay sits above this library): `text_input` runs before
// each drain, `handle` sees each event first and returns true when it took it.
using EventHook = bool (*)(const SDL_Event& event);
using TextInputHook = void (*)(SDL_Window* window);
void SetEventHooks(EventHook handle, TextInputHook text_input);

// The window thread's body: creates and publishes the window, pumps its events every
// 2 ms, and when the window is closed saves, flushes standard output and ends the
// process with exit code 0 without running exit handlers. Never returns.
[[noreturn]] void WindowThreadMain(int width, int height, std::string title);

} // namespace Frontend
