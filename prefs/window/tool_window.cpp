/*
 * Opens one SDL window with a software renderer and runs Dear ImGui on it, frame by frame. Open
 * has to succeed before the other calls are of use. Between frames HandleEvent collects the mouse
 * state and the key that answers a message box in the Window; BeginFrame then hands the mouse to
 * ImGui and EndFrame draws the waiting box, renders and presents. Close undoes Open in reverse
 * order.
 */
#include "tool_window.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

#include <cfloat>
#include <cstdio>
#include <string>

#include "sdl_display.h"
#include "widget_rects.h"

namespace ZovUi {
namespace {

constexpr const char* kFontFolder = "/usr/share/fonts/truetype/dejavu/";

// When the file gives no font, ImGui's built-in one is loaded at the same pixel size, so the tool
// still opens, only with another look.
ImFont* AddFont(const char* file, float size) {
    ImGuiIO& io = ImGui::GetIO();
    const std::string path = std::string(kFontFolder) + file;
    if (ImFont* font = io.Fonts->AddFontFromFileTTF(path.c_str(), size)) {
        return font;
    }
    std::fprintf(stderr, "Font %s missing; using ImGui's own\n", path.c_str());
    ImFontConfig config;
    config.SizePixels = size;
    return io.Fonts->AddFontDefault(&config);
}

} // namespace

bool Open(Window* ui, const char* title, int width, int height) {
    if (!SDL3::HaveDisplay()) {
        std::fprintf(stderr, "%s: %s\n", title, SDL3::kNoDisplay);
        return false;
    }
    // Closing the window is one request, its close event: SDL would follow
    // it with a quit request of its own.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "%s: SDL video: %s\n", title, SDL_GetError());
        return false;
    }
    // SDL can start on a driver such as dummy that shows nothing, so a successful init doesn't yet
    // prove that the user would see a window.
    if (!SDL3::VideoOnWindowSystem()) {
        std::fprintf(stderr, "%s: no display (SDL video driver %s shows no window)\n", title,
                     SDL_GetCurrentVideoDriver());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    ui->window = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width,
                                  height, SDL_WINDOW_SHOWN);
    if (ui->window != nullptr) {
        ui->renderer = SDL_CreateRenderer(ui->window, -1, SDL_RENDERER_SOFTWARE);
    }
    // The renderer stays null when the window could not be created either, so this one test covers
    // both failures.
    if (ui->renderer == nullptr) {
        std::fprintf(stderr, "%s: no window: %s\n", title, SDL_GetError());
        if (ui->window != nullptr) {
            SDL_DestroyWindow(ui->window);
            ui->window = nullptr;
        }
        return false;
    }
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no imgui.ini beside the tools
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    ui->fonts.small = AddFont("DejaVuSans.ttf", 15.0f);
    ui->fonts.normal = AddFont("DejaVuSans.ttf", 17.0f);
    ui->fonts.large = AddFont("DejaVuSans.ttf", 26.0f);
    ui->fonts.label = AddFont("DejaVuSans-Bold.ttf", 34.0f);
    ui->fonts.title = AddFont("DejaVuSans-Bold.ttf", 58.0f);
    // Without this ImGui would default to the first font added, the 15 px one.
    io.FontDefault = ui->fonts.normal;
    ImGui_ImplSDL2_InitForSDLRenderer(ui->window);
    ImGui_ImplSDLRenderer_Init(ui->renderer);
    return true;
}

// A non-null renderer marks an open window, so a second Close does nothing. The back ends shut
// down while the context and the renderer they use still exist.
void Close(Window* ui) {
    if (ui->renderer == nullptr) {
        return;
    }
    ImGui_ImplSDLRenderer_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    SDL_DestroyRenderer(ui->renderer);
    SDL_DestroyWindow(ui->window);
    ui->renderer = nullptr;
    ui->window = nullptr;
}

void HandleEvent(Window* ui, const SDL_Event& event) {
    ImGui_ImplSDL2_ProcessEvent(&event);
    switch (event.type) {
    case SDL_MOUSEMOTION:
        ui->mouse_x = static_cast<float>(event.motion.x);
        ui->mouse_y = static_cast<float>(event.motion.y);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (event.button.button == SDL_BUTTON_LEFT) {
            ui->mouse_x = static_cast<float>(event.button.x);
            ui->mouse_y = static_cast<float>(event.button.y);
            ui->mouse_down = event.type == SDL_MOUSEBUTTONDOWN;
            // Stays set until the next BeginFrame: down then up within one frame leaves mouse_down
            // false but mouse_pressed true, so ImGui sees one frame held and the next released.
            ui->mouse_pressed = ui->mouse_pressed || ui->mouse_down;
        }
        break;
    case SDL_KEYDOWN:
        // Without a waiting box the key is dropped here; otherwise an earlier Enter could answer a
        // box that opens later.
        if (!ui->messages.empty()) {
            const SDL_Keycode key = event.key.keysym.sym;
            if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
                ui->message_key = 1;
            } else if (key == SDLK_ESCAPE) {
                ui->message_key = 0;
            }
        }
        break;
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_LEAVE) {
            // A negative x stands for a pointer outside the window; BeginFrame turns it into
            // -FLT_MAX, ImGui's own value for no mouse.
            ui->mouse_x = ui->mouse_y = -1.0f;
        }
        break;
    default:
        break;
    }
}

void BeginFrame(Window* ui) {
    ImGui_ImplSDLRenderer_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // Has to come after the SDL back end's NewFrame, which writes its own mouse position, and
    // before ImGui::NewFrame, which takes the input in.
    io.MousePos = ui->mouse_x < 0 ? ImVec2(-FLT_MAX, -FLT_MAX) : ImVec2(ui->mouse_x, ui->mouse_y);
    // A press and release between two frames still counts as a click.
    io.MouseDown[0] = ui->mouse_down || ui->mouse_pressed;
    ui->mouse_pressed = false;
    ImGui::NewFrame();
    ZovWidgets::BeginFrame();
}

void EndFrame(Window* ui) {
    // Comes after the tool's own items and before Render, which closes the frame to further
    // drawing.
    ZovDrawMessageBox(ui);
    ImGui::Render();
    SDL_SetRenderDrawColor(ui->renderer, 0, 0, 0, 255);
    SDL_RenderClear(ui->renderer);
    ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
    SDL_RenderPresent(ui->renderer);
}

} // namespace ZovUi
