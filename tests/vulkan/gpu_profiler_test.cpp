// The GPU profiler: segments between marks, dropped marks, the report, and
// real timestamps read back from lavapipe.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lavapipe_device.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VulkanTest {
namespace {

using Vulkan::GpuProfiler;

class GpuProfilerTest : public testing::Test {
protected:
    // Finish comes first so that submitted work has completed, and any messages it caused have
    // arrived, before they are checked.
    void TearDown() override {
        scheduler.Finish();
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    Vulkan::Scheduler scheduler{LavapipeDevice::Get().Instance()};
    // Declared after the scheduler it is built on, so it is destroyed before it.
    GpuProfiler profiler{LavapipeDevice::Get().Instance(), scheduler};
};

// AddFrame takes one more timestamp than keys, the last one closing the final segment. 0xA runs
// from 0 to 300 ns, or 0.0003 ms, and 0xB from 300 to 1000 ns, or 0.0007 ms.
TEST_F(GpuProfilerTest, SegmentsBelongToTheEarlierMark) {
    // Lavapipe counts in nanoseconds.
    profiler.AddFrame(std::vector<u64>{0xA, 0xB}, std::vector<u64>{0, 300, 1000});
    EXPECT_DOUBLE_EQ(profiler.totals[0xA].ms, 0.0003);
    EXPECT_DOUBLE_EQ(profiler.totals[0xB].ms, 0.0007);
    EXPECT_EQ(profiler.totals[0xB].segments, 1u);
    EXPECT_EQ(profiler.frames, 1u);
}

TEST_F(GpuProfilerTest, ReportListsTheLargestThirtyOfAll) {
    std::vector<u64> keys;
    std::vector<u64> stamps{0};
    for (u64 k = 1; k <= 40; ++k) {
        keys.push_back(k);
        // Key k lasts k milliseconds, so a frame totals 1 + 2 + ... + 40 = 820 ms. The thirty
        // largest are keys 40 down to 11, which makes 10 the first one left out.
        stamps.push_back(stamps.back() + k * 1000000);
        if (k != 40) {
            profiler.described[k] = "label " + std::to_string(k);
        }
    }
    profiler.AddFrame(keys, stamps);
    profiler.AddFrame(keys, stamps);
    testing::internal::CaptureStdout();
    profiler.Report();
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(report.substr(0, report.find('\n')),
              "GPU profile: 820.00 ms/frame over 2 frames, 40 labels");
    // The never-described key is the largest: an empty text after two spaces.
    EXPECT_NE(report.find("\n  40.000 ms/frame   1.0/frame  \n"), std::string::npos) << report;
    EXPECT_NE(report.find("  11.000 ms/frame   1.0/frame  label 11\n"), std::string::npos);
    EXPECT_EQ(report.find("label 10\n"), std::string::npos) << "only 30 lines";
    // One header line plus thirty labels.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 31);
    // Reporting starts a new period: both the totals and the frame count are cleared.
    EXPECT_TRUE(profiler.totals.empty());
    EXPECT_EQ(profiler.frames, 0u);
}

TEST_F(GpuProfilerTest, MarksOnTheGpuAreReadBackThreeFramesLater) {
    for (u32 i = 0; i < GpuProfiler::MaxMarks + 1; ++i) {
        // The last pass of the loop is one mark too many and uses key 2, so Current still being 1
        // proves it was dropped.
        profiler.WriteTimestamp(i < GpuProfiler::MaxMarks ? 1 : 2);
    }
    EXPECT_EQ(profiler.Current(), 1u) << "the 4096th mark is dropped";
    profiler.BeginFrame();
    // Waiting here makes the timestamps available before a later BeginFrame reads them.
    scheduler.Finish();
    // A frame without marks is neither closed nor counted.
    profiler.BeginFrame();
    profiler.BeginFrame();
    EXPECT_EQ(profiler.frames, 0u);
    testing::internal::CaptureStdout();
    // This is the third call after the one that closed the marked frame, and the first expected to
    // read it back.
    profiler.BeginFrame();
    const std::string report = testing::internal::GetCapturedStdout();
    // A slow run may already have reported the frame (5 s after construction).
    if (report.empty()) {
        EXPECT_EQ(profiler.frames, 1u);
        ASSERT_EQ(profiler.totals.size(), 1u);
        EXPECT_EQ(profiler.totals[1].segments, GpuProfiler::MaxMarks);
    } else {
        EXPECT_NE(report.find("over 1 frames, 1 labels"), std::string::npos) << report;
        EXPECT_NE(report.find("4095.0/frame"), std::string::npos) << report;
    }
}

} // namespace
} // namespace VulkanTest
