#pragma once

// The launcher's folders and the files of its data folder: the game check,
// the stamp of a finished preparation and the test whether the game counts
// as prepared. Paths are UTF-8 text with '/' separators.

#include <string>

struct ZovLauncherFolders {
    std::string launcher;  // the folder of the launcher program
    std::string tools;     // holds scripts/prepare.py: the launcher's folder or its parent
    std::string data;      // <launcher>/game-data
};

// The folders for a launcher program at program_path (an absolute path).
ZovLauncherFolders ZovLauncherFoldersOf(const std::string& program_path);
// The folders of this running program (/proc/self/exe).
ZovLauncherFolders ZovLauncherOwnFolders();

// 1 when "%s/%s" of folder and name names a file that can be opened for reading.
int JoinExists(const std::string& folder, const char* name);
// 1 when the folder is not empty and holds a readable eboot.bin.
int ZovLauncherIsGameDir(const std::string& folder);
// 1 when boot-linked.bin, import-aliases.txt and content.bin exist in the
// data folder and prepared.stamp holds the stamp of this game folder.
int ZovLauncherPrepared(const std::string& data, const std::string& game);
int ZovLauncherWriteStamp(const std::string& data, const std::string& game);
// 1 when the stamp was deleted or did not exist.
int ZovLauncherClearStamp(const std::string& data);
