/*
 * These tests check how guest paths become host paths, and which host file an open, write, unlink
 * or truncate then reaches. The fixture builds a game and a user folder under one temporary base
 * and configures the runtime with them. The mount table outlives a single case, so it is emptied
 * before each configuration and again at the end. Translation returns a positive errno value,
 * while the file calls return it negated.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime_file.h"
#include "win32_compat.h"

namespace {

class PathTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zov_path_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        game = base + "/game";
        user = base + "/user";
        mkdir(game.c_str(), 0755);
        mkdir((game + "/data").c_str(), 0755);
        // Unmounting must come before configuring: mounts left by an earlier case would otherwise
        // take rows and change the prefix matches.
        runtime_file_unmount_all();
        runtime_file_configure(game.c_str(), user.c_str());
    }
    void TearDown() override {
        runtime_file_unmount_all();
        runtime_win_remove_tree(base.c_str());
    }

    std::string base, game, user;
};

TEST_F(PathTest, TranslatesThroughTheLongestMatchingPrefix) {
    mkdir((base + "/outside").c_str(), 0755);
    // This mount lies inside /data, so both prefixes match /data/sub/f. The longer one must win,
    // giving base/sub/f, while /data/f still goes to user/data/f.
    ASSERT_EQ(runtime_file_mount("/data/sub", (base + "/sub").c_str()), 0);
    // Link targets are relative to the game folder that holds the links. Thus ../outside is a real
    // folder beside it, data stays inside, and ../nowhere does not exist but still points outside.
    ASSERT_EQ(symlink("../outside", (game + "/escape").c_str()), 0);
    ASSERT_EQ(symlink("data", (game + "/alias").c_str()), 0);
    ASSERT_EQ(symlink("../nowhere", (game + "/dangling").c_str()), 0);
    const std::string long_name(1100, 'x');

    // A guest path without a leading slash is taken from the game folder. A prefix must end at a
    // whole path component, so /datax does not match /data. Likewise ".." is refused only as a
    // whole component, and a..b is an ordinary name.
    const struct {
        const char* guest;
        int error;
        std::string host;
    } rows[] = {
        {"data/x.bin", 0, game + "/data/x.bin"},
        {"/app0", 0, game},
        {"/hostapp/a", 0, game + "/a"},
        {"/app0/a..b", 0, game + "/a..b"},
        {"/data/sub/f", 0, base + "/sub/f"},
        {"/data/f", 0, user + "/data/f"},
        {"/temp0", 0, user + "/temp0"},
        {"/app0/alias/x", 0, game + "/alias/x"},
        {"/datax/f", ENOENT, ""},
        {"", ENOENT, ""},
        {"/app0/../user", EACCES, ""},
        {"..", EACCES, ""},
        {"/data/sub/..", EACCES, ""},
        // Symbolic links in the game folder never lead out of it.
        {"/app0/escape", EACCES, ""},
        {"/app0/escape/new.bin", EACCES, ""},
        {"escape/a/b", EACCES, ""},
        {"/app0/dangling", EACCES, ""},
    };
    for (const auto& row : rows) {
        char out[1024] = "";
        EXPECT_EQ(runtime_file_translate(row.guest, out, sizeof out), row.error) << row.guest;
        if (row.error == 0) {
            EXPECT_EQ(out, row.host) << row.guest;
        }
    }
    // Eight bytes cannot hold any path under the temporary base, so the call must report the
    // overflow instead of cutting the path short.
    char small[8];
    EXPECT_EQ(runtime_file_translate("/app0/file", small, sizeof small), ENAMETOOLONG);
    EXPECT_EQ(runtime_file_translate(nullptr, small, sizeof small), ENOENT);
}

TEST_F(PathTest, MountTableReplacesAddsAndRemoves) {
    // /data is already mounted by the configuration, so this changes its row and adds none. The
    // count below relies on that.
    EXPECT_EQ(runtime_file_mount("/data", (base + "/other").c_str()), 0);
    char out[1024];
    ASSERT_EQ(runtime_file_translate("/data/f", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), base + "/other/f");

    // A guest prefix of 64 characters and a host path of 512 are both refused, and neither may use
    // up a row.
    EXPECT_EQ(runtime_file_mount(std::string(64, 'p').c_str(), "/x"), -1);
    EXPECT_EQ(runtime_file_mount("/p", std::string(512, 'h').c_str()), -1);
    // The table holds 64 mounts, the five standard ones among them.
    int added = 0;
    // The bound of 64 ends the loop even if the table never reports itself full. With five rows
    // taken beforehand, 64 - 5 = 59 mounts succeed, /m0 to /m58.
    while (added < 64 && runtime_file_mount(("/m" + std::to_string(added)).c_str(), "/x") == 0) {
        ++added;
    }
    EXPECT_EQ(added, 59);
    EXPECT_EQ(runtime_file_mount("/full", "/x"), -1);
    EXPECT_EQ(runtime_file_mount("/m3", "/y"), 0) << "replacing needs no free row";
    // Removing /m3 frees one row, so /full, refused a moment ago, now fits.
    runtime_file_unmount("/m3");
    EXPECT_EQ(runtime_file_translate("/m3/f", out, sizeof out), ENOENT);
    EXPECT_EQ(runtime_file_mount("/full", "/x"), 0);
}

TEST_F(PathTest, DownloadFallsBackToTheGameCopyOnlyForReading) {
    mkdir((game + "/video").c_str(), 0755);
    std::ofstream(game + "/video/movie.dat") << "game copy";
    char out[1024];
    ASSERT_EQ(runtime_file_translate("/download0/video/movie.dat", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), game + "/video/movie.dat");

    const int64_t fd = runtime_file_open("/download0/video/movie.dat", 0, 0);
    ASSERT_GE(fd, 3);
    // The zero fill ends the string after the 9 bytes read, which the text comparison needs.
    char text[16] = {};
    EXPECT_EQ(runtime_file_read(int(fd), text, sizeof text), 9);
    EXPECT_STREQ(text, "game copy");
    runtime_file_close(int(fd));

    // Opening for writing acts on the download folder alone: without create
    // the missing file is not found there; with create it is made there.
    mkdir((user + "/download0/video").c_str(), 0755);
    EXPECT_EQ(runtime_file_open("/download0/video/movie.dat", 0x1, 0), -ENOENT);
    EXPECT_EQ(runtime_file_open("/download0/video/movie.dat", 0x2 | 0x400, 0), -ENOENT);
    // The 0x200 added to the write flag of the first refused open is what asks for creation.
    const int64_t w = runtime_file_open("/download0/video/movie.dat", 0x201, 0);
    ASSERT_GE(w, 3);
    EXPECT_EQ(runtime_file_write(int(w), "new", 3), 3);
    runtime_file_close(int(w));
    struct stat st;
    // Looking at the host file directly shows that the three bytes landed in the user folder.
    EXPECT_EQ(stat((user + "/download0/video/movie.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(runtime_file_unlink("/download0/video/movie.dat"), 0);
    std::ifstream in(game + "/video/movie.dat");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "game copy");
    // The download copy was just unlinked, so truncation must fail even though a game copy exists:
    // it counts as writing and gets no fallback.
    EXPECT_EQ(runtime_file_truncate("/download0/video/movie.dat", 0), -ENOENT);
}

}  // namespace
