// The guest entries of the file module: each operation under its kernel name
// (PS4 error codes) and its POSIX names (guest errno and -1).
#include <cstdint>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "runtime_errno.h"
#include "runtime.h"
#include "runtime_file.h"
#include "runtime_file_internal.h"
#include "runtime_guest_pointer.h"
#include "runtime_kernel.h"

namespace {

// Each table entry pairs an import name with a function that takes the game's arguments, runs a
// host operation and converts its result. Entry builds these functions for operations that need
// nothing more, while the readv/writev, chmod, access and reachability entries are written by hand
// and do their own conversion. A negative host errno leaves through ps4_result or posix_result,
// and other results pass through unchanged.
constexpr int64_t kKernelError = 0x80020000;

// The 32-bit code is sign-extended to 64 bits, so a guest errno of 2 becomes 0x80020002 and
// returns as 0xFFFFFFFF80020002. It is negative whether the game tests 32 or 64 bits.
int64_t ps4_result(int64_t result) {
    return result < 0 ? int64_t(int32_t(uint32_t(kKernelError) | uint32_t(runtime_guest_errno(int(-result)))))
                      : result;
}

// The guest errno is written only on failure, so a successful call leaves the earlier value in
// place.
int64_t posix_result(int64_t result) {
    if (result < 0) {
        *runtime_errno() = runtime_guest_errno(int(-result));
        return -1;
    }
    return result;
}

// The operation is a template argument, so each instance is a plain function whose address can go
// in the table. Only the specialization below has a body: an operation must return int64_t, and
// its parameter list becomes the guest signature.
template <auto operation>
struct Entry;

template <typename... Args, int64_t (*operation)(Args...)>
struct Entry<operation> {
    static int64_t ps4(Args... args) noexcept {
        return ps4_result(operation(args...));
    }
    static int64_t posix(Args... args) noexcept {
        return posix_result(operation(args...));
    }
};

// Scatter or gather over the vectors in order, at the current position. A
// failure after some bytes moved returns those bytes; a short transfer ends
// the loop.
template <typename Buffer, int64_t (*transfer)(int, Buffer, uint64_t)>
int64_t vectored(int fd, const GuestIOVec* iov, int count) noexcept {
    if (iov == nullptr || count < 0) {
        return ps4_result(-EINVAL);
    }
    // The vector array itself lies in guest memory, so it is checked before the loop reads it. The
    // count is known to be non-negative here, so widening it cannot produce a huge size.
    if (!runtime_guest_check("readv/writev", iov, uint64_t(count) * sizeof *iov, GuestAccess::Read)) {
        return ps4_result(-EFAULT);
    }
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_base == nullptr || iov[i].iov_len == 0) {
            continue;
        }
        const int64_t done = transfer(fd, static_cast<Buffer>(iov[i].iov_base), iov[i].iov_len);
        if (done < 0) {
            // An error is reported only if nothing moved. If 100 bytes went through before the
            // second vector fails, the call returns 100 and that error is dropped.
            return total == 0 ? ps4_result(done) : total;
        }
        total += done;
        // Going on after a short transfer would leave a gap in the vectors. With lengths 100 and
        // 50 and only 60 bytes moved by the first, the result is 60 and the second is not tried.
        if (uint64_t(done) < iov[i].iov_len) {
            break;
        }
    }
    return total;
}

// Reports success without looking at its arguments, so host permissions stay as they are.
int64_t guest_chmod(const char*, int) noexcept {
    return 0;
}

int64_t guest_access(const char* path, int mode) noexcept {
    if (int error = file_path_check("access", path)) {
        return posix_result(-error);
    }
    char host[1024];
    // This is a lookup, so a file missing from the download folder may be answered by the game's
    // own copy. A null path passes the check above and becomes ENOENT here.
    if (int error = file_translate(path, host, sizeof host, true)) {
        return posix_result(-error);
    }
    // The execute bit is masked out: a mode of 5 tests only reading, and a mode of 1 becomes 0, a
    // plain existence test.
    return posix_result(::access(host, mode & (R_OK | W_OK)) == 0 ? 0 : -errno);
}

