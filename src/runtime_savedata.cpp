/*
 * Keeps the guest's save data as plain folders under the user directory and answers the
 * sceSaveData calls on them. Mounting validates the names, finds or creates the save's folder and
 * its metadata folder, and gives the pair one of sixteen slots, whose number becomes the guest
 * path. Parameter, icon and size calls go from a mount point back to that slot, and unmounting
 * commits the game's temporary files before freeing it. Delete and search work from names instead.
 * A separate memory file, prepared by a setup call, is read and written by offset. One lock guards
 * the slot table and the memory file.
 */
#include "runtime_savedata.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host_lock.h"
#include "runtime.h"
#include "runtime_file.h"
#include "runtime_guest_pointer.h"
#include "runtime_memory.h"
#include "runtime_trace.h"
#include "win32_compat.h"

namespace {

// Codes returned to the guest. The top bit is set in all of them, so the casts give negative
// numbers, apart from the 0 that means success.
constexpr int32_t kErrParameter = int32_t(0x809F0000);
constexpr int32_t kErrNotInitialized = int32_t(0x809F0001);
constexpr int32_t kErrNotMounted = int32_t(0x809F0004);
constexpr int32_t kErrNotFound = int32_t(0x809F0008);
constexpr int32_t kErrHost = int32_t(0x809F000B);
constexpr int32_t kErrMountFull = int32_t(0x809F000C);
constexpr int32_t kErrNoMemory = int32_t(0x809F0012);

// Used when title_id is empty; a title the guest gives takes precedence over both.
constexpr const char* kGameTitle = "CUSA58213";
constexpr int kSlotCount = 16;
// The unit in which file sizes are counted, rounded up per file, and in which a mount's capacity
// is given.
constexpr uint64_t kBlockSize = 32768;
// Capacity recorded for a mount that asks for 0 blocks: 96 blocks of 32,768 bytes are 3,145,728
// bytes.
constexpr uint64_t kDefaultBlocks = 96;

// One mounted save. Its index in `slots` is the number in the guest path, so slot 3 is /savedata3.
// `host` is the folder with the game's files, `meta` the one beside it with param.bin and
// icon0.png. A zeroed slot is a free one.
struct Slot {
    int used;
    uint64_t blocks;
    char host[700];
    char meta[700];
};

char title_id[16] = "CUSA58213";
bool initialized = false;
Slot slots[kSlotCount];
char memory_path[720];
// Zero until savedata_setup_memory has succeeded, and memory_transfer refuses to work while it is.
// Afterwards it is the size the guest asked for, which may be less than the file's.
uint64_t memory_size = 0;
// New mounts only; asking again for a mounted save does not count.
size_t mounts_done = 0;
size_t memory_writes = 0;
// Taken before the file module's lock, never after.
HostLock lock;

RuntimeSwitch trace_switch{"ZOV_SAVEDATA_TRACE"};

bool tracing() {
    return trace_switch.on();
}

// An optional record the entry reads: null passes (the entry gives null its
// own meaning), a record the host may not read does not.
template <typename T>
bool readable_or_null(const char* entry, const T* record) {
    return record == nullptr || runtime_guest_check_object(entry, record);
}

// A save directory name (also the rule for titles): 1 to limit - 1
// characters, no separators, no leading '.', no "..", so that it always
// names one folder directly inside its parent.
bool valid_name(const char* name, size_t limit) {
    // strnlen stops at the limit, so a field without a terminator gives length == limit and is
    // refused instead of being read past its end.
    const size_t length = strnlen(name, limit);
    if (length == 0 || length >= limit || name[0] == '.' || name[0] == '/' || name[0] == '\\') {
        return false;
    }
    // Starts at 1 because each step looks back one character and name[0] was tested above. "a.b"
    // passes; "a..b" stops at the second dot.
    for (size_t i = 1; i < length; ++i) {
        if (name[i] == '/' || name[i] == '\\' || (name[i] == '.' && name[i - 1] == '.')) {
            return false;
        }
    }
    return true;
}

// Users below 2, negative numbers included, share folder 1; user 2 and up get their own number.
int save_user(int user) {
    return user < 2 ? 1 : user;
}

// The guest's title, or the configured one when it gives none; null when
// the guest's title is not a valid folder name.
const char* choose_title(const SaveDataTitleId* title, char (&text)[sizeof(SaveDataTitleId) + 1]) {
    if (title == nullptr || title->data[0] == '\0') {
        return title_id[0] != '\0' ? title_id : kGameTitle;
    }
    // The guest's field may fill its whole width without a terminator, so it is copied and given
    // one. The result points into `text` or to a global title, hence the caller's buffer must
    // outlive its use.
    std::memcpy(text, title, sizeof *title);
    text[sizeof *title] = '\0';
    return valid_name(text, sizeof text) ? text : nullptr;
}

// The parent folder of a title's saves. User 0 and title CUSA58213 give savedata/1/CUSA58213 under
// the user directory.
void save_root(int user, const char* title, char (&out)[600]) {
    std::snprintf(out, sizeof out, "%s/savedata/%d/%s", runtime_file_user_dir(), save_user(user), title);
}

// lstat does not follow links, so a symbolic link to a folder does not count as one.
bool is_directory(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the folder and its parents: 0, or the errno of the first failure
// other than "already exists".
int make_folders(const char* path) {
    std::string partial(path);
    // Starting at 1 keeps a leading slash from producing an empty path. For "/a/b" the string is
    // cut at 2 and at 4, making "/a" and then "/a/b".
    for (size_t i = 1; i <= partial.size(); ++i) {
        if (i == partial.size() || partial[i] == '/') {
            const char saved = partial[i];
            partial[i] = '\0';
            if (runtime_win_mkdir(partial.c_str()) != 0 && errno != EEXIST) {
                return errno;
            }
            partial[i] = saved;
        }
    }
    return 0;
}

// Makes a rename in the folder durable. Best effort: by then the file is already replaced, so a
// failure is not reported.
void sync_folder(const char* folder) {
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// "/s/x/data.bin" gives "/s/x"; a bare file name gives the current folder.
std::string parent_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? std::string(".") : std::string(path, size_t(slash - path));
}

// Moves `from` over `to` so that a crash leaves either the old or the new
// file whole: the source reaches the disk first, then one rename replaces
// the target, then the folder entry is made durable.
int replace_file(const char* from, const char* to) {
    const int fd = ::open(from, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    // errno is taken now, because close may overwrite it. fsync works through this read-only
    // descriptor whoever wrote the data, which is what commit needs for files the game wrote
    // itself.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (synced != 0) {
        return synced;
    }
    if (::rename(from, to) != 0) {
        return errno;
    }
    sync_folder(parent_of(to).c_str());
    return 0;
}

// Replaces `path` with the bytes: written to "<path>.tmp", then moved over
// it. The temporary is removed on failure.
bool write_file(const char* path, const void* data, size_t size) {
    const std::string temporary = std::string(path) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = runtime_win_pwrite(fd, data, int64_t(size), 0) == int64_t(size);
    // The order of these tests matters: close runs even after a short write and can itself report
    // a late write error, and the rename is reached only when both went well.
    if (::close(fd) != 0 || !written || replace_file(temporary.c_str(), path) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Copies every byte of `from` to `to`; false on a failed read or write.
bool copy_contents(int from, int to) {
    std::vector<char> chunk(1 << 16);
    // Reads at explicit offsets, up to 65,536 bytes at a time. A 100,000-byte file normally takes
    // reads of 65,536 and 34,464, then one of 0 that ends the loop with success; a negative count
    // ends it with failure.
    for (int64_t at = 0;;) {
        const int64_t got = runtime_win_pread(from, chunk.data(), int64_t(chunk.size()), at);
        if (got <= 0) {
            return got == 0;
        }
        if (runtime_win_pwrite(to, chunk.data(), got, at) != got) {
            return false;
        }
        at += got;
    }
}

// Writes guest bytes into the save-data memory file as a commit writes
// files: a copy with the change goes to "<file>.tmp", which then replaces
// the file, so that a crash leaves the old or the new contents whole.
bool write_memory(const char* path, const void* data, uint64_t size, int64_t offset) {
    // The whole file is copied for any change, however small, so the cost follows the file's size.
    // The caller holds `lock`, which keeps two writers from sharing the one temporary name.
    const std::string temporary = std::string(path) + ".tmp";
    const int from = ::open(path, O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        return false;
    }
    const int to = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = to >= 0 && copy_contents(from, to) &&
                   runtime_win_pwrite(to, data, int64_t(size), offset) == int64_t(size);
    ::close(from);
    if (to >= 0) {
        // close comes first in the expression so that it runs even when the copy has failed.
        written = ::close(to) == 0 && written;
    }
    if (!written || replace_file(temporary.c_str(), path) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A missing file reads as zeros; the stored time gives way to the file's.
SaveDataParam read_param(const char* path) {
    SaveDataParam param{};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (runtime_win_pread(fd, &param, sizeof param, 0) != int64_t(sizeof param)) {
            // A short read may have filled part of the record; it is dropped as a whole.
            param = SaveDataParam{};
        }
        struct stat st;
        if (fstat(fd, &st) == 0) {
            param.mtime = st.st_mtime;
        }
        ::close(fd);
    }
    return param;
}

// `param` is a copy, so the new time stamp does not reach the caller's record. The folder is a
// save's metadata folder or, for the save-data memory, the one that holds memory.dat.
bool write_param(const char* folder, SaveDataParam param) {
    param.mtime = std::time(nullptr);
    char path[760];
    std::snprintf(path, sizeof path, "%s/param.bin", folder);
    return write_file(path, &param, sizeof param);
}

// The slot a mount point names, or null. Called under `lock`.
Slot* mounted_slot(const SaveDataMountPoint* point) {
    // 9 is the length of "/savedata"; what follows is the slot number.
    if (point == nullptr || std::strncmp(point->data, "/savedata", 9) != 0) {
        return nullptr;
    }
    char number[8];
    // The field may have no terminator, so the precision bounds the copy. "/savedata12" leaves
    // "12", and index 12 is accepted if that slot is in use. The pointer returned is good only
    // while `lock` is held, because unmounting clears the slot.
    std::snprintf(number, sizeof number, "%.*s", int(sizeof point->data - 9), point->data + 9);
    const int index = std::atoi(number);
    return index >= 0 && index < kSlotCount && slots[index].used ? &slots[index] : nullptr;
}

// Clears the whole result first, so nothing the guest had there remains. Status is 1 for a save
// just created and 0 for one that existed.
void write_point(SaveDataMountResult* result, int slot, uint32_t status) {
    std::memset(result, 0, sizeof *result);
    std::snprintf(result->point.data, sizeof result->point.data, "/savedata%u", unsigned(uint8_t(slot)));
    result->status = status;
}

// Both mount calls end here. Checks come first, then the search for a slot, then creating folders,
// and last filling the slot and telling the file module, so an early return leaves no half-filled
// slot.
int32_t mount(int user, const SaveDataTitleId* title, const SaveDataDirName* dir, uint32_t mode,
              uint64_t blocks, SaveDataMountResult* result) {
    // These checks precede the log line because that line already reads the guest's strings.
    if (!readable_or_null("sceSaveDataMount", title) || !readable_or_null("sceSaveDataMount", dir) ||
        (result != nullptr && !runtime_guest_check_out("sceSaveDataMount", result))) {
        return kErrParameter;
    }
    char dir_text[33] = "(null)";
    char title_text[17] = "(null)";
    if (dir != nullptr) {
        std::snprintf(dir_text, sizeof dir_text, "%.*s", int(sizeof dir->data), dir->data);
    }
    if (title != nullptr) {
        std::snprintf(title_text, sizeof title_text, "%.*s", int(sizeof title->data), title->data);
    }
    std::printf("Runtime: sceSaveDataMount(user=%d, title='%s', dir='%s', mode=0x%x, blocks=%llu)\n", user,
                title_text, dir_text, mode, (unsigned long long)blocks);
    if (!initialized) {
        std::printf("Runtime: sceSaveDataMount FAILED: not initialized\n");
        return kErrNotInitialized;
    }
    char chosen[sizeof(SaveDataTitleId) + 1];
    const char* save_title = choose_title(title, chosen);
    if (dir == nullptr || result == nullptr || !valid_name(dir->data, sizeof dir->data) || save_title == nullptr) {
        std::printf("Runtime: sceSaveDataMount FAILED: invalid dir or result\n");
        return kErrParameter;
    }
    char root[600];
    char save[640];
    char meta[680];
    save_root(user, save_title, root);
    std::snprintf(save, sizeof save, "%s/%s", root, dir_text);
    // The metadata folder stands beside the save, not in it, so it does not show up among the
    // game's own files: SLOT1 gets SLOT1.sce_sys.
    std::snprintf(meta, sizeof meta, "%s.sce_sys", save);
    const bool exists = is_directory(save);
    std::printf("Runtime: sceSaveDataMount target host='%s', exists=%d\n", save, int(exists));
    // Either of these two mode bits permits creation; without them a missing save is an error.
    if (!exists && !(mode & (0x4 | 0x20))) {
        std::printf("Runtime: sceSaveDataMount FAILED: save does not exist and create flag not set\n");
        return kErrNotFound;
    }

    HostLocked held(&lock);
    int free_slot = -1;
    // The scan does not stop at the first free slot, since the same save may sit mounted in a
    // later one. A save already mounted gets its existing point back and no second slot, so a
    // single unmount ends it for both callers.
    for (int i = 0; i < kSlotCount; ++i) {
        if (slots[i].used && std::strcmp(slots[i].host, save) == 0) {
            write_point(result, i, 0);
            std::printf("Runtime: save data '%s' was already mounted at %s\n", dir_text, result->point.data);
            return 0;
        }
        if (!slots[i].used && free_slot < 0) {
            free_slot = i;
        }
    }
    if (free_slot < 0) {
        std::printf("Runtime: sceSaveDataMount FAILED: mount table full\n");
        return kErrMountFull;
    }
    // Folders are made only once a slot is known to be free, so a full table leaves nothing new on
    // disk.
    if (!exists) {
        if (make_folders(save) != 0 || make_folders(meta) != 0) {
            std::printf("Runtime: sceSaveDataMount FAILED: cannot create directories\n");
            return kErrHost;
        }
        write_param(meta, SaveDataParam{});
    }
    Slot& slot = slots[free_slot];
    slot.used = 1;
    slot.blocks = blocks != 0 ? blocks : kDefaultBlocks;
    std::snprintf(slot.host, sizeof slot.host, "%s", save);
    std::snprintf(slot.meta, sizeof slot.meta, "%s", meta);
    write_point(result, free_slot, exists ? 0 : 1);
    // The file module is called with `lock` held, which is the order the lock's own rule requires.
    runtime_file_mount(result->point.data, save);
    ++mounts_done;
    std::printf("Runtime: save data '%s' mounted at %s (%s%s)\n", dir_text, result->point.data,
                exists ? "existing" : "created", (mode & 0x1) ? ", read-only" : "");
    return 0;
}

// Moves every "<name>.tmp" the game left in the save directory over its
// target ("data.tmp" becomes "data.bin"), at most 32 per commit. The names
// are gathered first, so that a target the scan creates is never itself
// taken for a temporary.
void commit(const char* save) {
    DIR* dir = opendir(save);
    if (dir == nullptr) {
        std::printf("Runtime: save commit scan '%s' failed errno %d\n", save, errno);
        return;
    }
    std::vector<std::string> temporaries;
    while (const dirent* entry = readdir(dir)) {
        const size_t length = strnlen(entry->d_name, 257);
        // At least 5 characters means something stands before ".tmp"; a file named just ".tmp"
        // would leave no target name.
        if (length >= 5 && length <= 256 && std::strcmp(entry->d_name + length - 4, ".tmp") == 0) {
            temporaries.emplace_back(entry->d_name);
        }
    }
    closedir(dir);

    std::vector<std::string> committed;
    for (const std::string& name : temporaries) {
        // Counts successes: skipped and failed names do not use up the limit.
        if (committed.size() == 32) {
            break;
        }
        const int stem = int(name.size() - 4);
        char source[480];
        char target[480];
        std::snprintf(source, sizeof source, "%s/%s", save, name.c_str());
        struct stat st;
        // Only regular files are moved; a link or a folder whose name ends in .tmp stays where it
        // is.
        if (lstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (name == "data.tmp") {
            std::snprintf(target, sizeof target, "%s/data.bin", save);
        } else {
            // Drops the last four characters: "world.dat.tmp" has 13, the stem is 9, and the
            // target is "world.dat".
            std::snprintf(target, sizeof target, "%s/%.*s", save, stem, name.c_str());
        }
        // A file that cannot be moved is logged and left; the rest still get their turn.
        if (int error = replace_file(source, target)) {
            std::printf("Runtime: save commit rename %s failed errno %d\n", source, error);
            continue;
        }
        committed.push_back(name + " -> " + name.substr(0, size_t(stem)));
    }
    for (const std::string& line : committed) {
        std::printf("Runtime: save data '%s' committed %s\n", save, line.c_str());
    }
}

// Bytes of the regular files directly in the folder, in whole blocks; -1
// when the folder cannot be read.
int64_t used_blocks(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
        return -1;
    }
    uint64_t blocks = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string(folder) + "/" + entry->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Each file is rounded up on its own: 1 byte takes 1 block, 32,768 bytes take 1,
            // 32,769 take 2, and an empty file takes none.
            blocks += (uint64_t(st.st_size) + kBlockSize - 1) / kBlockSize;
        }
    }
    closedir(dir);
    return int64_t(blocks);
}

// '%' and '*' match any run, '?' and '_' one character; the whole name.
bool matches(const char* pattern, const char* name) {
    if (*pattern == '\0') {
        return *name == '\0';
    }
    if (*pattern == '%' || *pattern == '*') {
        // Tries the rest of the pattern against each remaining suffix, beginning with a run of
        // length zero. "SAVE%" fits "SAVE" and "SAVE01"; "%1" against "A21" succeeds when `rest`
        // reaches the final "1".
        for (const char* rest = name;; ++rest) {
            if (matches(pattern + 1, rest)) {
                return true;
            }
            if (*rest == '\0') {
                return false;
            }
        }
    }
    if (*name == '\0') {
        return false;
    }
    // Literal characters compare case-sensitively. An underscore in a pattern is a wildcard, so
    // "A_1" finds "AB1" as well as "A_1".
    return (*pattern == '?' || *pattern == '_' || *pattern == *name) && matches(pattern + 1, name + 1);
}

// One search hit. A name has at most 31 characters and the rest is zeros, so it can be copied out
// at full width.
struct Found {
    char name[32];
    SaveDataParam param;
};

// Serves reads and writes of the memory file. Holding `lock` from the size test on keeps a setup
// call from changing path and size halfway, and makes writes run one after another.
int32_t memory_transfer(bool write, void* buffer, uint64_t size, int64_t offset) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    if (buffer == nullptr || offset < 0) {
        return kErrParameter;
    }
    HostLocked held(&lock);
    int32_t result = 0;
    // The range test below puts size first so that memory_size - size cannot wrap, and avoids
    // offset + size, which could. With 100 bytes, size 40 at offset 60 fits and at 61 does not.
    // The guest buffer is checked last, once the size is known to be bounded.
    if (memory_size == 0) {
        result = kErrNoMemory;
    } else if (size > memory_size || uint64_t(offset) > memory_size - size ||
               !runtime_guest_check(write ? "sceSaveDataSetSaveDataMemory" : "sceSaveDataGetSaveDataMemory",
                                    buffer, size, write ? GuestAccess::Read : GuestAccess::Write)) {
        result = kErrParameter;
    } else if (write) {
        if (write_memory(memory_path, buffer, size, offset)) {
            ++memory_writes;
        } else {
            result = kErrHost;
        }
    } else {
        // The write check touched every page, faulting protected ones in.
        runtime_memory_note_write(uint64_t(buffer), size);
        const int fd = ::open(memory_path, O_RDONLY | O_CLOEXEC);
        // A short read is an error: setup made the file at least memory_size long, so bytes within
        // the range are expected to be there.
        if (fd < 0 || runtime_win_pread(fd, buffer, int64_t(size), offset) != int64_t(size)) {
            result = kErrHost;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (tracing()) {
        std::printf("Runtime: save data memory %s buf=0x%llx size=%llu @%lld -> %s\n", write ? "SET" : "GET",
                    (unsigned long long)(uintptr_t)buffer, (unsigned long long)size, (long long)offset,
                    result == 0 ? "ok" : "FAIL");
    }
    return result;
}

int32_t initialize_entry(const void* parameters) noexcept {
    return savedata_initialize(parameters);
}

// The three initialize names share one function, while the two mount names differ in the request
// record they take.
const runtime_export exports[] = {
    {"sceSaveDataInitialize", runtime_export_address(&initialize_entry)},
    {"sceSaveDataInitialize2", runtime_export_address(&initialize_entry)},
    {"sceSaveDataInitialize3", runtime_export_address(&initialize_entry)},
    {"sceSaveDataTerminate", runtime_export_address(&savedata_terminate)},
    {"sceSaveDataMount", runtime_export_address(&savedata_mount)},
    {"sceSaveDataMount2", runtime_export_address(&savedata_mount2)},
    {"sceSaveDataUmount", runtime_export_address(&savedata_umount)},
    {"sceSaveDataSetParam", runtime_export_address(&savedata_set_param)},
    {"sceSaveDataGetParam", runtime_export_address(&savedata_get_param)},
    {"sceSaveDataSaveIcon", runtime_export_address(&savedata_save_icon)},
    {"sceSaveDataLoadIcon", runtime_export_address(&savedata_load_icon)},
    {"sceSaveDataGetMountInfo", runtime_export_address(&savedata_get_mount_info)},
    {"sceSaveDataDelete", runtime_export_address(&savedata_delete)},
    {"sceSaveDataDirNameSearch", runtime_export_address(&savedata_dir_name_search)},
    {"sceSaveDataSetupSaveDataMemory", runtime_export_address(&savedata_setup_memory)},
    {"sceSaveDataGetSaveDataMemory", runtime_export_address(&savedata_get_memory)},
    {"sceSaveDataSetSaveDataMemory", runtime_export_address(&savedata_set_memory)},
};

}  // namespace

// Sets the title under which saves are kept when the guest names none. An unusable title leaves
// the earlier one in force.
void runtime_savedata_configure(const char* title) {
    if (title == nullptr || title[0] == '\0') {
        return;
    }
    char cut[sizeof title_id];
    // Cut to 15 characters before the check, so a longer title is shortened, not refused; a
    // 20-character one keeps its first 15.
    std::snprintf(cut, sizeof cut, "%s", title);
    if (!valid_name(cut, sizeof cut)) {
        std::printf("Runtime: save title '%s' is not a folder name; saves stay under %s\n", cut, title_id);
        return;
    }
    std::memcpy(title_id, cut, sizeof title_id);
    std::printf("Save root: %s/savedata/1/%s\n", runtime_file_user_dir(), title_id);
}

void* runtime_savedata_resolve(const char* import_name) {
    return runtime_lookup(exports, import_name);
}

void runtime_savedata_report() {
    std::printf("Runtime: save data mounts=%zu, memory writes=%zu\n", mounts_done, memory_writes);
}

int32_t savedata_initialize(const void*) {
    std::printf("Runtime: sceSaveDataInitialize called\n");
    initialized = true;
    return 0;
}

// Clears the flag alone. Mounted slots and the memory file stay as they are and are there again
// after the next initialize.
int32_t savedata_terminate() {
    std::printf("Runtime: sceSaveDataTerminate called\n");
    if (!initialized) {
        return kErrNotInitialized;
    }
    initialized = false;
    return 0;
}

// Checks just the request record; the pointers inside it are checked by mount.
int32_t savedata_mount(const SaveDataMount1* request, SaveDataMountResult* result) {
    if (request == nullptr || !runtime_guest_check_object("sceSaveDataMount", request)) {
        return kErrParameter;
    }
    return mount(request->user, request->title, request->dir, request->mode, request->blocks, result);
}

// Passes no title, so the save goes under the configured one.
int32_t savedata_mount2(const SaveDataMount2* request, SaveDataMountResult* result) {
    if (request == nullptr || !runtime_guest_check_object("sceSaveDataMount2", request)) {
        return kErrParameter;
    }
    return mount(request->user, nullptr, request->dir, request->mode, request->blocks, result);
}

// The steps run in this order because commit needs the slot's host path, which the final memset
// erases along with the used flag. `lock` is held to the end, so no other call is using the slot
// while it is cleared.
int32_t savedata_umount(const SaveDataMountPoint* point) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    if (!readable_or_null("sceSaveDataUmount", point)) {
        return kErrParameter;
    }
    HostLocked held(&lock);
    Slot* slot = mounted_slot(point);
    if (slot == nullptr) {
        std::printf("Runtime: save data unmount '%.*s' not found\n", point ? int(sizeof point->data) : 6,
                    point ? point->data : "(null)");
        return kErrNotFound;
    }
    commit(slot->host);
    char guest[sizeof point->data + 1];
    // The path is rebuilt from the slot's index, so it matches the text write_point gave at mount
    // even if the guest spelled the number differently, as in "/savedata03".
    std::snprintf(guest, sizeof guest, "/savedata%d", int(slot - slots));
    runtime_file_unmount(guest);
    std::memset(slot, 0, sizeof *slot);
    std::printf("Runtime: save data '%s' unmounted\n", guest);
    return 0;
}

int32_t savedata_set_param(const SaveDataMountPoint* point, uint32_t type, const void* buffer, uint64_t size) {
    // No type reads more than a whole parameter record.
    if (!readable_or_null("sceSaveDataSetParam", point) ||
        (buffer != nullptr && !runtime_guest_check("sceSaveDataSetParam", buffer,
                                                   std::min<uint64_t>(size, sizeof(SaveDataParam)),
                                                   GuestAccess::Read))) {
        return kErrParameter;
    }
    if (tracing()) {
        std::printf("Runtime: sceSaveDataSetParam(point='%.*s', type=%u, size=%llu)\n", point ? 16 : 0,
                    point ? point->data : "", type, (unsigned long long)size);
    }
    if (!initialized) {
        return kErrNotInitialized;
    }
    if (buffer == nullptr) {
        return kErrParameter;
    }
    HostLocked held(&lock);
    Slot* slot = mounted_slot(point);
    if (slot == nullptr) {
        return kErrNotMounted;
    }
    char path[760];
    std::snprintf(path, sizeof path, "%s/param.bin", slot->meta);
    // Read, change, write back: a call that sets the title keeps the other fields. `lock` covers
    // the whole sequence, so two calls cannot undo each other's change.
    SaveDataParam param = read_param(path);
    const auto set_text = [&](char* field, size_t capacity) {
        // Copies up to the first zero byte, the given size or the field's size less one, whichever
        // comes first, then clears the rest so no tail of a longer old text survives. A field of 8
        // given 20 characters keeps 7 and a terminator.
        const size_t n = std::min<uint64_t>(size, capacity - 1);
        const size_t length = strnlen(static_cast<const char*>(buffer), n);
        std::memcpy(field, buffer, length);
        std::memset(field + length, 0, capacity - length);
    };
    bool valid = true;
    switch (type) {
    case 0:
        // The whole record must be given; its mtime is replaced when it is written.
        valid = size >= sizeof param;
        if (valid) {
            std::memcpy(&param, buffer, sizeof param);
        }
        break;
    case 1: set_text(param.title, sizeof param.title); break;
    case 2: set_text(param.subtitle, sizeof param.subtitle); break;
    case 3: set_text(param.detail, sizeof param.detail); break;
    case 4:
        valid = size >= 4;
        if (valid) {
            std::memcpy(&param.user_param, buffer, 4);
        }
        break;
    default: valid = false;
    }
    // An unknown type or too small a size leaves the file as it was.
    if (valid) {
        write_param(slot->meta, param);
    }
    return valid ? 0 : kErrParameter;
}

int32_t savedata_get_param(const SaveDataMountPoint* point, uint32_t type, void* buffer, uint64_t size) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    // No type writes more than a whole parameter record.
    if (buffer == nullptr || !readable_or_null("sceSaveDataGetParam", point) ||
        !runtime_guest_check("sceSaveDataGetParam", buffer, std::min<uint64_t>(size, sizeof(SaveDataParam)),
                             GuestAccess::Write)) {
        return kErrParameter;
    }
    HostLocked held(&lock);
    Slot* slot = mounted_slot(point);
    if (slot == nullptr) {
        if (tracing()) {
            std::printf("Runtime: sceSaveDataGetParam -> NOT MOUNTED\n");
        }
        return kErrNotMounted;
    }
    char path[760];
    std::snprintf(path, sizeof path, "%s/param.bin", slot->meta);
    const SaveDataParam param = read_param(path);
    const auto get_text = [&](const char* field, size_t capacity) {
        // Refused because there is no room for a terminator, and size - 1 below would wrap around.
        if (size == 0) {
            return false;
        }
        // One byte is kept back for the terminator, so long text is cut, not refused: "Chapter"
        // with size 5 arrives as "Chap".
        const size_t length = strnlen(field, std::min<uint64_t>(capacity, size - 1));
        std::memcpy(buffer, field, length);
        static_cast<char*>(buffer)[length] = '\0';
        return true;
    };
    bool valid = false;
    switch (type) {
    case 0:
        valid = size >= sizeof param;
        if (valid) {
            std::memcpy(buffer, &param, sizeof param);
        }
        break;
    case 1: valid = get_text(param.title, sizeof param.title); break;
    case 2: valid = get_text(param.subtitle, sizeof param.subtitle); break;
    case 3: valid = get_text(param.detail, sizeof param.detail); break;
    case 4:
        valid = size >= 4;
        if (valid) {
            std::memcpy(buffer, &param.user_param, 4);
        }
        break;
    case 5:
        // This is the file's modification time, since read_param puts it over the stored one.
        valid = size >= 8;
        if (valid) {
            std::memcpy(buffer, &param.mtime, 8);
        }
        break;
    default: break;
    }
    if (tracing()) {
        std::printf("Runtime: sceSaveDataGetParam(type=%u, size=%llu) -> %s\n", type, (unsigned long long)size,
                    valid ? "ok" : "ERR_PARAMETER");
    }
    return valid ? 0 : kErrParameter;
}

// The bytes are stored as given, as icon0.png in the metadata folder, and replace an earlier icon
// in one step.
int32_t savedata_save_icon(const SaveDataMountPoint* point, const SaveDataIcon* icon) {
    if (icon == nullptr || !runtime_guest_check_object("sceSaveDataSaveIcon", icon) ||
        icon->buffer == nullptr || !readable_or_null("sceSaveDataSaveIcon", point) ||
        !runtime_guest_check("sceSaveDataSaveIcon", icon->buffer, icon->data_size, GuestAccess::Read)) {
        return kErrParameter;
    }
    HostLocked held(&lock);
    Slot* slot = mounted_slot(point);
    int32_t result = kErrNotMounted;
    if (slot != nullptr) {
        char path[760];
        std::snprintf(path, sizeof path, "%s/icon0.png", slot->meta);
        result = write_file(path, icon->buffer, icon->data_size) ? 0 : kErrHost;
    }
    return result;
}

// buffer_size is what the guest has room for, data_size what it gets back. The buffer is checked
// only after the file's size is known, for exactly that many bytes. A larger image is refused, not
// cut, and an empty file is refused too.
int32_t savedata_load_icon(const SaveDataMountPoint* point, SaveDataIcon* icon) {
    if (icon == nullptr || !runtime_guest_check_out("sceSaveDataLoadIcon", icon) ||
        icon->buffer == nullptr || icon->buffer_size == 0 ||
        !readable_or_null("sceSaveDataLoadIcon", point)) {
        return kErrParameter;
    }
    HostLocked held(&lock);
    Slot* slot = mounted_slot(point);
    int32_t result = kErrNotMounted;
    if (slot != nullptr) {
        char path[760];
        std::snprintf(path, sizeof path, "%s/icon0.png", slot->meta);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0) {
            result = kErrNotFound;
        } else if (fstat(fd, &st) != 0) {
            result = kErrHost;
        } else if (st.st_size == 0 || uint64_t(st.st_size) > icon->buffer_size ||
                   !runtime_guest_check("sceSaveDataLoadIcon", icon->buffer, uint64_t(st.st_size),
                                        GuestAccess::Write)) {
            result = kErrParameter;
        } else {
            // As in memory_transfer, the memory module is told of the range before the host writes
            // into it.
            runtime_memory_note_write(uint64_t(icon->buffer), uint64_t(st.st_size));
            const bool read = runtime_win_pread(fd, icon->buffer, st.st_size, 0) == st.st_size;
            // Kept unchanged on a failed read, so the guest is not given a new length for an image
            // that did not arrive whole.
            icon->data_size = read ? uint64_t(st.st_size) : icon->data_size;
            result = read ? 0 : kErrHost;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return result;
}

int32_t savedata_get_mount_info(const SaveDataMountPoint* point, SaveDataMountInfo* info) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    if (info == nullptr || !runtime_guest_check_out("sceSaveDataGetMountInfo", info) ||
        !readable_or_null("sceSaveDataGetMountInfo", point)) {
        return kErrParameter;
    }
    HostLocked held(&lock);
    Slot* slot = mounted_slot(point);
    if (slot == nullptr) {
        if (tracing()) {
            std::printf("Runtime: sceSaveDataGetMountInfo('%.*s') -> NOT MOUNTED\n", point ? 16 : 6,
                        point ? point->data : "(null)");
        }
        return kErrNotMounted;
    }
    const uint64_t blocks = slot->blocks != 0 ? slot->blocks : kDefaultBlocks;
    const int64_t used = used_blocks(slot->host);
    std::memset(info, 0, sizeof *info);
    info->blocks = blocks;
    // An unreadable folder counts as empty, and use beyond the capacity gives 0 instead of
    // wrapping. With 96 blocks, 10 used leave 86 and 100 used leave 0. Metadata lies outside the
    // folder and is not counted.
    info->free_blocks = used < 0 ? blocks : uint64_t(used) > blocks ? 0 : blocks - uint64_t(used);
    if (tracing()) {
        std::printf("Runtime: sceSaveDataGetMountInfo('%.16s') -> blocks=%llu freeBlocks=%llu\n", point->data,
                    (unsigned long long)info->blocks, (unsigned long long)info->free_blocks);
    }
    return 0;
}

int32_t savedata_delete(const SaveDataDelete* request) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    // The inner pointers are tested only after the record that holds them proved readable.
    if (!readable_or_null("sceSaveDataDelete", request) ||
        (request != nullptr && (!readable_or_null("sceSaveDataDelete", request->title) ||
                                !readable_or_null("sceSaveDataDelete", request->dir)))) {
        return kErrParameter;
    }
    char chosen[sizeof(SaveDataTitleId) + 1];
    const char* title = request != nullptr ? choose_title(request->title, chosen) : nullptr;
    if (request == nullptr || request->dir == nullptr || title == nullptr ||
        !valid_name(request->dir->data, sizeof request->dir->data)) {
        return kErrParameter;
    }
    char root[600];
    char save[640];
    char meta[680];
    save_root(request->user, title, root);
    std::snprintf(save, sizeof save, "%s/%s", root, request->dir->data);
    std::snprintf(meta, sizeof meta, "%s.sce_sys", save);
    if (!is_directory(save)) {
        return kErrNotFound;
    }
    // A missing metadata folder is no failure; one left behind is.
    const bool removed = runtime_win_remove_tree(save) == 0;
    // Runs even when the first removal failed, but success needs both.
    const bool meta_removed = runtime_win_remove_tree(meta) == 0 || !is_directory(meta);
    if (!removed || !meta_removed) {
        std::printf("Runtime: save data '%s' could not be deleted\n", request->dir->data);
        return kErrHost;
    }
    std::printf("Runtime: save data '%s' deleted\n", request->dir->data);
    return 0;
}

