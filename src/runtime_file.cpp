// The guest descriptor table and the file operations behind the guest's
// file calls.
#include "runtime_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "runtime_file_internal.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime_memory.h"
#include "runtime_thread.h"
#include "runtime_trace.h"
#include "win32_compat.h"

namespace {

// The entries of an opened directory, captured at open.
struct Listing {
    std::vector<char> names;
    std::vector<uint64_t> offsets;
    std::vector<uint8_t> types;
};

// A descriptor slot. `refs` counts the open descriptor itself and every
// call using the slot: the host descriptor and the listing are released by
// the last one out, so a transfer never outlives its close onto a reused
// host descriptor. `open` and `refs` change under the module lock; the
// position of a file under `file_lock`, of a directory under the same.
struct File {
    int open;
    int refs;
    int host;
    Listing* dir;
    uint64_t position;
    int64_t file_pos;
    HostLock file_lock;
    char path[512];
};

constexpr int kFirstFd = 3;
constexpr int kFdCount = 1024;
constexpr uint64_t kMaxTransfer = 0x7FFFFFFF;

File files[kFdCount];

std::atomic<size_t> opens{0};
std::atomic<size_t> reads{0};
std::atomic<unsigned long long> bytes_read{0};
std::atomic<size_t> writes{0};
std::atomic<size_t> missing{0};
std::atomic<int> mods_lines{0};

RuntimeSwitch file_trace{"ZOV_FILE_TRACE"};
RuntimeSwitch audio_trace{"ZOV_AUDIO_TRACE"};

bool tracing() {
    return file_trace.on();
}

// Guest memory the runtime filled on the game's behalf: the graphics stack
// drops what it cached of it.
void note_guest_write(const void* buffer, uint64_t size) {
    runtime_memory_note_write(uint64_t(buffer), size);
}

// The open slot of a descriptor, held for one call (release it with
// `unuse`), or null.
File* use_file(int fd) {
    if (fd < kFirstFd || fd >= kFdCount) {
        return nullptr;
    }
    HostLocked held(&file_module_lock);
    if (!files[fd].open) {
        return nullptr;
    }
    ++files[fd].refs;
    return &files[fd];
}

// Drops one reference; the last one closes the host descriptor and frees
// the listing, and only then may open hand out the slot again.
void unuse(File* file) {
    int host = -1;
    Listing* listing = nullptr;
    {
        HostLocked held(&file_module_lock);
        if (--file->refs != 0) {
            return;
        }
        std::swap(host, file->host);
        std::swap(listing, file->dir);
    }
    if (host >= 0) {
        ::close(host);
    }
    delete listing;
}

// Holds a slot for the rest of a scope.
class UsedFile {
public:
    explicit UsedFile(int fd) : file_(use_file(fd)) {}
    ~UsedFile() {
        if (file_ != nullptr) {
            unuse(file_);
        }
    }
    UsedFile(const UsedFile&) = delete;
    UsedFile& operator=(const UsedFile&) = delete;
    File* get() const { return file_; }

private:
    File* file_;
};

[[noreturn]] void listing_out_of_memory() {
    host_stop("Out of memory listing directory\n", 1);
}

int list_directory(const char* path, Listing** out) {
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return errno;
    }
    auto* listing = new (std::nothrow) Listing;
    if (listing == nullptr) {
        listing_out_of_memory();
    }
    try {
        listing->offsets.reserve(64);
        listing->types.reserve(64);
        while (const dirent* entry = readdir(dir)) {
            char child[1300];
            std::snprintf(child, sizeof child, "%s/%s", path, entry->d_name);
            struct stat st;
            uint8_t type = 0;
            if (stat(child, &st) == 0) {
                type = S_ISDIR(st.st_mode) ? 4 : S_ISREG(st.st_mode) ? 8 : 0;
            }
            listing->offsets.push_back(listing->names.size());
            listing->types.push_back(type);
            listing->names.insert(listing->names.end(), entry->d_name,
                                  entry->d_name + std::strlen(entry->d_name) + 1);
        }
    } catch (const std::bad_alloc&) {
        listing_out_of_memory();
    }
    closedir(dir);
    *out = listing;
    return 0;
}

int host_open_flags(int flags) {
    static constexpr int kAccess[] = {O_RDONLY, O_WRONLY, O_RDWR, O_RDWR};
    int host = kAccess[flags & 3] | O_CLOEXEC;
    if (flags & 0x8) host |= O_APPEND;
    if (flags & 0x200) host |= O_CREAT;
    if (flags & 0x400) host |= O_TRUNC;
    if (flags & 0x800) host |= O_EXCL;
    return host;
}

