// The compute-queue decoder: split packets across submissions and the ring
// read pointer, dispatches and the DMA patch that turns one indirect,
// register writes, release fences and the fatal packets.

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

namespace AmdGpu {
namespace {

using TestSupport::Append;
using TestSupport::Packet3;
using namespace std::chrono_literals;

// Polls every 100 microseconds and gives up after 10 seconds. The predicate is tested before the
// deadline, so a condition that holds at the last poll still counts as success; false means it
// stayed unmet past the deadline.
template <typename Predicate>
bool WaitFor(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(100us);
    }
    return true;
}

u32 Lo(u64 address) {
    return static_cast<u32>(address);
}
u32 Hi(u64 address) {
    return static_cast<u32>(address >> 32);
}
u64 Address(const void* pointer) {
    return reinterpret_cast<u64>(pointer);
}

// Packs the source select from bit 29 and the destination select from bit 20 into one control
// dword, then splits both addresses low half first. With the header this makes 7 dwords, a length
// the indirect-patch test uses to place its dispatch.
std::vector<u32> Dma(u32 src_sel, u32 dst_sel, u64 src, u64 dst, u32 bytes) {
    return Packet3(PM4ItOpcode::DmaData, {(src_sel << 29) | (dst_sel << 20), Lo(src), Hi(src),
                                          Lo(dst), Hi(dst), bytes});
}

// A packet of 5 dwords: header, dimensions 4, 2, 1 and the initiator. With initiator 0 the
// dimensions are stored but no dispatch follows; with 1 the dispatch runs.
std::vector<u32> DispatchDirect(u32 initiator) {
    return Packet3(PM4ItOpcode::DispatchDirect, {4, 2, 1, initiator});
}

// The third dword of the packet holds the interrupt select from bit 24 and the data select from
// bit 29. The fence tests use data select 1 to write just lo, and 2 to write lo and hi as one
// 64-bit value.
std::vector<u32> ReleaseMem(const void* address, u32 data_sel, u32 int_sel, u32 lo, u32 hi) {
    return Packet3(PM4ItOpcode::ReleaseMem, {0x28, (int_sel << 24) | (data_sel << 29),
                                             Lo(Address(address)), Hi(Address(address)), lo, hi});
}

// Maps one 64-dword compute ring on pipe 3 and attaches a recording rasterizer, so a test can
// submit packets, wait for idle, then compare the recorded calls, the queue's registers and the
// ring read pointer.
class ComputeQueue : public testing::Test {
protected:
    void SetUp() override {
        AmdGpu::Liverpool::AscQueueInfo info;
        // The decoder gets the address of the fixture's own variable, so each advance of the ring
        // is visible to the test. The ring size is the modulus at which that pointer wraps.
        info.read_addr = &read_pointer;
        info.ring_size_dw = 64;
        info.pipe_id = 3;
        // The index must be 0, because Submit and the register checks are written for queue 1,
        // which stands for the first mapped ring.
        ASSERT_EQ(liverpool->asc_queues.insert(info), 0u);
        liverpool->AttachRasterizer(&rasterizer);
    }
    void TearDown() override {
        // The decoder was given pointers to the rasterizer and the read pointer, so it is
        // destroyed while both still exist.
        liverpool.reset();
    }
    // Queue 1 is the first mapped ring (vqid 0).
    void Submit(const std::vector<u32>& acb) {
        // Packets are decoded in place from the caller's vector. Waiting for idle before returning
        // keeps a temporary argument alive for as long as the decoder reads it.
        liverpool->SubmitAsc(1, acb);
        ASSERT_TRUE(WaitFor([&] { return liverpool->IsGpuIdle(); }));
    }
    // Keeps the dispatches, copies, fills and scope markers in recorded order and drops the other
    // calls, so a test can compare exact lists. The record is not cleared between submissions, so
    // counts add up within a test.
    std::vector<std::string> Work() const {
        std::vector<std::string> work;
        for (const std::string& call : rasterizer.Calls()) {
            if (call.starts_with("Dispatch") || call.starts_with("CopyBuffer") ||
                call.starts_with("Fill") || call.starts_with("Scope")) {
                work.push_back(call);
            }
        }
        return work;
    }

