/*
 * Checks how start-up derives the user folder and the settings file, with tables of inputs and
 * expected results. The user folder comes from the option, then the environment, then the
 * program's own path; the settings file is the program path with .ini added. Both are also tried
 * at the exact length where the result stops fitting.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime_startup.h"

namespace {

// An empty option still counts as given and yields an empty folder, while an empty environment
// value is passed over.
TEST(StartupFoldersTest, UserDirectoryChoice) {
    // 1 + 1017 + 5 characters make 1023, which with the terminator fills the 1024-byte buffer. The
    // program path too_long + "/z" has only 1021 characters, so its row is refused for the length
    // of the result, not of the path.
    const std::string fits = "/" + std::string(1017, 'd');      // with "/user": 1023 characters
    const std::string too_long = "/" + std::string(1018, 'd');  // with "/user": 1024 characters
    const struct {
        const char* option;
        const char* env;
        std::string program;
        std::optional<std::string> expected;  // none: no default can be formed
    } rows[] = {
        {"opt", "env", "/p/zovrun", "opt"},
        {"", "env", "/p/zovrun", ""},
        {nullptr, "env", "/p/zovrun", "env"},
        {nullptr, "", "/p/bin/zovrun", "/p/bin/user"},
        {nullptr, nullptr, "/p/bin/zovrun", "/p/bin/user"},
        // A folder named "out" in any case puts the user folder beside it.
        {nullptr, nullptr, "/p/Out/zovrun", "/p/user"},
        {nullptr, nullptr, "/p/OUT/zovrun", "/p/user"},
        {nullptr, nullptr, "/out/zovrun", "/user"},
        {nullptr, nullptr, "/p/output/zovrun", "/p/output/user"},
        {nullptr, nullptr, "/p/xout/zovrun", "/p/xout/user"},
        {nullptr, nullptr, "/zovrun", "/user"},
        {nullptr, nullptr, "zovrun", {}},
        {nullptr, nullptr, "", {}},
        {nullptr, nullptr, fits + "/z", fits + "/user"},
        {nullptr, nullptr, too_long + "/z", {}},
        // Program paths over 1023 characters are refused outright.
        {nullptr, nullptr, "/" + fits + "/zovrun", {}},
    };
    for (const auto& row : rows) {
        char buffer[1024];
        const char* user =
            runtime_startup_user_dir(row.option, row.env, row.program.c_str(), buffer);
        if (row.expected) {
            // Has to stop the test on null, because comparing a null pointer with a std::string
            // would read through it.
            ASSERT_NE(user, nullptr) << row.program;
            EXPECT_EQ(user, *row.expected) << row.program;
        } else {
            EXPECT_EQ(user, nullptr) << row.program;
        }
    }
}

TEST(StartupFoldersTest, SettingsFileBesideTheProgram) {
    const struct {
        const char* program;
        size_t size;
        const char* expected;  // null: nothing is set
    } rows[] = {
        {"/opt/kestrum/zovrun", 4096, "/opt/kestrum/zovrun.ini"},
        {"/zovrun", 4096, "/zovrun.ini"},
        {"zovrun", 4096, nullptr},
        {"/ab/zovrun", sizeof "/ab/zovrun.ini", "/ab/zovrun.ini"},
        {"/ab/zovrun", sizeof "/ab/zovrun.ini" - 1, nullptr},
    };
    for (const auto& row : rows) {
        char out[4096];
        // The limit under test is row.size, not the size of out: "/ab/zovrun.ini" has 14
        // characters, so 15 bytes hold it with its terminator and 14 do not.
        const int result = runtime_startup_settings_path(row.program, out, row.size);
        if (row.expected) {
            EXPECT_EQ(result, 0) << row.program;
            EXPECT_STREQ(out, row.expected);
        } else {
            EXPECT_EQ(result, -1) << row.program;
        }
    }
}

}  // namespace