constexpr int kModifyingFlags = 0xE0B;

// `path` made absolute against the working directory, not resolving links.
bool absolute(const char* path, char* out, size_t size) {
    if (path[0] == '/') {
        return std::snprintf(out, size, "%s", path) < int(size);
    }
    char cwd[260];
    return getcwd(cwd, sizeof cwd) != nullptr && std::snprintf(out, size, "%s/%s", cwd, path) < int(size);
}

void trace_open(const char* guest, const char* host, int fd, int host_fd) {
    if (audio_trace.on() && std::strstr(guest, "sound/") != nullptr) {
        struct stat st;
        const long long size = host_fd >= 0 && fstat(host_fd, &st) == 0 ? st.st_size : 0;
        std::printf("Audio trace: open(%s) -> fd %d, %lld bytes\n", guest, fd, size);
    }
    const char* mods = std::getenv("ZOV_MODS_DIR");
    if (!runtime_switch_read("ZOV_MOD_TRACE") || mods == nullptr) {
        return;
    }
    char opened[260];
    char folder[260];
    if (!absolute(host, opened, sizeof opened) || !absolute(mods, folder, sizeof folder)) {
        return;
    }
    const size_t n = std::strlen(folder);
    if (std::strncmp(opened, folder, n) == 0 && (opened[n] == '/' || opened[n] == '\\') &&
        mods_lines.fetch_add(1) < 32) {
        std::printf("Mods: open %s -> %s\n", guest, opened);
    }
}

void fill_stat(const struct stat& st, GuestStat* out) {
    std::memset(out, 0, sizeof *out);
    out->dev = uint32_t(st.st_dev);
    out->ino = uint32_t(st.st_ino);
    out->mode = uint16_t((st.st_mode & 0x1C0) | (S_ISDIR(st.st_mode) ? 0x4000 : 0x8000));
    out->nlink = uint16_t(st.st_nlink);
    out->atime.sec = st.st_atime;
    out->mtime.sec = st.st_mtime;
    out->ctime.sec = st.st_ctime;
    out->size = st.st_size;
    out->blocks = (st.st_size + 511) / 512;
    out->blksize = 65536;
    out->birthtime = out->ctime;
}

// Runs `operation` on the host descriptor behind 0..2 (the host's own) or
// an open file; EBADF when the descriptor is bad, free or a directory.
template <typename Operation>
int64_t with_host_descriptor(int fd, Operation operation) {
    if (fd >= 0 && fd < kFirstFd) {
        return operation(fd);
    }
    UsedFile used(fd);
    File* file = used.get();
    if (file == nullptr || file->dir != nullptr || file->host < 0) {
        return -EBADF;
    }
    return operation(file->host);
}

int64_t path_op(const char* path, int op) {
    if (int error = file_path_check(op == 0 ? "mkdir" : op == 1 ? "rmdir" : "unlink", path)) {
        return -error;
    }
    if (file_is_game_path(path)) {
        return -EROFS;
    }
    char host[1024];
    if (int error = file_translate(path, host, sizeof host, false)) {
        return -error;
    }
    const int result = op == 0 ? mkdir(host, 0777) : op == 1 ? rmdir(host) : unlink(host);
    return result == 0 ? 0 : -errno;
}

// The lowest free slot, now holding the opened file; -1 when none is left.
// A slot is free once its last reference is gone, not when it is closed.
int claim_slot(int host_fd, Listing* listing, const char* path) {
    HostLocked held(&file_module_lock);
    int fd = kFirstFd;
    while (fd < kFdCount && files[fd].refs != 0) {
        ++fd;
    }
    if (fd == kFdCount) {
        return -1;
    }
    File& file = files[fd];
    file.open = 1;
    file.refs = 1;
    file.host = host_fd;
    file.dir = listing;
    file.position = 0;
    file.file_pos = 0;
    std::snprintf(file.path, sizeof file.path, "%s", path);
    return fd;
}

}  // namespace

