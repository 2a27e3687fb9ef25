/*
 * Checks which user folder is chosen for a given environment and working folder, and that it gets
 * filled. Each row starts a separate probe program through RunProbe, reads its printed table from
 * a pipe and compares it with ExpectedTable. The test then looks at a folder and a notice file on
 * disk, all under a temporary root.
 */
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Runs the probe in cwd with exactly the given environment and returns the
// printed table.
std::string RunProbe(const fs::path& cwd, const std::vector<std::string>& env) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The entries point into env's strings, and posix_spawn needs a null at the end.
    std::vector<char*> envp;
    for (const auto& entry : env) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(USER_DIR_PROBE), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, USER_DIR_PROBE, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Without this the read loop would never see the end of the output, as the parent would itself
    // hold a write end.
    close(fds[1]);
    std::string output;
    char buffer[512];
    ssize_t got;
    // The pipe is drained before waitpid because a child blocked on a full pipe would never exit.
    while ((got = read(fds[0], buffer, sizeof(buffer))) > 0) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return output;
}

std::string ExpectedTable(const fs::path& user) {
    const char* names[] = {"log",          "screenshots",    "shader",   "temp",   "data",
                           "sys_modules",  "download",       "captures", "cheats", "patches",
                           "game_data",    "custom_trophy",  "custom_configs", "cache",
                           "fonts",        "trophy",         "home",     "custom_modules"};
    // Row 0 is the user folder itself, so names[i] belongs to number i + 1: log is 1 and
    // custom_modules 18.
    std::string table = "0 " + user.string() + "\n";
    for (int i = 0; i < 18; ++i) {
        table += std::to_string(i + 1) + " " + (user / names[i]).string() + "\n";
    }
    return table;
}

TEST(UserDirTest, OverrideThenWorkingFolderThenDataHome) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/zov_user_dir_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    fs::create_directories(root / "chosen");
    fs::create_directories(root / "cwd_with_user" / "user");
    fs::create_directories(root / "plain_cwd");
    const std::string home = "HOME=" + (root / "home").string();
    const std::string xdg = "XDG_DATA_HOME=" + (root / "xdg").string();
    // A missing override goes straight to the data home, even where the working folder has user/.
    // With no override set, user/ in the working folder comes first, then XDG_DATA_HOME, then
    // HOME; an empty XDG_DATA_HOME counts as unset.
    const struct {
        const char* name;
        fs::path cwd;
        std::vector<std::string> env;
        fs::path expected_user;
    } rows[] = {
        {"override", root / "plain_cwd", {"ZOV_GPU_USER_DIR=" + (root / "chosen").string(), xdg},
         root / "chosen"},
        {"missing override", root / "cwd_with_user",
         {"ZOV_GPU_USER_DIR=" + (root / "absent").string(), xdg}, root / "xdg" / "Kestrum"},
        {"working folder", root / "cwd_with_user", {xdg, home}, root / "cwd_with_user" / "user"},
        {"data home", root / "plain_cwd", {xdg, home}, root / "xdg" / "Kestrum"},
        {"home", root / "plain_cwd", {home, "XDG_DATA_HOME="},
         root / "home" / ".local" / "share" / "Kestrum"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RunProbe(row.cwd, row.env), ExpectedTable(row.expected_user)) << row.name;
        EXPECT_TRUE(fs::is_directory(row.expected_user / "custom_modules")) << row.name;
        const fs::path notice = row.expected_user / "custom_trophy" / "Notice.txt";
        EXPECT_EQ(fs::file_size(notice), 615u) << row.name;
    }
    EXPECT_FALSE(fs::exists(root / "absent"));
    fs::remove_all(root);
}

} // namespace
