// The trophies window: the game's 40 trophies from the trophy service, with
// per-grade sums, a filter and the earned dates.
#include <algorithm>
#include <array>
#include <ctime>
#include <string>

#include <imgui.h>

#include "overlay/overlay_state.h"
#include "overlay/overlay_widgets.h"
#include "zov_settings.h"

namespace ZovOverlay::Detail {
namespace {

using ZovSettings::MenuText;

constexpr int kTrophyCount = 40;
// Ids below 34 are listed as the base game and 34 to 39 as the add-on, so the split is 34 and 6
// trophies.
constexpr int kFirstAddOn = 34;

struct Grade {
    const char* en;
    const char* ru;
    int points;
    ImVec4 colour;
};
// Indexed directly by Trophy::grade. Entry 0 stands for an unknown grade: no label, no points and
// a fully transparent colour.
const std::array<Grade, 5> kGrades{{
    {"", "", 0, {0.0f, 0.0f, 0.0f, 0.0f}},
    {"Bronze", "Бронза", 15, {0.80f, 0.52f, 0.30f, 1.0f}},
    {"Silver", "Серебро", 30, {0.78f, 0.80f, 0.84f, 1.0f}},
    {"Gold", "Золото", 90, {0.96f, 0.78f, 0.26f, 1.0f}},
    {"Platinum", "Платина", 180, {0.62f, 0.82f, 1.00f, 1.0f}},
}};

struct Trophy {
    std::string name;
    std::string detail;
    int grade = 0;
    bool hidden = false;
    long long earned = 0; // Unix time; 0 when not earned
};

// Asks the service for each id in turn, so the array index is also the trophy id. Without a
// service, or for an id it returns 0 for, the slot keeps its defaults: empty texts, grade 0, not
// earned.
std::array<Trophy, kTrophyCount> ReadTrophies(TrophyFn service) {
    std::array<Trophy, kTrophyCount> trophies{};
    if (service == nullptr) {
        return trophies;
    }
    for (int id = 0; id < kTrophyCount; ++id) {
        const char* name = nullptr;
        const char* detail = nullptr;
        int grade = 0;
        int hidden = 0;
        long long earned = 0;
        if (service(id, &name, &detail, &grade, &hidden, &earned) == 0) {
            continue;
        }
        Trophy& trophy = trophies[id];
        // The texts are copied into strings, so nothing here relies on the service's pointers
        // after the call. A null pointer becomes an empty text.
        trophy.name = name != nullptr ? name : "";
        trophy.detail = detail != nullptr ? detail : "";
        // The grade later indexes kGrades and the five-entry counters without a check, so it must
        // stay within 0 to 4; a 7 becomes 4 and a -1 becomes 0.
        trophy.grade = std::clamp(grade, 0, 4);
        trophy.hidden = hidden != 0;
        trophy.earned = earned;
    }
    return trophies;
}

// The date cell's text, recorded as "date <id>: <text>" for the tests.
void DateColumn(int id, long long earned) {
    std::string text;
    // The value 1 is a marker for a trophy earned without a known time, so only 2 and above are
    // formatted as dates.
    if (earned >= 2) {
        const std::time_t time = static_cast<std::time_t>(earned);
        std::tm local{};
        // Starts empty so that a failed localtime_r leaves a blank cell. A date such as 2024-01-05
        // 18:30 needs 17 bytes with its terminator.
        char date[32] = "";
        if (localtime_r(&time, &local) != nullptr) {
            std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M", &local);
        }
        text = date;
        ImGui::TextUnformatted(date);
    } else if (earned == 1) {
        text = MenuText("Earned", "Получен");
        ImGui::TextUnformatted(text.c_str());
    } else {
        text = MenuText("Not earned", "Не получен");
        ImGui::TextDisabled("%s", text.c_str());
    }
    RecordItem(("date " + std::to_string(id) + ": " + text).c_str());
}

} // namespace

// Queries the whole list again on each call, so a newly earned trophy shows in the next frame. The
// sums are taken over all trophies before the filter applies.
void TrophyList(float scale) {
    State& state = Get();
    const std::array<Trophy, kTrophyCount> trophies = ReadTrophies(state.trophy);
    std::array<int, 5> count{};
    std::array<int, 5> earned{};
    int points = 0;
    int earned_points = 0;
    int earned_total = 0;
    for (const Trophy& trophy : trophies) {
        ++count[trophy.grade];
        points += kGrades[trophy.grade].points;
        if (trophy.earned != 0) {
            ++earned[trophy.grade];
            ++earned_total;
            earned_points += kGrades[trophy.grade].points;
        }
    }

    const ImGuiViewport& viewport = *ImGui::GetMainViewport();
    // Position and size apply only when the window appears, so the user can move and resize it
    // afterwards. The 0.5 pivot puts the window's middle, not its corner, at the centre.
    ImGui::SetNextWindowPos(viewport.GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(760.0f * scale, 640.0f * scale), ImGuiCond_Appearing);
    bool open = true;
    // ImGui takes the window's identity from the part after ###, so a change of language keeps the
    // same window.
    if (ImGui::Begin(MenuText("Trophies###zov_trophies", "Трофеи###zov_trophies"), &open,
                     ImGuiWindowFlags_NoCollapse)) {
        ImGui::Text(MenuText("Earned %d of %d", "Получено %d из %d"), earned_total, kTrophyCount);
        // Progress is weighted by points, not by count: one bronze earned out of a bronze and a
        // gold is 15 of 105, shown as 14% after truncation. The check avoids dividing by zero when
        // no trophy has a known grade.
        const float fraction =
            points > 0 ? static_cast<float>(earned_points) / static_cast<float>(points) : 0.0f;
        char percent[16];
        std::snprintf(percent, sizeof(percent), "%d%%", static_cast<int>(fraction * 100.0f));
        ImGui::ProgressBar(fraction, ImVec2(-1.0f, 0.0f), percent);
        RecordItem(percent);
        // Runs from platinum down to bronze and leaves out grade 0, which has no label.
        for (int grade = 4; grade >= 1; --grade) {
            if (grade != 4) {
                ImGui::SameLine(0.0f, 24.0f * scale);
            }
            ImGui::TextColored(kGrades[grade].colour, "%s %d/%d",
                               MenuText(kGrades[grade].en, kGrades[grade].ru), earned[grade],
                               count[grade]);
        }
        ImGui::Spacing();
        const char* filters[] = {MenuText("All", "Все"), MenuText("Earned", "Полученные"),
                                 MenuText("Not earned", "Не полученные")};
        for (int i = 0; i < 3; ++i) {
            if (i != 0) {
                ImGui::SameLine();
            }
            if (ImGui::RadioButton(filters[i], state.trophy_filter == i)) {
                // Takes effect in this same frame, because the table below reads the filter after
                // the buttons.
                state.trophy_filter = i;
            }
            RecordItem(filters[i]);
        }
        constexpr ImGuiTableFlags table_flags = ImGuiTableFlags_RowBg |
                                                ImGuiTableFlags_BordersInnerH |
                                                ImGuiTableFlags_ScrollY;
        if (ImGui::BeginTable("##trophies", 3, table_flags)) {
            ImGui::TableSetupColumn("##grade", ImGuiTableColumnFlags_WidthFixed, 90.0f * scale);
            ImGui::TableSetupColumn("##trophy", ImGuiTableColumnFlags_WidthStretch);
            ImGui::TableSetupColumn("##date", ImGuiTableColumnFlags_WidthFixed, 150.0f * scale);
            // Null matches neither section, so the first visible row gets a heading. Headings are
            // drawn only on reaching a row that passes the filter, so a section with no such rows
            // has none.
            const char* section = nullptr;
            for (int id = 0; id < kTrophyCount; ++id) {
                const Trophy& trophy = trophies[id];
                const bool is_earned = trophy.earned != 0;
                if ((state.trophy_filter == 1 && !is_earned) ||
                    (state.trophy_filter == 2 && is_earned)) {
                    continue;
                }
                const char* row_section = id < kFirstAddOn ? "Base game" : "Add-on";
                if (row_section != section) {
                    section = row_section;
                    ImGui::TableNextRow();
                    ImGui::TableSetColumnIndex(1);
                    SeparatorText(section);
                    RecordItem(section);
                }
                ImGui::TableNextRow();
                // Dims the whole row of an unearned trophy, date cell included. The push comes
                // after the filter's continue, so each one meets its pop at the end of the row.
                ImGui::PushStyleVar(ImGuiStyleVar_Alpha, is_earned ? 1.0f : 0.55f);
                ImGui::TableSetColumnIndex(0);
                ImGui::TextColored(kGrades[trophy.grade].colour, "%s",
                                   MenuText(kGrades[trophy.grade].en, kGrades[trophy.grade].ru));
                ImGui::TableSetColumnIndex(1);
                // A hidden trophy's name and detail stay covered until it is earned; its grade is
                // shown either way.
                if (is_earned || !trophy.hidden) {
                    ImGui::TextWrapped("%s", trophy.name.c_str());
                    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
                    ImGui::TextWrapped("%s", trophy.detail.c_str());
                    ImGui::PopStyleColor();
                } else {
                    ImGui::TextWrapped("%s", MenuText("Hidden Trophy", "Скрытый трофей"));
                    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
                    ImGui::TextWrapped("%s", MenuText("Keep playing to reveal this trophy.",
                                                      "Продолжайте играть, чтобы открыть этот трофей."));
                    ImGui::PopStyleColor();
                }
                ImGui::TableSetColumnIndex(2);
                DateColumn(id, trophy.earned);
                ImGui::PopStyleVar();
            }
            // EndTable belongs only to a BeginTable that returned true, whereas End below must
            // follow Begin whatever it returned.
            ImGui::EndTable();
        }
    }
    ImGui::End();
    // ImGui clears the local flag when the window's close button is pressed; it is carried into
    // the shared state here.
    if (!open) {
        state.trophies_open = false;
    }
}

} // namespace ZovOverlay::Detail
