// zovrun runs a guest program that submits draw command buffers and rings a
// compute queue's doorbell through the GPU driver, waiting for each
// end-of-pipe and release event on a kernel event queue, then flips forty
// frames on the video-out port and last a buffer of four colour blocks. The
// whole graphics stack starts (window on an X server of the test's own,
// Vulkan presenter), the command processor writes the labels into the
// guest's direct memory, and the X server shows the blocks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "own_x_server.h"
#include "run_program.h"
#include "screen_grab.h"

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
    auto run = std::async(std::launch::async, [&] {
        return TestSupport::RunProgram(dir, ZOVRUN_PATH, std::move(args), std::move(env));
    });
    // The guest holds its last flip for a few seconds once the flip events
    // say it was shown: the screen is read meanwhile, until the blocks are
    // there with their bars (a present may still be on its way to the X
    // server, and the first flip of the blocks, made before the frame took
    // their aspect, shows them stretched over the bars) or the hold ends.
    TestSupport::Screen screen;
    const auto blocks_there = [&screen] {
        if (screen.width != 1920) {
            return false;
        }
        const auto* block = screen.At(960 + 360, 270);
        const auto* bar = screen.At(0, 0);
        return block[1] > 100 && (bar[0] | bar[1] | bar[2]) == 0;
    };
    bool said = false;
    while (run.wait_for(std::chrono::milliseconds{50}) != std::future_status::ready) {
        said = said || TestSupport::FileContents(dir + "/stdout.txt")
                               .find("Four colour blocks shown") != std::string::npos;
        if (said) {
            screen = TestSupport::GrabScreen(x_server.Display());
            if (blocks_there()) {
                break;
            }
        }
    }
    const TestSupport::ProgramOutcome outcome = run.get();
    std::filesystem::remove_all(dir);
    EXPECT_EQ(outcome.code, 0) << "10 + n: check n failed\n" << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("GPU: window and Vulkan presenter ready"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("Eight frames: each end-of-pipe event arrived and wrote its label\n"
                               "Compute queue 1: the release arrived and wrote its label\n"),
              std::string::npos)
        << outcome.out << outcome.err;

    // The 1440x1080 buffer in the 1920x1080 window: bars of 240 pixels each
    // side, the four blocks' sRGB bytes shown as written.
    ASSERT_EQ(screen.width, 1920) << outcome.out;
    ASSERT_EQ(screen.height, 1080);
    const int written[4][3] = {{200, 30, 40}, {20, 180, 60}, {10, 40, 220}, {250, 250, 250}};
    for (int block = 0; block < 4; ++block) {
        const int left = 240 + (block % 2) * 720;
        const int top = (block / 2) * 540;
        for (int y = top + 20; y < top + 520; y += 50) {
            for (int x = left + 20; x < left + 700; x += 50) {
                const auto* p = screen.At(x, y);
                for (int c = 0; c < 3; ++c) {
                    ASSERT_NEAR(p[c], written[block][c], 1)
                        << "block " << block << " at " << x << "," << y;
                }
            }
        }
    }
    for (int y = 0; y < 1080; y += 9) {
        for (const int x : {0, 120, 239, 1680, 1800, 1919}) {
            const auto* p = screen.At(x, y);
            ASSERT_EQ(p[0] | p[1] | p[2], 0) << "bar pixel " << x << "," << y;
        }
    }
}

// At 60 Hz with flip rate 1 every flip waits for the second vblank: the
// guest measures the flip events it sees 33.3 ms apart. Statistics on, each
// of the forty flips and the four of the colour blocks leaves one row in the
// frame log. The window is small and presents do not wait for a vblank of
// their own, so that the software renderer presents each frame well within
// its 33 ms.
TEST(GnmProcess, FlipsFollowTheFlipRateAndEachLeavesAFrameLogRow) {
    const TestSupport::OwnXServer x_server;
    const std::string dir = TempDir();
    const std::string log = dir + "/frames.csv";
    const std::string settings = dir + "/zovrun.ini";
    std::FILE* file = std::fopen(settings.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("output_res=640x480\n", file);
    std::fclose(file);
    std::vector<std::string> args = {ZOVRUN_PATH, ZOV_GUEST_DIR "/gnm_probe.bin", "--user",
                                     dir + "/user", "--timeout", "60"};
    std::vector<std::string> env = TestSupport::EnvironmentWithoutZov();
    x_server.SetIn(env);
    for (const char* setting : {"ZOV_NO_MINIDUMP=1", "ZOV_VBLANK_HZ=60", "ZOV_FRAME_STATS=1",
                                "ZOV_PRESENT_MODE=Immediate"}) {
        env.push_back(setting);
    }
    env.push_back("ZOV_FRAME_LOG=" + log);
    env.push_back("ZOV_CONFIG=" + settings);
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
    EXPECT_EQ(read.out, "23 t_s free_mb 44 [23]\n") << read.err;
}

}  // namespace
