/*
 * Implements file moves, positional transfers, tree removal, clock, CPU time and random-byte
 * helpers over Linux calls, and keeps two pieces of per-thread state. The first is a block
 * installed as the GS base, created by a thread's first runtime_win_set_tcb and freed when the
 * thread exits. The second is a table of full thread names keyed by thread id, filled by
 * runtime_win_set_thread_name, read by the two lookup functions and guarded by names_lock.
 * Thread-local objects undo both at thread exit.
 */
#include "win32_compat.h"

#include <arpa/inet.h>
#include <asm/prctl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <string>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host_lock.h"
#include "runtime_host.h"

namespace {

// ---- files ----

// Copies a regular file to a temporary beside the target, then renames it
// over the target, so that a failed copy never destroys an existing target.
int copy_across(const char* from, const char* to) {
    struct stat st;
    if (lstat(from, &st) != 0) {
        return -1;
    }
    // Links, directories and devices are not copied. The EXDEV set here reaches rename_error,
    // which turns it into EIO.
    if (!S_ISREG(st.st_mode)) {
        errno = EXDEV;
        return -1;
    }
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return -1;
    }
    // Sharing the target's directory keeps the final rename within one file system; elsewhere it
    // could fail with EXDEV again.
    std::string temporary = std::string(to) + ".XXXXXX";
    int out = mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) {
        // close may overwrite errno, so the cause is saved around it.
        int error = errno;
        close(in);
        errno = error;
        return -1;
    }
    // mkostemp creates the file with mode 0600, so the source's permission bits are set
    // explicitly. If that fails, the loop is skipped and the temporary removed.
    bool copied = fchmod(out, st.st_mode & 07777) == 0;
    char chunk[65536];
    while (copied) {
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            copied = n == 0;
            break;
        }
        for (ssize_t done = 0; copied && done < n;) {
            ssize_t w = write(out, chunk + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            copied = w > 0;
            done += w;
        }
    }
    int error = errno;
    close(in);
    // close comes first in the condition so that the descriptor is released even after a failed
    // copy. A failing close counts as a failed copy, since delayed write errors can surface there.
    copied = close(out) == 0 && copied;
    if (copied && rename(temporary.c_str(), to) == 0) {
        // The source goes last: until the target is in place, a failure leaves it untouched.
        unlink(from);
        return 0;
    }
    error = copied ? errno : error;
    unlink(temporary.c_str());
    errno = error;
    return -1;
}

// Reduces host errors to the four values callers of runtime_win_rename may see. Everything
// unlisted, such as ENOSPC from the copy, becomes EIO.
int rename_error(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ENOENT;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return EACCES;
    case ENOTEMPTY:
    case EEXIST:
        return ENOTEMPTY;
    default:
        return EIO;
    }
}

// Linux moves at most 0x7ffff000 bytes per call. Staying below that keeps the kernel's own limit
// from producing a short count, which positional takes as the end.
constexpr int64_t CHUNK = 0x40000000;

// Serves both directions; the buffer is written to only when `write` is false. A size of
// 0x60000000 at offset 0 becomes 0x40000000 bytes at 0, then 0x20000000 at 0x40000000. Size 0
// returns 0 without a system call.
int64_t positional(int fd, char* buffer, int64_t size, int64_t offset, bool write) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (size < 0 || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    int64_t done = 0;
    while (done < size) {
        size_t ask = static_cast<size_t>(std::min(size - done, CHUNK));
        off_t at = static_cast<off_t>(offset + done);
        ssize_t n = write ? ::pwrite(fd, buffer + done, ask, at) : ::pread(fd, buffer + done, ask, at);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Bytes already moved take precedence over the error, so the caller gets a short count
            // instead of -1.
            if (done > 0) {
                return done;
            }
            errno = errno == EFAULT ? EFAULT : errno == EBADF ? EBADF : EIO;
            return -1;
        }
        done += n;
        // A count of 0 also ends here, so the loop cannot spin at end of file.
        if (static_cast<size_t>(n) < ask) {
            break;  // end of file, or a short transfer
        }
    }
    return done;
}

// ---- the guest thread pointer block ----

struct GsBlock {
    unsigned char unused[GS_TLS_SLOTS];
    uint64_t tls_slots[64];
    unsigned char unused_after_slots[GS_TLS_EXPANSION - GS_TLS_SLOTS - 64 * 8];
    uint64_t* tls_expansion;
};
// Rewritten game code reads these fields at fixed GS offsets, so the layout must match the
// constants exactly.
static_assert(offsetof(GsBlock, tls_slots) == GS_TLS_SLOTS);
static_assert(offsetof(GsBlock, tls_expansion) == GS_TLS_EXPANSION);

