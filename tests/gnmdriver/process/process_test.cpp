// zovrun runs a guest program that submits draw command buffers and rings a
// compute queue's doorbell through the GPU driver, waiting for each
// end-of-pipe and release event on a kernel event queue. The whole graphics
// stack starts (window on the tests' X server, Vulkan presenter), and the
// command processor writes the labels into the guest's direct memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

TEST(GnmProcess, FramesAndComputeReleasesReachTheGuest) {
    char pattern[] = "/tmp/zov_gnm_process_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::vector<std::string> args = {ZOVRUN_PATH, ZOV_GUEST_DIR "/gnm_probe.bin", "--user",
                                     dir + "/user", "--timeout", "60"};
    std::vector<std::string> env = TestSupport::EnvironmentWithoutZov();
    env.push_back("ZOV_NO_MINIDUMP=1");
    const TestSupport::ProgramOutcome outcome =
        TestSupport::RunProgram(dir, ZOVRUN_PATH, std::move(args), std::move(env));
    std::filesystem::remove_all(dir);
    EXPECT_EQ(outcome.code, 0) << "10 + n: check n failed\n" << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("GPU: window and Vulkan presenter ready"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("Eight frames: each end-of-pipe event arrived and wrote its label\n"
                               "Compute queue 1: the release arrived and wrote its label\n"),
              std::string::npos)
        << outcome.out << outcome.err;
}

}  // namespace
