#include "runtime_kernel.h"

#include <cerrno>

namespace {

// Keyed by symbolic name: Linux numbers differ from the guest's, so the
// translation must never be done by number.
struct errno_pair {
    int host;
    int guest;
};

constexpr errno_pair kGuestErrno[] = {
    {EPERM, 1},   {ENOENT, 2},    {ESRCH, 3},   {EINTR, 4},       {EIO, 5},
    {ENXIO, 6},   {E2BIG, 7},     {ENOEXEC, 8}, {EBADF, 9},       {ECHILD, 10},
    {EDEADLK, 11}, {ENOMEM, 12},  {EACCES, 13}, {EFAULT, 14},     {EBUSY, 16},
    {EEXIST, 17}, {EXDEV, 18},    {ENODEV, 19}, {ENOTDIR, 20},    {EISDIR, 21},
    {EINVAL, 22}, {ENFILE, 23},   {EMFILE, 24}, {ENOTTY, 25},     {EFBIG, 27},
    {ENOSPC, 28}, {ESPIPE, 29},   {EROFS, 30},  {EMLINK, 31},     {EPIPE, 32},
    {ERANGE, 34}, {EAGAIN, 35},   {ELOOP, 62},  {ENAMETOOLONG, 63}, {ENOTEMPTY, 66},
    {ENOSYS, 78}, {EOVERFLOW, 84}, {ECANCELED, 85}, {ETIMEDOUT, 60},
};

constexpr int kGuestEio = 5;

} // namespace

int runtime_guest_errno(int host_errno) {
    for (const errno_pair& pair : kGuestErrno) {
        if (pair.host == host_errno) {
            return pair.guest;
        }
    }
    return kGuestEio;
}