// The block belongs to the runtime alone, so its first slot needs no
// allocation and can never run out. ZOV_TLS_SLOT (base 10, below
// GS_TLS_SLOT_COUNT) chooses another, so that the expansion path is exercised.
uint32_t guest_pointer_slot() {
    // Decided once, because all threads must store at the same slot. Text without digits, with
    // trailing characters ("70x") or out of range ("1088") falls back to slot 0.
    static const uint32_t slot = [] {
        const char* text = std::getenv("ZOV_TLS_SLOT");
        char* end = nullptr;
        unsigned long value = text ? std::strtoul(text, &end, 10) : 0;
        return text && end != text && *end == 0 && value < GS_TLS_SLOT_COUNT
                   ? static_cast<uint32_t>(value)
                   : 0u;
    }();
    return slot;
}

struct ThreadGsBlock {
    GsBlock* block = nullptr;
    ~ThreadGsBlock() {
        if (block) {
            // GS is cleared before the memory it points to is freed.
            syscall(SYS_arch_prctl, ARCH_SET_GS, 0ul);
            std::free(block->tls_expansion);
            std::free(block);
        }
    }
};
thread_local ThreadGsBlock gs;

GsBlock* install_gs_block() {
    if (!gs.block) {
        // A thread the host layer did not start registers here before it runs
        // guest code; its faults need room to be handled.
        host_thread_signal_stack();
        // Zeroed memory makes every slot read 0 and leaves tls_expansion null, which
        // runtime_win_set_tcb tests.
        auto* block = static_cast<GsBlock*>(std::calloc(1, sizeof(GsBlock)));
        if (!block || syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<unsigned long>(block)) != 0) {
            host_stop("STOP: no TLS slot for the guest thread pointer\n", 21);
        }
        gs.block = block;
    }
    return gs.block;
}

// ---- thread names ----

// The system keeps 15 bytes of a thread's name; reports read the full one here.
HostRwlock names_lock;
// Created by the first naming and not destroyed here, so threads exiting late can still erase
// their entries. Access needs names_lock.
std::map<pid_t, std::string>* names;

// Thread ids are reused by the kernel; without the erase a new thread could inherit a dead one's
// name. `registered` is set only after the map exists, so the destructor may dereference it.
struct ThreadNameEntry {
    bool registered = false;
    ~ThreadNameEntry() {
        if (registered) {
            host_rwlock_lock(&names_lock);
            names->erase(gettid());
            host_rwlock_unlock(&names_lock);
        }
    }
};
thread_local ThreadNameEntry name_entry;

// UTF-16 units of a UTF-8 text; malformed bytes count as one replacement unit each.
size_t utf16_units(const char* text) {
    size_t units = 0;
    for (auto* p = reinterpret_cast<const unsigned char*>(text); *p;) {
        int length = *p < 0x80 ? 1 : (*p & 0xE0) == 0xC0 ? 2 : (*p & 0xF0) == 0xE0 ? 3
                                 : (*p & 0xF8) == 0xF0 ? 4 : 0;
        int valid = length;
        // The terminating zero is no continuation byte, so a sequence cut off by the end of the
        // text fails here before anything beyond it is read.
        for (int i = 1; i < length; i++) {
            if ((p[i] & 0xC0) != 0x80) {
                valid = 0;
                break;
            }
        }
        // Four-byte sequences need a surrogate pair: F0 9F 98 80 counts 2 units, C3 A9 counts 1.
        units += valid == 4 ? 2 : 1;
        p += valid ? valid : 1;
    }
    return units;
}

// The full name of `tid` into `out`, under the names lock; false when the
// thread never set one.
bool copy_name(pid_t tid, char* out, size_t size) {
    if (!names) {
        return false;
    }
    const auto found = names->find(tid);
    if (found == names->end()) {
        return false;
    }
    if (size > 0) {
        std::snprintf(out, size, "%s", found->second.c_str());
    }
    return true;
}

}  // namespace

int runtime_win_mkdir(const char* path) {
    return mkdir(path, 0777);
}

int runtime_win_rename(const char* from, const char* to) {
    // Only EXDEV leads to the copy. When the copy fails too, its errno is the one translated
    // below.
    if (rename(from, to) == 0 || (errno == EXDEV && copy_across(from, to) == 0)) {
        return 0;
    }
    errno = rename_error(errno);
    return -1;
}

int64_t runtime_win_pread(int fd, void* buffer, int64_t size, int64_t offset) {
    return positional(fd, static_cast<char*>(buffer), size, offset, false);
}

