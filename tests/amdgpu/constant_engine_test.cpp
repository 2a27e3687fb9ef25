// The constant engine: its RAM, dumps into memory, the counters that keep it
// in step with the draw engine, and the draw-buffer statistics.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_guest_memory.h"
#include "fake_rasterizer.h"
#include "pm4_builder.h"
#include "video_core/amdgpu/dcb_stats.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {
namespace {

using TestSupport::Append;
using TestSupport::Packet3;
using namespace std::chrono_literals;

// The header's count is one less than the dwords after it. Offset plus data is data.size() + 1
// dwords, so the count is data.size(): three values give a packet of 5 dwords with count 3.
std::vector<u32> WriteRam(u32 offset, std::vector<u32> data) {
    std::vector<u32> packet{
        TestSupport::Packet3Header(PM4ItOpcode::WriteConstRam, static_cast<u32>(data.size())),
        offset};
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

// The offset is in bytes but the length is in dwords; the destination address follows, low half
// first.
std::vector<u32> DumpRam(u32 offset, u32 num_dw, const void* destination) {
    const auto address = reinterpret_cast<u64>(destination);
    return Packet3(PM4ItOpcode::DumpConstRam, {offset, num_dw, static_cast<u32>(address),
                                               static_cast<u32>(address >> 32)});
}

// Builds the shortest form used here, a header and one zero argument, for packets whose argument
// doesn't matter to the test.
std::vector<u32> Single(PM4ItOpcode opcode) {
    return Packet3(opcode, {0});
}

// Runs a draw buffer and a constant buffer together on a fresh decoder. Tests then look at the
// memory that the dumps wrote, or at the calls the rasterizer recorded.
class ConstantEngine : public testing::Test {
protected:
    void SetUp() override {
        liverpool->AttachRasterizer(&rasterizer);
    }
    void TearDown() override {
        liverpool.reset();
    }
    // Both vectors must stay alive until the decoder is idle, which the wait ensures for
    // temporaries too. On a timeout the assertion leaves this helper but not the calling test.
    void Decode(const std::vector<u32>& dcb, const std::vector<u32>& ccb) {
        liverpool->SubmitGfx(dcb, ccb);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!liverpool->IsGpuIdle()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(100us);
        }
    }

    TestSupport::ScopedAllHostMemory host_is_guest;
    TestSupport::FakeRasterizer rasterizer;
    std::unique_ptr<Liverpool> liverpool = std::make_unique<Liverpool>();
};

TEST_F(ConstantEngine, WritesAndDumpsTheRam) {
    rasterizer.cpu_write_tracking = false;
    alignas(8) u32 out[4] = {};
    alignas(8) u32 untouched = 9;
    std::vector<u32> ccb = WriteRam(0x100, {1, 2, 3});
    // Byte offset 0x104 is one dword past the start of the write, so the two dwords copied are 2
    // and 3.
    Append(ccb, DumpRam(0x104, 2, out));
    Append(ccb, DumpRam(0x100, 0, &untouched)); // copies nothing
    Append(ccb, Single(PM4ItOpcode::Nop));
    Decode(Single(PM4ItOpcode::WaitOnCeCounter), ccb);
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(out[1], 3u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(untouched, 9u);
    const auto calls = rasterizer.Calls();
    // The dump has to wait for pending reads of its target and announce its write, both for
    // exactly the 8 bytes it copies.
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        fmt::format("WaitForPendingReads({}, 8)", fmt::ptr(out))),
              calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        fmt::format("NoteCommandWriteInOrder({}, 8)", fmt::ptr(out))),
              calls.end());
}

TEST_F(ConstantEngine, RangesPastTheRamAreClipped) {
    alignas(8) u32 out[2] = {7, 7};
    // 0xBFFC is the last dword of the RAM: 0xAA fits and 0xBB falls past the end. The dump of two
    // dwords is clipped in the same way, so out[1] keeps its 7.
    std::vector<u32> ccb = WriteRam(0xBFFC, {0xAA, 0xBB});
    Append(ccb, DumpRam(0xBFFC, 2, out));
    Decode({}, ccb);
    EXPECT_EQ(out[0], 0xAAu);
    EXPECT_EQ(out[1], 7u);
}

TEST_F(ConstantEngine, CountersKeepTheEnginesInStep) {
    alignas(8) u32 out = 0;
    // The constant engine runs ahead, waits for the draw engine's increment,
    // then dumps.
    std::vector<u32> ccb = WriteRam(0, {0x77});
    Append(ccb, Single(PM4ItOpcode::IncrementCeCounter));
    Append(ccb, Packet3(PM4ItOpcode::WaitOnDeCounterDiff, {1}));
    Append(ccb, DumpRam(0, 1, &out));
    // This draw buffer waits for the constant engine but does not increment its own counter, so
    // the difference of 1 that the constant buffer needs is not reached.
    std::vector<u32> dcb = Single(PM4ItOpcode::WaitOnCeCounter);
    Decode(dcb, ccb);
    EXPECT_EQ(out, 0u); // still waiting when the draw engine ended: abandoned

    // With the increment added after the wait, the same constant buffer gets past its own wait and
    // the dump runs.
    Append(dcb, Single(PM4ItOpcode::IncrementDeCounter));
    Decode(dcb, ccb);
    EXPECT_EQ(out, 0x77u);

    // A difference of 0 always waits: the draw engine goes on and ends.
    out = 0;
    ccb = Packet3(PM4ItOpcode::WaitOnDeCounterDiff, {0});
    Append(ccb, DumpRam(0, 1, &out));
    dcb = Single(PM4ItOpcode::IncrementDeCounter);
    Append(dcb, Single(PM4ItOpcode::WaitOnCeCounter));
    Decode(dcb, ccb);
    EXPECT_EQ(out, 0u);
}

