/*
 * Draws the whole settings window anew each frame with Dear ImGui and applies what the user did
 * straight to PrefsApp. PrefsDrawWindow draws the background and the tab row, settles which page
 * is shown, draws that page in a child window and ends with OK and Cancel. The page functions
 * place controls at fixed coordinates through At and small wrappers, which also report the control
 * to ZovWidgets::Record. Edits stay in PrefsApp until PrefsOk; capturing, tones and method changes
 * are handed to the Prefs functions. It must run inside an ImGui frame, with the fonts already
 * loaded.
 */
#include "prefs_pages.h"

#include <imgui.h>

#include <cstdio>
#include <string>

#include "launcher_process.h"
#include "prefs_app.h"
#include "widget_rects.h"

namespace {

// The page covers 24..776 by 150..656 of the 800 x 716 window, which leaves the row at y 672 for
// OK and Cancel. The height is also the client height given to ZovScrollTo.
constexpr float kPageX = 24, kPageY = 150, kPageWidth = 752, kPageHeight = 506;
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kFrameGrey = IM_COL32(140, 140, 140, 255);

// The current window's content origin on the screen (where cursor 0, 0 is).
ImVec2 Origin() {
    // Draw lists take screen coordinates while controls take window ones. The difference includes
    // scrolling, so shapes drawn from this origin move along with the controls: a child at y 150
    // scrolled by 100 gives 50.
    const ImVec2 screen = ImGui::GetCursorScreenPos();
    const ImVec2 cursor = ImGui::GetCursorPos();
    return ImVec2(screen.x - cursor.x, screen.y - cursor.y);
}

// Places the next control at x, y of the current page.
void At(float x, float y) {
    ImGui::SetCursorPos(ImVec2(x, y));
}

void Label(float x, float y, const char* text) {
    At(x, y);
    ImGui::TextUnformatted(text);
}

void GroupBox(const char* title, float x, float y, float width, float height) {
    const ImVec2 origin = Origin();
    // The frame starts 8 px below y so that its top line runs beside the title, but its bottom
    // stays at y + height: a box at 10 with height 84 is drawn from 18 to 94.
    const ImVec2 top_left(origin.x + x, origin.y + y + 8);
    ImGui::GetWindowDrawList()->AddRect(top_left,
                                        ImVec2(top_left.x + width, origin.y + y + height),
                                        kFrameGrey);
    Label(x + 10, y, title);
}

bool Button(const char* text, const std::string& id, float x, float y, float width, float height,
            bool enabled = true) {
    At(x, y);
    ImGui::BeginDisabled(!enabled);
    // ImGui hides what follows ## but counts it in the control's ID, so two slots that show the
    // same key name stay separate buttons.
    const bool pressed = ImGui::Button((std::string(text) + "##" + id).c_str(), ImVec2(width, height));
    ImGui::EndDisabled();
    ZovWidgets::Record(id.c_str(), enabled);
    return pressed && enabled;
}

bool Combo(const char* id, int* index, const char* const* items, int count, float x, float y,
           float width, bool enabled = true) {
    At(x, y);
    ImGui::SetNextItemWidth(width);
    // Each BeginDisabled needs its EndDisabled even when the control is enabled, hence the flag
    // instead of a branch around the calls.
    ImGui::BeginDisabled(!enabled);
    const bool changed = ImGui::Combo(id, index, items, count);
    ImGui::EndDisabled();
    ZovWidgets::Record(id, enabled);
    return changed;
}

// --- Display page ---------------------------------------------------------

constexpr const char* kFrameRates[] = {"30", "60"};
constexpr const char* kBlurSteps[] = {"OFF", "25%", "50%", "75%", "FULL"};
constexpr const char* kFsrModes[] = {"Ultra Performance", "Performance", "Balanced", "Quality"};

// Radio buttons of one group share value; a click stores choice there, and the one whose choice
// equals value is drawn as selected.
void Radio(const char* label, int* value, int choice, float x, float y) {
    At(x, y);
    ImGui::RadioButton(label, value, choice);
    ZovWidgets::Record(label);
}

void Check(const char* label, int* value, float x, float y) {
    At(x, y);
    bool checked = *value != 0;
    // ImGui edits a bool while the record holds an int, so the int is written only when the box is
    // clicked.
    if (ImGui::Checkbox(label, &checked)) {
        *value = checked ? 1 : 0;
    }
    ZovWidgets::Record(label);
}

// app->scroll is the page's real position and ImGui's own is set from it each frame. Thumb and
// wheel moves both pass through ZovScrollTo, which keeps them in range.
void DisplayPage(PrefsApp* app) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("##display", ImVec2(kPageWidth, kPageHeight), false,
                      ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    ZovWidgets::Record("display page");
    // The scroll bar's thumb was dragged when ImGui's position left ours.
    const int shown = static_cast<int>(ImGui::GetScrollY());
    // Without the mouse button test, any other difference between the two positions would count as
    // a drag; with the button up, app->scroll wins.
    if (shown != app->scroll && ImGui::IsMouseDown(0)) {
        app->scroll = ZovScrollTo(app->scroll, ZovScroll::Thumb, shown, kPageHeight);
    }
    // The child has NoScrollWithMouse, so the wheel acts only here. One notch becomes 120 and
    // moves 40 px; half a notch becomes 60 and moves nothing.
    if (ImGui::IsWindowHovered() && ImGui::GetIO().MouseWheel != 0) {
        app->scroll = ZovScrollTo(app->scroll, ZovScroll::Wheel,
                                  static_cast<int>(ImGui::GetIO().MouseWheel * 120), kPageHeight);
    }
    ImGui::SetScrollY(static_cast<float>(app->scroll));

    // A reference, so the controls below edit app->display directly.
    ZovDisplayValues& v = app->display;
    GroupBox("Screen Mode", 16, 10, 718, 84);
    Radio("Windowed", &v.mode, 0, 40, 40);
    Radio("Borderless", &v.mode, 1, 276, 40);
    Radio("Fullscreen", &v.mode, 2, 516, 40);
    GroupBox("Resolution", 16, 112, 718, 84);
    Combo("##resolution", &v.resolution, kZovResolutionLabels, kZovResolutionCount, 40, 142, 670);
    GroupBox("Quality", 16, 214, 718, 84);
    Radio("Low", &v.quality, 0, 40, 244);
    Radio("Medium", &v.quality, 1, 276, 244);
    Radio("High", &v.quality, 2, 516, 244);
    GroupBox("Other settings", 16, 316, 718, 240);
    Check("Vertical sync", &v.vsync, 40, 346);
    Label(40, 380, "Frame rate in gameplay");
    // Any rate other than 30 is shown as 60, but the stored value changes only when the user picks
    // an entry.
    int rate = v.fps_ingame == 30 ? 0 : 1;
    if (Combo("##fps", &rate, kFrameRates, 2, 276, 378, 120)) {
        v.fps_ingame = rate == 0 ? 30 : 60;
    }
    Label(40, 448, "Motion blur");
    // 50 selects entry 2, "50%". A value off the steps, such as 30, shows as FULL and is kept
    // until the user picks one.
    int blur = v.motion_blur % 25 == 0 && v.motion_blur <= 100 ? v.motion_blur / 25 : 4;
    if (Combo("##blur", &blur, kBlurSteps, 5, 276, 446, 120)) {
        v.motion_blur = blur * 25;
    }
    Check("Enable FSR 3.1", &v.fsr_on, 40, 494);
    Label(40, 528, "FSR 3.1 mode");
    // Switching FSR off only greys the list; the chosen mode is kept.
    Combo("##fsr_mode", &v.fsr_mode, kFsrModes, 4, 276, 526, 200, v.fsr_on != 0);
    // The content is as tall as its lowest control, lists counted open.
    At(0, kZovDisplayContentHeight - 1);
    // One pixel at 685 makes the content 686 high, the height ZovScrollTo assumes by default, so
    // ImGui's scroll range agrees with the clamp.
    ImGui::Dummy(ImVec2(1, 1));
    ImGui::EndChild();
}

// --- Keyboard and Controller pages ---------------------------------------

constexpr int kLeftSlots[12] = {4, 6, 12, 14, 13, 15, 16, 18, 17, 19, 10, 9};
constexpr int kRightSlots[12] = {5, 7, 3, 0, 1, 2, 20, 22, 21, 23, 11, 8};

void SlotIcon(int slot, float x, float y) {
    const ImVec2 origin = Origin();
    const ImVec2 min(origin.x + x, origin.y + y);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, ImVec2(min.x + 40, min.y + 26), IM_COL32(40, 44, 52, 255), 5);
    draw->AddRect(min, ImVec2(min.x + 40, min.y + 26), IM_COL32(200, 200, 200, 255), 5);
    const char* label = ZovPadSlotLabel(slot);
    ImFont* font = ImGui::GetFont();
    const float size = 11.0f;
    // Measured at the 11 px it is drawn with, not at the window's font size, or the label would be
    // off centre: a text 20 wide starts 10 px into the 40 px box.
    const ImVec2 text = font->CalcTextSizeA(size, 40, 0, label);
    draw->AddText(font, size, ImVec2(min.x + (40 - text.x) / 2, min.y + (26 - text.y) / 2),
                  kWhite, label);
}

