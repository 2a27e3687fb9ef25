/*
 * Works out the launcher's folders from its program path and decides whether a game counts as
 * prepared. That decision rests on three output files and on a stamp text naming the game folder,
 * which one helper builds for both writing and comparing. The stamp has to be written last,
 * because the check looks at whether the files can be opened and not at what they contain.
 */
#include "launcher_files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Paths and the stamp text are kept under 2048 bytes, the launcher's buffers.
constexpr std::size_t kPathLimit = 2048;

// For example, /opt/zov/launcher gives /opt/zov.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string StampText(const std::string& game) {
    return "v1\n" + game + "\n";
}

} // namespace

ZovLauncherFolders ZovLauncherFoldersOf(const std::string& program_path) {
    ZovLauncherFolders folders;
    folders.launcher = FolderOf(program_path);
    folders.tools = JoinExists(folders.launcher, "scripts/prepare.py")
                        ? folders.launcher
                        : FolderOf(folders.launcher);
    folders.data = folders.launcher + "/game-data";
    return folders;
}

ZovLauncherFolders ZovLauncherOwnFolders() {
    char path[4096];
    // readlink adds no terminator, so the text is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return ZovLauncherFoldersOf(length > 0 ? std::string(path, static_cast<std::size_t>(length))
                                           : std::string());
}

int JoinExists(const std::string& folder, const char* name) {
    const std::string path = folder + "/" + name;
    if (path.size() >= kPathLimit) {
        return 0;
    }
    // Opening the file tests read permission as well as existence.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    close(fd);
    return 1;
}

int ZovLauncherIsGameDir(const std::string& folder) {
    return !folder.empty() && JoinExists(folder, "eboot.bin");
}

int ZovLauncherPrepared(const std::string& data, const std::string& game) {
    const std::string expected = StampText(game);
    // sizeof counts the terminator, which makes 20 bytes for the longest name, so a data folder of
    // 2028 bytes still passes and its joined path of 2047 stays below the limit.
    if (data.empty() || game.empty() || expected.size() >= kPathLimit ||
        data.size() + sizeof "/import-aliases.txt" > kPathLimit) {
        return 0;
    }
    if (!JoinExists(data, "boot-linked.bin") || !JoinExists(data, "import-aliases.txt") ||
        !JoinExists(data, "content.bin")) {
        return 0;
    }
    std::FILE* file = std::fopen((data + "/prepared.stamp").c_str(), "rbe");
    if (file == nullptr) {
        return 0;
    }
    char stamp[kPathLimit];
    const std::size_t got = std::fread(stamp, 1, kPathLimit - 1, file);
    std::fclose(file);
    return std::string(stamp, got) == expected ? 1 : 0;
}

int ZovLauncherWriteStamp(const std::string& data, const std::string& game) {
    std::FILE* file = std::fopen((data + "/prepared.stamp").c_str(), "wbe");
    if (file == nullptr) {
        return 0;
    }
    const std::string text = StampText(game);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose writes out buffered bytes, so its result counts too; it stands first so that the file
    // is closed even after a short write.
    return std::fclose(file) == 0 && written ? 1 : 0;
}

int ZovLauncherClearStamp(const std::string& data) {
    // A missing stamp is already the wanted state, so ENOENT counts as success.
    return unlink((data + "/prepared.stamp").c_str()) == 0 || errno == ENOENT ? 1 : 0;
}
