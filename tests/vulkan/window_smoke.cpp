// Opens the game window, builds the device and a surface on it, then closes
// the window as a user would: the window thread must end the process with
// exit code 0. Every wait ends with the event it waits for; the bounds only
// stop a lost one, generous for a machine busy with other work.

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <SDL.h>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "window.h"
#include "zov_settings.h"

// With the argument "exclusive" the settings ask for exclusive fullscreen; with
// "headless-instance" the instance lacks the surface extensions, so that no surface
// can be made for the window.
int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const std::string_view argument = argc > 1 ? argv[1] : "";
    if (argument == "exclusive") {
        ZovSettings::Get().display_mode.store(2);
        ZovSettings::Get().fullscreen.store(true);
    }
    Frontend::SetShutdownSave([] { std::printf("Shutdown save ran\n"); });
    Frontend::g_window_thread =
        std::thread(Frontend::WindowThreadMain, 640, 480, std::string{"Kestrum window test"});
    Frontend::g_window_thread.detach();
    Frontend::WindowSDL* window = nullptr;
    {
        std::unique_lock lock{Frontend::g_window_mutex};
        if (!Frontend::g_window_cv.wait_for(lock, 60s, [] { return Frontend::g_window_ready; })) {
            std::fprintf(stderr, "the window did not open\n");
            return 2;
        }
        window = Frontend::g_window;
    }
    SDL_DisplayMode desktop{};
    if (SDL_GetDesktopDisplayMode(0, &desktop) == 0) {
        std::printf("Desktop: %dx%d\n", desktop.w, desktop.h);
    }
    {
        const auto made = argument == "headless-instance"
                              ? std::make_unique<Vulkan::Instance>(Frontend::WindowSystemInfo{},
                                                                   -1, true, false)
                              : std::make_unique<Vulkan::Instance>(*window, -1, true, false);
        Vulkan::Instance& instance = *made;
        const vk::SurfaceKHR surface = Vulkan::CreateSurface(instance.GetInstance(), *window);
        const auto [result, presentable] = instance.GetPhysicalDevice().getSurfaceSupportKHR(
            instance.GetGraphicsQueueFamilyIndex(), surface);
        std::printf("Surface: %s\n",
                    result == vk::Result::eSuccess && presentable ? "presentable" : "unusable");
        instance.GetInstance().destroySurfaceKHR(surface);
    }
    std::fflush(stdout);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    std::this_thread::sleep_for(60s);
    std::fprintf(stderr, "the window thread did not end the process\n");
    return 3;
}
