/*
 * Drives FrameStats with made-up flip times, so no real waiting is needed, and checks what it
 * prints and logs: stall reports, pacing figures, the window summary and the CSV rows. Text is
 * captured through Recorded, which hands Record an in-memory stream. Times and counters passed in
 * are running totals, and the expected values are differences between consecutive flips. The last
 * test runs a whole video output driver in a child process, because it depends on environment
 * variables.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "child_process.h"
#include "fixture.h"
#include "zov_stats.h"

namespace {

using namespace VideoOutTest;
using namespace std::chrono_literals;
using Clock = FrameStats::Clock;

// What Record printed.
std::string Recorded(FrameStats& stats, Clock::time_point now, u64 gpu_ns) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    stats.Record(now, gpu_ns, 0, out);
    // Closing the stream brings text and size up to date, so the string can only be built
    // afterwards. The buffer then belongs to this function, which has to free it.
    std::fclose(out);
    std::string result{text, size};
    std::free(text);
    return result;
}

std::filesystem::path TempPath(const char* name) {
    // The process id keeps test processes running side by side from sharing a file.
    return std::filesystem::temp_directory_path() /
           (std::string{name} + "." + std::to_string(getpid()) + ".csv");
}

TEST(FrameStats, StallLinesAbove40Ms) {
    FrameStats stats;
    const Clock::time_point t0{};
    EXPECT_EQ(Recorded(stats, t0, 1'000'000), "") << "never on the first flip";
    // The GPU time is a running total: 3'000'000 ns less the 1'000'000 ns of the first flip gives
    // the 2.0 ms reported.
    const std::string stall = Recorded(stats, t0 + 45ms, 3'000'000);
    EXPECT_NE(stall.find("Stall: 45.0 ms frame; GPU thread on CPU 2.0 ms"), std::string::npos);
    EXPECT_EQ(std::count(stall.begin(), stall.end(), '\n'), 5);
    EXPECT_EQ(stall.rfind("       fault handlers:", 0), 0u) << "the fault line comes first";
    EXPECT_EQ(Recorded(stats, t0 + 85ms, 4'000'000), "") << "40.0 ms is no stall";

    // Without the GPU thread's time there is no report.
    FrameStats blind;
    Recorded(blind, t0, 0);
    EXPECT_EQ(Recorded(blind, t0 + 100ms, 0), "");
}

TEST(FrameStats, PacingPercentiles) {
    const auto summary = SummarizePacing({10.0, 40.0, 10.0, 10.0});
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->median_ms, 10.0);
    EXPECT_EQ(summary->p99_ms, 40.0);
    EXPECT_EQ(summary->spikes, 1u);
    // The mean is 17.5, the squared deviations sum to 675, and the square root of 675 / 4 is
    // 12.990: the divisor is the number of gaps, not one less.
    EXPECT_NEAR(summary->stddev_ms, 12.990, 0.001);
    EXPECT_FALSE(SummarizePacing({10.0, 10.0}).has_value());
}

TEST(FrameStats, WindowSummaryAndPacingLine) {
    FrameStats stats;
    const Clock::time_point t0{};
    Recorded(stats, t0, 0);
    const std::string two = Recorded(stats, t0 + 5s, 0);
    // Two flips over five seconds make 0.4 FPS.
    EXPECT_EQ(two.rfind("Frame stats: 0.4 FPS, worst frame 5000.0 ms (vblank 60 Hz)", 0), 0u)
        << two;
    EXPECT_EQ(two.find("Frame pacing:"), std::string::npos) << "two flips or fewer";
    for (int i = 1; i < 4; ++i) {
        Recorded(stats, t0 + 5s + i * 10ms, 0);
    }
    const std::string window = Recorded(stats, t0 + 10s + 30ms, 0);
    EXPECT_NE(window.find("Frame pacing: median 10.00 ms"), std::string::npos) << window;
}

TEST(FrameStats, FrameLogRows) {
    const auto path = TempPath("frame_log");
    {
        FrameStats stats;
        ASSERT_TRUE(stats.OpenLog(path.c_str()));
        const Clock::time_point t0{};
        ZovStats::tick_wait_ns = 5'000'000;
        Recorded(stats, t0, 0);
        ZovStats::tick_wait_ns = 7'000'000;
        // The counter is cumulative, so this row logs 7 - 5 = 2.00 ms. In the next one it has
        // dropped from 7 to 1, and the row takes the 1.00 ms as it stands instead of a negative
        // difference.
        Recorded(stats, t0 + 16ms, 0);
        // A window summary took the counter meanwhile.
        ZovStats::tick_wait_ns = 1'000'000;
        Recorded(stats, t0 + 33ms, 0);
        ZovStats::tick_wait_ns = 0;
    }
    std::ifstream file{path};
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(file, line)) {
        rows.push_back(line);
    }
    std::filesystem::remove(path);
    ASSERT_EQ(rows.size(), 4u) << "the header and one row per flip, flushed at close";
    EXPECT_EQ(rows[0].rfind("t_s,frame_ms,present_wait_ms,tick_wait_ms,", 0), 0u);
    const char* tick_wait[] = {"5.00", "2.00", "1.00"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(std::count(rows[i].begin(), rows[i].end(), ','), 22) << rows[i];
        if (i > 0) {
            std::stringstream fields{rows[i]};
            std::string field;
            for (int column = 0; column < 4; ++column) {
                std::getline(fields, field, ',');
            }
            EXPECT_EQ(field, tick_wait[i - 1]) << rows[i];
        }
    }
    EXPECT_EQ(rows[2].rfind("0.0160,16.00,", 0), 0u) << rows[2];
}

TEST(FrameStats, NoLogWithoutTheSwitch) {
    const auto path = TempPath("no_frame_log");
    // The log path is set while the statistics switch is unset, and the path alone must not create
    // the file.
    const std::string shown = TestSupport::RunInChild(
        {{"ZOV_FRAME_STATS", nullptr}, {"ZOV_FRAME_LOG", path.c_str()}}, [] {
            Vulkan::presenter = std::make_unique<TestSupport::RecordingPresenter>();
            driver = std::make_unique<VideoOutDriver>(1920, 1080, nullptr);
            sceVideoOutSubmitFlip(1, -1, 1, 0);
            const bool done = WaitShown(1);
            driver.reset();
            return std::string{done ? "shown" : "not shown"};
        });
    EXPECT_EQ(shown, "shown");
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
