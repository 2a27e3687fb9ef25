// The settings menu and the frame counter over the settings record.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <imgui.h>

#include "dlss_model.h"
#include "overlay/overlay_state.h"
#include "overlay/overlay_widgets.h"
#include "zov_settings.h"

namespace ZovOverlay::Detail {
namespace {

using ZovSettings::MenuText;

// Indexed by output_res, like OutputWidths and OutputHeights, so the order must match theirs. A
// size added without a label would leave a null pointer at the end.
constexpr const char* kOutputLabels[ZovSettings::kOutputSizeCount] = {
    "1280 x 720",  "1920 x 1080", "2560 x 1440", "3840 x 2160", "2560 x 1080",
    "3440 x 1440", "3840 x 1600", "3840 x 1080", "5120 x 1440", "5120 x 2160",
    "640 x 480",   "800 x 600",   "1024 x 768",  "1366 x 768",  "1600 x 900"};

// The upscaler values that change which rows are shown or enabled. They must equal the value
// column of the table in UpscalerRow; 1, FSR 3.1, needs no special case here.
constexpr int kOff = 0;
constexpr int kFsr4 = 2;
constexpr int kFsr411 = 3;
constexpr int kTaa = 4;
constexpr int kDlss = 5;

// A variable that is set to an empty string counts as not set.
bool EnvSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

float Fps(float frame_ms) {
    // A frame time of 0 shows 0 FPS instead of dividing by zero; 20 ms gives 50.
    return frame_ms > 0.0f ? 1000.0f / frame_ms : 0.0f;
}

// Per axis 2 x round(side / scale / 2): always even.
int RenderSide(unsigned side, float scale) {
    // Side 1080 at scale 1.7: 1080 / 1.7 / 2 = 317.6, rounded to 318 and doubled to 636.
    return 2 * static_cast<int>(std::lround(static_cast<double>(side) / scale / 2.0));
}

// Turns the stored position, a fraction of the viewport on each axis, into coordinates, so that
// the menu keeps its relative place when the window size changes.
ImVec2 MenuPosition(const ImGuiViewport& viewport, float scale) {
    const ZovSettings::Values& values = ZovSettings::Get();
    const float x = values.menu_x;
    const float y = values.menu_y;
    // A negative value on either axis means that no position is stored, and both axes then take
    // the default.
    if (x < 0.0f || y < 0.0f) {
        return {viewport.Pos.x + 40.0f * scale, viewport.Pos.y + 40.0f * scale};
    }
    // Keeps part of the menu within reach: in a viewport 1920 wide at scale 1, x = 0.99 would give
    // 1900.8 and is held at 1840. The max with 0 is needed on a tiny viewport, because std::clamp
    // requires its upper bound not to be below the lower one.
    const float max_x = std::max(0.0f, viewport.Size.x - 80.0f * scale);
    const float max_y = std::max(0.0f, viewport.Size.y - 80.0f * scale);
    return {viewport.Pos.x + std::clamp(x * viewport.Size.x, 0.0f, max_x),
            viewport.Pos.y + std::clamp(y * viewport.Size.y, 0.0f, max_y)};
}

void LanguageRow() {
    ZovSettings::Values& values = ZovSettings::Get();
    // Each language is listed in its own words and not through MenuText, so users can find theirs
    // whichever one is active. The index is cast to MenuLanguage below, so the order must follow
    // that enum.
    const char* names[] = {"English", "Русский"};
    const int current = values.menu_language == ZovSettings::MenuLanguage::Russian ? 1 : 0;
    // BeginCombo returns true only while the list is open, and EndCombo may be called only in that
    // case. The other combos in the menu follow the same pattern.
    if (ImGui::BeginCombo("Language", names[current])) {
        for (int i = 0; i < 2; ++i) {
            if (ImGui::Selectable(names[i], i == current) && i != current) {
                values.menu_language = static_cast<ZovSettings::MenuLanguage>(i);
                ZovSettings::Save(); // at once; not a pending change
            }
            RecordItem(names[i]);
        }
        ImGui::EndCombo();
    }
    RecordItem("Language");
}

// Draws the upscaler list. A choice is written to the settings record at once and marked as
// pending through the dirty flag; nothing is saved here.
void UpscalerRow() {
    ZovSettings::Values& values = ZovSettings::Get();
    struct Item {
        const char* en;
        const char* ru;
        int value; // -1: cannot be chosen
        bool supported;
    };
    const Item items[] = {
        {"Off", "Выкл", 0, true},
        {"FSR 3.1", "FSR 3.1", 1, true},
        {"FSR 4 (INT8)", "FSR 4 (INT8)", 2, values.fsr4_supported},
        {"FSR 4.1.1 (INT8)", "FSR 4.1.1 (INT8)", 3, values.fsr411_supported},
        {"TAA (native anti-aliasing)", "TAA (нативное сглаживание)", 4, true},
        {"DLSS (NVIDIA)", "DLSS (NVIDIA)", 5, values.dlss_supported},
        {"XeSS", "XeSS", -1, false},
    };
    // Read once, so that the preview and the highlighted row agree for the whole frame; after a
    // choice the highlight moves on the next one.
    const int current = values.upscaler;
    const char* preview = "";
    // The search ignores whether an entry is supported, so a stored mode that this GPU cannot run
    // is still named in the preview. A value without an entry leaves it blank.
    for (const Item& item : items) {
        if (item.value == current) {
            preview = MenuText(item.en, item.ru);
        }
    }
    if (ImGui::BeginCombo(MenuText("Upscaler", "Апскейлер"), preview)) {
        for (const Item& item : items) {
            const char* label = MenuText(item.en, item.ru);
            BeginDisabled(!item.supported);
            // Selectable also reports a click on the entry that is already chosen; the second test
            // keeps that from marking the settings as changed.
            if (ImGui::Selectable(label, item.value == current) && item.value != current) {
                values.upscaler = item.value;
                Get().dirty = true;
            }
            // Recorded straight after the Selectable, before the note below adds another item to
            // the line.
            RecordItem(label);
            EndDisabled();
            // Must be tested before the support flag: an entry with -1 is also marked unsupported,
            // and would otherwise blame the GPU.
            if (item.value < 0) {
                ImGui::SameLine();
                ImGui::TextDisabled("%s", MenuText("— in development", "— в работе"));
            } else if (!item.supported) {
                ImGui::SameLine();
                ImGui::TextDisabled("%s", MenuText("— not supported by this GPU",
                                                   "— не поддерживается видеокартой"));
            }
        }
        ImGui::EndCombo();
    }
    // The combo is recorded under the same English name in both menu languages, whereas its
    // entries are recorded by their translated labels.
    RecordItem("Upscaler");
}

void PresetRow(float) {
    ZovSettings::Values& values = ZovSettings::Get();
    const int upscaler = values.upscaler;
    // TAA does not upscale, so the row displays preset 0. Only the display changes: values.preset
    // keeps the saved choice.
    const int shown = upscaler == kTaa ? 0 : values.preset.load();
    char preview[64];
    std::snprintf(preview, sizeof(preview), "%s (x%.1f)", ZovSettings::PresetName(shown),
                  ZovSettings::PresetScale(shown));
    // The value is used as an array index below, so a stored number outside the table is pulled to
    // its nearest end.
    const int output = std::clamp(values.output_res.load(), 0,
                                  static_cast<int>(ZovSettings::kOutputSizeCount) - 1);
    if (ImGui::BeginCombo(MenuText("Preset", "Пресет"), preview)) {
        for (int preset = 0; preset < 5; ++preset) {
            const float scale = ZovSettings::PresetScale(preset);
            char label[64];
            // Both translations must keep the same conversions in the same order, since they share
            // one argument list. With output 3840 x 2160, a scale of 2.0 is labelled as 1920x1080.
            std::snprintf(label, sizeof(label),
                          MenuText("%s (x%.1f, render %dx%d)", "%s (x%.1f, рендер %dx%d)"),
                          ZovSettings::PresetName(preset), scale,
                          RenderSide(ZovSettings::OutputWidths[output], scale),
                          RenderSide(ZovSettings::OutputHeights[output], scale));
            // The highlight follows the preset on display, but the change test uses the stored
            // one, as the two differ under TAA.
            if (ImGui::Selectable(label, preset == shown) && preset != values.preset) {
                values.preset = preset;
                Get().dirty = true;
            }
            RecordItem(label);
        }
        ImGui::EndCombo();
    }
    RecordItem("Preset");
}

void DlssRow() {
    ZovSettings::Values& values = ZovSettings::Get();
    // DlssPresetName returns a string_view, which does not promise a terminating zero; ImGui needs
    // one, hence the copies here and in the loop. A stored number that is not offered, such as 7,
    // shows "Auto" without highlighting an entry.
    const std::string preview{ZovSettings::DlssPresetName(values.dlss_preset)};
    if (ImGui::BeginCombo("DLSS Model Preset", preview.c_str())) {
        for (const int preset : ZovSettings::DlssPresets) {
            const std::string name{ZovSettings::DlssPresetName(preset)};
            if (ImGui::Selectable(name.c_str(), preset == values.dlss_preset) &&
                preset != values.dlss_preset) {
                values.dlss_preset = preset;
                Get().dirty = true;
            }
        }
        ImGui::EndCombo();
    }
    RecordItem("DLSS Model Preset");
    HelpMarker("Independent of quality/DLAA. Auto preserves NVIDIA defaults. Legacy hints may "
               "map to a newer model. Changes wait for GPU completion and reset history.");
}

void RenderSizeRows() {
    ZovSettings::Values& values = ZovSettings::Get();
    // These are the sizes reported as being rendered now, which can differ from the selected
    // preset while a change waits for a restart.
    ImGui::Text("Active scene render: %d x %d", values.active_render_width.load(),
                values.active_render_height.load());
    RecordItem("Active scene render");
    // With this variable set, the scene size is fixed at startup, so the startup preset is shown
    // next to the live size. Only its presence matters here; the value is not looked at.
    if (EnvSet("ZOV_RENDER_RES")) {
        ImGui::Text("Preset at startup: %s", ZovSettings::PresetName(values.startup_preset));
        const char* automatic = std::getenv("ZOV_AUTO_RENDER_RES");
        // Only the first character is compared, after the null check: unset, empty or "0" all
        // select the second text.
        HelpMarker(automatic != nullptr && automatic[0] == '1'
                       ? "With an output other than 1080p the whole game renders at the preset "
                         "resolution (patched at startup): fastest on the Steam Deck and weaker "
                         "GPUs. Preset or output changes apply after a restart. \"Live "
                         "resolution changes\" below allows changing without a restart "
                         "(post-processing then stays at 1080p, slower)."
                       : "ZOV_RENDER_RES fixes the scene size at startup. Remove this explicit "
                         "variable to change resolution and presets without restarting the "
                         "game.");
    } else {
        HelpMarker("Native AA: the upscaler works as anti-aliasing. The other presets lower the "
                   "scene render resolution relative to the output. The UI is drawn at the "
                   "output resolution. The preset applies from the next frame without "
                   "restarting the game.");
    }
}

// A debug view shown as a checkbox: checked while `debug_view` is `view`.
// Never marks the settings dirty: a diagnostic, not a preference.
void DebugViewRow(const char* label, int view) {
    ZovSettings::Values& values = ZovSettings::Get();
    // The checkbox edits a local copy, because the setting is a view number and not a flag.
    bool shown = values.debug_view == view;
    if (ImGui::Checkbox(label, &shown)) {
        // The debug rows share this one number, so at most one view is active: with view 1 on,
        // ticking the row for view 2 stores 2, and the first row appears unticked the next time it
        // is drawn. Unticking stores 0, no view.
        values.debug_view = shown ? view : 0;
    }
    RecordItem(label);
}

// Draws the section from the mode list down to the motion vector options. Rows that belong to a
// single mode are left out for the others; rows that merely have no effect in the current mode are
// greyed instead.
void UpscalerRows(float scale) {
    ZovSettings::Values& values = ZovSettings::Get();
    UpscalerRow();
    // Copied: the publisher may replace the text while this frame is drawn.
    const char* problem_pointer = values.fsr4_problem.load();
    // The pointer was loaded once, so the null test and the copy see the same value. Null becomes
    // an empty string, which means that there is nothing to report.
    const std::string problem = problem_pointer != nullptr ? problem_pointer : "";
    // Read after UpscalerRow has run, so a mode picked in this frame already decides the rows
    // below.
    const int upscaler = values.upscaler;
    const bool fsr4 = upscaler == kFsr4 || upscaler == kFsr411;
    if (!problem.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.5f, 0.3f, 1.0f));
        ImGui::TextWrapped("Upscaler unavailable: %s", problem.c_str());
        ImGui::PopStyleColor();
        // Selecting a mode again has an effect only if another one is active now, because
        // UpscalerRow ignores a click on the current entry. The hint is therefore left out while
        // an FSR 4 mode is still selected.
        if (!fsr4) {
            ImGui::TextWrapped(
                "The mode selected above is active. You can select it again to retry.");
        }
    }
    // Both FSR 4 variants share the two switches below and differ only in their help text.
    if (fsr4) {
        HelpMarker(upscaler == kFsr4
                       ? MenuText("FSR 4 in INT8 mode (v07 model from AMD FidelityFX SDK "
                                  "sources). Higher quality than FSR 3.1, but the pass is more "
                                  "demanding. Changing the preset rebuilds the model (a brief "
                                  "pause). Assets: tools/fetch_fsr4_assets.sh.",
                                  "FSR 4 в режиме INT8 (модель v07 из исходников AMD FidelityFX "
                                  "SDK). Качество выше, чем у FSR 3.1, но проход тяжелее. Смена "
                                  "пресета пересобирает модель (короткая пауза). Ассеты: "
                                  "tools/fetch_fsr4_assets.sh.")
                       : MenuText("FSR 4.1.1 in INT8 mode: the model from AMD's 4.1.1 DLL, "
                                  "reproduced in Vulkan (output matches the DLL). One model for "
                                  "Native through Performance and another for Ultra "
                                  "Performance. Assets: tools/fsr4cap/build_assets.sh (requires "
                                  "the DLL and Proton).",
                                  "FSR 4.1.1 в режиме INT8: модель из DLL AMD 4.1.1, "
                                  "воспроизведённая в Vulkan (результат совпадает с DLL). Одна "
                                  "модель для Native..Performance и отдельная для Ultra "
                                  "Performance. Ассеты: tools/fsr4cap/build_assets.sh (нужны "
                                  "DLL и Proton)."));
        Checkbox(MenuText("FSR 4: auto exposure", "FSR 4: авто-экспозиция"),
                 values.fsr4_auto_exposure);
        Checkbox(MenuText("FSR 4: invert jitter sign", "FSR 4: обратный знак jitter"),
                 values.fsr4_invert_jitter);
        HelpMarker(MenuText("For diagnosing ghosting: the FSR 4 network normalizes color by "
                            "exposure and uses it to decide when to discard previous frames. "
                            "Changes apply immediately, without a restart.",
                            "Проверка при гостинге: сеть FSR 4 нормирует цвет по экспозиции и по "
                            "ней решает, когда отбросить прошлые кадры. Меняются сразу, без "
                            "перезапуска."));
    }

