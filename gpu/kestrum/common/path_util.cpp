/*
 * Picks one user folder, creates it with a fixed set of sub-folders, and keeps their paths in a
 * map that lookups read. All of this happens while the program's static objects are initialised:
 * the folder is chosen from the environment or the working directory, the folders are made, a
 * notice is written, and the map is constant from then on. Another static initialiser that runs
 * earlier would find the map not yet built.
 */
#include "common/path_util.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <unordered_map>

namespace Common::FS {
namespace {

// Pairs each type with its folder name explicitly, so the order here need not follow the enum.
// Every PathType except UserDir needs a row, or looking it up throws. Note that GameDataDir is
// "data" while MetaDataDir is "game_data".
constexpr struct {
    PathType type;
    const char* name;
} kSubFolders[] = {
    {PathType::LogDir, "log"},
    {PathType::ScreenshotsDir, "screenshots"},
    {PathType::ShaderDir, "shader"},
    {PathType::GameDataDir, "data"},
    {PathType::TempDataDir, "temp"},
    {PathType::SysModuleDir, "sys_modules"},
    {PathType::DownloadDir, "download"},
    {PathType::CapturesDir, "captures"},
    {PathType::CheatsDir, "cheats"},
    {PathType::PatchesDir, "patches"},
    {PathType::MetaDataDir, "game_data"},
    {PathType::CustomTrophy, "custom_trophy"},
    {PathType::CustomConfigs, "custom_configs"},
    {PathType::CacheDir, "cache"},
    {PathType::FontsDir, "fonts"},
    {PathType::TrophyDir, "trophy"},
    {PathType::HomeDir, "home"},
    {PathType::CustomModulesDir, "custom_modules"},
};

constexpr char kTrophyNotice[] =
    "++++++++++++++++++++++++++++++++\n"
    "+ Custom Trophy Images / Sound +\n"
    "++++++++++++++++++++++++++++++++\n"
    "\n"
    "You may put your own trophy images and sound in this folder\n"
    "('user\\custom_trophy').\n"
    "\n"
    "Images: add square pictures named bronze.png, silver.png, gold.png and\n"
    "platinum.png. Each replaces the picture of trophies of that grade in the\n"
    "notification that appears when a trophy is unlocked.\n"
    "\n"
    "Sound: add a file named trophy.mp3. It is played for each trophy\n"
    "notification instead of the standard sound.\n"
    "\n"
    "Missing files keep the standard picture or sound. This file is written\n"
    "again at every start; changes made to it are lost.\n";

// The shell's per-user application-data folder: XDG's data home here.
std::filesystem::path ApplicationDataFolder() {
    // An empty XDG_DATA_HOME counts as unset; otherwise the result would be a path relative to the
    // working directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::filesystem::path(xdg) / "Kestrum";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share" / "Kestrum";
}

// Takes the override, or "user" under the working directory when there is none, but only if that
// folder already exists. A missing override is not created: the application-data folder is used
// instead, and "user" in the working directory is not tried.
std::filesystem::path ChooseUserFolder() {
    std::error_code ec;
    const char* override_dir = std::getenv("ZOV_GPU_USER_DIR");
    std::filesystem::path folder = override_dir != nullptr
                                       ? std::filesystem::path(override_dir)
                                       : std::filesystem::current_path(ec) / "user";
    // With an error code, exists returns false on failure instead of throwing, so an unreadable
    // location also leads to the fallback.
    if (!std::filesystem::exists(folder, ec)) {
        folder = ApplicationDataFolder();
    }
    return folder;
}

// A folder that cannot be created is still recorded, so later lookups never
// fail; its users report the error when they write into it.
std::unordered_map<PathType, std::filesystem::path> BuildUserPaths() {
    std::unordered_map<PathType, std::filesystem::path> paths;
    const std::filesystem::path user = ChooseUserFolder();
    std::error_code ec;
    // Makes missing parents too, which a first start in the application-data folder may need. The
    // error code keeps a failure from throwing before main, where nothing could catch it.
    std::filesystem::create_directories(user, ec);
    paths.insert_or_assign(PathType::UserDir, user);
    for (const auto& sub : kSubFolders) {
        const std::filesystem::path folder = user / sub.name;
        std::filesystem::create_directory(folder, ec);
        paths.insert_or_assign(sub.type, folder);
    }
    // Must follow the loop, which creates this folder and records its path. If the file cannot be
    // opened, the write does nothing.
    std::ofstream(paths.at(PathType::CustomTrophy) / "Notice.txt", std::ios::trunc)
        << kTrophyNotice;
    return paths;
}

const std::unordered_map<PathType, std::filesystem::path> g_user_paths = BuildUserPaths();

} // namespace

// The reference stays valid while the program's static objects live, as the map is never changed
// after it is built.
const std::filesystem::path& GetUserPath(PathType type) {
    return g_user_paths.at(type);
}

std::string GetUserPathString(PathType type) {
    return PathToUTF8String(GetUserPath(type));
}

} // namespace Common::FS