// Works in three stages: collect the matching names with their parameters, sort them, and copy out
// as many as fit. A title folder that cannot be opened gives no hits and still succeeds.
int32_t savedata_dir_name_search(const SaveDataSearchCond* cond, SaveDataSearchResult* result) {
    if (!initialized) {
        return kErrNotInitialized;
    }
    constexpr const char* entry = "sceSaveDataDirNameSearch";
    if (cond == nullptr || result == nullptr || !runtime_guest_check_object(entry, cond) ||
        !readable_or_null(entry, cond->title) || !readable_or_null(entry, cond->dir) ||
        !runtime_guest_check_out(entry, result)) {
        return kErrParameter;
    }
    // The arrays the game gives, each as long as the names it has room for.
    const uint32_t capacity = result->names_capacity;
    // Any of the three arrays may be null; one that is given must be writable for the full
    // capacity, however few hits there turn out to be.
    if ((result->names != nullptr && !runtime_guest_check_out(entry, result->names, capacity)) ||
        (result->params != nullptr && !runtime_guest_check_out(entry, result->params, capacity)) ||
        (result->infos != nullptr && !runtime_guest_check_out(entry, result->infos, capacity))) {
        return kErrParameter;
    }
    char chosen[sizeof(SaveDataTitleId) + 1];
    const char* title = choose_title(cond->title, chosen);
    if (title == nullptr) {
        return kErrParameter;
    }
    char root[600];
    save_root(cond->user, title, root);
    char pattern[33] = "";
    if (cond->dir != nullptr) {
        std::snprintf(pattern, sizeof pattern, "%.*s", int(sizeof cond->dir->data), cond->dir->data);
    }
    std::printf("Runtime: sceSaveDataDirNameSearch(user=%d, dir='%s', title='%s', base='%s')\n", cond->user,
                pattern, title, root);

    std::vector<Found> found;
    if (DIR* dir = opendir(root)) {
        try {
            found.reserve(16);
            while (const dirent* entry = readdir(dir)) {
                const size_t length = std::strlen(entry->d_name);
                // Leaves out names too long for Found.name with its terminator, entries with a
                // leading dot such as "." and "..", the .sce_sys metadata folders, and names that
                // miss the pattern. An empty pattern filters nothing.
                if (length >= 32 || entry->d_name[0] == '.' ||
                    (length >= 9 && std::strcmp(entry->d_name + length - 8, ".sce_sys") == 0) ||
                    (pattern[0] != '\0' && !matches(pattern, entry->d_name))) {
                    continue;
                }
                Found item{};
                std::memcpy(item.name, entry->d_name, length);
                char path[700];
                std::snprintf(path, sizeof path, "%s/%s.sce_sys/param.bin", root, entry->d_name);
                item.param = read_param(path);
                found.push_back(item);
            }
        } catch (const std::bad_alloc&) {
            // Running out of memory becomes an error code here, and the directory is closed by
            // hand because nothing else would close it.
            closedir(dir);
            return kErrHost;
        }
        closedir(dir);
    }

    const uint32_t key = cond->key;
    const bool descending = cond->order != 0;
    // Descending order swaps the arguments instead of negating the result: a negated test would
    // call equal items less than each other, which std::sort does not allow. Items with equal keys
    // come out in no fixed order.
    std::sort(found.begin(), found.end(), [&](const Found& a, const Found& b) {
        const auto less = [&](const Found& x, const Found& y) {
            // Key 3 sorts by time, key 1 by the user value, and any other key by name.
            if (key == 3) return x.param.mtime < y.param.mtime;
            if (key == 1) return x.param.user_param < y.param.user_param;
            return std::strcmp(x.name, y.name) < 0;
        };
        return descending ? less(b, a) : less(a, b);
    });

    // `hits` counts everything found, `set_count` what is copied: 20 hits with room for 8 give 20
    // and 8.
    result->hits = uint32_t(found.size());
    result->set_count = std::min<uint32_t>(result->hits, result->names_capacity);
    for (uint32_t i = 0; i < result->set_count; ++i) {
        if (result->names != nullptr) {
            // Copies all 32 bytes, zeros included, so no earlier guest text is left behind the
            // name within them.
            std::memcpy(result->names[i].data, found[i].name, sizeof found[i].name);
        }
        if (result->params != nullptr) {
            result->params[i] = found[i].param;
        }
        if (result->infos != nullptr) {
            // The same two numbers, 32,768 and 16,384, for each hit; nothing is measured here.
            result->infos[i] = SaveDataSearchInfo{kBlockSize, kBlockSize / 2, {}};
        }
    }
    std::printf("Runtime: sceSaveDataDirNameSearch -> hits=%u, set_count=%u\n", result->hits, result->set_count);
    for (uint32_t i = 0; i < result->set_count; ++i) {
        std::printf("  Found save: '%s'\n", found[i].name);
    }
    return 0;
}