    const bool off = upscaler == kOff;
    const bool taa = upscaler == kTaa;
    // Off greys every row down to the end of the function, TAA only the preset and the reactive
    // mask. Each BeginDisabled has its own EndDisabled, so an early return in between would leave
    // the scopes unbalanced.
    BeginDisabled(off);
    BeginDisabled(taa);
    PresetRow(scale);
    EndDisabled();
    if (taa) {
        ImGui::TextWrapped("TAA anti-aliases the scene at the output resolution, without an FSR "
                           "model or upscaling. The saved preset returns when an upscaler is "
                           "selected.");
    }
    if (upscaler == kDlss) {
        DlssRow();
    }
    RenderSizeRows();
    Checkbox("Sharpening (RCAS)", values.sharpen);
    // Reads the value that the checkbox above may just have changed, so the slider reacts in the
    // same frame.
    BeginDisabled(!values.sharpen);
    Slider("Sharpness", values.sharpness, 0.0f, 2.0f);
    EndDisabled();
    HelpMarker("Up to 1: the upscaler's own sharpening (RCAS). Above 1 another RCAS pass is "
               "added. DLSS has no sharpening of its own: an RCAS pass does all of it. "
               "Ctrl+click the slider to type an exact value.");
    Checkbox("Sub-pixel jitter", values.jitter);
    HelpMarker("Each frame the scene shifts by a fraction of a pixel, and the upscaler gathers "
               "more detail from several frames. Without it you only get history-based "
               "anti-aliasing.");
    SeparatorText("Reactive mask");
    // This scope holds the whole mask section and closes after the inner one, which greys the
    // mask's details while the mask is off. The motion vector rows that follow stay usable under
    // TAA.
    BeginDisabled(taa);
    Checkbox("Enable mask", values.reactive);
    HelpMarker("Marks transparent effects (particles, haze) so the upscaler relies less on past "
               "frames. Fewer trails behind effects, but shimmer returns underneath them.");
    BeginDisabled(!values.reactive);
    Slider("Scale", values.reactive_scale, 0.0f, 4.0f);
    Slider("Threshold", values.reactive_threshold, 0.0f, 1.0f);
    Slider("Maximum", values.reactive_max, 0.0f, 1.0f);
    DebugViewRow("Show mask (debug)", 1);
    EndDisabled();
    EndDisabled();
    Checkbox(MenuText("Character motion vectors", "Векторы движения персонажей"),
             values.object_motion);
    HelpMarker(MenuText("Accurate vectors for animated objects: clothing and weapons break up "
                        "less during movement. The static scene does not get an additional "
                        "pass. Changes apply after restarting the game.",
                        "Точные векторы для анимированных объектов: одежда и оружие меньше "
                        "рассыпаются при движении. Статичная сцена не получает дополнительный "
                        "проход. Изменение применяется после перезапуска игры."));
    DebugViewRow(MenuText("Show motion vectors (debug)", "Показать векторы движения (отладка)"),
                 2);
    HelpMarker(MenuText("Red/green: horizontal/vertical motion (8 pixels = full brightness). "
                        "Blue: the pixel received an accurate object vector, not just camera "
                        "motion. The upscaler treats a moving object with no blue or red/green "
                        "as stationary, causing trails.",
                        "Красный/зелёный: движение по горизонтали/вертикали (8 пикселей = полная "
                        "яркость). Синий: пиксель получил точный вектор объекта, а не только "
                        "движение камеры. Движущийся предмет без синего и без "
                        "красного/зелёного апскейлер считает неподвижным, отсюда шлейф."));
    EndDisabled();
}

