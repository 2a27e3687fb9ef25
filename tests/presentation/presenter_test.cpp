// The presenter on lavapipe under an X server of the test's own, with
// validation and synchronization validation on: each scenario runs in the
// smoke program, and what the X server shows is read back there.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "own_x_server.h"
#include "run_program.h"

namespace {

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TestSupport::ProgramOutcome RunScenario(const std::string& scenario,
                                        std::vector<std::string> extra_env = {}) {
    static const TestSupport::OwnXServer server;
    std::vector<std::string> env = TestSupport::EnvironmentWithoutZov();
    env.emplace_back("ZOV_FULLSCREEN=0");
    env.emplace_back("ZOV_VK_VALIDATION=1");
    env.emplace_back("ZOV_VK_VALIDATION_SYNC=1");
    env.emplace_back("ZOV_NO_MINIDUMP=1");
    env.emplace_back("ZOV_PRESENT_MODE=Immediate");
    for (std::string& entry : extra_env) {
        env.push_back(std::move(entry));
    }
    server.SetIn(env);
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("presenter_" + scenario)).string();
    std::filesystem::create_directories(dir);
    return TestSupport::RunProgram(dir, PRESENTER_SMOKE_PATH, {"presenter_smoke", scenario}, env);
}

void ExpectClean(const TestSupport::ProgramOutcome& run) {
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_FALSE(Contains(run.err, "DebugUtilsCallback")) << run.err;
    EXPECT_FALSE(Contains(run.out + run.err, "Validation")) << run.out << run.err;
}

// What the screen showed of the four blocks: the block centres within 1 of
// the bytes written (sRGB in, sRGB out), nothing lit in the bars.
void ExpectBlocksShown(const std::string& out) {
    EXPECT_TRUE(Contains(out, "Screen 1920x1080")) << out;
    // sRGB bytes in, sRGB-encoded bytes out: the screen shows the bytes written.
    const int expected[4][3] = {{200, 30, 40}, {20, 180, 60}, {10, 40, 220}, {250, 250, 250}};
    for (int block = 0; block < 4; ++block) {
        const std::string key = "Block " + std::to_string(block) + ": ";
        const std::size_t at = out.find(key);
        ASSERT_NE(at, std::string::npos) << out;
        int r = 0, g = 0, b = 0;
        ASSERT_EQ(std::sscanf(out.c_str() + at + key.size(), "%d %d %d", &r, &g, &b), 3);
        EXPECT_NEAR(r, expected[block][0], 1) << key;
        EXPECT_NEAR(g, expected[block][1], 1) << key;
        EXPECT_NEAR(b, expected[block][2], 1) << key;
    }
    EXPECT_TRUE(Contains(out, "Lit bar pixels: 0\n")) << out;
}

// A 4:3 buffer in a 16:9 window: frames turn 1440x1080 after the first present
// and are placed with black bars of 240 pixels left and right. The start-up
// line counts two frames more than the swapchain has images.
// The decoding of a 10-bit sRGB buffer lasts for its own frame only.
TEST(Presenter, SrgbInputLastsOneFrame) {
    const auto run = RunScenario("srgb-then-blocks");
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "sRGB input: 1 then 0")) << run.out;
    ExpectBlocksShown(run.out);
}

TEST(Presenter, FourBlocksReachTheScreenWithTheirAspect) {
    const auto run = RunScenario("four-blocks");
    ExpectClean(run);
    unsigned frames = 0, images = 0;
    const std::size_t line = run.out.find("Presenter: ");
    ASSERT_NE(line, std::string::npos) << run.out;
    ASSERT_EQ(std::sscanf(run.out.c_str() + line,
                          "Presenter: %u presentation frames (%u swapchain images)", &frames,
                          &images),
              2)
        << run.out;
    EXPECT_EQ(frames, images + 2);
    ExpectBlocksShown(run.out);
}