// Prepares the file that the get and set calls work on; they ignore their user argument and use
// what was set up here. The title is the configured one, since the guest passes none.
int32_t savedata_setup_memory(int32_t user, uint64_t size, const SaveDataParam* param) {
    if (tracing()) {
        std::printf("Runtime: sceSaveDataSetupSaveDataMemory(user=%d, size=%llu)\n", user,
                    (unsigned long long)size);
    }
    if (!initialized) {
        return kErrNotInitialized;
    }
    if (size == 0 || !readable_or_null("sceSaveDataSetupSaveDataMemory", param)) {
        return kErrParameter;
    }
    char root[600];
    save_root(user, title_id[0] != '\0' ? title_id : kGameTitle, root);
    char folder[620];
    // A sibling of the title's folder, not a child, so the directory search does not list it among
    // the saves.
    std::snprintf(folder, sizeof folder, "%s.memory", root);
    if (make_folders(folder) != 0) {
        return kErrHost;
    }
    HostLocked held(&lock);
    std::snprintf(memory_path, sizeof memory_path, "%s/memory.dat", folder);
    const int fd = ::open(memory_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    // Grows the file when it is too short and leaves a longer one alone, so earlier contents
    // survive a repeated setup. Asked for 1,000 bytes, a 600-byte file gains 400 zero bytes.
    bool ready = fd >= 0 && fstat(fd, &st) == 0 &&
                 (uint64_t(st.st_size) >= size || ::ftruncate(fd, off_t(size)) == 0);
    if (fd >= 0) {
        ready = ::close(fd) == 0 && ready;
    }
    if (!ready) {
        return kErrHost;
    }
    // Set only once the file is known to be long enough, since a size other than zero is what lets
    // memory_transfer proceed.
    memory_size = size;
    if (param != nullptr) {
        write_param(folder, *param);
    }
    std::printf("Runtime: save data memory ready (%llu bytes)\n", (unsigned long long)size);
    return 0;
}

int32_t savedata_get_memory(int32_t, void* buffer, uint64_t size, int64_t offset) {
    return memory_transfer(false, buffer, size, offset);
}

int32_t savedata_set_memory(int32_t, const void* buffer, uint64_t size, int64_t offset) {
    // With `write` true the buffer is only read, so dropping const does not lead to a change in
    // the guest's data.
    return memory_transfer(true, const_cast<void*>(buffer), size, offset);
}
