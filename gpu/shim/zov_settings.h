#pragma once

// The user's choices as the graphics stack sees them: one process-wide record
// filled from zovrun.ini and environment overrides, changed by the overlay
// and the upscaler, and written back to the same file.

#include <array>
#include <atomic>
#include <cstddef>
#include <string_view>
#include <utility>

#include "dlss_model.h"

namespace ZovSettings {

enum class MenuLanguage : int { English = 0, Russian = 1 };

inline constexpr std::size_t kEffectCount = 10;

struct Effect {
    const char* key;
    const char* label;
    const char* label_ru;
    bool default_on;
};

inline constexpr std::array<Effect, kEffectCount> Effects{{
    {"effect_chromatic_aberration", "Chromatic aberration", "Хроматическая аберрация", true},
    {"effect_dof", "Depth of field (DoF)", "Глубина резкости (DoF)", true},
    {"effect_motion_blur", "Motion blur", "Размытие в движении", true},
    {"effect_ssao", "Ambient occlusion (SSAO)", "Затенение SSAO", true},
    {"effect_game_aa", "Game's own anti-aliasing", "Собственное сглаживание игры", true},
    {"effect_dynamic_shadows", "Shadows from dynamic lights", "Тени от динамических источников",
     true},
    {"effect_ssr", "Screen-space reflections (not in original game)",
     "Отражения SSR (не было в игре)", false},
    {"skip_intro", "Skip startup intros", "Пропуск заставок при запуске", false},
    {"debug_camera", "Free camera (Cross + L3)", "Свободная камера (Cross + L3)", false},
    {"debug_menu", "Debug menu (requires font files)", "Debug menu (нужны файлы шрифтов)", false},
}};

inline constexpr std::size_t kOutputSizeCount = 15;
inline constexpr std::array<unsigned, kOutputSizeCount> OutputWidths{
    1280, 1920, 2560, 3840, 2560, 3440, 3840, 3840, 5120, 5120, 640, 800, 1024, 1366, 1600};
inline constexpr std::array<unsigned, kOutputSizeCount> OutputHeights{
    720, 1080, 1440, 2160, 1080, 1440, 1600, 1080, 1440, 2160, 480, 600, 768, 768, 900};

namespace Detail {
template <std::size_t... I>
constexpr std::array<std::atomic<bool>, kEffectCount> DefaultEffects(std::index_sequence<I...>) {
    return {{Effects[I].default_on...}};
}
} // namespace Detail

constexpr std::array<std::atomic<bool>, kEffectCount> DefaultEffects() {
    return Detail::DefaultEffects(std::make_index_sequence<kEffectCount>{});
}

// Every field but the startup_ snapshots is read and written by several
// threads without a lock; no group of fields changes as a unit.
struct Values {
    std::atomic<MenuLanguage> menu_language{MenuLanguage::English};
    std::atomic<int> upscaler{0};
    std::atomic<int> preset{0};
    std::atomic<int> dlss_preset{0};
    std::atomic<bool> sharpen{true};
    std::atomic<float> sharpness{0.3f};
    std::atomic<bool> jitter{true};
    std::atomic<bool> reactive{false};
    std::atomic<bool> object_motion{true};
    std::atomic<float> reactive_scale{1.0f};
    std::atomic<float> reactive_threshold{0.2f};
    std::atomic<float> reactive_max{0.9f};
    std::atomic<int> debug_view{0};
    std::atomic<bool> show_fps{false};
    std::atomic<float> menu_x{-1.0f};
    std::atomic<float> menu_y{-1.0f};
    std::atomic<bool> fsr4_auto_exposure{true};
    std::atomic<bool> fsr4_invert_jitter{false};
    std::atomic<int> active_render_width{1920};
    std::atomic<int> active_render_height{1080};
    std::array<std::atomic<bool>, kEffectCount> effects = DefaultEffects();
    std::atomic<bool> camera_controls{false};
    std::atomic<bool> widescreen{true};
    std::atomic<bool> pc_controls{true};
    std::atomic<bool> mouse_camera{true};
    std::atomic<bool> mouse_menu{true};
    std::atomic<bool> mouse_invert_x{false};
    std::atomic<bool> mouse_invert_y{false};
    std::atomic<bool> mouse_auto_rotation{false};
    std::atomic<int> mouse_sensitivity{5};
    std::atomic<bool> change_appearance{false};
    std::atomic<bool> rebirth{false};
    std::atomic<bool> graphics_controls{false};
    std::atomic<bool> graphics_vignette{true};
    std::atomic<float> graphics_ao_strength{1.0f};
    std::atomic<float> graphics_shadow_scale{1.0f};
    std::atomic<float> graphics_bloom{1.0f};
    std::atomic<float> graphics_saturation{1.0f};
    std::atomic<float> camera_fov_scale{1.0f};
    std::atomic<float> camera_distance_scale{1.0f};
    std::atomic<float> camera_height_scale{1.0f};
    std::atomic<int> model_lod{0};
    std::atomic<int> output_res{1};
    std::atomic<bool> fullscreen{false};
    std::atomic<int> display_mode{0};
    std::atomic<bool> vsync{true};
    std::atomic<int> fps_ingame{60};
    std::atomic<int> fps_replay{30};
    std::atomic<int> audio_buffer{1};
    std::atomic<int> quality{2};
    std::atomic<int> pad_input{0};
    std::atomic<int> live_resolution{0};
    std::atomic<const char*> fsr4_problem{nullptr};
    std::atomic<bool> fsr4_supported{false};
    std::atomic<bool> fsr411_supported{false};
    std::atomic<bool> dlss_supported{false};

    // Written only by Load; they tell which changes need a restart.
    int startup_preset = 0;
    int startup_upscaler = 0;
    bool startup_object_motion = true;
    std::array<bool, kEffectCount> startup_effects{};
    int startup_model_lod = 0;
    int startup_output_res = 1;
    int startup_live_resolution = 0;
};

Values& Get();

// Fills the record from the settings file and the environment; runs once,
// before any other graphics thread exists.
void Load();

// Rewrites the settings file with the record's keys, keeping every other line.
void Save();

const char* MenuText(const char* english, const char* russian);

// The argument is clamped to the table first.
const char* UpscalerName(int upscaler);
const char* PresetName(int preset);
float PresetScale(int preset);

void ConfigureUpscalerSupport(bool fsr4, bool fsr411, bool dlss);

bool FixedRenderSession();
int RenderPreset();
bool ResolutionNeedsRestart();

int ZovFpsInGame();
int ZovFpsCutscene();
bool ZovVsync();

} // namespace ZovSettings
