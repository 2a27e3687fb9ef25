// The rasterizer's construction and its register view: outside a replay the
// accessors read the command processor's live registers; on a thread that
// replays a posted draw they read the packet's copy, and other threads keep
// seeing the live file. The GPU lag statistics of frame starts.

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rasterizer_parts.h"

namespace {

using Vulkan::Rasterizer;

class RasterizerCore : public testing::Test, protected RasterizerTest::RasterizerParts {};

TEST_F(RasterizerCore, StartsWithIdentityTargetTransformAndEmptyBindings) {
    EXPECT_EQ(rasterizer.target_scale[0], 1.0f);
    EXPECT_EQ(rasterizer.target_scale[1], 1.0f);
    EXPECT_EQ(rasterizer.target_offset[0], 0.0f);
    EXPECT_EQ(rasterizer.draw_jitter[1], 0.0f);
    EXPECT_TRUE(rasterizer.buffer_infos.empty());
    EXPECT_TRUE(rasterizer.image_infos.empty());
    EXPECT_TRUE(rasterizer.bound_buffers.empty());
    EXPECT_FALSE(rasterizer.needs_barrier);
}

TEST_F(RasterizerCore, RegisterViewFollowsTheReplayedCopyOnItsThreadOnly) {
    liverpool.regs.reg_array[0xA206] = 0x3F;
    liverpool.last_cb_extent[3].raw = 0x1234;
    liverpool.last_db_extent.raw = 0x5678;
    liverpool.GetCsRegs().num_thread_x.full = 64;

    auto copy = std::make_unique<AmdGpu::Regs>();
    copy->reg_array[0xA206] = 0x15;
    rasterizer.pipe_cb_extent[3].raw = 0xAAAA;
    rasterizer.pipe_db_extent.raw = 0xBBBB;
    AmdGpu::ComputeProgram program{};
    program.num_thread_x.full = 8;

    EXPECT_EQ(rasterizer.Regs().reg_array[0xA206], 0x3Fu);
    EXPECT_EQ(rasterizer.CbExtent(3).raw, 0x1234u);
    EXPECT_EQ(rasterizer.DbExtent().raw, 0x5678u);
    EXPECT_EQ(rasterizer.CsRegs().num_thread_x.full, 64u);

    Rasterizer::stage_regs = copy.get();
    Rasterizer::stage_cs = &program;
    EXPECT_EQ(rasterizer.Regs().reg_array[0xA206], 0x15u);
    EXPECT_EQ(rasterizer.CbExtent(3).raw, 0xAAAAu);
    EXPECT_EQ(rasterizer.DbExtent().raw, 0xBBBBu);
    EXPECT_EQ(rasterizer.CsRegs().num_thread_x.full, 8u);

    std::thread other{[&] {
        EXPECT_EQ(rasterizer.Regs().reg_array[0xA206], 0x3Fu);
        EXPECT_EQ(rasterizer.DbExtent().raw, 0x5678u);
        EXPECT_EQ(rasterizer.CsRegs().num_thread_x.full, 64u);
    }};
    other.join();
    Rasterizer::stage_regs = nullptr;
    Rasterizer::stage_cs = nullptr;
}

// Frame starts while the GPU finishes nothing: each one lags one frame more
// than the last, up to the 15 frames examined. Once the GPU has caught up the
// count starts again from 0. Every 600th frame start prints the non-zero
// buckets and starts a new histogram.
TEST_F(RasterizerCore, GpuLagIsCountedPerFrameStartAndPrintedEvery600) {
    const char* stats = std::getenv("ZOV_BUFFER_STATS");
    if (stats == nullptr || stats[0] != '1') {
        GTEST_SKIP() << "runs with ZOV_BUFFER_STATS=1";
    }
    const auto frames = [&](u32 count) {
        testing::internal::CaptureStdout();
        for (u32 i = 0; i < count; ++i) {
            rasterizer.NoteGpuLag();
        }
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(frames(300), "");
    scheduler.Finish();
    std::string expected = "GPU lag at frame start (frames not finished: count):";
    for (u32 lag = 0; lag < 15; ++lag) {
        expected += " " + std::to_string(lag) + ":2";
    }
    expected += " 15:570\n";
    EXPECT_EQ(frames(300), expected);
    EXPECT_EQ(frames(600), "GPU lag at frame start (frames not finished: count): 15:600\n");
}

} // namespace