// Reachable means that stat succeeds; the record it fills is discarded.
int64_t guest_check_reachability(const char* path) noexcept {
    GuestStat st;
    const int64_t result = runtime_file_stat(path, &st);
    return result < 0 ? ps4_result(result) : 0;
}

// Entry copies the operation's parameter list, so the three-argument call needs its own function
// to supply the null base.
int64_t getdents_without_base(int fd, char* buffer, uint64_t size) {
    return runtime_file_getdents(fd, buffer, size, nullptr);
}

template <auto operation>
runtime_export kernel(const char* name) {
    return {name, runtime_export_address(&Entry<operation>::ps4)};
}

template <auto operation>
runtime_export posix(const char* name) {
    return {name, runtime_export_address(&Entry<operation>::posix)};
}

const runtime_export exports[] = {
    kernel<runtime_file_open>("sceKernelOpen"),
    posix<runtime_file_open>("open"),
    posix<runtime_file_open>("_open"),
    kernel<runtime_file_close>("sceKernelClose"),
    posix<runtime_file_close>("close"),
    posix<runtime_file_close>("_close"),
    kernel<runtime_file_read>("sceKernelRead"),
    posix<runtime_file_read>("read"),
    posix<runtime_file_read>("_read"),
    kernel<runtime_file_pread>("sceKernelPread"),
    posix<runtime_file_pread>("pread"),
    kernel<runtime_file_write>("sceKernelWrite"),
    posix<runtime_file_write>("write"),
    posix<runtime_file_write>("_write"),
    kernel<runtime_file_pwrite>("sceKernelPwrite"),
    posix<runtime_file_pwrite>("pwrite"),
    kernel<runtime_file_lseek>("sceKernelLseek"),
    posix<runtime_file_lseek>("lseek"),
    kernel<runtime_file_fstat>("sceKernelFstat"),
    posix<runtime_file_fstat>("fstat"),
    kernel<runtime_file_stat>("sceKernelStat"),
    posix<runtime_file_stat>("stat"),
    kernel<runtime_file_getdents>("sceKernelGetdirentries"),
    posix<runtime_file_getdents>("getdirentries"),
    kernel<getdents_without_base>("sceKernelGetdents"),
    kernel<getdents_without_base>("getdents"),
    {"sceKernelReadv", runtime_export_address(&vectored<void*, runtime_file_read>)},
    {"readv", runtime_export_address(&vectored<void*, runtime_file_read>)},
    {"sceKernelWritev", runtime_export_address(&vectored<const void*, runtime_file_write>)},
    {"writev", runtime_export_address(&vectored<const void*, runtime_file_write>)},
    {"sceKernelChmod", runtime_export_address(&guest_chmod)},
    {"chmod", runtime_export_address(&guest_chmod)},
    kernel<runtime_file_rename>("sceKernelRename"),
    posix<runtime_file_rename>("rename"),
    kernel<runtime_file_ftruncate>("sceKernelFtruncate"),
    posix<runtime_file_ftruncate>("ftruncate"),
    kernel<runtime_file_truncate>("sceKernelTruncate"),
    posix<runtime_file_truncate>("truncate"),
    kernel<runtime_file_fsync>("sceKernelFsync"),
    posix<runtime_file_fsync>("fsync"),
    {"access", runtime_export_address(&guest_access)},
    {"sceKernelCheckReachability", runtime_export_address(&guest_check_reachability)},
    kernel<runtime_file_mkdir>("sceKernelMkdir"),
    posix<runtime_file_mkdir>("mkdir"),
    kernel<runtime_file_rmdir>("sceKernelRmdir"),
    posix<runtime_file_rmdir>("rmdir"),
    kernel<runtime_file_unlink>("sceKernelUnlink"),
    posix<runtime_file_unlink>("unlink"),
};
// Adding or removing a name means changing this count too, which catches an entry dropped by
// accident.
static_assert(std::size(exports) == 48);

}  // namespace

void* runtime_file_resolve(const char* import_name) {
    return runtime_lookup(exports, import_name);
}