// Fills the gap between the columns: the left buttons end at x 216, the panel spans 258 to 518 and
// the right icons start at 557.
void Picture(const char* caption) {
    const ImVec2 origin = Origin();
    const ImVec2 min(origin.x + 258, origin.y + 109);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, ImVec2(min.x + 260, min.y + 325), IM_COL32(28, 30, 36, 255), 12);
    draw->AddRect(min, ImVec2(min.x + 260, min.y + 325), IM_COL32(214, 30, 42, 255), 12, 0, 2);
    const ImVec2 text = ImGui::CalcTextSize(caption);
    draw->AddText(ImVec2(min.x + (260 - text.x) / 2, min.y + 150), kWhite, caption);
}

// Shared top of the Keyboard and Controller pages. With controller false everything is greyed, the
// controller list is empty and the device reads "Keyboard".
void Header(bool controller, PrefsApp* app) {
    Label(0, 34, "Controller");
    const char* first[] = {"Controller 1"};
    int selected = 0;
    Combo("##controller", &selected, first, controller ? 1 : 0, 100, 30, 252, controller);
    // The radio buttons write to a copy, so app->method still holds the old value for the
    // comparison below and changes only through PrefsSetMethod.
    int method = app->method;
    At(446, 36);
    ImGui::BeginDisabled(!controller);
    const bool direct = ImGui::RadioButton("DirectInput", &method, 1);
    ZovWidgets::Record(controller ? "DirectInput" : "DirectInput (keyboard)", controller);
    At(594, 36);
    const bool xinput = ImGui::RadioButton("XInput", &method, 0);
    ZovWidgets::Record(controller ? "XInput" : "XInput (keyboard)", controller);
    ImGui::EndDisabled();
    // A click on the method already chosen also reports a press. The comparison keeps it from
    // ending a capture or resetting the buttons.
    if (controller && (direct || xinput) && method != app->method) {
        PrefsSetMethod(app, method);
    }
    Label(0, 72, "Device");
    // Taken after PrefsSetMethod, which may change app->device and so leave an earlier c_str
    // pointer dangling.
    const char* device[] = {controller ? app->device.c_str() : "Keyboard"};
    Combo("##device", &selected, device, 1, 100, 68, 629, controller);
}