    TestSupport::ScopedAllHostMemory host_is_guest;
    // Starts 4 dwords before the end of the 64-dword ring, so that a short submission or two makes
    // the pointer wrap.
    alignas(8) u32 read_pointer = 60;
    TestSupport::FakeRasterizer rasterizer;
    std::unique_ptr<Liverpool> liverpool = std::make_unique<Liverpool>();
};

TEST_F(ComputeQueue, SplitPacketDecodesOnceAcrossSubmissions) {
    const std::vector<u32> dispatch = DispatchDirect(1);
    // A filler and two dwords of the dispatch, then its other three.
    const std::vector<u32> first = {2u << 30, dispatch[0], dispatch[1]};
    const std::vector<u32> second(dispatch.begin() + 2, dispatch.end());
    Submit(first);
    // 60 + 3: the two dwords of the unfinished dispatch count as consumed at once, although
    // nothing has been dispatched yet.
    EXPECT_EQ(read_pointer, 63u);
    EXPECT_TRUE(Work().empty());
    Submit(second);
    EXPECT_EQ(read_pointer, 2u); // (63 + 3) mod 64
    EXPECT_EQ(Work(), std::vector<std::string>{"DispatchDirect"});
    EXPECT_EQ(liverpool->mapped_queues[1].cs_state.dim_x, 4u);

    // Split again across a third submission: still one packet.
    Submit({dispatch[0]});
    Submit({dispatch[1], dispatch[2]});
    Submit({dispatch[3], dispatch[4]});
    // 2 + 1 + 2 + 2 = 7: each piece advances the pointer by its own length, not by that of the
    // completed packet.
    EXPECT_EQ(read_pointer, 7u);
    EXPECT_EQ(Work().size(), 2u);
}

// What each dispatch reads: the register block of the queue that sent it.
TEST(ComputeRegisters, EachDispatchReadsItsQueuesBlock) {
    TestSupport::ScopedAllHostMemory host_is_guest;
    alignas(8) u32 read_pointer = 0;
    TestSupport::FakeRasterizer rasterizer;
    Liverpool liverpool;
    std::vector<u32> dims;
    // Reads the registers from inside the dispatch call, while the sending queue is still the
    // current one. A read after the submission could not show which block the dispatch itself saw.
    rasterizer.on_dispatch = [&] { dims.push_back(liverpool.GetCsRegs().dim_x); };
    AmdGpu::Liverpool::AscQueueInfo info;
    info.read_addr = &read_pointer;
    info.ring_size_dw = 64;
    ASSERT_EQ(liverpool.asc_queues.insert(info), 0u);
    liverpool.AttachRasterizer(&rasterizer);
    const std::vector<u32> acb = Packet3(PM4ItOpcode::DispatchDirect, {4, 2, 1, 1});
    const std::vector<u32> dcb = Packet3(PM4ItOpcode::DispatchDirect, {9, 1, 1, 1});
    liverpool.SubmitAsc(1, acb);
    // Going idle before the graphics submission fixes the order of the two dispatches, so dims
    // must be 4 and then 9.
    ASSERT_TRUE(WaitFor([&] { return liverpool.IsGpuIdle(); }));
    liverpool.SubmitGfx(dcb, {});
    ASSERT_TRUE(WaitFor([&] { return liverpool.IsGpuIdle(); }));
    EXPECT_EQ(dims, (std::vector<u32>{4, 9}));
    EXPECT_EQ(liverpool.mapped_queues[1].cs_state.dim_x, 4u);
    EXPECT_EQ(liverpool.mapped_queues[0].cs_state.dim_x, 9u);
}

// A packet cut off at the end of an indirect buffer ends that buffer; the
// ring's next packet is its own, not the cut packet's rest.
TEST_F(ComputeQueue, PacketCutAtAnIndirectBufferEndIsNotJoined) {
    std::vector<u32> indirect = DispatchDirect(1);
    indirect.resize(3); // the header and two of its four arguments
    const u64 ib = Address(indirect.data());
    // Starting at 0 keeps the final pointer from wrapping. It should end at 4 + 5 = 9, the ring's
    // own dwords, with the indirect buffer's contents not counted.
    read_pointer = 0;
    std::vector<u32> acb = Packet3(PM4ItOpcode::IndirectBuffer,
                                   {Lo(ib), Hi(ib), static_cast<u32>(indirect.size())});
    Append(acb, Packet3(PM4ItOpcode::DispatchDirect, {7, 1, 1, 1}));
    testing::internal::CaptureStderr();
    Submit(acb);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("indirect buffer at " + fmt::format("{}", fmt::ptr(indirect.data())) +
                       " ends inside a packet of 5 dwords (3 left)"),
              std::string::npos)
        << err;
    EXPECT_EQ(Work(), std::vector<std::string>{"DispatchDirect"});
    // Had the cut packet been joined with the ring, its two lacking arguments would have been
    // taken from this dispatch's first dwords and dim_x would be 4.
    EXPECT_EQ(liverpool->mapped_queues[1].cs_state.dim_x, 7u);
    EXPECT_EQ(read_pointer, static_cast<u32>(acb.size()));
}

