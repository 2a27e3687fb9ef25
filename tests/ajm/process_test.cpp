// A guest program drives the audio job manager through its imports, then
// asks for an MP3 instance, which must stop the process with exit code 21.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

TEST(AjmProcess, GuestJobsRunAndAnMp3InstanceStops) {
    char pattern[] = "/tmp/zov_ajm_process_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::vector<std::string> args = {ZOVRUN_PATH, ZOV_GUEST_DIR "/ajm_probe.bin", "--cpu-only",
                                     "--user", dir + "/user"};
    std::vector<std::string> env = TestSupport::EnvironmentWithoutZov();
    env.push_back("ZOV_NO_MINIDUMP=1");
    const TestSupport::ProgramOutcome outcome =
        TestSupport::RunProgram(dir, ZOVRUN_PATH, std::move(args), std::move(env));
    std::filesystem::remove_all(dir);
    EXPECT_EQ(outcome.code, 21) << "10 + n: check n failed\n" << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("Runtime: Ajm context initialized (ATRAC9 via LibAtrac9)\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.err.find("STOP: Ajm codec 0 (0=MP3, 2=AAC) is not implemented\n"),
              std::string::npos)
        << outcome.err;
}

}  // namespace