void KeyboardPage(PrefsApp* app) {
    Header(false, app);
    for (int column = 0; column < 2; ++column) {
        for (int row = 0; row < 12; ++row) {
            const int slot = column == 0 ? kLeftSlots[row] : kRightSlots[row];
            // Rows are 33 px apart: row 0 is at 115 and row 11 at 478, whose 26 px button ends at
            // 504, just inside the page's 506.
            const float y = 115.0f + 33.0f * row;
            SlotIcon(slot, column == 0 ? 30.0f : 557.0f, y);
            char name[32];
            ZovKeyName(app->key_codes[slot], name, sizeof name);
            const char* text = app->key_capture == slot ? "Press a key..." : name;
            if (Button(text, "key" + std::to_string(slot), column == 0 ? 86.0f : 614.0f, y, 130,
                       26)) {
                // There is one key_capture for all slots, so clicking another slot moves the
                // capture there.
                app->key_capture = slot;
            }
        }
    }
    Picture("Keyboard");
    if (Button("Revert to Default Settings", "key revert", 232, 448, 313, 30)) {
        // Ends the capture first, so that no slot is still waiting for a key once the defaults are
        // in.
        app->key_capture = -1;
        ZovKeyboardDefaults(app->key_codes);
    }
}

void ControllerPage(PrefsApp* app, uint64_t now_ms) {
    Header(true, app);
    for (int column = 0; column < 2; ++column) {
        for (int row = 0; row < 12; ++row) {
            const int slot = column == 0 ? kLeftSlots[row] : kRightSlots[row];
            const float y = 115.0f + 33.0f * row;
            SlotIcon(slot, column == 0 ? 30.0f : 557.0f, y);
            // The text for slots that take no button; bindable ones overwrite it with their
            // button's label.
            char label[32] = "Stick (analog)";
            if (ZovPadBindable(slot)) {
                ZovPadLabel(app->pad_names[slot], label, sizeof label);
            }
            const char* text = app->pad_capture.slot == slot ? "Press a button..." : label;
            // Buttons can be rebound only under DirectInput (method 1). Under XInput they still
            // show their labels, greyed.
            const bool enabled = app->method == 1 && ZovPadBindable(slot);
            if (Button(text, "pad" + std::to_string(slot), column == 0 ? 86.0f : 614.0f, y, 130,
                       26, enabled)) {
                PrefsStartPadCapture(app, slot, now_ms);
            }
        }
    }
    Picture("Gamepad");
    if (Button("Revert to Default Settings", "pad revert", 232, 448, 313, 30)) {
        app->pad_capture.slot = -1;
        ZovPadDefaults(app->pad_names);
    }
}

