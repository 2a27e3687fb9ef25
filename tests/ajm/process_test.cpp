// A guest program drives the audio job manager through its imports, then
// asks for an MP3 instance, which must stop the process with exit code 21.
// The audio trace is on, so its lines show what the jobs did.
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
    env.push_back("ZOV_AUDIO_TRACE=1");
    const TestSupport::ProgramOutcome outcome =
        TestSupport::RunProgram(dir, ZOVRUN_PATH, std::move(args), std::move(env));
    std::filesystem::remove_all(dir);
    EXPECT_EQ(outcome.code, 21) << "10 + n: check n failed\n" << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("Runtime: Ajm context initialized (ATRAC9 via LibAtrac9)\n"),
              std::string::npos)
        << outcome.out;
    for (const char* line : {
             "Audio trace: Ajm instance create codec 1 flags 0x1\n",
             "Audio trace: ATRAC9 init ok: 2 ch, 48000 Hz, frame 256 samples, 4 frames/superframe, "
             "superframe 1024 bytes, format 0, flags 0\n",
             "Audio trace: Ajm job instance 16385 flags 0x1000 -> result 0xc0000000 internal -",
             "; input 0/1024 used, output 0/8192 written, frames 1\n",
         }) {
        EXPECT_NE(outcome.out.find(line), std::string::npos) << line << "\n" << outcome.out;
    }
    EXPECT_NE(outcome.err.find("STOP: Ajm codec 0 (0=MP3, 2=AAC) is not implemented\n"),
              std::string::npos)
        << outcome.err;
}

}  // namespace
