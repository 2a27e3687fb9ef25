#include "common/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// Where a chain of symbolic links at target ends: the file a save replaces,
// so the link itself stays.
std::filesystem::path FinalTarget(std::filesystem::path target) {
    constexpr int kMaxLinks = 40;  // the system's own limit on a path's links
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, error))) {
            break;
        }
        const std::filesystem::path link = std::filesystem::read_symlink(target, error);
        if (error) {
            break;
        }
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    return target;
}

// Writes contents through fd, makes them durable and renames the temporary
// over target; on failure the temporary goes.
bool Publish(int fd, const std::filesystem::path& temporary, const std::filesystem::path& target,
             std::string_view contents) {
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

} // namespace

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view contents) {
    const std::filesystem::path file = FinalTarget(target);
    // A file marked read-only stays as it is, even for a writer the system
    // would let through.
    struct stat old_file;
    if (stat(file.c_str(), &old_file) == 0 && ((old_file.st_mode & 0222) == 0 ||
                                               access(file.c_str(), W_OK) != 0)) {
        errno = EACCES;
        return false;
    }
    // Each writer gets a temporary of its own beside the file, so writers
    // saving at once never remove or publish each other's.
    std::string temporary = file.string() + ".tmp.XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A new file is readable by all, as files the tools write have always been.
    if (fchmod(fd, 0644) != 0) {
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    return Publish(fd, temporary, file, contents);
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
    return Publish(fd, temporary, target, contents);
}

} // namespace Common::FS
