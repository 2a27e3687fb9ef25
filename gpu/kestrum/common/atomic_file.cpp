#include "common/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Common::FS {
namespace {

bool WriteAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t written = write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The rename itself is durable only once its directory entry is on disk.
void SyncDirectoryOf(const std::filesystem::path& target) {
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view contents) {
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    return WriteFileAtomically(target, contents, temporary);
}

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view contents,
                         const std::filesystem::path& temporary) {
    // Whatever a crash left at the temporary name goes first, and the new one
    // is created, never opened: a link planted there is not followed.
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteAll(fd, contents);
    // The replacement keeps the permissions the file had.
    struct stat old_file;
    if (stat(target.c_str(), &old_file) == 0) {
        ok = ok && fchmod(fd, old_file.st_mode & 07777) == 0;
    }
    // A file system that cannot sync (EINVAL) still gets the replacement.
    ok = ok && (fsync(fd) == 0 || errno == EINVAL);
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        return false;
    }
    SyncDirectoryOf(target);
    return true;
}

} // namespace Common::FS