// A smaller buffer is stretched over every frame, through FSR 1 with and
// without RCAS: flat blocks stay flat.
TEST(Presenter, UpscaledBlocksKeepTheirColours) {
    const std::vector<std::vector<std::string>> cases{
        {"ZOV_FSR1=0"}, {"ZOV_FSR1=1", "ZOV_RCAS=1"}, {"ZOV_FSR1=1", "ZOV_RCAS=0"}};
    for (const auto& env : cases) {
        const auto run = RunScenario("four-small-blocks", env);
        ExpectClean(run);
        ExpectBlocksShown(run.out);
    }
}

// FSR 1 remakes its images at each change of the frame size, while frames
// in flight may still read the old ones.
TEST(Presenter, FsrSurvivesChangesOfTheFrameSize) {
    const auto run = RunScenario("fsr-sizes", {"ZOV_FSR1=1"});
    ExpectClean(run);
    ExpectBlocksShown(run.out);
}

// A player's worst: FSR 1 with RCAS through resizes, a minimise and
// fullscreen on and off, a 16:9 and a 4:3 buffer by turns, the frame counter
// on. Everything is remade many times over while frames are in flight; the
// blocks still reach the screen. (By hand, "storm-50" ran clean as well.)
TEST(Presenter, FsrOutlastsAStormOfResizes) {
    const auto run = RunScenario("storm-8", {"ZOV_FSR1=1", "ZOV_RCAS=1"});
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "Fullscreen: 1920x1080\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Windowed again: 1\n")) << run.out;
    ExpectBlocksShown(run.out);
}

TEST(Presenter, WithEveryFrameHeldThePoolWaitsForAPresent) {
    const auto run = RunScenario("pool-blocks", {"ZOV_PRESENT_FRAMES=2"});
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "Presenter: 2 presentation frames")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Taken while all held: 0\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Present-thread blank frame while all held: none\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Taken after a present: 1\n")) << run.out;
}

TEST(Presenter, AResizedWindowRecreatesTheSwapchain) {
    const auto run = RunScenario("resize");
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "Swapchain width 1920 then 1280\n")) << run.out;
}

// Minimised, the window reads 0 x 0: each present gives its frame back at
// once, fence untouched, with nothing acquired or presented; restored, the
// presents go on.
TEST(Presenter, AMinimisedWindowSkipsTheSwapchain) {
    const auto run = RunScenario("minimised", {"ZOV_PRESENT_FRAMES=2"});
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "Before: presented\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Window 0x0\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Minimised: skipped;skipped;skipped;skipped;\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Restored 1920x1080: presented")) << run.out;
}

// Without the frames-ahead throttle, nothing but the skipped present could
// have waited for a minimised flip's drawing: each frame is back in the pool
// only once drawn, and the frames remade after the restore show the blocks.
TEST(Presenter, MinimisedFlipsAreDrawnBeforeTheyAreReused) {
    const auto run = RunScenario("minimised-flips", {"ZOV_FRAMES_AHEAD=0"});
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "Minimised: drawn;drawn;drawn;")) << run.out;
    EXPECT_FALSE(Contains(run.out, "drawing;")) << run.out;
    ExpectBlocksShown(run.out);
}

// A zero extent from the surface keeps the swapchain there is; the next
// usable extent makes one again and clears both flags.
TEST(Presenter, AZeroExtentKeepsTheOldSwapchain) {
    const auto run = RunScenario("zero-extent");
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "Zero extent: same swapchain 1, extent 1920x1080, images kept 1, "
                                  "zero 1, recreate 1\n"))
        << run.out;
    EXPECT_TRUE(Contains(run.out, "Restored: swapchain 1, extent 1920x1080, zero 0, recreate 0\n"))
        << run.out;
}

// Resized under the swapchain, the window's surface answers the next acquire
// with SUBOPTIMAL, and an image is acquired all the same: it is presented,
// the present's submission waiting on its semaphore, before the swapchain is
// made again (which would destroy that semaphore with its signal pending).
TEST(Presenter, AnImageAcquiredAfterAResizeIsPresentedFirst) {
    const auto run = RunScenario("stale-acquire");
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "Acquired after a resize: 1, re-create 1\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Presented: 0, frame index advanced 1\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Re-created: extent 1280x720\n")) << run.out;
}