int64_t runtime_win_pwrite(int fd, const void* buffer, int64_t size, int64_t offset) {
    return positional(fd, const_cast<char*>(static_cast<const char*>(buffer)), size, offset, true);
}

int runtime_win_remove_tree(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        return unlink(path);
    }
    if (DIR* dir = opendir(path)) {
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                // Results of inner removals are ignored: an entry that stays makes the rmdir below
                // fail, which reports it.
                runtime_win_remove_tree((std::string(path) + "/" + entry->d_name).c_str());
            }
        }
        closedir(dir);
    }
    return rmdir(path);
}

int64_t runtime_utc_offset(int64_t time) {
    time_t at = static_cast<time_t>(time);
    tm local;
    if (!localtime_r(&at, &local)) {
        return 0;
    }
    // Seconds east of UTC, with daylight saving as in force at that time: 3600 for UTC+1.
    return local.tm_gmtoff;
}

void runtime_cpu_times(int thread, uint64_t* user_us, uint64_t* system_us) {
    rusage usage;
    if (getrusage(thread ? RUSAGE_THREAD : RUSAGE_SELF, &usage) != 0) {
        *user_us = *system_us = 0;
        return;
    }
    *user_us = static_cast<uint64_t>(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec;
    *system_us = static_cast<uint64_t>(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec;
}

int runtime_random(void* buffer, size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    for (size_t done = 0; done < size;) {
        // getrandom may deliver fewer bytes than asked or be interrupted, hence the loop.
        ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

uint32_t runtime_win_tls_slot() {
    return guest_pointer_slot();
}

void runtime_win_set_tcb(void* thread_pointer) {
    GsBlock* block = install_gs_block();
    const uint32_t slot = guest_pointer_slot();
    const auto value = reinterpret_cast<uint64_t>(thread_pointer);
    if (slot < 64) {
        block->tls_slots[slot] = value;
        return;
    }
    if (!block->tls_expansion) {
        block->tls_expansion =
            static_cast<uint64_t*>(std::calloc(GS_TLS_SLOT_COUNT - 64, sizeof(uint64_t)));
        if (!block->tls_expansion) {
            host_stop("STOP: no TLS slot for the guest thread pointer\n", 21);
        }
    }
    // Slot 70, for example, is entry 6 here; the last slot, 1087, is entry 1023.
    block->tls_expansion[slot - 64] = value;
}

void runtime_win_set_thread_name(const char* name) {
    // Naming is how threads of the graphics stack register: each gets the
    // signal stack the fault handler needs.
    host_thread_signal_stack();
    // A Windows thread description holds 64 UTF-16 units with the terminator.
    if (utf16_units(name) > 63) {
        // An earlier name stays in force, both in the system and in the table.
        return;
    }
    // pthread_setname_np rejects names over 15 bytes. The loop steps back while the first dropped
    // byte is a continuation byte: after 14 ASCII letters and a two-byte character, cut goes from
    // 15 to 14 and the character is dropped whole. Shorter names stop at their terminator at once.
    size_t cut = std::min<size_t>(std::strlen(name), 15);
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        cut--;
    }
    pthread_setname_np(pthread_self(), std::string(name, cut).c_str());
    host_rwlock_lock(&names_lock);
    if (!names) {
        names = new std::map<pid_t, std::string>;
    }
    (*names)[gettid()] = name;
    host_rwlock_unlock(&names_lock);
    name_entry.registered = true;
}

bool runtime_win_thread_name(pid_t tid, char* out, size_t size) {
    host_rwlock_lock_shared(&names_lock);
    const bool known = copy_name(tid, out, size);
    host_rwlock_unlock_shared(&names_lock);
    return known;
}

bool runtime_win_thread_name_nowait(pid_t tid, char* out, size_t size) {
    if (!host_rwlock_try_lock_shared(&names_lock)) {
        std::snprintf(out, size, "?");
        // Returning true keeps a busy table distinct from a thread that has no name.
        return true;
    }
    const bool known = copy_name(tid, out, size);
    host_rwlock_unlock_shared(&names_lock);
    return known;
}

// Malformed text gives 0, not -1, as inet_pton defines; success is 1.
int runtime_win_inet_pton4(const char* text, void* address) {
    return inet_pton(AF_INET, text, address);
}

// The longest address needs 16 bytes with its terminator; too small a buffer gives null with errno
// ENOSPC.
const char* runtime_win_inet_ntop4(const void* address, char* text, size_t size) {
    return inet_ntop(AF_INET, address, text, static_cast<socklen_t>(size));
}