// --- Audio and Online pages -----------------------------------------------

void BorderedLabel(const char* text, float x, float y) {
    const ImVec2 origin = Origin();
    const ImVec2 min(origin.x + x, origin.y + y);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRect(min, ImVec2(min.x + 80, min.y + 26), kFrameGrey);
    const ImVec2 size = ImGui::CalcTextSize(text);
    draw->AddText(ImVec2(min.x + (80 - size.x) / 2, min.y + (26 - size.y) / 2), kWhite, text);
}

void CentredLabel(const char* text, float x, float y, float width) {
    Label(x + (width - ImGui::CalcTextSize(text).x) / 2, y, text);
}

void AudioPage(PrefsApp* app) {
    GroupBox("Sound Properties", 0, 0, 240, 96);
    GroupBox("Audio Buffer", 256, 0, 496, 96);
    GroupBox("Audio Test", 0, 116, 752, 380);
    if (Button("Sound Properties", "sound properties", 16, 36, 208, 30)) {
        int error = 0;
        ZovLauncherSpawn("pavucontrol", {}, "", &error);  // when it is on PATH
    }
    static constexpr const char* kBuffers[] = {"1", "2", "3", "4", "5", "6", "7", "8"};
    // The list counts from 0 and the setting from 1: a buffer of 3 is entry 2, and a pick adds the
    // 1 back.
    int index = app->audio_buffer - 1;
    if (Combo("##buffer", &index, kBuffers, 8, 272, 36, 96)) {
        app->audio_buffer = index + 1;
    }
    At(384, 30);
    // The wrap position is an x in the window, not a width: 384 + 352 = 736, inside the group box
    // that ends at 752.
    ImGui::PushTextWrapPos(384 + 352);
    ImGui::TextUnformatted("Please adjust this setting if you experience any sound skipping when "
                           "playing the game.");
    ImGui::PopTextWrapPos();
    const ImVec2 origin = Origin();
    ImGui::GetWindowDrawList()->AddRect(ImVec2(origin.x + 40, origin.y + 140),
                                        ImVec2(origin.x + 712, origin.y + 320), kFrameGrey);
    CentredLabel("Stereo/2.1", 60, 296, 300);
    CentredLabel("Surround", 392, 296, 300);
    // Labels only, in page coordinates: the first three belong to the Stereo/2.1 picture, the
    // other six to Surround.
    static constexpr struct {
        const char* text;
        float x, y;
    } kDiagram[] = {{"L", 100, 240},   {"Lfe", 180, 190}, {"R", 260, 240},
                    {"C", 530, 150},   {"L", 450, 200},   {"Lfe", 530, 200},
                    {"R", 610, 200},   {"Ls", 450, 240},  {"Rs", 610, 240}};
    for (const auto& label : kDiagram) {
        BorderedLabel(label.text, label.x, label.y);
    }
    // The order must match the speaker indexes of ZovToneWav, since the array index goes to
    // PrefsPlayTone; the positions are free to change.
    static constexpr struct {
        const char* text;
        float x, y;
    } kSpeakers[6] = {{"L", 226, 372}, {"R", 426, 372},  {"C", 326, 330},
                      {"Lfe", 326, 372}, {"Ls", 226, 414}, {"Rs", 426, 414}};
    for (int speaker = 0; speaker < 6; ++speaker) {
        if (Button(kSpeakers[speaker].text, "speaker" + std::to_string(speaker),
                   kSpeakers[speaker].x, kSpeakers[speaker].y, 100, 28)) {
            PrefsPlayTone(app, speaker);
        }
    }
}

