// A guest program reads, seeks and lists files of a game folder, and
// commits a save twice; a second run reads back the second contents.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class FileProcess : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zov_file_process_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/game/data/sub");
        std::ofstream(dir + "/game/data/hello.txt") << "Hello, world";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Exit code of zovrun on the probe with the fixture game and user folders.
    int run() {
        std::vector<std::string> args = {ZOVRUN_PATH, ZOV_GUEST_DIR "/file_probe.bin", "--app0",
                                         dir + "/game", "--user", dir + "/user"};
        std::vector<std::string> env = {"ZOV_NO_MINIDUMP=1"};
        for (char** e = environ; *e; e++) {
            if (std::string(*e).rfind("ZOV_", 0) != 0) env.push_back(*e);
        }
        const std::string out = dir + "/stdout.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv, envp;
        for (auto& arg : args) argv.push_back(arg.data());
        for (auto& variable : env) envp.push_back(variable.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        pid_t pid;
        if (posix_spawn(&pid, ZOVRUN_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) {
            ADD_FAILURE() << "cannot start " << ZOVRUN_PATH;
            return -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        output = contents(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string dir;
    std::string output;
};

TEST_F(FileProcess, SecondRunReadsTheSecondCommit) {
    ASSERT_EQ(run(), 0) << output;
    const std::string report = contents(dir + "/user/data/report.txt");
    EXPECT_NE(report.find("read:Hello|world\n"), std::string::npos) << report;
    EXPECT_NE(report.find("hello.txt,"), std::string::npos) << report;
    EXPECT_NE(report.find("sub,"), std::string::npos) << report;
    EXPECT_NE(report.find("previous:\n"), std::string::npos) << report;
    const std::string save = dir + "/user/savedata/1/CUSA58213/SAVE0001";
    EXPECT_EQ(contents(save + "/data.bin"), "second commit");
    EXPECT_FALSE(std::filesystem::exists(save + "/data.tmp"));

    ASSERT_EQ(run(), 0) << output;
    EXPECT_NE(contents(dir + "/user/data/report.txt").find("previous:second commit\n"), std::string::npos)
        << contents(dir + "/user/data/report.txt");
}

}  // namespace