TEST_F(ComputeQueue, DispatchesFollowTheirInitiators) {
    // Makes the decoder wrap dispatches in scope markers, so each dispatch that runs leaves three
    // recorded calls and two of them leave six.
    rasterizer.host_markers = true;
    std::vector<u32> acb = DispatchDirect(0); // stores, dispatches nothing
    Append(acb, Packet3(PM4ItOpcode::DispatchIndirect, {0x1000, 0x7, 1}));
    Append(acb, DispatchDirect(1));
    Append(acb, Packet3(PM4ItOpcode::DispatchIndirect, {0x1000, 0x7, 0}));
    Submit(acb);
    const auto work = Work();
    ASSERT_EQ(work.size(), 6u);
    // The marker names the packet by its address: the packets before it take 5 + 4 dwords, so its
    // header is at offset 9.
    EXPECT_EQ(work[0], fmt::format("ScopeMarkerBegin(asc[0]:{}:DispatchDirect, false)",
                                   fmt::ptr(acb.data() + 9)));
    EXPECT_EQ(work[1], "DispatchDirect");
    EXPECT_TRUE(work[3].ends_with(":DispatchIndirect, false)")) << work[3];
    // The address is joined from its halves, 0x7 above 0x1000, and 12 bytes cover three 32-bit
    // dimensions.
    EXPECT_EQ(work[4], "DispatchIndirect(0x700001000, 0, 12)");
}

TEST_F(ComputeQueue, DmaIntoALaterDispatchMakesItIndirect) {
    const u64 source = 0x5000;
    // DMA (7 dwords) then the dispatch: its dimensions begin at dword 8.
    std::vector<u32> acb(7 + 5);
    const std::vector<u32> dma = Dma(0, 0, source, Address(acb.data() + 8), 12);
    // Both packets are copied into a vector of final size, because the DMA packet already contains
    // an address inside it. Appending could move the storage and leave that address stale.
    std::copy(dma.begin(), dma.end(), acb.begin());
    const std::vector<u32> dispatch = DispatchDirect(1);
    std::copy(dispatch.begin(), dispatch.end(), acb.begin() + 7);
    Submit(acb);
    // The 12 bytes replace exactly the three dimensions, so no copy is recorded and the dispatch
    // reads them from the DMA source instead.
    EXPECT_EQ(Work(), std::vector<std::string>{"DispatchIndirect(0x5000, 0, 12)"});

    // Another size, or a target in another buffer, is an ordinary copy.
    const std::vector<u32> other = DispatchDirect(1);
    for (const auto& [dst, bytes] : {std::pair{Address(acb.data() + 8), 16u},
                                     std::pair{Address(other.data() + 1), 12u}}) {
        std::vector<u32> copy = Dma(0, 0, source, dst, bytes);
        // Initiator 0 records no work, which leaves the copy as the last entry.
        Append(copy, DispatchDirect(0));
        Submit(copy);
        EXPECT_EQ(Work().back(), fmt::format("CopyBuffer({:#x}, 0x5000, {}, false, false)", dst,
                                             bytes));
    }
}

TEST_F(ComputeQueue, RegistersGoToTheQueueBlockOrTheFile) {
    const u64 before = liverpool->gfx_reg_checksum;
    // Offsets 0x204 to 0x206 land in the sending queue's own block, while offset 0x10 below goes
    // to the shared register file at 0x2C00 + 0x10 and changes the graphics checksum.
    std::vector<u32> acb = TestSupport::SetRegs(PM4ItOpcode::SetShReg, 0x204, {7, 8, 9});
    Append(acb, TestSupport::SetRegs(PM4ItOpcode::SetShReg, 0x10, {0x55}));
    Append(acb, Packet3(PM4ItOpcode::SetQueueReg, {0x10020}));
    Submit(acb);
    const ComputeProgram& cs = liverpool->mapped_queues[1].cs_state;
    EXPECT_EQ(cs.start_x, 7u);
    EXPECT_EQ(cs.start_z, 9u);
    EXPECT_EQ(liverpool->mapped_queues[0].cs_state.start_x, 0u);
    EXPECT_EQ(liverpool->regs.reg_array[0x2C10], 0x55u);
    EXPECT_NE(liverpool->gfx_reg_checksum, before);
}

