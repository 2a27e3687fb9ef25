// Mount table and guest-to-host path translation.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime_file.h"
#include "runtime_guest_pointer.h"
#include "runtime_file_internal.h"
#include "win32_compat.h"

// Turns guest paths into host paths through a table of mounts that the mount and unmount calls
// edit under this lock. A translation makes the path absolute, refuses parent components, copies
// the longest matching mount out under the lock, then joins the path and checks symbolic links
// with the lock released. Configuration fills the table with the standard mounts, so it has to run
// before guest paths can resolve.
HostRwlock file_module_lock;

namespace {

struct Mount {
    char guest[64];
    char host[512];
};

constexpr size_t kMaxMounts = 64;
// The first mount_count slots are in use, in no particular order, and no guest prefix appears
// twice.
Mount mounts[kMaxMounts];
size_t mount_count = 0;
char user_root[512] = "user";

// The match must end at a component boundary: "/app0" covers "/app0" and "/app0/x" but not
// "/app0x". A prefix is therefore stored without a trailing slash.
bool starts_component(const char* path, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return std::strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// A component that is exactly "..", which could climb out of the mount.
bool has_parent_component(const char* path) {
    for (const char* p = path; *p != '\0'; ++p) {
        const bool component_start = p == path || p[-1] == '/';
        // Names that merely contain dots, such as "..x" or "a..", pass. The tests run left to
        // right, so none reads beyond the terminator.
        if (component_start && p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0')) {
            return true;
        }
    }
    return false;
}

// Whether `path` (beginning with `root`) stays inside `root` once symbolic
// links are followed. The deepest existing ancestor is resolved; the rest
// does not exist yet and so holds no links. A dangling link on the way is
// refused, since creating through it would land wherever it points.
bool stays_inside(const char* root, const char* path) {
    char real_root[PATH_MAX];
    if (realpath(root, real_root) == nullptr) {
        return true;  // nothing exists under a missing root to lead out of it
    }
    char probe[PATH_MAX];
    if (std::snprintf(probe, sizeof probe, "%s", path) >= int(sizeof probe)) {
        return false;
    }
    const size_t root_length = std::strlen(root);
    char real[PATH_MAX];
    while (realpath(probe, real) == nullptr) {
        struct stat st;
        // Only a missing component lets the walk go on to the parent. If lstat still finds the
        // name, it is a link whose target is missing; other errors, such as a link loop, are
        // refused too.
        if ((errno != ENOENT && errno != ENOTDIR) || lstat(probe, &st) == 0) {
            return false;
        }
        char* slash = std::strrchr(probe, '/');
        // The next cut would go above the root, so nothing is left to resolve below it.
        if (slash == nullptr || size_t(slash - probe) < root_length) {
            return true;
        }
        *slash = '\0';
    }
    const size_t n = std::strlen(real_root);
    if (n == 1) {
        return true;  // the root is "/"
    }
    // The boundary test keeps a sibling out: with root "/srv/game", "/srv/game2/x" shares the
    // prefix but is refused.
    return std::strncmp(real, real_root, n) == 0 && (real[n] == '\0' || real[n] == '/');
}

bool exists(const char* path) {
    return access(path, F_OK) == 0;
}

}  // namespace

int file_path_check(const char* entry, const char* path) {
    constexpr size_t kLimit = 1024;
    if (path == nullptr) {
        return 0;
    }
    if (!runtime_guest_check_string(entry, path, kLimit)) {
        return EFAULT;
    }
    // The string check also succeeds when it finds no terminator within the limit, so the length
    // is tested separately: 1023 characters pass, 1024 do not.
    return strnlen(path, kLimit) < kLimit ? 0 : ENAMETOOLONG;
}

bool file_is_game_path(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    // Relative paths count because file_translate places them under "/app0". The test looks at the
    // text alone and consults no mount.
    return path[0] != '/' || starts_component(path, "/app0") || starts_component(path, "/hostapp");
}

int file_translate(const char* guest, char* out, size_t size, bool lookup) {
    if (guest == nullptr || guest[0] == '\0') {
        return ENOENT;
    }
    char path[1024];
    std::snprintf(path, sizeof path, guest[0] == '/' ? "%s" : "/app0/%s", guest);
    // Any parent component is refused, even in "/data/a/../b", which would stay within its mount.
    if (has_parent_component(path)) {
        return EACCES;
    }

    char root[512];
    const char* rest = nullptr;
    char app0[512] = "";
    {
        // The host folders are copied out so that the slower file system calls below run without
        // the lock, and a concurrent unmount cannot change them midway.
        HostLocked held(&file_module_lock);
        size_t best = 0;
        for (size_t i = 0; i < mount_count; ++i) {
            const size_t n = std::strlen(mounts[i].guest);
            // The longest prefix wins whatever the table order: with "/data" and "/data/save"
            // mounted, "/data/save/x" uses the second and leaves "/x" as the rest.
            if (n > best && starts_component(path, mounts[i].guest)) {
                best = n;
                rest = path + n;
                std::memcpy(root, mounts[i].host, sizeof root);
            }
        }
        for (size_t i = 0; i < mount_count; ++i) {
            if (std::strcmp(mounts[i].guest, "/app0") == 0) {
                std::memcpy(app0, mounts[i].host, sizeof app0);
                break;
            }
        }
    }
    if (rest == nullptr) {
        std::fprintf(stderr, "Runtime: no mount for guest path %s\n", path);
        return ENOENT;
    }
    // The rest is empty or begins with a slash, so no separator is added.
    const int length = std::snprintf(out, size, "%s%s", root, rest);
    if (length < 0 || size_t(length) >= size) {
        return ENAMETOOLONG;
    }
    if (!stays_inside(root, out)) {
        return EACCES;
    }
    // The slash is part of the comparison, so the download folder itself never falls back, only
    // paths inside it.
    if (lookup && app0[0] != '\0' && std::strncmp(path, "/download0/", 11) == 0 && !exists(out)) {
        char candidate[512];
        const char* tail = path + std::strlen("/download0");
        const int n = std::snprintf(candidate, sizeof candidate, "%s%s", app0, tail);
        // The game's copy replaces the result only if it fits, exists and stays inside its own
        // root. Otherwise the download path stands and the call still returns 0, leaving the
        // caller to find the file missing.
        if (n > 0 && size_t(n) < sizeof candidate && size_t(n) < size && exists(candidate) &&
            stays_inside(app0, candidate)) {
            std::memcpy(out, candidate, size_t(n) + 1);
        }
    }
    return 0;
}

// Always translates as a lookup, so the result may be the game's own copy; code that creates or
// writes must call file_translate with lookup false.
int runtime_file_translate(const char* guest, char* out, size_t size) {
    return file_translate(guest, out, size, true);
}

int runtime_file_mount(const char* guest, const char* host) {
    if (std::strlen(guest) >= sizeof(Mount::guest) || std::strlen(host) >= sizeof(Mount::host)) {
        return -1;
    }
    HostLocked held(&file_module_lock);
    size_t i = 0;
    while (i < mount_count && std::strcmp(mounts[i].guest, guest) != 0) {
        ++i;
    }
    // A full table refuses only new prefixes; an existing one can still be pointed elsewhere.
    if (i == mount_count && mount_count == kMaxMounts) {
        return -1;
    }
    if (i == mount_count) {
        // For a new prefix, i equals the old count, so the host copy below fills the slot just
        // claimed.
        std::strcpy(mounts[mount_count++].guest, guest);
    }
    std::strcpy(mounts[i].host, host);
    return 0;
}

void runtime_file_unmount(const char* guest) {
    HostLocked held(&file_module_lock);
    for (size_t i = 0; i < mount_count; ++i) {
        if (std::strcmp(mounts[i].guest, guest) == 0) {
            // The last entry fills the gap, which changes the order; lookups don't depend on it.
            mounts[i] = mounts[--mount_count];
            break;
        }
    }
}

void runtime_file_unmount_all() {
    HostLocked held(&file_module_lock);
    mount_count = 0;
}

const char* runtime_file_user_dir() {
    return user_root;
}

void runtime_file_configure(const char* app0, const char* user) {
    std::snprintf(user_root, sizeof user_root, "%s", user);
    runtime_file_mount("/app0", app0);
    runtime_file_mount("/hostapp", app0);
    // The user folder comes first because the folders made in the loop lie inside it.
    runtime_win_mkdir(user_root);
    for (const char* name : {"temp0", "download0", "data"}) {
        char folder[600];
        char guest[32];
        std::snprintf(folder, sizeof folder, "%s/%s", user_root, name);
        std::snprintf(guest, sizeof guest, "/%s", name);
        runtime_win_mkdir(folder);
        runtime_file_mount(guest, folder);
    }
}
