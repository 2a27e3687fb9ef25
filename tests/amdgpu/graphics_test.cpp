#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/singleton.h"
#include "fake_guest_memory.h"
#include "fake_rasterizer.h"
#include "pm4_builder.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"
#include "zov_toggles.h"

// The optimisation mask the guest runtime owns; here for the tests to set.
std::atomic<u64> runtime_disabled_optimizations{0};

namespace AmdGpu {
namespace {

using TestSupport::Append;
using TestSupport::Packet3;
using TestSupport::Packet3Header;
using TestSupport::SetRegs;
using namespace std::chrono_literals;

// Decodes one graphics submission and waits until the processor is idle.
void Decode(Liverpool& liverpool, const std::vector<u32>& dcb) {
    liverpool.SubmitGfx(dcb, {});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!liverpool.IsGpuIdle()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(100us);
    }
}

// The rasterizer calls that are not bookkeeping of the command thread.
std::vector<std::string> WorkCalls(const TestSupport::FakeRasterizer& rasterizer) {
    std::vector<std::string> work;
    for (const std::string& call : rasterizer.Calls()) {
        if (call.starts_with("Draw") || call.starts_with("Dispatch") ||
            call.starts_with("Scope")) {
            work.push_back(call);
        }
    }
    return work;
}

class GraphicsDecoder : public testing::Test {
protected:
    void SetUp() override {
        liverpool = std::make_unique<Liverpool>();
        liverpool->AttachRasterizer(&rasterizer);
    }
    void TearDown() override {
        liverpool.reset();
    }

    TestSupport::ScopedAllHostMemory host_is_guest;
    TestSupport::FakeRasterizer rasterizer;
    std::unique_ptr<Liverpool> liverpool;
};

TEST_F(GraphicsDecoder, DrawsAndDispatchesReachTheRasterizer) {
    const std::vector<u32> set_base = Packet3(PM4ItOpcode::SetBase, {1, 0x2000, 0x12});
    struct Row {
        std::vector<u32> packet;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {Packet3(PM4ItOpcode::DrawIndex2, {100, 0x1000, 0, 36, 0}), {"Draw(true, 0)"}},
        {Packet3(PM4ItOpcode::DrawIndexOffset2, {100, 8, 36, 0}), {"Draw(true, 8)"}},
        {Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}), {"Draw(false, 0)"}},
        {Packet3(PM4ItOpcode::DrawIndirect, {0x40, 0x10005, 0x10006, 0}),
         {"DrawIndirect(false, 0x1200002000, 64, 16, 1, 0x0, 5, 6)"}},
        {Packet3(PM4ItOpcode::DrawIndexIndirect, {0x40, 5, 6, 0}),
         {"DrawIndirect(true, 0x1200002000, 64, 20, 1, 0x0, 5, 6)"}},
        {Packet3(PM4ItOpcode::DrawIndirectMulti, {0, 5, 6, 3, 32, 0}),
         {"DrawIndirect(false, 0x1200002000, 0, 32, 3, 0x0, 5, 6)"}},
        {Packet3(PM4ItOpcode::DrawIndexIndirectMulti, {0, 5, 6, 3, 32, 0}),
         {"DrawIndirect(true, 0x1200002000, 0, 32, 3, 0x0, 5, 6)"}},
        {Packet3(PM4ItOpcode::DrawIndexIndirectCountMulti,
                 {0, 5, 6, 1u << 30, 4, 0x3000, 0x1, 24, 0}),
         {"DrawIndirect(true, 0x1200002000, 0, 24, 4, 0x100003000, 5, 6)"}},
        {Packet3(PM4ItOpcode::DrawIndexIndirectCountMulti, {0, 5, 6, 0, 4, 0x3000, 0x1, 24, 0}),
         {"DrawIndirect(true, 0x1200002000, 0, 24, 4, 0x0, 5, 6)"}},
        {Packet3(PM4ItOpcode::DispatchDirect, {4, 2, 1, 1}), {"DispatchDirect"}},
        {Packet3(PM4ItOpcode::DispatchDirect, {4, 2, 1, 0}), {}},
        {Packet3(PM4ItOpcode::DispatchIndirect, {0x20, 0}), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(NameOf(PM4Header{row.packet[0]}.type3.Opcode()));
        TestSupport::FakeRasterizer fresh;
        liverpool->AttachRasterizer(&fresh);
        std::vector<u32> dcb = set_base;
        Append(dcb, row.packet);
        Decode(*liverpool, dcb);
        EXPECT_EQ(WorkCalls(fresh), row.calls);
        liverpool->AttachRasterizer(&rasterizer);
        Decode(*liverpool, {}); // the command thread lets go of `fresh`
    }
    const ComputeProgram& cs = liverpool->mapped_queues[0].cs_state;
    EXPECT_EQ(cs.dim_x, 4u);
    EXPECT_EQ(cs.dim_y, 2u);
    EXPECT_EQ(cs.dispatch_initiator, 0u);
}

