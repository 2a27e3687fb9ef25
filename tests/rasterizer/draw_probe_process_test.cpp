// zovrun runs the draw probe: a guest program that draws one textured
// triangle through the GPU driver into display buffer 0 and flips it. The
// guest compares the buffer in its own memory with the reference pixels the
// build wrote; while it holds the frame, the X server's screen is read and
// compared with the same reference.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "own_x_server.h"
#include "run_program.h"
#include "screen_grab.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::string TempDir() {
    char pattern[] = "/tmp/zov_draw_probe_XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    return pattern;
}

TEST(DrawProbeProcess, TheGuestsTriangleMatchesTheReferenceInMemoryAndOnTheScreen) {
    const TestSupport::OwnXServer x_server;
    const std::string dir = TempDir();
    const std::string app0 = ZOV_GUEST_DIR "/draw_probe_app0";
    std::vector<std::string> args = {ZOVRUN_PATH, ZOV_GUEST_DIR "/draw_probe.bin", "--app0",
                                     app0,        "--user",                        dir + "/user",
                                     "--timeout", "60"};
    std::vector<std::string> env = TestSupport::EnvironmentWithoutZov();
    x_server.SetIn(env);
    env.push_back("ZOV_NO_MINIDUMP=1");
    auto run = std::async(std::launch::async, [&] {
        return TestSupport::RunProgram(dir, ZOVRUN_PATH, std::move(args), std::move(env));
    });
    // The guest holds the frame for two seconds once it has compared: the
    // screen is read meanwhile, until it shows the triangle's middle (a
    // present may still be on its way) or the hold ends.
    const std::string expected = TestSupport::FileContents(app0 + "/expected.raw");
    ASSERT_EQ(expected.size(), size_t{kWidth} * kHeight * 4);
    const auto reference = [&expected](int x, int y) {
        return reinterpret_cast<const unsigned char*>(expected.data()) +
               (static_cast<size_t>(y) * kWidth + x) * 4;
    };
    const auto near = [](int a, int b) { return a + 1 >= b && b + 1 >= a; };
    TestSupport::Screen screen;
    const auto shown = [&] {
        if (screen.width != kWidth || screen.height != kHeight) {
            return false;
        }
        const unsigned char* want = reference(1000, 480);
        const auto* got = screen.At(1000, 480);
        return near(got[0], want[0]) && near(got[1], want[1]) && near(got[2], want[2]);
    };
    bool said = false;
    while (run.wait_for(std::chrono::milliseconds{50}) != std::future_status::ready) {
        said = said || TestSupport::FileContents(dir + "/stdout.txt")
                               .find("pixels match the reference") != std::string::npos;
        if (said) {
            screen = TestSupport::GrabScreen(x_server.Display());
            if (shown()) {
                break;
            }
        }
    }
    const TestSupport::ProgramOutcome outcome = run.get();
    std::filesystem::remove_all(dir);
    ASSERT_EQ(outcome.code, 0) << "10 + n: check n failed\n" << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("Triangle: 32896 pixels match the reference\n"), std::string::npos)
        << outcome.out;

    // The whole window, each channel within 1 of the reference.
    ASSERT_EQ(screen.width, kWidth) << outcome.out;
    ASSERT_EQ(screen.height, kHeight);
    int mismatches = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const unsigned char* want = reference(x, y);
            const auto* got = screen.At(x, y);
            const bool same =
                near(got[0], want[0]) && near(got[1], want[1]) && near(got[2], want[2]);
            if (!same && ++mismatches <= 8) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": shown " << int{got[0]} << " "
                              << int{got[1]} << " " << int{got[2]} << ", expected "
                              << int{want[0]} << " " << int{want[1]} << " " << int{want[2]};
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