int64_t runtime_file_open(const char* path, int flags, int mode) {
    if (int error = file_path_check("open", path)) {
        return -error;
    }
    if (file_is_game_path(path) && (flags & kModifyingFlags)) {
        return -EROFS;
    }
    char host[1024];
    if (int error = file_translate(path, host, sizeof host, (flags & kModifyingFlags) == 0)) {
        return -error;
    }
    Listing* listing = nullptr;
    int host_fd = -1;
    struct stat st;
    if (stat(host, &st) == 0 && S_ISDIR(st.st_mode)) {
        if ((flags & 3) != 0) {  // any access that includes writing
            return -EISDIR;
        }
        if (int error = list_directory(host, &listing)) {
            return -error;
        }
    } else {
        host_fd = ::open(host, host_open_flags(flags), mode == 0 ? 0644 : mode);
        if (host_fd < 0) {
            const int error = errno;
            std::printf("Runtime: open(%s [%s]) failed errno %d (thread '%s')\n", path, host, error,
                        runtime_thread_get_name());
            if (error == ENOENT) {
                ++missing;
            }
            return -error;
        }
        if (fstat(host_fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            if (int error = list_directory(host, &listing)) {
                ::close(host_fd);
                return -error;
            }
        }
    }

    const int fd = claim_slot(host_fd, listing, path);
    if (fd < 0) {
        if (host_fd >= 0) {
            ::close(host_fd);
        }
        delete listing;
        return -EMFILE;
    }

    ++opens;
    std::printf("Runtime: file_open(%s) -> fd %d (thread '%s')\n", path, fd, runtime_thread_get_name());
    trace_open(path, host, fd, host_fd);
    return fd;
}

int64_t runtime_file_close(int fd) {
    if (fd >= 0 && fd < kFirstFd) {
        return 0;
    }
    if (fd < kFirstFd || fd >= kFdCount) {
        return -EBADF;
    }
    {
        HostLocked held(&file_module_lock);
        if (!files[fd].open) {
            return -EBADF;
        }
        files[fd].open = 0;
    }
    unuse(&files[fd]);  // the open descriptor's own reference
    return 0;
}

namespace {

// Checks shared by read and pread; 0 or the error.
int readable(File* file, uint64_t size) {
    if (file == nullptr) {
        return EBADF;
    }
    if (file->dir != nullptr) {
        return EISDIR;
    }
    return size > kMaxTransfer ? EINVAL : 0;
}

// Checks of the guest's buffer: a null one is refused rather than touched,
// and so is one the host may not access (a read writes it, a write reads it).
// A buffer that passes a write check has had every page touched as a store
// would: a page the graphics stack protects faulted there, where it is
// handled, and not inside the host call that fills it, which would fail.
int check_buffer(const char* entry, const void* buffer, uint64_t size, GuestAccess access) {
    if (buffer == nullptr && size != 0) {
        return EFAULT;
    }
    return runtime_guest_check(entry, buffer, size, access) ? 0 : EFAULT;
}

// Runs `transfer` at the file's position (stored in `at`) under the file's
// lock and moves the position past the bytes moved; the transfer's errno
// survives.
template <typename Transfer>
int64_t at_position(File* file, int64_t* at, Transfer transfer) {
    int64_t count;
    int error;
    {
        HostLocked held(&file->file_lock);
        *at = file->file_pos;
        count = transfer(*at);
        error = errno;
        if (count > 0) {
            file->file_pos += count;
        }
    }
    errno = error;
    return count;
}

int64_t finish_read(const char* name, int fd, File* file, void* buffer, uint64_t size, int64_t at,
                    int64_t count) {
    if (count < 0) {
        const int error = errno;
        std::printf("Runtime: %s(fd %d [%s], %llu @ %lld) failed, errno %d (thread '%s')\n", name, fd,
                    file->path, (unsigned long long)size, (long long)at, error, runtime_thread_get_name());
        return -error;
    }
    if (tracing() || (size != 0 && count == 0)) {
        std::printf("Runtime: %s(fd %d [%s], %llu @ %lld) -> %lld (thread '%s')\n", name, fd, file->path,
                    (unsigned long long)size, (long long)at, (long long)count, runtime_thread_get_name());
    }
    if (count > 0) {
        note_guest_write(buffer, uint64_t(count));
    }
    ++reads;
    bytes_read += uint64_t(count);
    return count;
}

int writable(File* file, uint64_t size) {
    if (file == nullptr || file->dir != nullptr || file->host < 0) {
        return EBADF;
    }
    return size > kMaxTransfer ? EINVAL : 0;
}

int64_t finish_write(const char* name, int fd, File* file, uint64_t size, int64_t at, int64_t count) {
    const int error = errno;
    if (tracing()) {
        std::printf("Runtime: %s(fd %d [%s], %llu @ %lld) -> %lld (thread '%s')\n", name, fd, file->path,
                    (unsigned long long)size, (long long)at, (long long)count, runtime_thread_get_name());
    }
    if (count < 0) {
        return -error;
    }
    ++writes;
    return count;
}

}  // namespace

int64_t runtime_file_read(int fd, void* buffer, uint64_t size) {
    UsedFile used(fd);
    File* file = used.get();
    if (int error = readable(file, size)) {
        return -error;
    }
    if (int error = check_buffer("read", buffer, size, GuestAccess::Write)) {
        return -error;
    }
    note_guest_write(buffer, size);
    int64_t at;
    const int64_t count = at_position(file, &at, [&](int64_t offset) {
        return runtime_win_pread(file->host, buffer, int64_t(size), offset);
    });
    return finish_read("read", fd, file, buffer, size, at, count);
}

int64_t runtime_file_pread(int fd, void* buffer, uint64_t size, int64_t offset) {
    UsedFile used(fd);
    File* file = used.get();
    if (int error = readable(file, size)) {
        return -error;
    }
    if (int error = check_buffer("pread", buffer, size, GuestAccess::Write)) {
        return -error;
    }
    if (offset < 0) {
        return -EINVAL;
    }
    note_guest_write(buffer, size);
    const int64_t count = runtime_win_pread(file->host, buffer, int64_t(size), offset);
    return finish_read("pread", fd, file, buffer, size, offset, count);
}

int64_t runtime_file_write(int fd, const void* buffer, uint64_t size) {
    UsedFile used(fd);
    File* file = used.get();
    if (int error = writable(file, size)) {
        return -error;
    }
    if (int error = check_buffer("write", buffer, size, GuestAccess::Read)) {
        return -error;
    }
    int64_t at;
    const int64_t count = at_position(file, &at, [&](int64_t offset) {
        return runtime_win_pwrite(file->host, buffer, int64_t(size), offset);
    });
    return finish_write("write", fd, file, size, at, count);
}

int64_t runtime_file_pwrite(int fd, const void* buffer, uint64_t size, int64_t offset) {
    UsedFile used(fd);
    File* file = used.get();
    if (int error = writable(file, size)) {
        return -error;
    }
    if (int error = check_buffer("pwrite", buffer, size, GuestAccess::Read)) {
        return -error;
    }
    if (offset < 0) {
        return -EINVAL;
    }
    const int64_t count = runtime_win_pwrite(file->host, buffer, int64_t(size), offset);
    return finish_write("pwrite", fd, file, size, offset, count);
}

namespace {

// The position a seek asks for, or a negative error. Runs under the file's
// lock; a sum that overflows is refused like a negative one.
int64_t seek_target(File* file, int64_t offset, int whence) {
    int64_t base = 0;
    if (whence == 1) {
        base = file->file_pos;
    } else if (whence == 2) {
        struct stat st;
        if (fstat(file->host, &st) != 0) {
            return -errno;
        }
        base = st.st_size;
    }
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        return -EINVAL;
    }
    return target;
}

}  // namespace