TEST_F(ComputeQueue, ReleaseFencesRaiseThePipeInterrupt) {
    // The controller is a singleton that outlives this test, so the handler shares ownership of
    // the counter instead of referring to a local.
    auto raised = std::make_shared<std::atomic<int>>(0);
    Common::Singleton<Platform::IrqController>::Instance()->Register(
        Platform::InterruptId::Compute3RelMem, [raised](Platform::InterruptId) { ++*raised; },
        raised.get());
    alignas(8) u64 fence = 0;
    Submit(ReleaseMem(&fence, 2, 2, 0x11, 0x22));
    EXPECT_EQ(fence, 0x2200000011u);
    EXPECT_EQ(*raised, 1);
    // Data select 1 replaces the low half and keeps 0x22 in the high one; interrupt select 0
    // leaves the count at 1.
    Submit(ReleaseMem(&fence, 1, 0, 0x33, 0));
    EXPECT_EQ(fence, 0x2200000033u);
    EXPECT_EQ(*raised, 1);

    // From here the fence write is held back until the rasterizer runs its signals. The test
    // therefore calls SubmitAsc itself and checks the old value first; the interrupt comes
    // together with the write.
    rasterizer.honest_labels = true;
    const std::vector<u32> deferred = ReleaseMem(&fence, 1, 3, 0x44, 0);
    liverpool->SubmitAsc(1, deferred);
    ASSERT_TRUE(WaitFor([&] { return rasterizer.PendingGpuSignals() >= 1; }));
    EXPECT_EQ(fence, 0x2200000033u);
    rasterizer.RunGpuSignals();
    EXPECT_EQ(fence & 0xFFFFFFFF, 0x44u);
    EXPECT_EQ(*raised, 2);
}

TEST_F(ComputeQueue, WaitsSuspendUntilTheWordChanges) {
    // Static storage keeps the word valid if an assertion ends the test while the decoder still
    // polls it. The assignment below resets it when the test is repeated in one process.
    alignas(8) static std::atomic<u32> word{0};
    word = 0;
    rasterizer.unsubmitted_signals = true;
    const std::vector<u32> wait = Packet3(
        PM4ItOpcode::WaitRegMem, {3 | (1u << 4), Lo(Address(&word)), Hi(Address(&word)), 1, 0xFF, 0});
    liverpool->SubmitAsc(1, wait);
    // Failing, it flushes the unsubmitted signals and suspends.
    ASSERT_TRUE(WaitFor([&] {
        const auto calls = rasterizer.Calls();
        return std::find(calls.begin(), calls.end(), "Flush") != calls.end();
    }));
    EXPECT_FALSE(liverpool->IsGpuIdle());
    // Under the mask 0xFF this is 0x01, which matches the reference 1; compared unmasked it would
    // not.
    word = 0x101;
    ASSERT_TRUE(WaitFor([&] { return liverpool->IsGpuIdle(); }));
}

TEST(ComputeDeathTest, FatalPackets) {
    // Decoding runs on another thread, so the child process re-executes the test binary rather
    // than continuing from a fork of a threaded parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto decode = [](std::vector<u32> acb) {
        const TestSupport::ScopedAllHostMemory host_is_guest;
        Liverpool liverpool;
        liverpool.SubmitAsc(1, acb);
        // Gives the decoder time to reach the packet and exit with 23. If it does not, the lambda
        // returns and EXPECT_EXIT reports a failure.
        std::this_thread::sleep_for(5s);
    };
    std::vector<u32> huge(2000, 0);
    huge[0] = TestSupport::Packet3Header(PM4ItOpcode::Nop, 1999);
    // The header still announces the longer packet, so the buffer ends inside a packet that is
    // over the 1024-dword limit.
    huge.resize(1500);
    struct Row {
        std::vector<u32> acb;
        const char* text;
    };
    const Row rows[] = {
        {{0x00030000}, "Invalid PM4 type 0"},
        {Packet3(static_cast<PM4ItOpcode>(0x14), {0}), "Unknown PM4 type 3 opcode 0x14 with count 1"},
        {TestSupport::SetRegs(PM4ItOpcode::SetShReg, 0x200, std::vector<u32>(81, 0)),
         "SET_SH_REG of 81 compute program registers"},
        {Packet3(PM4ItOpcode::WaitRegMem, {1u << 8, 0, 0, 0, 0, 0}),
         "WAIT_REG_MEM on the prefetch parser of a compute queue"},
        {Packet3(PM4ItOpcode::WriteData, {(5u << 8) | (1u << 16), 0, 0, 0}),
         "WRITE_DATA with destination 5 to one address"},
        {Packet3(PM4ItOpcode::ReleaseMem, {0, 6u << 29, 0, 0, 0, 0}),
         "RELEASE_MEM with reserved data select 6"},
        {huge, "exceeds 1024 dwords"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EXIT(decode(row.acb), testing::ExitedWithCode(23), row.text);
    }
}

} // namespace
} // namespace AmdGpu
