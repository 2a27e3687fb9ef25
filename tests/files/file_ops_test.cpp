/*
 * Exercises the guest file layer against a throwaway folder tree on the host: opening, seeking,
 * transfers, directory listings, descriptor limits and pointer faults. Each test starts from a
 * fresh tree holding a ten-byte game file, which the read-only guest paths reach, while /data and
 * /temp0 take writes. Most calls go straight to the runtime functions, which return a negative
 * host errno on failure. A few go through entries looked up by symbol name, where the same failure
 * comes back as a kernel code or as -1 with the guest errno set. Two tests race threads against
 * one descriptor, and the last runs in a child process because it installs a fault handler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "guest_pages.h"
#include "runtime_errno.h"
#include "runtime_file.h"
#include "runtime_import_names.h"
#include "runtime_kernel.h"
#include "win32_compat.h"
#include "win32_crash.h"

namespace {

// Guest flag values, which differ from the host's: Linux has O_CREAT at 0x40, not 0x200, so the
// constants from fcntl.h cannot be passed to the runtime calls.
constexpr int kWrite = 0x1;
constexpr int kReadWrite = 0x2;
constexpr int kCreate = 0x200;

// The guest errno goes into the low bits of 0x80020000. The cast to int32_t makes the value
// negative and the widening keeps the sign, so EROFS (30) gives 0xFFFFFFFF8002001E. Without the
// narrow step the expected value would be a positive 64-bit number.
int64_t kernel_code(int host_errno) {
    return int64_t(int32_t(0x80020000u | uint32_t(runtime_guest_errno(host_errno))));
}

// The guest entry bound to a system symbol, through the import-name table.
template <typename Function>
Function* entry(const char* symbol) {
    // Two steps: the readable symbol finds its import name in the table, and the import name is
    // what the resolver takes. The first match wins.
    for (size_t i = 0; i < import_name_count; ++i) {
        if (std::strcmp(import_names[i].symbol_name, symbol) == 0) {
            return reinterpret_cast<Function*>(runtime_file_resolve(import_names[i].import_name));
        }
    }
    // An unknown symbol gives null, which is why tests assert the pointer before calling through
    // it.
    return nullptr;
}

// Tests share process-wide mounts, so the fixture resets them on both sides of each test.
class FileOpsTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/zov_files_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        game = base + "/game";
        mkdir(game.c_str(), 0755);
        // Each byte equals its own offset, so the text a read returns also tells where it started.
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // a test opens the file.
        std::ofstream(game + "/eboot.bin") << "0123456789";
        // Old mounts go first, so that no path still leads into the tree of an earlier test.
        runtime_file_unmount_all();
        runtime_file_configure(game.c_str(), (base + "/user").c_str());
    }
    void TearDown() override {
        // Unmounted before the tree is removed, so no mount is left pointing at a deleted folder.
        runtime_file_unmount_all();
        runtime_win_remove_tree(base.c_str());
    }

    std::string base, game;
};

TEST_F(FileOpsTest, GameFolderIsReadOnlyInBothConventions) {
    // Each flag is tried alone. Creating, 0x400 and 0x800 are refused even without a write access
    // bit, since the game folder must not change in any way.
    for (int flags : {kWrite, kReadWrite, 0x8, kCreate, 0x400, 0x800}) {
        EXPECT_EQ(runtime_file_open("/app0/eboot.bin", flags, 0), -EROFS) << flags;
    }
    // Only the target lies in the game folder, and /data/a was never created: the read-only check
    // comes before the source is looked up.
    EXPECT_EQ(runtime_file_rename("/data/a", "eboot.bin"), -EROFS);
    EXPECT_EQ(runtime_file_unlink("/hostapp/eboot.bin"), -EROFS);
    // A relative path resolves inside the game folder, so it is read-only as well.
    EXPECT_EQ(runtime_file_mkdir("dir"), -EROFS);
    EXPECT_EQ(runtime_file_truncate("/app0/eboot.bin", 0), -EROFS);

    auto* kernel_open = entry<int64_t(const char*, int, int)>("sceKernelOpen");
    auto* posix_open = entry<int64_t(const char*, int, int)>("open");
    ASSERT_NE(kernel_open, nullptr);
    ASSERT_NE(posix_open, nullptr);
    EXPECT_EQ(kernel_open("/app0/eboot.bin", kReadWrite, 0), kernel_code(EROFS));
    *runtime_errno() = 0;
    // The errno was cleared just before, so the 30 read below must come from this call.
    EXPECT_EQ(posix_open("/app0/eboot.bin", kReadWrite, 0), -1);
    EXPECT_EQ(*runtime_errno(), 30);
    EXPECT_EQ(kernel_open("/app0/missing", 0, 0), kernel_code(ENOENT));
}

TEST_F(FileOpsTest, ReadSeekAndStatOfAGameFile) {
    const int fd = int(runtime_file_open("eboot.bin", 0, 0));
    ASSERT_EQ(fd, 3) << "the first descriptor handed out";
    char buffer[8] = {};
    EXPECT_EQ(runtime_file_read(fd, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // Whence 0 counts from the start, 1 from the position and 2 from the end; 3 is no valid
    // choice. A target before the start is refused.
    EXPECT_EQ(runtime_file_lseek(fd, -1, 0), -EINVAL);
    EXPECT_EQ(runtime_file_lseek(fd, 0, 1), 4) << "a refused seek keeps the position";
    EXPECT_EQ(runtime_file_lseek(fd, 0, 3), -EINVAL);
    EXPECT_EQ(runtime_file_lseek(fd, 0, 2), 10);
    EXPECT_EQ(runtime_file_read(fd, buffer, 4), 0) << "end of file";
    // Three before the end of ten bytes is 7, so the next read asks for 8 bytes and gets the last
    // 3.
    EXPECT_EQ(runtime_file_lseek(fd, -3, 2), 7);
    EXPECT_EQ(runtime_file_read(fd, buffer, 8), 3);
    EXPECT_EQ(runtime_file_pread(fd, buffer, 2, 1), 2);
    EXPECT_EQ(std::string(buffer, 2), "12");
    // The position is still 10 from the read that hit the end, although pread fetched bytes 1 and
    // 2.
    EXPECT_EQ(runtime_file_lseek(fd, 0, 1), 10) << "pread leaves the position";
    EXPECT_EQ(runtime_file_pread(fd, buffer, 2, -1), -EINVAL);
    // The length is one past INT_MAX. It has to be refused before any transfer, as the buffer
    // holds only 8 bytes.
    EXPECT_EQ(runtime_file_read(fd, buffer, uint64_t(1) << 31), -EINVAL);
    EXPECT_EQ(runtime_file_read(fd, nullptr, 4), -EFAULT);
    EXPECT_EQ(runtime_file_pread(fd, nullptr, 4, 0), -EFAULT);
    EXPECT_EQ(runtime_file_write(fd, "x", 1), -EBADF) << "opened read-only";

    GuestStat st;
    ASSERT_EQ(runtime_file_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, 10);
    EXPECT_EQ(st.blocks, 1);
    EXPECT_EQ(st.blksize, 65536u);
    // The top four mode bits hold the file type: 0x8000 is a regular file, 0x4000 a directory.
    EXPECT_EQ(st.mode & 0xF000, 0x8000);
    EXPECT_EQ(st.birthtime.sec, st.ctime.sec);
    EXPECT_EQ(runtime_file_fstat(fd, nullptr), -EFAULT);
    EXPECT_EQ(runtime_file_stat("/app0/missing", &st), -ENOENT);

    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(runtime_file_close(fd), -EBADF);
    // Descriptor 1 counts as open although no test opened it, and closing it makes it unusable
    // like any other.
    EXPECT_EQ(runtime_file_close(1), 0);
    EXPECT_EQ(runtime_file_read(1, buffer, 1), -EBADF);
    EXPECT_EQ(runtime_file_read(fd, buffer, 1), -EBADF);
}

TEST_F(FileOpsTest, WritableFilesAndPathOperations) {
    const int fd = int(runtime_file_open("/data/save.bin", kReadWrite | kCreate, 0));
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, "abcdef", 6), 6);
    // Overwrites "bc" in place, giving "aXYdef"; the cut to 4 bytes then leaves "aXYd", so the
    // 8-byte pread below returns 4.
    EXPECT_EQ(runtime_file_pwrite(fd, "XY", 2, 1), 2);
    EXPECT_EQ(runtime_file_pwrite(fd, "XY", 2, -1), -EINVAL);
    EXPECT_EQ(runtime_file_ftruncate(fd, 4), 0);
    EXPECT_EQ(runtime_file_fsync(fd), 0);
    char buffer[8] = {};
    EXPECT_EQ(runtime_file_pread(fd, buffer, 8, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "aXYd");
    runtime_file_close(fd);

    // With 0x800 added, creating a file that already exists fails instead of opening it.
    EXPECT_EQ(runtime_file_open("/data/save.bin", kCreate | 0x800 | kWrite, 0), -EEXIST);
    EXPECT_EQ(runtime_file_mkdir("/data/dir"), 0);
    EXPECT_EQ(runtime_file_mkdir("/data/dir"), -EEXIST);
    EXPECT_EQ(runtime_file_rename("/data/save.bin", "/data/dir/moved.bin"), 0);
    EXPECT_EQ(runtime_file_rmdir("/data/dir"), -ENOTEMPTY);
    EXPECT_EQ(runtime_file_truncate("/data/dir/moved.bin", 1), 0);
    GuestStat st;
    ASSERT_EQ(runtime_file_stat("/data/dir/moved.bin", &st), 0);
    EXPECT_EQ(st.size, 1);
    EXPECT_EQ(runtime_file_unlink("/data/dir/moved.bin"), 0);
    EXPECT_EQ(runtime_file_unlink("/data/dir/moved.bin"), -ENOENT);
    EXPECT_EQ(runtime_file_rmdir("/data/dir"), 0);
    // Descriptor 99 was never handed out.
    EXPECT_EQ(runtime_file_ftruncate(99, 0), -EBADF);
}

TEST_F(FileOpsTest, SeeksThatOverflowAndDirectoriesOpenedForWriting) {
    const int fd = int(runtime_file_open("/data/f", kReadWrite | kCreate, 0));
    ASSERT_GE(fd, 3);
    ASSERT_EQ(runtime_file_write(fd, "abc", 3), 3);
    // The rows run in order and share one position. The first moves it to INT64_MAX and refused
    // seeks leave it there, so the fourth computes INT64_MAX + INT64_MIN = -1, a negative target.
    // The file is 3 bytes long, so INT64_MAX from the end overflows while INT64_MAX - 3 lands
    // exactly on the limit.
    const struct {
        int64_t offset;
        int whence;
        int64_t result;
    } seeks[] = {
        {INT64_MAX, 0, INT64_MAX},
        {1, 1, -EINVAL},  // the position plus one overflows
        {INT64_MAX, 2, -EINVAL},
        {INT64_MIN, 1, -EINVAL},
        {INT64_MAX - 3, 2, INT64_MAX},
    };
    for (const auto& seek : seeks) {
        EXPECT_EQ(runtime_file_lseek(fd, seek.offset, seek.whence), seek.result)
            << seek.offset << " whence " << seek.whence;
    }
    EXPECT_EQ(runtime_file_close(fd), 0);

    // Made through the host path behind /data; the open above has already needed that folder to
    // exist.
    mkdir((base + "/user/data/dir").c_str(), 0755);
    // Every access value with a write bit is refused, including 3, which sets both bits.
    for (int access : {kWrite, kReadWrite, 3}) {
        EXPECT_EQ(runtime_file_open("/data/dir", access, 0), -EISDIR) << access;
    }
}

TEST_F(FileOpsTest, TransfersNeverOutliveTheirClose) {
    // A write racing a close must fail or land in the closed file, never in
    // whatever file the host hands the freed descriptor number to next.
    const std::string victim = base + "/victim";
    // The race depends on timing, so one round proves little; many rounds make a stray write
    // likely to show.
    for (int round = 0; round < 300; ++round) {
        const int fd = int(runtime_file_open("/data/a", kWrite | kCreate, 0));
        ASSERT_GE(fd, 3);
        std::atomic<bool> stop{false};
        // Results are ignored on purpose: once the descriptor is closed the writes are expected to
        // fail.
        std::thread writer([&] {
            while (!stop) {
                runtime_file_pwrite(fd, "x", 1, 0);
            }
        });
        ASSERT_EQ(runtime_file_close(fd), 0);
        // The host hands out its lowest free descriptor, so this open tends to get the number the
        // close has just released.
        const int host = ::open(victim.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(host, 0);
        // Leaves the writer time to land a late write in the new file.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        stop = true;
        // Joined before the size is taken, so no write is still under way. A single stray byte
        // would make the size 1.
        writer.join();
        struct stat st;
        ASSERT_EQ(fstat(host, &st), 0);
        ::close(host);
        ASSERT_EQ(st.st_size, 0) << "round " << round;
    }
}

TEST_F(FileOpsTest, DescriptorsRunOutAtThe1022ndOpen) {
    // Directories hold no host descriptor, so the host's own limit stays out
    // of the way.
    std::vector<int> fds;
    // Descriptors start at 3, so 1021 opens use up 3 to 1023.
    for (int i = 0; i < 1021; ++i) {
        const int64_t fd = runtime_file_open("/app0", 0, 0);
        ASSERT_EQ(fd, 3 + i);
        fds.push_back(int(fd));
    }
    EXPECT_EQ(runtime_file_open("/app0", 0, 0), -EMFILE);
    // Files and directories draw on the same table, so a file is refused too.
    EXPECT_EQ(runtime_file_open("eboot.bin", 0, 0), -EMFILE);
    runtime_file_close(500);
    EXPECT_EQ(runtime_file_open("/app0", 0, 0), 500) << "the lowest free descriptor";
    // The list still holds 500, and the reopen returned that same number, so this closes each
    // descriptor once.
    for (int fd : fds) {
        runtime_file_close(fd);
    }
}

// One directory entry as decoded from the guest layout: number at byte 0, length at 4, type at 6,
// name length at 7 and the name from 8 on.
struct Record {
    uint32_t number;
    uint16_t length;
    uint8_t type;
    std::string name;
};

// Steps from record to record by the stored length. The checks inside are EXPECT and not ASSERT,
// because a fatal assertion needs a function returning void.
std::vector<Record> parse(const char* buffer, int64_t size) {
    std::vector<Record> records;
    for (int64_t at = 0; at < size;) {
        Record r;
        // Copied with memcpy since the char buffer promises no alignment.
        std::memcpy(&r.number, buffer + at, 4);
        std::memcpy(&r.length, buffer + at + 4, 2);
        r.type = uint8_t(buffer[at + 6]);
        // The cast keeps a name of 128 to 255 characters from turning into a negative length where
        // char is signed.
        r.name.assign(buffer + at + 8, uint8_t(buffer[at + 7]));
        EXPECT_EQ(r.length % 8, 0);
        EXPECT_EQ(buffer[at + 8 + r.name.size()], '\0');
        records.push_back(r);
        at += r.length;
    }
    return records;
}

TEST_F(FileOpsTest, DirectoryDescriptorsListWholeRecords) {
    // 255 is the largest length the one-byte field can hold. Names of 255 and 254 characters both
    // give records of 264 bytes, with 0 and 1 bytes of padding.
    const std::string longest(255, 'n');
    mkdir((game + "/dir").c_str(), 0755);
    mkdir((game + "/dir/sub").c_str(), 0755);
    std::ofstream(game + "/dir/" + longest) << "x";
    std::ofstream(game + "/dir/" + std::string(254, 'm')) << "x";

    const int fd = int(runtime_file_open("/app0/dir", 0, 0));
    ASSERT_GE(fd, 3);
    // In the game folder the read-only refusal wins over EISDIR, which the same access gets for a
    // directory under /data.
    EXPECT_EQ(runtime_file_open("/app0/dir", kWrite, 0), -EROFS);
    char buffer[1024];
    EXPECT_EQ(runtime_file_read(fd, buffer, 1), -EISDIR);
    GuestStat st;
    ASSERT_EQ(runtime_file_fstat(fd, &st), 0);
    EXPECT_EQ(st.mode & 0xF000, 0x4000);
    EXPECT_NE(st.mode & 0x1C0, 0);

    // 512 bytes is the smallest buffer accepted; it holds even the longest record whole.
    EXPECT_EQ(runtime_file_getdents(fd, buffer, 511, nullptr), -EINVAL);
    EXPECT_EQ(runtime_file_getdents(fd, nullptr, 512, nullptr), -EFAULT);
    std::vector<Record> all;
    int64_t base = -1;
    int calls = 0;
    for (;;) {
        const int64_t n = runtime_file_getdents(fd, buffer, 512, &base);
        ASSERT_GE(n, 0);
        EXPECT_LE(n, 512);
        // The base is the position before the call, counted in entries and not bytes. It is also
        // written by the last call, which returns 0.
        EXPECT_EQ(base, int64_t(all.size()));
        if (n == 0) {
            break;
        }
        ++calls;
        for (const Record& r : parse(buffer, n)) {
            all.push_back(r);
        }
    }
    // Two records of 264 bytes never share a 512-byte buffer.
    EXPECT_GE(calls, 2);
    // The two dot entries, the subfolder and the two long-named files.
    ASSERT_EQ(all.size(), 5u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].number, i + 1);
        const Record& r = all[i];
        const uint8_t type = r.name == "." || r.name == ".." || r.name == "sub" ? 4 : 8;
        EXPECT_EQ(r.type, type) << r.name;
        // Header, name and terminator, rounded up to 8: "sub" needs 8 + 3 + 1 = 12 bytes and so
        // takes 16.
        EXPECT_EQ(r.length, (8 + r.name.size() + 1 + 7) / 8 * 8) << r.name;
    }
    // A directory can be rewound to 0, but asking for its position with whence 1 is refused,
    // unlike for a file.
    EXPECT_EQ(runtime_file_lseek(fd, 0, 0), 0);
    EXPECT_EQ(runtime_file_lseek(fd, 0, 1), -EINVAL);
    EXPECT_GT(runtime_file_getdents(fd, buffer, sizeof buffer, nullptr), 0) << "rewound";

    const int file = int(runtime_file_open("eboot.bin", 0, 0));
    EXPECT_EQ(runtime_file_getdents(file, buffer, sizeof buffer, nullptr), -EINVAL);
    EXPECT_EQ(runtime_file_getdents(1000, buffer, sizeof buffer, nullptr), -EBADF);
}

TEST_F(FileOpsTest, DirectorySeeksAndListingsShareTheLock) {
    // Seeks and listings of one directory descriptor on two threads: every
    // listing sees whole records, and nothing is lost or torn.
    for (int i = 0; i < 40; ++i) {
        // Forty records of 16 bytes make 640, more than one 512-byte buffer, so a rewind can fall
        // in the middle of a listing.
        std::ofstream(game + "/f" + std::to_string(i)) << "x";
    }
    const int fd = int(runtime_file_open("/app0", 0, 0));
    ASSERT_GE(fd, 3);
    std::atomic<bool> stop{false};
    std::thread seeker([&] {
        while (!stop) {
            runtime_file_lseek(fd, 0, 0);
        }
    });
    char buffer[512];
    for (int i = 0; i < 2000; ++i) {
        // Starts at -1 so that the check below fails if a call leaves it unwritten, even one at
        // the end of the list.
        int64_t base_position = -1;
        const int64_t n = runtime_file_getdents(fd, buffer, sizeof buffer, &base_position);
        ASSERT_GE(n, 0);
        ASSERT_GE(base_position, 0);
        for (const Record& r : parse(buffer, n)) {
            ASSERT_FALSE(r.name.empty());
        }
    }
    stop = true;
    seeker.join();
    EXPECT_EQ(runtime_file_close(fd), 0);
}

TEST_F(FileOpsTest, ScatterReadSkipsEmptyVectorsAndKeepsPartialResults) {
    using Readv = int64_t(int, const GuestIOVec*, int);
    auto* readv = entry<Readv>("sceKernelReadv");
    ASSERT_NE(readv, nullptr);
    const int fd = int(runtime_file_open("eboot.bin", 0, 0));
    char a[4] = {}, b[3] = {};
    // The rows share one file position. The first reads 7 bytes, the second 2, the third none, so
    // one byte is left for the last. Empty vectors and those with a null base are skipped and do
    // not end the list.
    const struct {
        std::vector<GuestIOVec> iov;
        int64_t result;
    } rows[] = {
        {{{a, 0}, {a, 4}, {nullptr, 3}, {b, 3}}, 7},
        // The second read is refused: the first one's bytes are the result.
        {{{a, 2}, {b, uint64_t(1) << 31}}, 2},
        // The first read is refused: the error code is the result.
        {{{b, uint64_t(1) << 31}, {a, 2}}, kernel_code(EINVAL)},
        // A short read ends the list.
        {{{a, 4}, {b, 3}}, 1},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(readv(fd, rows[i].iov.data(), int(rows[i].iov.size())), rows[i].result) << i;
        if (i == 0) {
            // Checked for the first row alone, as later rows reuse both buffers.
            EXPECT_EQ(std::string(a, 4) + std::string(b, 3), "0123456");
        }
    }
    // A null list or a negative count is an invalid argument here, not a fault.
    EXPECT_EQ(readv(fd, nullptr, 1), kernel_code(EINVAL));
    EXPECT_EQ(readv(fd, rows[0].iov.data(), -1), kernel_code(EINVAL));
    const GuestIOVec one{a, 1};
    EXPECT_EQ(readv(1, &one, 1), kernel_code(EBADF));

    auto* writev = entry<Readv>("sceKernelWritev");
    const int out = int(runtime_file_open("/temp0/w", kWrite | kCreate, 0));
    // The null vector of 5 bytes adds nothing, so 2 + 2 = 4 bytes are written.
    const GuestIOVec parts[] = {{(void*)"ab", 2}, {nullptr, 5}, {(void*)"cd", 2}};
    EXPECT_EQ(writev(out, parts, 3), 4);
}

// Paths, buffers, records and vectors the host may not touch give EFAULT
// with one log line, never a host crash; a path that does not end within a
// host path is too long.
TEST_F(FileOpsTest, BadGuestPointersAreFaultsOfTheEntry) {
    const TestSupport::GuestPages pages{'A'};
    // A path running from the read-only page into the page without access.
    const char* running = pages.NoAccess<const char>() - 2;
    const char* unreadable = pages.NoAccess<const char>();
    const int fd = int(runtime_file_open("eboot.bin", 0, 0));
    const int out = int(runtime_file_open("/temp0/w", kWrite | kCreate, 0));
    const int dir = int(runtime_file_open("/app0", 0, 0));
    ASSERT_GE(fd, 3);
    ASSERT_GE(out, 3);
    ASSERT_GE(dir, 3);
    auto* stat_out = pages.ReadOnly<GuestStat>();
    // The first vector lies in the readable page and the second in the page without access, so a
    // list of two faults partway through.
    auto* iov = pages.NoAccess<const GuestIOVec>() - 1;
    // Each call has one bad pointer that decides the result. Calls that write to the guest get the
    // read-only page, calls that read from it get memory without access, and the straddling ones
    // start on good bytes.
    const std::pair<const char*, std::function<int64_t()>> calls[] = {
        {"open running", [&] { return runtime_file_open(running, 0, 0); }},
        {"open unreadable", [&] { return runtime_file_open(unreadable, 0, 0); }},
        {"stat path", [&] { return runtime_file_stat(running, nullptr); }},
        {"stat record", [&] { return runtime_file_stat("eboot.bin", stat_out); }},
        {"fstat record", [&] { return runtime_file_fstat(fd, stat_out); }},
        {"fstat record of a directory", [&] { return runtime_file_fstat(dir, stat_out); }},
        {"read", [&] { return runtime_file_read(fd, pages.ReadOnly(), 4); }},
        {"pread straddling", [&] { return runtime_file_pread(fd, pages.ReadOnly() - 2, 4, 0); }},
        {"write", [&] { return runtime_file_write(out, unreadable, 4); }},
        {"pwrite straddling", [&] { return runtime_file_pwrite(out, running, 4, 0); }},
        {"getdents", [&] { return runtime_file_getdents(dir, pages.ReadOnly<char>(), 512, nullptr); }},
        {"getdents base", [&] {
             // The listing buffer is good; only the place for the base cannot be written.
             char listing[512];
             return runtime_file_getdents(dir, listing, sizeof listing, pages.ReadOnly<int64_t>());
         }},
        {"rename", [&] { return runtime_file_rename("/temp0/w", running); }},
        {"truncate", [&] { return runtime_file_truncate(unreadable, 0); }},
        {"mkdir", [&] { return runtime_file_mkdir(running); }},
        {"unlink", [&] { return runtime_file_unlink(unreadable); }},
    };
    testing::internal::CaptureStderr();
    for (const auto& [what, call] : calls) {
        EXPECT_EQ(call(), -EFAULT) << what;
    }
    using Readv = int64_t(int, const GuestIOVec*, int);
    EXPECT_EQ(entry<Readv>("sceKernelReadv")(fd, iov, 2), kernel_code(EFAULT));
    EXPECT_EQ(entry<Readv>("sceKernelWritev")(out, iov, 2), kernel_code(EFAULT));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("open: bad guest pointer"), std::string::npos) << err;
    EXPECT_NE(err.find("getdents: bad guest pointer"), std::string::npos) << err;

    // A path of 1024 characters or more cannot be translated.
    const std::string long_path(2000, 'a');
    EXPECT_EQ(runtime_file_open(long_path.c_str(), 0, 0), -ENAMETOOLONG);
    // Nothing moved: the game file is still read from its start.
    char buffer[4] = {};
    // Also shows that the failed read, pread and readv above left the position at 0.
    EXPECT_EQ(runtime_file_read(fd, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
}

// In the game's process a page the graphics stack protects is faulted in by
// the buffer's write check, where the dispatcher handles it: the host read
// that fills it would fail instead.
TEST_F(FileOpsTest, ReadsIntoPagesTheGraphicsStackProtects) {
    const auto child = TestSupport::RunToExit([] {
        // Static, so that the handler below can use them without a capture: only a lambda that
        // captures nothing converts to a plain function pointer.
        static unsigned char* pages = nullptr;
        static int faults = 0;
        pages = static_cast<unsigned char*>(
            mmap(nullptr, 2 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        crash_win_install();
        crash_win_set_fault_dispatch([](void*, void* address) {
            const auto* at = static_cast<unsigned char*>(address);
            // Faults outside the two pages return 0, meaning not handled, so a real crash is not
            // hidden.
            if (at < pages || at >= pages + 2 * 4096) {
                return 0;
            }
            ++faults;
            // Opens both pages at once, so a read that spans them costs one fault and not two.
            return mprotect(pages, 2 * 4096, PROT_READ | PROT_WRITE) == 0 ? 1 : 0;
        });
        const int fd = int(runtime_file_open("eboot.bin", 0, 0));
        // Across the two pages, then within the second once protected again.
        const int64_t read = runtime_file_read(fd, pages + 4094, 4);
        std::fprintf(stderr, "read %lld [%.4s]\n", (long long)read, pages + 4094);
        // Protects the pages again so the pread has to fault as well, which brings the count to 2.
        mprotect(pages, 2 * 4096, PROT_READ);
        const int64_t pread = runtime_file_pread(fd, pages + 4096, 6, 4);
        std::fprintf(stderr, "pread %lld [%.6s] faults %d\n", (long long)pread, pages + 4096,
                     faults);
        // Leaves the child here without unwinding, so the fixture's TearDown does not run in it.
        std::exit(0);
    });
    EXPECT_EQ(child.code, 0) << child.err;
    EXPECT_NE(child.err.find("read 4 [0123]\npread 6 [456789] faults 2"), std::string::npos)
        << child.err;
}

}  // namespace