int64_t runtime_file_lseek(int fd, int64_t offset, int whence) {
    UsedFile used(fd);
    File* file = used.get();
    if (file == nullptr) {
        return -EBADF;
    }
    if (whence < 0 || whence > 2) {
        return -EINVAL;
    }
    if (file->dir != nullptr) {
        if (whence != 0 || offset < 0) {
            return -EINVAL;
        }
        HostLocked held(&file->file_lock);
        file->position = uint64_t(offset);
        return offset;
    }
    int64_t target;
    {
        HostLocked held(&file->file_lock);
        target = seek_target(file, offset, whence);
        if (target >= 0) {
            file->file_pos = target;
        }
    }
    if (target >= 0 && tracing()) {
        std::printf("Runtime: lseek(fd %d [%s], %lld, whence %d) -> %lld (thread '%s')\n", fd, file->path,
                    (long long)offset, whence, (long long)target, runtime_thread_get_name());
    }
    return target;
}

int64_t runtime_file_stat(const char* path, GuestStat* out) {
    if (int error = file_path_check("stat", path)) {
        return -error;
    }
    char host[1024];
    if (int error = file_translate(path, host, sizeof host, true)) {
        return -error;
    }
    if (out == nullptr || !runtime_guest_check_out("stat", out)) {
        return -EFAULT;
    }
    struct stat st;
    if (stat(host, &st) != 0) {
        const int error = errno;
        if (tracing()) {
            std::printf("Runtime: stat(%s [%s]) failed errno %d (thread '%s')\n", path, host, error,
                        runtime_thread_get_name());
        }
        return -error;
    }
    fill_stat(st, out);
    return 0;
}

