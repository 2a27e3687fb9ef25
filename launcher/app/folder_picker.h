#pragma once

// Our own folder picker, drawn with ImGui inside the launcher's window: the
// sub-folders of the current folder, its parent, and a path field.

#include <string>
#include <vector>

struct FolderPicker {
    bool open = false;
    std::string folder;               // the folder shown
    std::vector<std::string> children;  // its sub-folders, sorted
    char typed[1024] = {};            // the path field
};

// Opens the picker at start, or the home folder when start is no folder.
void FolderPickerOpen(FolderPicker* picker, const std::string& start);
// Shows the folder's sub-folders.
void FolderPickerGo(FolderPicker* picker, const std::string& folder);
// Draws the picker while open; true with *chosen when the user chose a folder:
// Choose takes the path field, typed or filled by going to a folder.
bool FolderPickerDraw(FolderPicker* picker, const char* title, std::string* chosen);
