// Runs zovrun on the guest program whose four threads contend on one mutex
// and one condition variable through their imports, many times: the sums it
// prints are exact only if no lock or wake-up was lost.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

struct Outcome {
    int code;
    std::string out;
};

Outcome run_contend(const std::string& dir) {
    const std::string out = dir + "/stdout.txt";
    const std::string user = dir + "/user";
    std::string args[] = {ZOVRUN_PATH, ZOV_GUEST_DIR "/thread_contend.bin", "--user", user};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    std::string quiet = "ZOV_NO_MINIDUMP=1";
    char* envp[] = {quiet.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int refused = posix_spawn(&pid, ZOVRUN_PATH, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (refused) {
        return {-1, ""};
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(out, std::ios::binary);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            {std::istreambuf_iterator<char>(in), {}}};
}

TEST(GuestContendTest, FourThreadsSumExactlyEveryRun) {
    char pattern[] = "/tmp/guest_contend_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    for (int run = 0; run < 20; run++) {
        SCOPED_TRACE(run);
        const Outcome outcome = run_contend(dir);
        ASSERT_EQ(outcome.code, 0) << outcome.out;
        // 1000 turns add 0 + 1 + ... + 999; 4 x 5000 free increments.
        EXPECT_THAT(outcome.out, testing::HasSubstr("sum=499500 counter=20000 failures=0\n"));
        EXPECT_THAT(outcome.out,
                    testing::HasSubstr("Runtime: guest threads created=4, exited=4, joined=4\n"));
        EXPECT_THAT(outcome.out, testing::HasSubstr(
                                     "Runtime: mutexes created=1, locks=21000, unlocks=21000\n"));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
