/*
 * Lets the user walk the file system in an ImGui window and hands one folder path back.
 * FolderPickerOpen sets the open flag and loads a first folder through FolderPickerGo, which
 * refills the child list, the current folder and the path field together. FolderPickerDraw shows
 * that state within an ImGui frame and moves to a clicked folder at the end of its call.
 */
#include "folder_picker.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "widget_rects.h"

namespace fs = std::filesystem;

void FolderPickerOpen(FolderPicker* picker, const std::string& start) {
    std::error_code error;
    std::string folder = start;
    if (folder.empty() || !fs::is_directory(folder, error)) {
        const char* home = std::getenv("HOME");
        folder = home != nullptr ? home : "/";
    }
    picker->open = true;
    FolderPickerGo(picker, folder);
}

void FolderPickerGo(FolderPicker* picker, const std::string& folder) {
    std::error_code error;
    picker->children.clear();
    // With an error code, a folder that cannot be read ends the loop instead of throwing. The
    // picker still moves there and shows no sub-folders.
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code kind;
        if (it->is_directory(kind)) {
            picker->children.push_back(it->path().filename().string());
        }
    }
    std::sort(picker->children.begin(), picker->children.end());
    picker->folder = folder;
    std::snprintf(picker->typed, sizeof picker->typed, "%s", folder.c_str());
}

bool FolderPickerDraw(FolderPicker* picker, const char* title, std::string* chosen) {
    if (!picker->open) {
        return false;
    }
    ImGui::SetNextWindowPos(ImVec2(60, 60));
    ImGui::SetNextWindowSize(ImVec2(680, 440));
    ImGui::SetNextWindowBgAlpha(1.0f);  // the tiles do not show through
    ImGui::Begin("Choose a folder##picker", nullptr,
                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(title);
    ImGui::PopTextWrapPos();
    ImGui::SetNextItemWidth(-1);
    if (ImGui::InputText("##path", picker->typed, sizeof picker->typed,
                         ImGuiInputTextFlags_EnterReturnsTrue)) {
        // The argument becomes a temporary std::string, so FolderPickerGo can rewrite typed while
        // it still reads the path.
        FolderPickerGo(picker, picker->typed);
    }
    ZovWidgets::Record("picker path");
    std::string next;
    ImGui::BeginChild("##folders", ImVec2(0, -40), true);
    // The parent of "/" is "/" itself, so ".." stays at the root. A relative path of one name,
    // such as "games", has an empty parent and ".." does nothing.
    const fs::path parent = fs::path(picker->folder).parent_path();
    if (ImGui::Selectable("..") && !parent.empty()) {
        next = parent.string();
    }
    ZovWidgets::Record("picker ..");
    for (const std::string& child : picker->children) {
        if (ImGui::Selectable((child + "##child").c_str())) {
            next = (fs::path(picker->folder) / child).string();
        }
        ZovWidgets::Record(("picker " + child).c_str());
    }
    ImGui::EndChild();
    bool picked = false;
    if (ImGui::Button("Choose", ImVec2(120, 28))) {
        // A path typed without Enter counts as much as one gone to.
        *chosen = picker->typed;
        picker->open = false;
        picked = true;
    }
    ZovWidgets::Record("picker Choose");
    ImGui::SameLine();
    if (ImGui::Button("Cancel", ImVec2(120, 28))) {
        picker->open = false;
    }
    ZovWidgets::Record("picker Cancel");
    ImGui::End();
    // The move waits until here because FolderPickerGo clears children, which the loop above is
    // still iterating when a row is clicked.
    if (!next.empty()) {
        FolderPickerGo(picker, next);
    }
    return picked;
}