void OutputRows() {
    ZovSettings::Values& values = ZovSettings::Get();
    SeparatorText(MenuText("Output resolution", "Разрешение вывода"));
    // Clamped because it indexes the labels: a stored value past the end shows the last size.
    const int output = std::clamp(values.output_res.load(), 0,
                                  static_cast<int>(ZovSettings::kOutputSizeCount) - 1);
    if (ImGui::BeginCombo(MenuText("Output resolution", "Разрешение вывода"),
                          kOutputLabels[output])) {
        for (int i = 0; i < static_cast<int>(ZovSettings::kOutputSizeCount); ++i) {
            if (ImGui::Selectable(kOutputLabels[i], i == output) && i != output) {
                values.output_res = i;
                Get().dirty = true;
            }
            RecordItem(kOutputLabels[i]);
        }
        ImGui::EndCombo();
    }
    RecordItem("Output resolution");
    // The same condition as in RenderSizeRows, so both help texts agree on whether a change needs
    // a restart or takes effect at the next frame.
    HelpMarker(EnvSet("ZOV_RENDER_RES")
                   ? MenuText("Size of the final frame and UI. The preset sets the scene size "
                              "relative to the output: 4K Performance = 1920x1080. Applies after "
                              "restarting the game.",
                              "Размер готового кадра и интерфейса. Пресет задаёт размер сцены "
                              "относительно вывода: 4K Performance = 1920x1080. Применяется после "
                              "перезапуска игры.")
                   : MenuText("The final frame and UI size changes at the next frame boundary. "
                              "The preset sets the scene size relative to the output: 4K "
                              "Performance = 1920x1080. Changing the size resets FSR history and "
                              "may cause a brief pause.",
                              "Размер готового кадра и интерфейса меняется на границе следующего "
                              "кадра. Пресет задаёт размер сцены относительно вывода: 4K "
                              "Performance = 1920x1080. Смена размера сбрасывает историю FSR и "
                              "может вызвать короткую паузу."));
    struct Choice {
        const char* en;
        const char* ru;
        int value;
    };
    // The stored value is the third column, not the position in the list: -1 leaves the decision
    // to the program, 0 and 1 force it.
    const Choice live[] = {{"Auto (based on GPU)", "Авто (по видеокарте)", -1},
                           {"Off (faster)", "Выключена (быстрее)", 0},
                           {"On", "Включена", 1}};
    const int current = values.live_resolution;
    const char* preview = "";
    for (const Choice& choice : live) {
        // A stored value other than these three leaves the preview blank.
        if (choice.value == current) {
            preview = MenuText(choice.en, choice.ru);
        }
    }
    if (ImGui::BeginCombo(MenuText("Live resolution changes", "Смена разрешения на лету"),
                          preview)) {
        for (const Choice& choice : live) {
            if (ImGui::Selectable(MenuText(choice.en, choice.ru), choice.value == current) &&
                choice.value != current) {
                values.live_resolution = choice.value;
                Get().dirty = true;
            }
        }
        ImGui::EndCombo();
    }
    RecordItem("Live resolution changes");
    HelpMarker(MenuText(
        "On: output resolution and preset change without restarting, but game post-processing "
        "stays at 1080p, which is noticeably slower on Steam Deck and older GPUs. Off: "
        "everything renders at the preset resolution, and changes require a restart. Auto "
        "enables this on powerful discrete GPUs. Applies after restarting the game.",
        "Включена: разрешение вывода и пресет меняются без перезапуска, но постобработка игры "
        "остаётся в 1080p — на Steam Deck и старых видеокартах это заметно медленнее. "
        "Выключена: всё рисуется в разрешении пресета, смена — через перезапуск. Авто включает "
        "её на мощных дискретных видеокартах. Применяется после перезапуска игры."));
}