void OnlinePage(const PrefsApp& app) {
    const ImVec2 origin = Origin();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(origin, ImVec2(origin.x + 752, origin.y + 430), kWhite);
    const char* text = "Coming Soon";
    ImFont* font = app.ui.fonts.large;
    const ImVec2 size = font->CalcTextSizeA(font->FontSize, 752, 0, text);
    draw->AddText(font, font->FontSize,
                  ImVec2(origin.x + (752 - size.x) / 2, origin.y + (430 - size.y) / 2),
                  IM_COL32(0, 0, 0, 255), text);
    // Text put on the draw list is no ImGui item, so an empty one of the same size is placed over
    // it before Record is called.
    At((752 - size.x) / 2, (430 - size.y) / 2);
    ImGui::Dummy(size);
    ZovWidgets::Record(text);
}

// Uses screen coordinates as they are, which fits because the window sits at 0, 0. It must be
// drawn first, or it would cover the tabs.
void Background() {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(800, 716), IM_COL32(22, 24, 30, 255),
                                  IM_COL32(22, 24, 30, 255), IM_COL32(60, 12, 16, 255),
                                  IM_COL32(60, 12, 16, 255));
    // Needs at least four fonts in the atlas, as index 3 is read unchecked.
    draw->AddText(ImGui::GetIO().Fonts->Fonts[3], 34, ImVec2(24, 40), kWhite, "SETTINGS");
    draw->AddLine(ImVec2(26, 84), ImVec2(220, 84), IM_COL32(214, 30, 42, 255), 4);
}

} // namespace

void PrefsDrawWindow(PrefsApp* app, uint64_t now_ms) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 716));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##settings", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoBackground);
    ImGui::PopStyleVar();
    Background();

    // The tabs: one row of buttons over the page, the selected one lit.
    static constexpr const char* kTabs[] = {"Display", "Keyboard", "Controller", "Audio", "Online"};
    // A click is only noted here and applied after the loop, so the whole row is drawn for the
    // same selected tab.
    PrefsTab shown = app->tab;
    float x = 24;
    for (int tab = 0; tab < 5; ++tab) {
        const bool selected = static_cast<int>(app->tab) == tab;
        ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(
                                                   selected ? ImGuiCol_TabActive : ImGuiCol_Tab));
        // 14 px of room on each side of the text: a text 50 wide gives a 78 px button, and the
        // next tab starts 80 px further on.
        const float width = ImGui::CalcTextSize(kTabs[tab]).x + 28;
        if (Button(kTabs[tab], kTabs[tab], x, 122, width, 26)) {
            // The index is cast straight to PrefsTab, so kTabs must keep the enum's order.
            shown = static_cast<PrefsTab>(tab);
        }
        ImGui::PopStyleColor();
        x += width + 2;
    }
    // Leaving a page ends its capture.
    if (shown != app->tab) {
        app->key_capture = -1;
        app->pad_capture.slot = -1;
        app->tab = shown;
    }

    At(kPageX, kPageY);
    // This child never scrolls; the Display page opens a scrolling child of its own inside it.
    ImGui::BeginChild("##page", ImVec2(kPageWidth, kPageHeight), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Reads app->tab after the change above, so a clicked page appears in the same frame.
    switch (app->tab) {
    case PrefsTab::Display:
        DisplayPage(app);
        break;
    case PrefsTab::Keyboard:
        KeyboardPage(app);
        break;
    case PrefsTab::Controller:
        ControllerPage(app, now_ms);
        break;
    case PrefsTab::Audio:
        AudioPage(app);
        break;
    case PrefsTab::Online:
        OnlinePage(*app);
        break;
    }
    ImGui::EndChild();

    // Drawn after the page, so edits made in this frame are already in app when PrefsOk saves.
    // PrefsOk closes the window itself, and only on success.
    if (Button("OK", "OK", 510, 672, 126, 30)) {
        PrefsOk(app);
    }
    // Only ends the run; the edits in app are dropped without a save.
    if (Button("Cancel", "Cancel", 648, 672, 126, 30)) {
        app->done = true;
    }
    ImGui::End();
}
