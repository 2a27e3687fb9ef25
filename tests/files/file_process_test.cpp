// A guest program reads, seeks and lists files of a game folder, and
// commits a save twice; a second run reads back the second contents.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

using TestSupport::FileContents;

// One test case runs the guest twice against the same temporary tree. Nothing is cleaned between
// the runs, because the second must find the save left by the first.
class FileProcess : public testing::Test {
protected:
    void SetUp() override {
        // A writable array is needed: mkdtemp replaces the X's in place with the name it chose.
        char pattern[] = "/tmp/zov_file_process_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/game/data/sub");
        std::ofstream(dir + "/game/data/hello.txt") << "Hello, world";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Exit code of zovrun on the probe with the fixture game and user folders.
    int run() {
        std::vector<std::string> args = {ZOVRUN_PATH, ZOV_GUEST_DIR "/file_probe.bin",
                                         "--cpu-only", "--app0", dir + "/game",
                                         "--user", dir + "/user"};
        std::vector<std::string> env = TestSupport::EnvironmentWithoutZov();
        env.push_back("ZOV_NO_MINIDUMP=1");
        const TestSupport::ProgramOutcome outcome =
            TestSupport::RunProgram(dir, ZOVRUN_PATH, std::move(args), std::move(env));
        // Both streams are kept so that a failed exit-code check can print what the run said.
        output = outcome.out + outcome.err;
        return outcome.code;
    }

    std::string dir;
    std::string output;
};

TEST_F(FileProcess, SecondRunReadsTheSecondCommit) {
    ASSERT_EQ(run(), 0) << output;
    const std::string report = FileContents(dir + "/user/data/report.txt");
    EXPECT_NE(report.find("read:Hello|world\n"), std::string::npos) << report;
    EXPECT_NE(report.find("hello.txt,"), std::string::npos) << report;
    EXPECT_NE(report.find("sub,"), std::string::npos) << report;
    // The newline right after the colon means an empty previous save. The folder is fresh, so the
    // first run has nothing to read back; after the second run the same field must hold "second
    // commit".
    EXPECT_NE(report.find("previous:\n"), std::string::npos) << report;
    const std::string save = dir + "/user/savedata/1/CUSA58213/SAVE0001";
    EXPECT_EQ(FileContents(save + "/data.bin"), "second commit");
    // The temporary file must be gone once the save has been committed.
    EXPECT_FALSE(std::filesystem::exists(save + "/data.tmp"));

    ASSERT_EQ(run(), 0) << output;
    EXPECT_NE(FileContents(dir + "/user/data/report.txt").find("previous:second commit\n"), std::string::npos)
        << FileContents(dir + "/user/data/report.txt");
}

}  // namespace
