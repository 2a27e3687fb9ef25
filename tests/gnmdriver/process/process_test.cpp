// zovrun runs a guest program that submits draw command buffers and rings a
// compute queue's doorbell through the GPU driver, waiting for each
// end-of-pipe and release event on a kernel event queue, then flips forty
// frames on the video-out port. The whole graphics stack starts (window on
// an X server of the test's own, Vulkan presenter), and the command
// processor writes the labels into the guest's direct memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "own_x_server.h"
#include "run_program.h"

namespace {

std::string TempDir() {
    char pattern[] = "/tmp/zov_gnm_process_XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    return pattern;
}

// Reads a frame log with Python's csv module: its column count, first and
// last column names, row count and the row widths; a value that is not a
// number stops it.
constexpr const char* kReadFrameLog = R"(
import csv, sys
with open(sys.argv[1], newline='') as log:
    header, *rows = csv.reader(log)
[float(value) for row in rows for value in row]
print(len(header), header[0], header[-1], len(rows), sorted({len(row) for row in rows}))
)";

TEST(GnmProcess, FramesAndComputeReleasesReachTheGuest) {
    const TestSupport::OwnXServer x_server;
    const std::string dir = TempDir();
    std::vector<std::string> args = {ZOVRUN_PATH, ZOV_GUEST_DIR "/gnm_probe.bin", "--user",
                                     dir + "/user", "--timeout", "60"};
    std::vector<std::string> env = TestSupport::EnvironmentWithoutZov();
    x_server.SetIn(env);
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

// At 60 Hz with flip rate 1 every flip waits for the second vblank: the
// guest measures the flip events it sees 33.3 ms apart. Statistics on, each
// of the forty flips leaves one row in the frame log.
TEST(GnmProcess, FlipsFollowTheFlipRateAndEachLeavesAFrameLogRow) {
    const TestSupport::OwnXServer x_server;
    const std::string dir = TempDir();
    const std::string log = dir + "/frames.csv";
    std::vector<std::string> args = {ZOVRUN_PATH, ZOV_GUEST_DIR "/gnm_probe.bin", "--user",
                                     dir + "/user", "--timeout", "60"};
    std::vector<std::string> env = TestSupport::EnvironmentWithoutZov();
    x_server.SetIn(env);
    for (const char* setting : {"ZOV_NO_MINIDUMP=1", "ZOV_VBLANK_HZ=60", "ZOV_FRAME_STATS=1"}) {
        env.push_back(setting);
    }
    env.push_back("ZOV_FRAME_LOG=" + log);
    const TestSupport::ProgramOutcome outcome =
        TestSupport::RunProgram(dir, ZOVRUN_PATH, std::move(args), env);
    const TestSupport::ProgramOutcome read = TestSupport::RunProgram(
        dir, ZOV_PYTHON, {ZOV_PYTHON, "-c", kReadFrameLog, log}, std::move(env));
    std::filesystem::remove_all(dir);

    ASSERT_EQ(outcome.code, 0) << "10 + n: check n failed\n" << outcome.out << outcome.err;
    const std::string shown =
        "Forty flips shown, the last of buffer 0 with argument 40; median interval ";
    const auto at = outcome.out.find(shown);
    ASSERT_NE(at, std::string::npos) << outcome.out;
    const double median_us = std::strtod(outcome.out.c_str() + at + shown.size(), nullptr);
    EXPECT_NEAR(median_us, 1e6 / 30, 1e6 / 30 * 0.1) << outcome.out;
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.out, "23 t_s free_mb 40 [23]\n") << read.err;
}

}  // namespace
