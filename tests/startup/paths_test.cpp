/*
 * Tests the path helpers used at startup: making a path absolute, deciding whether one directory
 * lies inside another, and detecting a user directory that collides with the game's. Apart from
 * the current-directory test, the cases are tables of plain strings, so the paths in them need not
 * exist.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "runtime_startup.h"

namespace {

TEST(StartupPathsTest, AbsolutePathNormalises) {
    // With the leading slash this makes 2047 characters, which with the terminator exactly fills
    // the 2048-byte buffer. One more "a" must be refused.
    const std::string long_name(2046, 'a');
    const struct {
        const char* cwd;
        std::string in;
        std::optional<std::string> expected;  // none: refused
    } rows[] = {
        {"/w", "a/./b/../c", "/w/a/c"},
        // ".." never climbs above the root.
        {"/w", "../../x", "/x"},
        {"/", "..", "/"},
        {"/w", "/..", "/"},
        {"/w", ".", "/w"},
        {"/w", "/abs//x/./", "/abs/x"},
        {"/w/", "x//", "/w/x"},
        // Backslash is an ordinary name character here, never a separator.
        {"/w", "a\\b", "/w/a\\b"},
        {"/w", "", {}},
        // The limit applies to the result, not to what is reduced on the way.
        {"/w", "/" + long_name, "/" + long_name},
        {"/w", "/" + long_name + "a", {}},
        {"/w", "/" + long_name + "/aa/..", "/" + long_name},
    };
    for (const auto& row : rows) {
        // The starting text makes a call that returns 0 without writing a result fail the
        // comparison.
        char out[2048] = "untouched";
        const int result = absolute_path_from(row.cwd, row.in.c_str(), out);
        if (row.expected) {
            EXPECT_EQ(result, 0) << row.in;
            EXPECT_EQ(out, *row.expected) << row.in;
        } else {
            EXPECT_EQ(result, -1) << row.in;
        }
    }
}

TEST(StartupPathsTest, AbsolutePathJoinsTheCurrentDirectory) {
    char cwd[1024];
    // ASSERT stops the test here, since the lines below would read an unfilled buffer after a
    // failure.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char out[2048];
    ASSERT_EQ(absolute_path("x/../y", out), 0);
    // At the root the prefix is dropped, so the expected path is "/y" and not "//y".
    EXPECT_EQ(std::string(out), std::string(cwd == std::string("/") ? "" : cwd) + "/y");
}

// "/games/xy" shares the leading text of "/games/x" but is a different component, so it is
// outside. A directory counts as inside itself, while an empty base or "/" contains nothing.
TEST(StartupPathsTest, PathInsideComparesWholeComponentsIgnoringCase) {
    const struct {
        const char* dir;
        const char* base;
        int inside;
    } rows[] = {
        {"/games/x/user", "/games/x", 1},
        {"/Games/X/user", "/games/x", 1},
        {"/games/x", "/games/x", 1},
        {"/games/xy", "/games/x", 0},
        {"/games", "/games/x", 0},
        {"/games/x", "", 0},
        {"/games/x", "/", 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(path_inside(row.dir, row.base), row.inside) << row.dir << " in " << row.base;
    }
}

// When the game's parent folder starts with "CUSA" in either case, the whole parent is off limits,
// so a sibling such as "/CUSA58213/saves" conflicts. The four letters are enough without digits,
// but must open the name: "/cus" and "/xcusa1" do not count.
TEST(StartupPathsTest, UserDirectoryMustStayOutOfTheGame) {
    const struct {
        const char* user;
        const char* game;
        int conflict;
    } rows[] = {
        {"/games/x/user", "/Games/X", 1},
        {"/games/x", "/games/x", 1},
        {"/games/user", "/games/x", 0},
        // An installed game's CUSA folder holds more than the game folder.
        {"/CUSA58213/saves", "/CUSA58213/app", 1},
        {"/cusa58213/saves/deep", "/CUSA58213/app", 1},
        {"/cusa/saves", "/cusa/app", 1},
        {"/data/CUSA58213-saves", "/CUSA58213/app", 0},
        {"/cus/saves", "/cus/app", 0},
        {"/xcusa1/saves", "/xcusa1/app", 0},
        {"/user", "/app", 0},
        {"/user", "/", 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(runtime_startup_user_dir_conflict(row.user, row.game), row.conflict)
            << row.user << " with " << row.game;
    }
}

}  // namespace