TEST_F(GraphicsDecoder, DispatchIndirectFollowsTheQueueInitiator) {
    std::vector<u32> dcb = Packet3(PM4ItOpcode::SetBase, {1, 0x2000, 0});
    Append(dcb, Packet3(PM4ItOpcode::DispatchDirect, {1, 1, 1, 1}));
    Append(dcb, Packet3(PM4ItOpcode::DispatchIndirect, {0x20, 0}));
    Decode(*liverpool, dcb);
    EXPECT_EQ(WorkCalls(rasterizer),
              (std::vector<std::string>{"DispatchDirect", "DispatchIndirect(0x2000, 32, 12)"}));
}

TEST_F(GraphicsDecoder, HostMarkerScopesAroundDraws) {
    rasterizer.host_markers = true;
    const std::vector<u32> dcb = Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2});
    Decode(*liverpool, dcb);
    const auto calls = WorkCalls(rasterizer);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0].starts_with("ScopeMarkerBegin(gfx:0x")) << calls[0];
    EXPECT_TRUE(calls[0].ends_with(":DrawIndexAuto, false)")) << calls[0];
    EXPECT_EQ(calls[2], "ScopeMarkerEnd(false)");
}

TEST_F(GraphicsDecoder, ComputeRegistersOfTheGraphicsQueue) {
    std::vector<u32> dcb = SetRegs(PM4ItOpcode::SetShReg, 0x204, {7, 8, 9});
    // At the last word of the window only the first value fits the record.
    Append(dcb, SetRegs(PM4ItOpcode::SetShReg, 0x24F, {0x11, 0x22}));
    const u64 before = liverpool->gfx_reg_checksum;
    Decode(*liverpool, dcb);
    const ComputeProgram& cs = liverpool->mapped_queues[0].cs_state;
    EXPECT_EQ(cs.start_x, 7u);
    EXPECT_EQ(cs.start_y, 8u);
    EXPECT_EQ(cs.start_z, 9u);
    EXPECT_EQ(cs.user_data[15], 0x11u);
    EXPECT_EQ(liverpool->regs.reg_array[0x2E04], 0u);
    EXPECT_NE(liverpool->gfx_reg_checksum, before);
}

TEST_F(GraphicsDecoder, ExtentHints) {
    constexpr u32 kCb3Base = 0x318 + 3 * 15;
    constexpr u32 kCb5Cmask = 0x31F + 5 * 15;
    const std::vector<u32> hint = {kExtentHintHeader, 0x02000100};

    std::vector<u32> dcb = SetRegs(PM4ItOpcode::SetContextReg, kCb3Base, std::vector<u32>(13, 0));
    Append(dcb, hint);
    Append(dcb, SetRegs(PM4ItOpcode::SetContextReg, kCb5Cmask, {0, 0, 0, 0}));
    Append(dcb, {kExtentHintHeader, 0x00400080});
    Decode(*liverpool, dcb);
    EXPECT_EQ(liverpool->last_cb_extent[3].width, 0x100u);
    EXPECT_EQ(liverpool->last_cb_extent[3].height, 0x200u);
    EXPECT_EQ(liverpool->last_cb_extent[5].raw, 0x00400080u);

    // Count 12: no hint expected, the extent cleared; a CMASK write of 3
    // leaves its target alone.
    dcb = SetRegs(PM4ItOpcode::SetContextReg, kCb3Base, std::vector<u32>(12, 0));
    Append(dcb, SetRegs(PM4ItOpcode::SetContextReg, kCb5Cmask, {0, 0, 0}));
    Decode(*liverpool, dcb);
    EXPECT_EQ(liverpool->last_cb_extent[3].raw, 0u);
    EXPECT_EQ(liverpool->last_cb_extent[5].raw, 0x00400080u);

    // Depth: the hint is dword 22 of the packet run, its extent dword 23.
    dcb = SetRegs(PM4ItOpcode::SetContextReg, 0x010, std::vector<u32>(8, 0));
    Append(dcb, SetRegs(PM4ItOpcode::SetContextReg, 0x100, std::vector<u32>(10, 0)));
    Append(dcb, {kExtentHintHeader, 0x00300040});
    Decode(*liverpool, dcb);
    EXPECT_EQ(liverpool->last_db_extent.raw, 0x00300040u);
}

TEST_F(GraphicsDecoder, EmptyIndirectBufferAndNestedDraws) {
    std::vector<u32> inner = Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2});
    const auto address = reinterpret_cast<u64>(inner.data());
    std::vector<u32> dcb = Packet3(PM4ItOpcode::IndirectBuffer, {0, 0, 0});
    Append(dcb, Packet3(PM4ItOpcode::IndirectBuffer,
                        {static_cast<u32>(address), static_cast<u32>(address >> 32),
                         static_cast<u32>(inner.size())}));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    Decode(*liverpool, dcb);
    EXPECT_EQ(WorkCalls(rasterizer),
              (std::vector<std::string>{"Draw(false, 0)", "Draw(false, 0)"}));
}

