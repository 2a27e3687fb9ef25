// Small host replacements for the POSIX-style calls the runtime needs, and
// the per-thread block through which the game's code reaches the guest thread
// pointer. Failures set errno (host numbers; callers convert them for the
// guest by name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

int runtime_win_mkdir(const char* path);
// Moves a file, replacing an existing target and copying across file
// systems. On failure errno is ENOENT (source or path not found), EACCES
// (access denied or busy), ENOTEMPTY (target directory not empty) or EIO.
int runtime_win_rename(const char* from, const char* to);
// Positional transfers in chunks of at most 1 GiB; they end at end of file or
// at a short chunk. The bytes done, or -1 with errno EBADF (bad or wrong-mode
// descriptor), EINVAL (negative size or offset), EFAULT (buffer not
// accessible) or EIO when nothing was transferred.
int64_t runtime_win_pread(int fd, void* buffer, int64_t size, int64_t offset);
int64_t runtime_win_pwrite(int fd, const void* buffer, int64_t size, int64_t offset);
// Removes a file, or a directory with everything in it. Symbolic links are
// removed, never followed. The result of the last removal; -1 when the path
// does not exist.
int runtime_win_remove_tree(const char* path);
// Offset of local time from UTC at `time` (seconds since 1970), in seconds;
// 0 when the local time cannot be computed.
int64_t runtime_utc_offset(int64_t time);
// CPU times of the calling thread (thread != 0) or of the process, in
// microseconds; both 0 on failure.
void runtime_cpu_times(int thread, uint64_t* user_us, uint64_t* system_us);
// Fills the buffer from the system's cryptographic generator: 0, or -1 with
// errno EIO.
int runtime_random(void* buffer, size_t size);

// The guest thread pointer lives in a per-thread block installed as the GS
// segment, laid out like the slots of a Windows thread environment block:
// slot n < 64 at gs:[GS_TLS_SLOTS + 8 * n], later slots through the pointer
// at gs:[GS_TLS_EXPANSION]. The loader rewrites the game's thread-pointer
// reads into reads of the runtime's slot.
constexpr uint32_t GS_TLS_SLOTS = 0x1480;
constexpr uint32_t GS_TLS_EXPANSION = 0x1780;
constexpr uint32_t GS_TLS_SLOT_COUNT = 64 + 1024;
uint32_t runtime_win_tls_slot();
// Stores the thread pointer in the calling thread's slot, installing the
// thread's block first if it has none. Every thread that runs guest code
// calls it.
void runtime_win_set_tcb(void* thread_pointer);

// Names the calling thread: the first 15 bytes (whole characters) become the
// system's thread name, the full name is kept for reports. Names longer than
// 63 UTF-16 units are ignored.
void runtime_win_set_thread_name(const char* name);
// The full name of thread `tid` into `out` (at most size - 1 bytes): false
// when the thread never set one.
bool runtime_win_thread_name(pid_t tid, char* out, size_t size);
// The same for fault handlers: never waits, and gives "?" while the names
// are being changed (perhaps by the very thread the handler interrupted).
bool runtime_win_thread_name_nowait(pid_t tid, char* out, size_t size);

int runtime_win_inet_pton4(const char* text, void* address);
const char* runtime_win_inet_ntop4(const void* address, char* text, size_t size);