// Compares the current settings with the copies taken at startup, so changing an option and then
// changing it back removes the notice again. A new option that only applies at startup has to be
// added here, or changing it will not raise the notice.
bool NeedsRestart() {
    const ZovSettings::Values& values = ZovSettings::Get();
    bool differs = values.object_motion != values.startup_object_motion ||
                   values.model_lod != values.startup_model_lod ||
                   values.live_resolution != values.startup_live_resolution;
    for (std::size_t i = 0; i < ZovSettings::kEffectCount; ++i) {
        differs = differs || values.effects[i] != values.startup_effects[i];
    }
    // Resolution has its own rule, which is consulted only when nothing above differs.
    return differs || ZovSettings::ResolutionNeedsRestart();
}

void EffectRows() {
    ZovSettings::Values& values = ZovSettings::Get();
    SeparatorText(MenuText("Game effects (restart required)", "Эффекты игры (после перезапуска)"));
    struct Choice {
        const char* en;
        const char* ru;
        int value;
    };
    const Choice lods[] = {{"Highest (-2)", "Максимальная (-2)", -2},
                           {"Game default", "Как в игре", 0},
                           {"Lower (1)", "Ниже (1)", 1},
                           {"Lowest (2)", "Минимальная (2)", 2}};
    const int lod = values.model_lod;
    // Maps the value to its row: -2 to the first, 1 to the third, 2 to the fourth, anything else
    // to "Game default". A stored -1 would therefore read "Game default" here, yet no entry in the
    // list would be highlighted, because the entries compare the value itself.
    const Choice& shown = lod == -2 ? lods[0] : lod == 1 ? lods[2] : lod == 2 ? lods[3] : lods[1];
    if (ImGui::BeginCombo(MenuText("Model detail", "Детализация моделей"),
                          MenuText(shown.en, shown.ru))) {
        for (const Choice& choice : lods) {
            if (ImGui::Selectable(MenuText(choice.en, choice.ru), choice.value == lod) &&
                choice.value != lod) {
                values.model_lod = choice.value;
                Get().dirty = true;
            }
        }
        ImGui::EndCombo();
    }
    RecordItem("Model detail");
    for (std::size_t i = 0; i < ZovSettings::kEffectCount; ++i) {
        const ZovSettings::Effect& effect = ZovSettings::Effects[i];
        // Effects, values.effects and startup_effects share one index, so reordering one of them
        // alone would attach switches to the wrong effects.
        Checkbox(MenuText(effect.label, effect.label_ru), values.effects[i]);
    }
    HelpMarker(MenuText("Effects are enabled and disabled by game patches at startup. Motion "
                        "blur and shadows from dynamic lights place a significant load on the "
                        "GPU.",
                        "Эффекты включаются и выключаются патчами игры при запуске. Размытие в "
                        "движении и тени от динамических источников заметно нагружают GPU."));
    HelpMarker(MenuText("Free camera: hold Cross and press L3 (keyboard: Space + Z). Debug menu: "
                        "left touchpad (Tab); right touchpad: Backspace. The debug menu needs the "
                        "two debug-font files of the community modification in the game's data "
                        "folder.",
                        "Свободная камера: удерживайте Cross и нажмите L3 (клавиатура: Space + "
                        "Z). Debug menu: левая часть тачпада (Tab); правая часть тачпада: "
                        "Backspace. Для debug menu нужны два файла шрифтов из любительской "
                        "модификации в папке данных игры."));
    // Evaluated after the rows that can change these settings, in this function and in those drawn
    // before it, so the notice appears in the same frame as the change.
    if (NeedsRestart()) {
        ImGui::TextColored(ImVec4(1.0f, 0.75f, 0.3f, 1.0f), "%s",
                           MenuText("Changes apply after restarting the game",
                                    "Изменения применятся после перезапуска игры"));
        RecordItem("Changes apply after restarting the game");
        const char* label =
            MenuText("Apply and restart game", "Применить и перезапустить игру");
        // The result is kept so that the button is recorded before the press is acted on.
        const bool pressed = ImGui::Button(label);
        RecordItem(label);
        if (pressed) {
            // The save has to come before the restart, which could otherwise lose the pending
            // changes. Clearing the dirty flag then records that nothing is left to write.
            ZovSettings::Save();
            Get().dirty = false;
            // The restart callback is optional. Without one the button only saves, and the notice
            // stays, because the startup copies have not changed.
            if (Get().restart != nullptr) {
                Get().restart();
            }
        }
    }
}

