#include <gtest/gtest.h>

#include <cerrno>

#include "runtime_kernel.h"

namespace {

TEST(GuestErrnoTest, TranslatesBySymbolicName) {
    const struct {
        int host;
        int guest;
    } rows[] = {
        // Linux and the guest agree on the low numbers...
        {EPERM, 1}, {ENOENT, 2}, {EBADF, 9}, {ENOMEM, 12}, {EINVAL, 22}, {EMFILE, 24},
        {EROFS, 30}, {ERANGE, 34},
        // ...and differ from here on.
        {EDEADLK, 11}, {EAGAIN, 35}, {ENAMETOOLONG, 63}, {ENOSYS, 78}, {ENOTEMPTY, 66},
        {ELOOP, 62}, {ETIMEDOUT, 60}, {ECANCELED, 85}, {EOVERFLOW, 84},
        // Anything the guest has no number for is EIO.
        {EDOM, 5}, {ENOLCK, 5}, {EILSEQ, 5}, {0, 5}, {-1, 5}, {4096, 5},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(runtime_guest_errno(row.host), row.guest) << "host errno " << row.host;
    }
}

} // namespace