int64_t runtime_file_fstat(int fd, GuestStat* out) {
    if (fd < 0) {
        return -EBADF;
    }
    UsedFile used(fd >= kFirstFd ? fd : -1);
    File* file = used.get();
    if (fd >= kFirstFd && file == nullptr) {
        return -EBADF;
    }
    if (file != nullptr && file->dir != nullptr) {
        return runtime_file_stat(file->path, out);
    }
    const int host_fd = file != nullptr ? file->host : fd;
    if (out == nullptr || !runtime_guest_check_out("fstat", out)) {
        return -EFAULT;
    }
    struct stat st;
    if (fstat(host_fd, &st) != 0) {
        const int error = errno;
        if (tracing()) {
            std::printf("Runtime: fstat(fd %d) failed errno %d (thread '%s')\n", fd, error, runtime_thread_get_name());
        }
        return -error;
    }
    fill_stat(st, out);
    if (tracing()) {
        std::printf("Runtime: fstat(fd %d) -> size=%llu (thread '%s')\n", fd, (unsigned long long)st.st_size,
                    runtime_thread_get_name());
    }
    return 0;
}

int64_t runtime_file_getdents(int fd, char* buffer, uint64_t size, int64_t* base) {
    UsedFile used(fd);
    File* file = used.get();
    int64_t result = 0;
    if (file == nullptr) {
        result = -EBADF;
    } else if (file->dir == nullptr) {
        result = -EINVAL;
    } else if (buffer == nullptr) {
        result = -EFAULT;
    } else if (size < 512) {
        result = -EINVAL;
    } else if (!runtime_guest_check("getdents", buffer, size, GuestAccess::Write) ||
               (base != nullptr && !runtime_guest_check_out("getdents", base))) {
        result = -EFAULT;
    } else {
        HostLocked held(&file->file_lock);
        if (base != nullptr) {
            *base = int64_t(file->position);
        }
        const Listing& listing = *file->dir;
        uint64_t written = 0;
        while (file->position < listing.offsets.size()) {
            const uint64_t index = file->position;
            const char* name = listing.names.data() + listing.offsets[index];
            const size_t n = std::min<size_t>(std::strlen(name), 255);
            const uint16_t record = uint16_t((8 + n + 1 + 7) & ~size_t(7));
            if (written + record > size) {
                break;
            }
            char* out = buffer + written;
            std::memset(out, 0, record);
            const uint32_t number = uint32_t(index + 1);
            std::memcpy(out, &number, 4);
            std::memcpy(out + 4, &record, 2);
            out[6] = char(listing.types[index]);
            out[7] = char(n);
            std::memcpy(out + 8, name, n);
            written += record;
            ++file->position;
        }
        result = int64_t(written);
    }
    return result;
}

int64_t runtime_file_rename(const char* from, const char* to) {
    for (const char* path : {from, to}) {
        if (int error = file_path_check("rename", path)) {
            return -error;
        }
    }
    if (file_is_game_path(from) || file_is_game_path(to)) {
        return -EROFS;
    }
    char host_from[1024];
    char host_to[1024];
    if (int error = file_translate(from, host_from, sizeof host_from, false)) {
        return -error;
    }
    if (int error = file_translate(to, host_to, sizeof host_to, false)) {
        return -error;
    }
    if (tracing()) {
        std::printf("Runtime: rename('%s' [%s] -> '%s' [%s]) (thread '%s')\n", from, host_from, to, host_to,
                    runtime_thread_get_name());
    }
    if (runtime_win_rename(host_from, host_to) != 0) {
        const int error = errno;
        if (tracing()) {
            std::printf("Runtime: rename FAILED errno %d\n", error);
        }
        return -error;
    }
    return 0;
}

int64_t runtime_file_truncate(const char* path, int64_t length) {
    if (int error = file_path_check("truncate", path)) {
        return -error;
    }
    if (file_is_game_path(path)) {
        return -EROFS;
    }
    char host[1024];
    if (int error = file_translate(path, host, sizeof host, false)) {
        return -error;
    }
    return ::truncate(host, length) == 0 ? 0 : -errno;
}

int64_t runtime_file_ftruncate(int fd, int64_t length) {
    return with_host_descriptor(fd, [&](int host) -> int64_t {
        return ::ftruncate(host, length) == 0 ? 0 : -errno;
    });
}

int64_t runtime_file_fsync(int fd) {
    return with_host_descriptor(fd, [](int host) -> int64_t { return ::fsync(host) == 0 ? 0 : -errno; });
}

int64_t runtime_file_mkdir(const char* path) {
    return path_op(path, 0);
}

int64_t runtime_file_rmdir(const char* path) {
    return path_op(path, 1);
}

int64_t runtime_file_unlink(const char* path) {
    return path_op(path, 2);
}

void runtime_file_report() {
    std::printf("Runtime: files opened=%zu, reads=%zu (%llu bytes), writes=%zu, not found=%zu\n", opens.load(),
                reads.load(), bytes_read.load(), writes.load(), missing.load());
}
