#pragma once

// The graphics stack's user folder and its sub-folders, created and recorded
// once before main runs and only read afterwards.

#include <filesystem>
#include <string>

namespace Common::FS {

enum class PathType {
    UserDir = 0,
    LogDir = 1,
    ScreenshotsDir = 2,
    ShaderDir = 3,
    TempDataDir = 4,
    GameDataDir = 5,
    SysModuleDir = 6,
    DownloadDir = 7,
    CapturesDir = 8,
    CheatsDir = 9,
    PatchesDir = 10,
    MetaDataDir = 11,
    CustomTrophy = 12,
    CustomConfigs = 13,
    CacheDir = 14,
    FontsDir = 15,
    TrophyDir = 16,
    HomeDir = 17,
    CustomModulesDir = 18,
};

// A type outside the table throws std::out_of_range.
const std::filesystem::path& GetUserPath(PathType type);
std::string GetUserPathString(PathType type);
std::string PathToUTF8String(const std::filesystem::path& path);

} // namespace Common::FS