// With the frame counter on, a resize that the surface answers with a zero
// extent keeps the old swapchain and so the overlay's framebuffers over its
// views, which the present before may still draw through: nothing waited
// for the GPU there. The next usable extent brings a new swapchain.
TEST(Presenter, AZeroExtentKeepsTheOverlaysFramebuffers) {
    const auto run = RunScenario("zero-extent-overlay");
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "Zero extent: same swapchain 1, zero 1\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Usable again: extent 1280x720, zero 0\n")) << run.out;
}

// With breadcrumbs on, a flip's passes are noted in order on the draw
// scheduler's stream, so a report of a stuck GPU names them.
TEST(Presenter, FlipPassesLeaveBreadcrumbs) {
    const auto run = RunScenario("breadcrumbs");
    ExpectClean(run);
    const std::size_t finished = run.out.find(" finished: pass presenter FSR\n");
    const std::size_t stuck = run.out.find(" STUCK: pass presenter post process\n");
    ASSERT_NE(finished, std::string::npos) << run.out;
    ASSERT_NE(stuck, std::string::npos) << run.out;
    EXPECT_LT(finished, stuck);
}

TEST(Presenter, ABufferWithAZeroSideShowsBlackWithAWarning) {
    const auto run = RunScenario("zero-side");
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "Zero side shown")) << run.out;
    EXPECT_TRUE(Contains(run.err, "of 0x1080 (pitch 0) cannot be shown; showing black")) << run.err;
}

// With the frame counter on, presents take the overlay branch: validation
// stays silent and only the top-right corner is drawn over.
TEST(Presenter, TheFrameCounterDrawsInTheCorner) {
    const auto run = RunScenario("fps-overlay");
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "Overlay: menu ready (Insert or L3+R3)\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Overlay visible: 1\n")) << run.out;
    unsigned corner = 0, elsewhere = 0;
    const std::size_t at = run.out.find("Lit corner pixels: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    ASSERT_EQ(std::sscanf(run.out.c_str() + at, "Lit corner pixels: %u, elsewhere: %u", &corner,
                          &elsewhere),
              2);
    EXPECT_GT(corner, 100u);
    EXPECT_EQ(elsewhere, 0u);
}

TEST(Presenter, AFloatDisplayBufferStops) {
    const auto run = RunScenario("float-format");
    EXPECT_NE(run.code, 0);
    EXPECT_FALSE(Contains(run.out, "Float format prepared")) << run.out;
    EXPECT_TRUE(Contains(run.err, "Unreachable code!\nUnknown format=3238395904")) << run.err;
}

// A host image the upscaler hands over replaces the display buffer: its
// blocks reach the screen though the buffer holds black and is never read,
// its alpha of 0 notwithstanding; no presentation dump is asked for then.
TEST(Presenter, TheUpscalersHostImageReplacesTheBuffer) {
    const auto run = RunScenario("host-image");
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "Overrides 4, at the buffer 1, buffer image 0, dumps asked 0\n"))
        << run.out;
    ExpectBlocksShown(run.out);
}

// Without a host image the guest buffer is shown; each present the upscaler
// names for a dump hands it the buffer once, in GENERAL, with the bytes the
// guest wrote, and the blocks still reach the screen.
TEST(Presenter, ADuePresentationDumpGetsTheShownBuffer) {
    const auto run = RunScenario("present-dump");
    ExpectClean(run);
    EXPECT_TRUE(Contains(run.out, "Overrides 4, presents: shown;dumped;dumped;shown;\n"))
        << run.out;
    EXPECT_TRUE(Contains(run.out, "Dump 1440x1080 R8G8B8A8Srgb, bytes as written 1\n")) << run.out;
    ExpectBlocksShown(run.out);
}

} // namespace
