// Runs zovrun and checks what start-up prints and how it ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Outcome run_zovrun(const TempDir& dir, std::vector<std::string> args,
                   std::vector<std::string> env) {
    const std::string out = dir.path() + "/stdout.txt";
    const std::string err = dir.path() + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : env) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawn(&pid, ZOVRUN_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << ZOVRUN_PATH;
        return {-1, "", ""};
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), contents(out),
            contents(err)};
}

TEST(StartupProcessTest, RefusalsEndWithExitCodeOne) {
    TempDir dir;
    const std::string t = dir.path();
    const std::string profile =
        dir.write("profile.bin", std::string("ZOVCONT1") + std::string(21, '\0'));
    // The program finds itself with its links resolved.
    const std::string zovrun = std::filesystem::canonical(ZOVRUN_PATH).string();
    const std::string default_user = zovrun.substr(0, zovrun.rfind('/')) + "/user";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string out;
        std::optional<std::string> err;  // none: not checked here
    } rows[] = {
        {{"zovrun"}, {}, "",
         "Usage: zovrun boot.bin [--cpu-only] [--strict-imports] [--content-profile file] "
         "[--app0 dir] [--user dir] [--patches file] [--import-aliases file] "
         "[--import-report file] [--dump-image file] [--stop-before-entry] "
         "[--timeout seconds]\n"},
        {{"zovrun", "boot.bin", "--app0"}, {}, "", "Unknown option: --app0\n"},
        // --user wins over ZOV_USER_DIR; the refusal names both folders as given.
        {{"zovrun", "boot.bin", "--app0", t + "/CUSA58213/app", "--user", t + "/cusa58213/saves"},
         {"ZOV_USER_DIR=" + t + "/elsewhere"},
         "User directory: " + t + "/cusa58213/saves\n",
         "ERROR: user directory " + t + "/cusa58213/saves is inside the game directory " + t +
             "/CUSA58213/app; choose another with --user or ZOV_USER_DIR\n"},
        {{"zovrun", "boot.bin", "--app0", t + "/Game/./"},
         {"ZOV_USER_DIR=" + t + "/game/user"},
         "User directory: " + t + "/game/user\n",
         "ERROR: user directory " + t + "/game/user is inside the game directory " + t +
             "/Game/./; choose another with --user or ZOV_USER_DIR\n"},
        {{"zovrun", "boot.bin", "--content-profile", profile}, {"ZOV_USER_DIR="},
         "User directory: " + default_user + "\n", "ERROR: invalid content profile\n"},
    };
    for (const auto& row : rows) {
        const Outcome run = run_zovrun(dir, row.args, row.env);
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_EQ(run.out, row.out);
        if (row.err) {
            EXPECT_EQ(run.err, *row.err);
        }
    }
}

}  // namespace