TEST_F(GraphicsDecoder, PreparedDrawsAndTheirSwitch) {
    const VideoCore::PreparedDraw first{1};
    const VideoCore::PreparedDraw second{2};
    const VideoCore::PreparedDraw third{3};
    std::vector<u32> dcb = Packet3(PM4ItOpcode::DrawIndex2, {100, 0x1000, 0, 36, 0});
    Append(dcb, Packet3(PM4ItOpcode::DrawIndirect, {0, 0, 0, 0})); // takes none
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexOffset2, {100, 8, 36, 0}));

    rasterizer.prepared_draws = {&first, &second};
    Decode(*liverpool, dcb);
    auto work = WorkCalls(rasterizer);
    EXPECT_EQ(work, (std::vector<std::string>{"Draw(true, 0, prepared 1)",
                                              "DrawIndirect(false, 0x0, 0, 16, 1, 0x0, 0, 0)",
                                              "Draw(false, 0, prepared 2)", "Draw(true, 8)"}));
    const auto calls = rasterizer.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "BeginPreparedSubmission(0)"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "EndPreparedSubmission"), calls.end());

    // Switched off: no prepared draw is passed, but they are still used up.
    TestSupport::FakeRasterizer switched;
    switched.prepared_draws = {&first, &second, &third};
    liverpool->AttachRasterizer(&switched);
    runtime_disabled_optimizations = ZovToggle::DrawPreparation;
    Decode(*liverpool, dcb);
    runtime_disabled_optimizations = 0;
    EXPECT_EQ(switched.next_prepared, 3u);
    EXPECT_EQ(WorkCalls(switched)[0], "Draw(true, 0)");
    liverpool->AttachRasterizer(&rasterizer);
    Decode(*liverpool, {});
}

TEST(GraphicsDecoderWithoutRasterizer, PatchedFlipRaisesTheFlipAtOnce) {
    const TestSupport::ScopedAllHostMemory host_is_guest;
    auto flips = std::make_shared<std::atomic<int>>(0);
    Common::Singleton<Platform::IrqController>::Instance()->Register(
        Platform::InterruptId::GfxFlip, [flips](Platform::InterruptId) { ++*flips; }, flips.get());
    auto liverpool = std::make_unique<Liverpool>();
    // A Nop of count 0 carrying the flip value is no marker.
    std::vector<u32> dcb = Packet3(PM4ItOpcode::Nop, {0x68750776});
    Append(dcb, Packet3(PM4ItOpcode::Nop, {0x68750776, 0}));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    Decode(*liverpool, dcb);
    EXPECT_EQ(*flips, 1);
}

TEST(GraphicsDecoderDeathTest, FatalPackets) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto decode = [](std::vector<u32> dcb) {
        const TestSupport::ScopedAllHostMemory host_is_guest;
        Liverpool liverpool;
        Decode(liverpool, dcb);
    };
    EXPECT_EXIT(decode({(0u << 30) | (3u << 16) | 0x2C}), testing::ExitedWithCode(23),
                "Unimplemented PM4 type 0, base reg: 44, size: 4");
    EXPECT_EXIT(decode({1u << 30}), testing::ExitedWithCode(23), "Wrong PM4 type 1");
    EXPECT_EXIT(decode(Packet3(static_cast<PM4ItOpcode>(0x14), {0})),
                testing::ExitedWithCode(23), "Unknown PM4 type 3 opcode 0x14 with count 1");
    EXPECT_EXIT(decode(Packet3(PM4ItOpcode::SetBase, {0, 0, 0})), testing::ExitedWithCode(23),
                "Assertion Failed!");
    EXPECT_EXIT(decode(SetRegs(PM4ItOpcode::SetShReg, 0x200, std::vector<u32>(81, 0))),
                testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(decode(SetRegs(PM4ItOpcode::SetContextReg, 0x318, std::vector<u32>(11, 0))),
                testing::ExitedWithCode(23), "NOP hint is missing in CB setup sequence");
    // A hint cut off by the end of the buffer is missing.
    std::vector<u32> cut = SetRegs(PM4ItOpcode::SetContextReg, 0x318, std::vector<u32>(11, 0));
    cut.push_back(kExtentHintHeader);
    EXPECT_EXIT(decode(cut), testing::ExitedWithCode(23),
                "NOP hint is missing in CB setup sequence");
    EXPECT_EXIT(decode(SetRegs(PM4ItOpcode::SetContextReg, 0x010, std::vector<u32>(8, 0))),
                testing::ExitedWithCode(23), "NOP hint is missing in DB setup sequence");
    // A draw packet too short for its fields.
    EXPECT_EXIT(decode(Packet3(PM4ItOpcode::DrawIndirectMulti, {0})), testing::ExitedWithCode(23),
                "shorter than its");
}

} // namespace
} // namespace AmdGpu