TEST_F(ConstantEngine, IndirectBuffersOfConstants) {
    alignas(8) u32 out = 0;
    // The outer packet carries just the address and dword count of this vector, so it has to
    // outlive the Decode call.
    std::vector<u32> inner = WriteRam(0x40, {0x99});
    Append(inner, DumpRam(0x40, 1, &out));
    const auto address = reinterpret_cast<u64>(inner.data());
    Decode({}, Packet3(PM4ItOpcode::IndirectBufferConst,
                       {static_cast<u32>(address), static_cast<u32>(address >> 32),
                        static_cast<u32>(inner.size())}));
    EXPECT_EQ(out, 0x99u);
}

TEST(ConstantEngineDeathTest, FatalPackets) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto decode = [](std::vector<u32> ccb) {
        const TestSupport::ScopedAllHostMemory host_is_guest;
        Liverpool liverpool;
        liverpool.SubmitGfx({}, ccb);
        // Leaves time for the fatal exit on the decoder's thread; returning from here would fail
        // the death test.
        std::this_thread::sleep_for(5s);
    };
    // The compute ring accepts this one-dword filler, as the split-packet test does, but in a
    // constant buffer it is fatal.
    EXPECT_EXIT(decode({2u << 30}), testing::ExitedWithCode(23), "Invalid PM4 type 2");
    EXPECT_EXIT(decode(Single(PM4ItOpcode::DrawIndexAuto)), testing::ExitedWithCode(23),
                "Unknown PM4 type 3 opcode 0x2d with count 1");
}

TEST(DcbStats, ClassifiesBuffers) {
    // The statistics are global, so they are zeroed to make the counts below depend on this test's
    // buffers alone.
    g_dcb_stats = {};
    std::vector<u32> dcb = TestSupport::SetRegs(PM4ItOpcode::SetContextReg, 0x10, {1, 2});
    Append(dcb, TestSupport::SetRegs(PM4ItOpcode::SetShReg, 0x10, {1}));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    // Comes after the first draw, so the buffer doesn't count as starting with ClearState. The
    // three context writes that follow are likewise too late for ctx_before, which stays 2.
    Append(dcb, Single(PM4ItOpcode::ClearState));
    Append(dcb, TestSupport::SetRegs(PM4ItOpcode::SetContextReg, 0x10, {1, 2, 3}));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndex2, {0, 0, 0, 3, 2}));
    Append(dcb, Packet3(PM4ItOpcode::DispatchDirect, {1, 1, 1, 1}));
    Append(dcb, Packet3(PM4ItOpcode::IndirectBuffer, {0, 0, 0}));
    AccountDcb(dcb, 0);
    // Passing 2 counts the buffer in slot 1. It has no draws, so it goes to the zero-draw bucket
    // and leaves clear_first at 0 although ClearState is its first packet.
    AccountDcb(Single(PM4ItOpcode::ClearState), 2);

    const DcbStats& s = g_dcb_stats;
    EXPECT_EQ(s.buffers[0], 1u);
    EXPECT_EQ(s.with_draws[0], 1u);
    EXPECT_EQ(s.draws[0], 3u);
    EXPECT_EQ(s.dispatches[0], 1u);
    EXPECT_EQ(s.ibs[0], 1u);
    EXPECT_EQ(s.clear_first[0], 0u);
    EXPECT_EQ(s.ctx_before[0], 2u);
    EXPECT_EQ(s.sh_before[0], 1u);
    // Three draws, two automatic and one indexed, fall into the 1-9 bucket.
    EXPECT_EQ(s.hist[0][1], 1u);
    EXPECT_EQ(s.dwords[0], dcb.size());
    EXPECT_EQ(s.buffers[1], 1u);
    EXPECT_EQ(s.with_draws[1], 0u);
    EXPECT_EQ(s.clear_first[1], 0u);
    EXPECT_EQ(s.hist[1][0], 1u);

    // Over an interval of 1.0 second the rates equal the raw counts. The buffer is only a few
    // dozen dwords long, which prints as 0 kdw/s.
    EXPECT_EQ(DcbStatsLine(s, 0, 1.0),
              fmt::format("DCB stats submitted: 1 buffers/s (1 with draws), 3 draws/s, 1 "
                          "dispatches/s, max 3 draws in one buffer, 1 IBs/s, 0 kdw/s; draw "
                          "buffers: 0% start with ClearState, 2 ctx + 1 sh reg writes before "
                          "first draw; draws/buffer hist 0:0 1-9:1 10-99:0 100-499:0 "
                          "500-1999:0 2000+:0\n"));
}

} // namespace
} // namespace AmdGpu