void CameraAndOtherRows() {
    ZovSettings::Values& values = ZovSettings::Get();
    SeparatorText("PC Camera");
    // One constant serves as both the drawn text and the recorded name, so the two stay equal.
    constexpr const char* kCameraNote = "Saved in the settings file with the other settings.";
    ImGui::TextDisabled("%s", kCameraNote);
    RecordItem(kCameraNote);
    // The field of view can only be widened, up to half as much again, while distance and height
    // can also be reduced to half.
    Slider("Camera FOV scale", values.camera_fov_scale, 1.0f, 1.5f);
    Slider("Camera distance scale", values.camera_distance_scale, 0.5f, 1.5f);
    Slider("Camera height scale", values.camera_height_scale, 0.5f, 1.5f);
    SeparatorText(MenuText("Other", "Прочее"));
    Checkbox(MenuText("FPS counter in corner", "Счётчик FPS в углу"), values.show_fps);
}

} // namespace

// Draws the whole settings window for one frame and returns true when the user asked to close it.
// It does not close the menu itself; that is left to the caller.
bool Menu(float scale) {
    State& state = Get();
    const ImGuiViewport& viewport = *ImGui::GetMainViewport();
    const ImVec2 position = MenuPosition(viewport, scale);
    // Applied only when the window appears; setting the position on every frame would undo the
    // user's dragging.
    ImGui::SetNextWindowPos(position, ImGuiCond_Appearing);
    // A height of 0 asks ImGui to fit that axis to the contents, within the limit set below.
    ImGui::SetNextWindowSize(ImVec2(620.0f * scale, 0.0f), ImGuiCond_Appearing);
    // The automatic height stops at the viewport's bottom edge, so that the
    // last rows ("Close", "Trophies") stay reachable by scrolling.
    ImGui::SetNextWindowSizeConstraints(
        ImVec2(0.0f, 0.0f),
        ImVec2(FLT_MAX, std::max(80.0f * scale, viewport.Pos.y + viewport.Size.y - position.y)));
    bool open = true;
    // ImGui derives the window's identity from the part starting at ###, which is the same in both
    // titles, so switching the language does not create a new window.
    const char* title = MenuText("Zovrun - Graphics  (Insert / L3+R3)###zov_settings",
                                 "Zovrun — настройки  (Insert / L3+R3)###zov_settings");
    const bool shown = ImGui::Begin(title, &open, ImGuiWindowFlags_NoCollapse);
    // Begin clears open when the title bar's close button is clicked. This is read outside the
    // block below, so the click counts even if the contents are not drawn.
    bool close = !open;
    if (shown) {
        // A dragged menu reopens where it was left, relative to the viewport.
        if (!ImGui::IsWindowAppearing() && viewport.Size.x > 0.0f && viewport.Size.y > 0.0f) {
            const ImVec2 at = ImGui::GetWindowPos();
            // ImGui keeps window positions in whole pixels, so a computed 40.5 may come back as
            // 40. Differences below one pixel are not taken for a drag and do not mark the
            // settings as changed.
            if (std::abs(at.x - position.x) >= 1.0f || std::abs(at.y - position.y) >= 1.0f) {
                ZovSettings::Values& values = ZovSettings::Get();
                // Stored in the form that MenuPosition reads: a menu dragged to 480 in a viewport
                // 1920 wide and starting at 0 stores 0.25, which gives 480 again on the next
                // frame, so the difference is gone.
                values.menu_x = (at.x - viewport.Pos.x) / viewport.Size.x;
                values.menu_y = (at.y - viewport.Pos.y) / viewport.Size.y;
                state.dirty = true;
            }
        }
        LanguageRow();
        // The format string is translated as well, so both versions must take the same two
        // numbers.
        ImGui::Text(MenuText("%.0f FPS  (%.1f ms)", "%.0f FPS  (%.1f мс)"),
                    Fps(state.frame_ms_avg), state.frame_ms_avg);
        SeparatorText(MenuText("Temporal upscaler", "Временной апскейлер"));
        UpscalerRows(scale);
        OutputRows();
        EffectRows();
        CameraAndOtherRows();
        ImGui::Spacing();
        const char* close_label = MenuText("Close", "Закрыть");
        // The button has to stand on the left of ||. The other way round, a click on the title
        // bar's close button would skip the call, and the button would be missing from that frame.
        close = ImGui::Button(close_label) || close;
        RecordItem(close_label);
        ImGui::SameLine();
        const char* trophies_label = MenuText("Trophies", "Трофеи");
        if (ImGui::Button(trophies_label)) {
            // Only flips the flag; the settings menu stays open.
            state.trophies_open = !state.trophies_open;
        }
        RecordItem(trophies_label);
        ImGui::SameLine();
        ImGui::TextDisabled("%s", MenuText("Settings are saved to zovrun.ini",
                                           "Настройки сохраняются в zovrun.ini"));
    }
    // ImGui requires End after every Begin, even one that returned false, so it stands outside the
    // block.
    ImGui::End();
    return close;
}

void FpsCounter(float scale) {
    const ImGuiViewport& viewport = *ImGui::GetMainViewport();
    // The pivot (1, 0) places the window's top right corner on this point, so wider text grows to
    // the left and not off the screen. At scale 1 in a viewport 1920 wide, the right edge is at
    // 1908. The position is set on every frame, so it follows a resize.
    ImGui::SetNextWindowPos(
        ImVec2(viewport.Pos.x + viewport.Size.x - 12.0f * scale, viewport.Pos.y + 12.0f * scale),
        ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::SetNextWindowBgAlpha(0.5f);
    // Without inputs, focus and navigation the counter cannot take clicks or gamepad focus from
    // the menu, and it resizes itself as the text changes.
    constexpr ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
        ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    if (ImGui::Begin("##fps", nullptr, flags)) {
        // Uses the same averaged frame time as the menu, so both show the same numbers.
        const float frame_ms = Get().frame_ms_avg;
        ImGui::Text("%.0f FPS  %.1f ms  %s", Fps(frame_ms), frame_ms,
                    ZovSettings::UpscalerName(ZovSettings::Get().upscaler));
    }
    ImGui::End();
}

} // namespace ZovOverlay::Detail
