// The guest file system: mounts from guest path prefixes ("/app0",
// "/savedata0", ...) to host folders, the process-wide table of guest file
// descriptors, and the kernel file calls with their POSIX twins.
//
// Host-side operations return a non-negative result or a negative host errno;
// the guest entries convert that to the guest's conventions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime_time.h"

// The stat record as the game reads it.
struct GuestStat {
    uint32_t dev;
    uint32_t ino;
    uint16_t mode;
    uint16_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t rdev;
    GuestTimespec atime;
    GuestTimespec mtime;
    GuestTimespec ctime;
    int64_t size;
    int64_t blocks;
    uint32_t blksize;
    uint32_t flags;
    uint32_t gen;
    int32_t lspare;
    GuestTimespec birthtime;
};
static_assert(sizeof(GuestStat) == 120);

struct GuestIOVec {
    void* iov_base;
    uint64_t iov_len;
};

// Mounts "/app0" and "/hostapp" on the game folder and "/temp0",
// "/download0" and "/data" on folders of the user directory, creating them.
void runtime_file_configure(const char* app0, const char* user);
// Adds a mount, or points an existing prefix at a new folder: 0, or -1 when
// the table is full or a name is too long.
int runtime_file_mount(const char* guest, const char* host);
void runtime_file_unmount(const char* guest);
// Empties the mount table (a fresh start for each test).
void runtime_file_unmount_all();
const char* runtime_file_user_dir();
// The host path of a guest path for looking it up: 0, or ENOENT, EACCES
// (the path would leave its mount) or ENAMETOOLONG.
int runtime_file_translate(const char* guest, char* out, size_t size);

int64_t runtime_file_open(const char* path, int flags, int mode);
int64_t runtime_file_close(int fd);
int64_t runtime_file_read(int fd, void* buffer, uint64_t size);
int64_t runtime_file_pread(int fd, void* buffer, uint64_t size, int64_t offset);
int64_t runtime_file_write(int fd, const void* buffer, uint64_t size);
int64_t runtime_file_pwrite(int fd, const void* buffer, uint64_t size, int64_t offset);
int64_t runtime_file_lseek(int fd, int64_t offset, int whence);
int64_t runtime_file_stat(const char* path, GuestStat* out);
int64_t runtime_file_fstat(int fd, GuestStat* out);
// Directory records from the descriptor's position; `base` (optional)
// receives the position before reading.
int64_t runtime_file_getdents(int fd, char* buffer, uint64_t size, int64_t* base);
int64_t runtime_file_rename(const char* from, const char* to);
int64_t runtime_file_truncate(const char* path, int64_t length);
int64_t runtime_file_ftruncate(int fd, int64_t length);
int64_t runtime_file_fsync(int fd);
int64_t runtime_file_mkdir(const char* path);
int64_t runtime_file_rmdir(const char* path);
int64_t runtime_file_unlink(const char* path);

// The host function serving an import name, or null.
void* runtime_file_resolve(const char* import_name);
void runtime_file_report();
