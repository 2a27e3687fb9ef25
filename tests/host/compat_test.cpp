/*
 * Runs the runtime_win_* calls and a few runtime_* helpers on a POSIX host and compares results,
 * errno values and side effects with fixed expectations. File tests share a fixture that gives
 * each test its own scratch directory, while the others work on threads, /dev/null or plain
 * values. Where a call can fail, tables pair each input with the errno or result it must give. The
 * time zone test changes process-wide state and has to put it back before it ends.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "win32_compat.h"

namespace {

// A scratch directory removed with everything in it at the end.
class CompatTest : public testing::Test {
protected:
    // mkdtemp() replaces the X's in place, so the pattern must be a writable array. If it fails,
    // the fatal assertion keeps the test body from running and leaves dir empty.
    void SetUp() override {
        char pattern[] = "/tmp/zov-compat-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Creates or truncates the file. The temporary stream is closed at the end of the statement,
    // so the text has left its buffer before the next call looks at the file.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name)) << text;
    }
    // A missing file reads as an empty string, so use exists() to tell missing from empty.
    std::string read(const std::string& name) const {
        std::ifstream in(path(name));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // lstat() does not follow links, so a link counts as existing even when its target is gone.
    bool exists(const std::string& name) const {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0;
    }

    std::string dir;
};

TEST_F(CompatTest, RenameReplacesTargetsAndNamesItsFailures) {
    write("a", "new");
    write("b", "old");
    ASSERT_EQ(runtime_win_mkdir(path("full").c_str()), 0);
    ASSERT_EQ(runtime_win_mkdir(path("empty").c_str()), 0);
    ASSERT_EQ(runtime_win_mkdir(path("moved").c_str()), 0);
    write("full/x", "x");
    // Creating a directory that already exists is an error, even when it has content.
    EXPECT_EQ(runtime_win_mkdir(path("full").c_str()), -1);

    EXPECT_EQ(runtime_win_rename(path("a").c_str(), path("b").c_str()), 0);
    EXPECT_EQ(read("b"), "new");
    EXPECT_FALSE(exists("a"));

    // The rows run in order on the same files, and since each rename must fail, "b" and the
    // directories are still there for later rows. A file renamed onto a directory must give
    // EACCES, where Linux rename() itself reports EISDIR.
    const struct {
        const char* from;
        const char* to;
        int error;
    } rows[] = {
        {"missing", "c", ENOENT},
        {"b", "nowhere/c", ENOENT},
        {"moved", "full", ENOTEMPTY},
        {"b", "empty", EACCES},
    };
    for (const auto& row : rows) {
        // Cleared so that an errno left by the previous row cannot pass for this one.
        errno = 0;
        EXPECT_EQ(runtime_win_rename(path(row.from).c_str(), path(row.to).c_str()), -1) << row.from;
        EXPECT_EQ(errno, row.error) << row.from << " -> " << row.to;
    }
    // "b" was the source of two failed renames and must have kept its content.
    EXPECT_EQ(read("b"), "new");
}

TEST_F(CompatTest, RenameCopiesAcrossFileSystems) {
    struct stat here, shm;
    // A plain rename() cannot cross file systems, so only differing device numbers force the
    // copying path this test is about.
    if (stat(dir.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on another file system than /tmp";
    }
    // The process id keeps parallel runs apart. This file lies outside the scratch directory, so
    // TearDown does not remove it; the rename under test does.
    std::string source = "/dev/shm/zov-compat-" + std::to_string(getpid());
    std::ofstream(source) << "across";
    // Set with chmod() because the umask would alter a creation mode. 0640 differs from the common
    // default of 0644, so a copy that drops the mode is noticed.
    chmod(source.c_str(), 0640);
    write("target", "old");
    EXPECT_EQ(runtime_win_rename(source.c_str(), path("target").c_str()), 0);
    EXPECT_EQ(read("target"), "across");
    struct stat st;
    EXPECT_NE(stat(source.c_str(), &st), 0);
    ASSERT_EQ(stat(path("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(CompatTest, PositionalTransfersStopAtTheEndAndCheckArguments) {
    int fd = open(path("data").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(runtime_win_pwrite(fd, "0123456789", 10, 0), 10);
    // The file now has 14 bytes: ten digits, zero bytes at offsets 10 and 11, then "AB".
    EXPECT_EQ(runtime_win_pwrite(fd, "AB", 2, 12), 2);  // leaves a 2-byte hole

    char buffer[32] = {};
    EXPECT_EQ(runtime_win_pread(fd, buffer, 4, 3), 4);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    // 32 bytes are asked for, but only 14 - 8 = 6 remain, and the short count is not an error.
    EXPECT_EQ(runtime_win_pread(fd, buffer, 32, 8), 6);  // up to the end
    // The length is passed explicitly because the literal contains zero bytes that would otherwise
    // end the string.
    EXPECT_EQ(std::string(buffer, 6), std::string("89\0\0AB", 6));
    // Starting past the end yields 0 like a normal end of file, not -1.
    EXPECT_EQ(runtime_win_pread(fd, buffer, 8, 100), 0);
    EXPECT_EQ(runtime_win_pread(fd, buffer, 0, 0), 0);

    int read_only = open(path("data").c_str(), O_RDONLY);
    // Each row breaks one argument and leaves the others valid, so the errno can be traced to that
    // argument. The null buffer row reads at offset 0, where there is data to copy; at the end of
    // the file nothing would touch the buffer.
    const struct {
        const char* what;
        int fd;
        void* buffer;
        int64_t size, offset;
        bool write;
        int error;
    } rows[] = {
        {"closed descriptor", -1, buffer, 4, 0, false, EBADF},
        {"negative size", fd, buffer, -1, 0, false, EINVAL},
        {"negative offset", fd, buffer, 4, -1, true, EINVAL},
        {"write to a read-only descriptor", read_only, buffer, 4, 0, true, EBADF},
        {"unmapped buffer", fd, nullptr, 4, 0, false, EFAULT},
    };
    for (const auto& row : rows) {
        errno = 0;
        int64_t result = row.write ? runtime_win_pwrite(row.fd, row.buffer, row.size, row.offset)
                                   : runtime_win_pread(row.fd, row.buffer, row.size, row.offset);
        EXPECT_EQ(result, -1) << row.what;
        EXPECT_EQ(errno, row.error) << row.what;
    }
    close(read_only);
    close(fd);
}

TEST(CompatLargeTest, TransfersBeyondOneSystemCallCoverTheWholeSize) {
    // The kernel moves at most about 2 GiB per call; /dev/null takes 3 GiB
    // at a 5 GiB offset without reading the (never touched) source.
    constexpr int64_t SIZE = 3ll << 30;
    // MAP_NORESERVE with untouched pages makes this an address range only, so the test does not
    // need 3 GiB of memory.
    void* source = mmap(nullptr, SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    ASSERT_NE(source, MAP_FAILED);
    int sink = open("/dev/null", O_WRONLY);
    ASSERT_GE(sink, 0);
    // One Linux write moves at most 2,147,479,552 bytes, so returning all 3,221,225,472 takes at
    // least two calls. Size and offset both exceed a signed 32-bit integer, which also exposes
    // truncation.
    EXPECT_EQ(runtime_win_pwrite(sink, source, SIZE, 5ll << 30), SIZE);
    close(sink);
    munmap(source, SIZE);
}

TEST_F(CompatTest, RemoveTreeRemovesEverythingButWhatLinksPointTo) {
    ASSERT_EQ(runtime_win_mkdir(path("keep").c_str()), 0);
    write("keep/precious", "x");
    ASSERT_EQ(runtime_win_mkdir(path("tree").c_str()), 0);
    ASSERT_EQ(runtime_win_mkdir(path("tree/sub").c_str()), 0);
    ASSERT_EQ(runtime_win_mkdir(path("tree/sub/deeper").c_str()), 0);
    write("tree/a", "a");
    write("tree/sub/b", "b");
    write("tree/sub/deeper/c", "c");
    // The link sits inside the tree but points to a directory outside it. Removal must delete the
    // link itself and not descend through it, or "precious" would be lost.
    ASSERT_EQ(symlink(path("keep").c_str(), path("tree/sub/link").c_str()), 0);

    EXPECT_EQ(runtime_win_remove_tree(path("tree").c_str()), 0);
    EXPECT_FALSE(exists("tree"));
    EXPECT_EQ(read("keep/precious"), "x");

    // A plain file is accepted as the root too; once it is gone, a second removal reports -1.
    write("single", "s");
    EXPECT_EQ(runtime_win_remove_tree(path("single").c_str()), 0);
    EXPECT_FALSE(exists("single"));
    EXPECT_EQ(runtime_win_remove_tree(path("single").c_str()), -1);
}

// POSIX zone strings count hours west of Greenwich, so "ABC-3" lies east and gives +10800. The
// EST5EDT rule has daylight time from the second Sunday in March to the first in November, hence
// -18000 in January and -14400 in July.
TEST(CompatTimeTest, UtcOffsetFollowsTheLocalZoneAndItsDaylightRule) {
    const char* saved = getenv("TZ");
    // Copied before the first setenv(), which may invalidate the pointer from getenv(). Afterwards
    // the pointer only tells whether TZ was set at all.
    std::string restore = saved ? saved : "";
    const int64_t january = 1704067200;  // 2024-01-01 00:00:00 UTC
    const int64_t july = 1719792000;     // 2024-07-01 00:00:00 UTC
    const struct {
        const char* zone;
        int64_t time;
        int64_t offset;
    } rows[] = {
        {"UTC0", january, 0},
        {"ABC-3", january, 3 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", january, -5 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", july, -4 * 3600},
        {"IST-5:30", july, 5 * 3600 + 1800},
    };
    for (const auto& row : rows) {
        setenv("TZ", row.zone, 1);
        // Makes the C library take up the new TZ, which localtime_r() alone is not required to do.
        tzset();
        EXPECT_EQ(runtime_utc_offset(row.time), row.offset) << row.zone;
    }
    if (saved) {
        setenv("TZ", restore.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(CompatTimeTest, CpuTimesOfTheThreadAreWithinThoseOfTheProcess) {
    // Volatile, so the compiler cannot drop the loop that burns CPU time.
    volatile uint64_t spin = 0;
    uint64_t user = 0, system = 0;
    // Works until this thread's own times are no longer zero; otherwise the comparison below could
    // pass with nothing measured.
    while (user + system == 0) {
        for (int i = 0; i < 1000000; i++) {
            spin = spin + i;
        }
        runtime_cpu_times(1, &user, &system);
    }
    // The process is read after the thread. Its totals only grow, so this order cannot make the
    // thread's share look larger than the whole.
    uint64_t process_user = 0, process_system = 0;
    runtime_cpu_times(0, &process_user, &process_system);
    EXPECT_LE(user, process_user);
    EXPECT_LE(system, process_system);
}

// None of the sizes is a multiple of 8, so filling by whole words would leave a tail unfilled or
// run past the end.
TEST(CompatRandomTest, FillsEveryByteOfOddSizes) {
    // A byte keeps the sentinel on all 8 draws with chance 2^-64.
    for (size_t size : {size_t{1}, size_t{6}, size_t{37}}) {
        std::vector<bool> changed(size, false);
        for (int draw = 0; draw < 8; draw++) {
            // One byte more than requested; it must keep the sentinel to prove that nothing was
            // written beyond size.
            std::vector<unsigned char> bytes(size + 1, 0xA5);
            ASSERT_EQ(runtime_random(bytes.data(), size), 0);
            for (size_t i = 0; i < size; i++) {
                // A random byte equals the sentinel once in 256 draws, so a single unchanged byte
                // proves nothing and changes are gathered over all draws.
                changed[i] = changed[i] || bytes[i] != 0xA5;
            }
            EXPECT_EQ(bytes[size], 0xA5) << "wrote past the end";
        }
        for (size_t i = 0; i < size; i++) {
            EXPECT_TRUE(changed[i]) << "byte " << i << " of " << size;
        }
    }
    EXPECT_EQ(runtime_random(nullptr, 0), 0);
}

// Loads the calling thread's 8-byte slot relative to the GS base; slot 3, for example, lies 24
// bytes after GS_TLS_SLOTS. The asm is volatile so that two reads in one thread are not merged
// into one.
uint64_t read_guest_pointer() {
    uint64_t value;
    uint64_t offset = GS_TLS_SLOTS + 8 * runtime_win_tls_slot();
    asm volatile("movq %%gs:(%1), %0" : "=r"(value) : "r"(offset));
    return value;
}

TEST(CompatThreadTest, EachThreadReadsItsOwnGuestPointerThroughGs) {
    // The Windows thread block holds 64 direct TLS slots, and the offset computed in
    // read_guest_pointer() is only valid within them.
    ASSERT_LT(runtime_win_tls_slot(), 64u);
    int a = 0, b = 0;
    uint64_t seen_a = 0, seen_b = 0, seen_b_again = 0;
    std::thread first([&] {
        runtime_win_set_tcb(&a);
        seen_a = read_guest_pointer();
    });
    std::thread second([&] {
        runtime_win_set_tcb(&b);
        seen_b = read_guest_pointer();
        // A second call must replace the pointer, not just set it the first time.
        runtime_win_set_tcb(&a);
        seen_b_again = read_guest_pointer();
    });
    first.join();
    second.join();
    EXPECT_EQ(seen_a, reinterpret_cast<uint64_t>(&a));
    EXPECT_EQ(seen_b, reinterpret_cast<uint64_t>(&b));
    EXPECT_EQ(seen_b_again, reinterpret_cast<uint64_t>(&a));
}

TEST(CompatThreadTest, ThreadNamesKeepWholeCharactersAndTheFullNameForReports) {
    const std::string long63(63, 'n');
    // Linux keeps 15 bytes of a thread name plus a terminator. The third name is 4 + 6 * 2 = 16
    // bytes, and cutting at 15 would split its last character, so 14 bytes are expected. Names up
    // to 63 bytes are kept in full for reports, while 64 bytes make the call a no-op.
    const struct {
        std::string name;
        const char* system;  // null: the call is ignored
    } rows[] = {
        {"game:main", "game:main"},
        {"Kestrum:GpuCommandProcessor", "Kestrum:GpuComm"},
        {"zov:\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96", "zov:\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96"},
        {long63, "nnnnnnnnnnnnnnn"},
        {long63 + "n", nullptr},
    };
    for (const auto& row : rows) {
        std::thread([&] {
            // Gives the thread a known name first, so an ignored call shows as "before" in both
            // places.
            runtime_win_set_thread_name("before");
            runtime_win_set_thread_name(row.name.c_str());
            char system[16] = {};
            pthread_getname_np(pthread_self(), system, sizeof system);
            char full[256] = {};
            ASSERT_TRUE(runtime_win_thread_name(gettid(), full, sizeof full));
            EXPECT_EQ(std::string(system), row.system ? row.system : "before") << row.name;
            EXPECT_EQ(std::string(full), row.system ? row.name : "before") << row.name;
        }).join();
    }
    pid_t ended = 0;
    std::thread([&] {
        runtime_win_set_thread_name("short-lived");
        ended = gettid();
    }).join();
    char out[16];
    // The thread has been joined, so its id must no longer yield a name.
    EXPECT_FALSE(runtime_win_thread_name(ended, out, sizeof out));
}

TEST(CompatNetTest, Ipv4TextConvertsBothWays) {
    // The result is 1 for a valid address and 0 for malformed text, including a trailing space. On
    // a little-endian host 0x04030201 is stored as the bytes 1, 2, 3, 4.
    const struct {
        const char* text;
        int result;
        uint32_t address;  // network order bytes a.b.c.d
    } rows[] = {
        {"1.2.3.4", 1, 0x04030201},
        {"255.255.255.255", 1, 0xFFFFFFFF},
        {"0.0.0.0", 1, 0},
        {"256.1.1.1", 0, 0},
        {"1.2.3", 0, 0},
        {"1.2.3.4 ", 0, 0},
    };
    for (const auto& row : rows) {
        uint32_t address = 0;
        EXPECT_EQ(runtime_win_inet_pton4(row.text, &address), row.result) << row.text;
        if (row.result == 1) {
            EXPECT_EQ(address, row.address) << row.text;
            char text[16];
            // Success returns the caller's buffer itself. 16 bytes fit the longest address, 15
            // characters, with its terminator.
            EXPECT_EQ(runtime_win_inet_ntop4(&address, text, sizeof text), text);
            EXPECT_STREQ(text, row.text);
        }
    }
    uint32_t address = 0x04030201;
    char small[7];
    EXPECT_EQ(runtime_win_inet_ntop4(&address, small, sizeof small), nullptr);
}

}  // namespace
