// Fences, labels, memory writes, DMA, semaphores and waits of the graphics
// stream: without a rasterizer, and with the recording fake both running
// ordered tasks at once and queueing them in its draw pipe.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/mman.h>
#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/videoout/video_out_port.h"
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

// Checks the predicate before the clock, so a condition that already holds returns at once.
// Otherwise it polls every 100 microseconds and gives up after about 10 seconds with false, which
// lets the caller fail instead of hanging.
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

// Submits the stream with an empty second buffer and blocks until the command processor reports
// idle, so the caller's vector outlives the decoding. A timeout fails the test, but ASSERT_TRUE
// returns from this helper alone and the calling test goes on.
void Decode(Liverpool& liverpool, const std::vector<u32>& dcb) {
    liverpool.SubmitGfx(dcb, {});
    ASSERT_TRUE(WaitFor([&] { return liverpool.IsGpuIdle(); }));
}

// The lambda and the caller share the counter. The handler is not unregistered, so its copy of the
// pointer keeps the counter alive after the test. The counter's address is the registration key,
// and a fresh allocation per call keeps two calls from colliding.
std::shared_ptr<std::atomic<int>> CountInterrupts(Platform::InterruptId id) {
    auto count = std::make_shared<std::atomic<int>>(0);
    Common::Singleton<Platform::IrqController>::Instance()->Register(
        id, [count](Platform::InterruptId) { ++*count; }, count.get());
    return count;
}

u32 Lo(const void* address) {
    return static_cast<u32>(reinterpret_cast<u64>(address));
}
u32 Hi(const void* address) {
    return static_cast<u32>(reinterpret_cast<u64>(address) >> 32);
}

// The high address word also carries the selectors: int_sel from bit 24 and data_sel from bit 29.
// With both set to 2 they add 0x42000000. The address must leave those bits clear, as the OR would
// otherwise mix the two.
std::vector<u32> Eop(const void* address, u32 data_sel, u32 int_sel, u32 lo, u32 hi) {
    return Packet3(PM4ItOpcode::EventWriteEop,
                   {0x28, Lo(address), Hi(address) | (int_sel << 24) | (data_sel << 29), lo, hi});
}

// The command sits from bit 29 of the high address word. Command 2 stores data itself, while
// command 1 reads data as a GDS index in the low 16 bits and a size in the high 16.
std::vector<u32> Eos(const void* address, u32 command, u32 data) {
    return Packet3(PM4ItOpcode::EventWriteEos,
                   {0x30, Lo(address), Hi(address) | (command << 29), data});
}

// The header count is one less than the number of words behind the header. Control word and
// address take three, so three data words give a body of six and a count of 5, which is
// data.size() + 2.
std::vector<u32> WriteData(const void* address, std::vector<u32> data, u32 dst_sel = 5) {
    std::vector<u32> packet{TestSupport::Packet3Header(PM4ItOpcode::WriteData,
                                                       static_cast<u32>(data.size()) + 2),
                            dst_sel << 8, Lo(address), Hi(address)};
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

// The first word holds src_sel from bit 29 and dst_sel from bit 20. extra is ORed into the byte
// count word, so a caller can set flag bits above the count, as the fatal packet test does with
// bit 27.
std::vector<u32> Dma(u32 src_sel, u32 dst_sel, u64 src, u64 dst, u32 bytes, u32 extra = 0) {
    return Packet3(PM4ItOpcode::DmaData,
                   {(src_sel << 29) | (dst_sel << 20), static_cast<u32>(src),
                    static_cast<u32>(src >> 32), static_cast<u32>(dst), static_cast<u32>(dst >> 32),
                    bytes | extra});
}

// Memory wait: function, reference, mask 0xFFFFFFFF.
std::vector<u32> WaitMem(const void* address, u32 function, u32 ref) {
    // Bit 4 selects memory rather than a register as the thing to poll. The tests mostly pass
    // function 3, which lets the stream go on once the word equals ref.
    return Packet3(PM4ItOpcode::WaitRegMem,
                   {function | (1u << 4), Lo(address), Hi(address), ref, 0xFFFFFFFF, 10});
}

// Keeps 8 bits of the high address word, 40 address bits in total, because signal_type and sem_sel
// share that word. An ordinary stack or heap address would be cut off, hence LowPage below.
std::vector<u32> Semaphore(const void* address, u32 sem_sel, u32 signal_type = 0) {
    return Packet3(PM4ItOpcode::MemSemaphore,
                   {Lo(address), (Hi(address) & 0xFF) | (signal_type << 20) | (sem_sel << 29)});
}

bool Has(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

bool HasPrefix(const std::vector<std::string>& calls, const std::string& prefix) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const std::string& call) { return call.starts_with(prefix); });
}

// Members are destroyed in reverse order, so the command processor goes before host_is_guest. Host
// memory therefore still counts as guest memory for as long as the command processor can decode.
class WithoutRasterizer : public testing::Test {
protected:
    TestSupport::ScopedAllHostMemory host_is_guest;
    std::unique_ptr<Liverpool> liverpool = std::make_unique<Liverpool>();
};

TEST_F(WithoutRasterizer, EndOfPipeFencesAndInterrupts) {
    const auto eops = CountInterrupts(Platform::InterruptId::GfxEop);
    struct Row {
        u32 data_sel;
        u32 int_sel;
        u32 offset; // into the fence area
        u64 expected;
        int interrupts;
    };
    const Row rows[] = {
        {0, 0, 0, 0, 0},           // nothing at all
        {0, 1, 0, 0, 1},           // IrqOnly raises without writing
        {1, 2, 0, 0x11223344, 1},  // Data32Low
        {2, 0, 0, 0xAABBCCDD11223344, 0},
        {2, 2, 4, 0xAABBCCDD11223344, 1}, // 8 bytes at a 4-aligned address
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("data_sel {} int_sel {}", row.data_sel, row.int_sel));
        alignas(8) u8 area[16] = {};
        // The counter keeps running across rows, so a row is judged by the difference from here
        // and not by the total.
        const int before = *eops;
        Decode(*liverpool, Eop(area + row.offset, row.data_sel, row.int_sel, 0x11223344,
                               0xAABBCCDD));
        u64 written = 0;
        // Data32Low stores four bytes, so just those are compared with the 32-bit expectation.
        // memcpy also copes with the last row, whose 8-byte value starts at offset 4 and is not
        // 8-aligned.
        std::memcpy(&written, area + row.offset, row.data_sel == 1 ? 4 : 8);
        EXPECT_EQ(written, row.expected);
        EXPECT_EQ(*eops - before, row.interrupts);
    }
    // The clocks write something that is not the packet's data.
    alignas(8) u64 clock = 0;
    // data_sel 3 asks for a clock. The packet's own data is 1, so a result above 1 can't have come
    // from the packet.
    Decode(*liverpool, Eop(&clock, 3, 0, 1, 0));
    EXPECT_GT(clock, 1u);
}

// Without a rasterizer a WriteData still lands, but EOS and DMA leave memory alone. Had they run,
// label would be 9 and words[0] would be 0xFF instead of 5. A Rewind that was waited on would make
// Decode time out.
TEST_F(WithoutRasterizer, WritesLandAndRasterizerPacketsAreSkipped) {
    alignas(8) u32 words[4] = {};
    alignas(8) u32 label = 7;
    std::vector<u32> dcb = WriteData(words, {5, 6, 7});
    Append(dcb, Eos(&label, 2, 9));                       // skipped
    Append(dcb, Dma(2, 0, 0xFF, reinterpret_cast<u64>(words), 4)); // skipped
    Append(dcb, Packet3(PM4ItOpcode::Rewind, {0}));        // skipped, not waited on
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    Decode(*liverpool, dcb);
    EXPECT_EQ(words[0], 5u);
    EXPECT_EQ(words[2], 7u);
    EXPECT_EQ(words[3], 0u);
    EXPECT_EQ(label, 7u);
}

// A page below 1 TiB (semaphore addresses carry 40 bits) and below 2 GiB,
// where the address sanitizer leaves room.
class LowPage {
public:
    LowPage() {
        // MAP_FIXED_NOREPLACE makes mmap fail if something already lives at this address, where
        // plain MAP_FIXED would silently replace it. The fresh page is zero-filled, so words in it
        // start at 0.
        void* at = mmap(reinterpret_cast<void*>(0x60000000), 4096, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // A constructor can't use the ASSERT macros, since they return a value-less statement from
        // the function; a failed mapping is recorded and the constructor carries on.
        EXPECT_NE(at, MAP_FAILED);
        base = static_cast<u8*>(at);
    }
    // The fixture's command processor outlives a page declared in a test body. A test must
    // therefore see its waits finish before it returns, or the command thread would poll unmapped
    // memory.
    ~LowPage() {
        munmap(base, 4096);
    }
    template <typename T>
    T& At(u32 offset) {
        return *reinterpret_cast<T*>(base + offset);
    }

private:
    u8* base = nullptr;
};

TEST_F(WithoutRasterizer, SemaphoresAndFailingWaitsSuspendUntilMemoryChanges) {
    LowPage page;
    auto& semaphore = page.At<std::atomic<u64>>(0);
    auto& flag = page.At<std::atomic<u32>>(8);
    semaphore = 3;
    // 3 -> 2 at once; a second wait decrements again; signal Write stores 1.
    std::vector<u32> dcb = Semaphore(&semaphore, 7);
    Append(dcb, Semaphore(&semaphore, 7));
    Decode(*liverpool, dcb);
    EXPECT_EQ(semaphore, 1u);
    Decode(*liverpool, Semaphore(&semaphore, 6, 0)); // Increment
    EXPECT_EQ(semaphore, 2u);
    // The value is 2 at this point, which tells the two signal types apart: an increment would
    // give 3, while Write stores 1.
    Decode(*liverpool, Semaphore(&semaphore, 6, 1)); // Write
    EXPECT_EQ(semaphore, 1u);

    // A wait on 0 and a failing register-memory wait suspend the task; the
    // command thread retries them until the guest changes the words.
    semaphore = 0;
    std::vector<u32> waiting = Semaphore(&semaphore, 7);
    Append(waiting, WaitMem(&flag, 3, 5));
    liverpool->SubmitGfx(waiting, {});
    // Gives the command thread time to reach the semaphore and retry it a few times, so the check
    // below sees a suspended task and not one that has yet to start.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(liverpool->IsGpuIdle());
    semaphore = 1;
    // The semaphore wait consumes the 1 and leaves 0. The task then moves on to the second wait,
    // where flag is still 0 and not 5, so the processor must stay busy until flag changes.
    EXPECT_TRUE(WaitFor([&] { return semaphore == 0u; }));
    EXPECT_FALSE(liverpool->IsGpuIdle());
    flag = 5;
    EXPECT_TRUE(WaitFor([&] { return liverpool->IsGpuIdle(); }));
}

TEST_F(WithoutRasterizer, CondExecSkipsWhenItsByteIsZero) {
    const auto eops = CountInterrupts(Platform::InterruptId::GfxEop);
    // The flag's address has its two low bits cleared: one per word.
    alignas(8) u32 flags[2] = {0, 1};
    alignas(8) u32 fence = 0;
    for (u32& flag : flags) {
        // exec_count 6 covers the EOP packet behind it.
        std::vector<u32> dcb = Packet3(PM4ItOpcode::CondExec, {Lo(&flag), Hi(&flag), 6});
        // The EOP is six words long with its header, which is exactly what exec_count 6 skips. For
        // flag 0 the packet is skipped and fence stays 0; for flag 1 it stores 1 + 1 = 2 and
        // raises one interrupt.
        Append(dcb, Eop(&fence, 1, 2, 1 + flag, 0));
        fence = 0;
        const int before = *eops;
        Decode(*liverpool, dcb);
        EXPECT_EQ(*eops - before, static_cast<int>(flag));
        EXPECT_EQ(fence, flag == 0 ? 0u : 2u);
    }
}

TEST_F(WithoutRasterizer, PixelPipeStatDumps) {
    alignas(8) u64 pairs[16] = {};
    // Event 57 with index 1, which sits from bit 8, makes the dump. It covers eight pairs of
    // 64-bit words, 128 bytes, so the array has 16 entries.
    const std::vector<u32> dump =
        Packet3(PM4ItOpcode::EventWrite, {57 | (1u << 8), Lo(pairs), Hi(pairs)});
    std::vector<u32> dcb = dump;
    Decode(*liverpool, dcb);
    for (int i = 0; i < 8; ++i) {
        // Bit 63 marks the first word of a pair as written, with a count of 0 on the first dump.
        // The second word of the pair reads 0.
        EXPECT_EQ(pairs[2 * i], u64{1} << 63);
        EXPECT_EQ(pairs[2 * i + 1], 0u);
    }
    Decode(*liverpool, dump);
    // The count advances between dumps even though nothing was drawn: the second dump shows
    // 0x2FFFFFF below the marker bit. pairs[14] is the first word of the last pair, so the dump
    // reached the end of the array.
    EXPECT_EQ(pairs[14], (u64{1} << 63) | 0x2FFFFFF);
    // Another event index is no dump.
    pairs[0] = 0;
    Decode(*liverpool, Packet3(PM4ItOpcode::EventWrite, {57, Lo(pairs), Hi(pairs)}));
    EXPECT_EQ(pairs[0], 0u);
}

TEST_F(WithoutRasterizer, FlipLabelWaitBlocksButServesHostCommands) {
    Libraries::VideoOut::VideoOutPort port;
    liverpool->AttachVideoOutPort(&port);
    const std::vector<u32> dcb = WaitMem(&port.buffer_labels[3], 3, 1);
    liverpool->SubmitGfx(dcb, {});
    // Host commands still run while the command thread waits for the flip.
    bool ran = false;
    // SendCommand<true> returns after the command has run, so ran can be a plain bool captured by
    // reference. If the flip wait did not serve commands, this call would block, because the label
    // is set further down.
    liverpool->SendCommand<true>([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(liverpool->IsGpuIdle());
    {
        // The label changes under the port's mutex and the notification follows. Without the lock,
        // the change could fall between the waiter's check and its sleep, and the wake-up would be
        // lost.
        std::scoped_lock lock{port.vo_mutex};
        port.buffer_labels[3] = 1;
    }
    port.vo_cv.notify_one();
    EXPECT_TRUE(WaitFor([&] { return liverpool->IsGpuIdle(); }));
    // The port is a local of this test while the command processor belongs to the fixture.
    // Resetting here ends its use of the port before the port is destroyed.
    liverpool.reset();
}

// Destroying the command processor while it waits for a flip label that
// never comes returns: the wait honours the stop request.
TEST_F(WithoutRasterizer, DestroyedDuringAFlipLabelWait) {
    Libraries::VideoOut::VideoOutPort port;
    liverpool->AttachVideoOutPort(&port);
    const std::vector<u32> dcb = WaitMem(&port.buffer_labels[2], 3, 1);
    liverpool->SubmitGfx(dcb, {});
    liverpool->SendCommand<true>([] {}); // the wait has begun
    std::atomic<bool> destroyed{false};
    // Destruction runs on its own thread, so a destructor that hangs shows up as a failed
    // expectation after 10 seconds rather than blocking the whole test program.
    std::thread destroyer{[&] {
        liverpool.reset();
        destroyed = true;
    }};
    const bool returned = WaitFor([&] { return destroyed.load(); });
    if (!returned) {
        {
            std::scoped_lock lock{port.vo_mutex};
            port.buffer_labels[2] = 1; // lets the old code finish
        }
        port.vo_cv.notify_all();
    }
    // The join has to come before the port and the flag go out of scope, and a std::thread that is
    // still joinable when destroyed terminates the process. Setting the label above is what lets
    // it finish after a timeout.
    destroyer.join();
    EXPECT_TRUE(returned);
}

// Runs each test twice: with false the fake executes posted tasks at once, with true it puts them
// in its draw pipe. Memory must end up the same both ways.
class WithRasterizer : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Set before the rasterizer is attached, so the command thread does not see the mode
        // change in the middle of a stream.
        rasterizer.queue_tasks = GetParam();
        liverpool->AttachRasterizer(&rasterizer);
    }
    void TearDown() override {
        liverpool.reset();
    }
    // The calls past the submission's bookkeeping.
    std::vector<std::string> Calls() const {
        return rasterizer.Calls();
    }

    TestSupport::ScopedAllHostMemory host_is_guest;
    TestSupport::FakeRasterizer rasterizer;
    std::unique_ptr<Liverpool> liverpool = std::make_unique<Liverpool>();
};

INSTANTIATE_TEST_SUITE_P(RunInOrder, WithRasterizer, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Queued" : "AtOnce"; });

TEST_P(WithRasterizer, PostedWritesReachTheRasterizerInOrder) {
    alignas(8) u32 fence[2] = {};
    alignas(8) u32 words[4] = {};
    alignas(8) u32 label = 0;
    std::vector<u32> dcb = Eop(fence, 1, 0, 0x55, 0);
    Append(dcb, WriteData(words, {1, 2, 3}));
    Append(dcb, Eos(&label, 2, 0x66));
    // Plain numbers rather than real buffers. They are compared below as text in the calls the
    // fake recorded.
    const u64 src = 0x1000;
    const u64 dst = 0x2000;
    Append(dcb, Dma(0, 0, src, dst, 64));       // memory to memory
    Append(dcb, Dma(2, 1, 0xAB, 0x40, 8));      // data to GDS
    Append(dcb, Dma(1, 3, 0x10, dst, 4));       // GDS to memory through L2
    Append(dcb, Dma(0, 0, src, 0x3022C, 64));   // the driver's own: nothing
    Decode(*liverpool, dcb);

    EXPECT_EQ(fence[0], 0x55u);
    EXPECT_EQ(words[2], 3u);
    EXPECT_EQ(label, 0x66u);
    const auto calls = Calls();
    // The sizes match whole packets: 6 words or 24 bytes for the EOP, 7 words or 28 bytes for the
    // WriteData with three data words, and 5 words or 20 bytes for the EOS.
    EXPECT_TRUE(Has(calls, "RunInOrder(24)"));
    EXPECT_TRUE(Has(calls, "RunInOrder(28)")); // (3 + 2) * 4 bytes of WriteData
    EXPECT_TRUE(Has(calls, "RunInOrder(20)"));
    EXPECT_TRUE(Has(calls, "NotePendingRead(0x1000, 64)"));
    EXPECT_TRUE(Has(calls, "CopyBuffer(0x2000, 0x1000, 64, false, false)"));
    EXPECT_TRUE(Has(calls, "FillBuffer(0x40, 8, 0xab, true)"));
    EXPECT_TRUE(Has(calls, "CopyBuffer(0x2000, 0x10, 4, false, true)"));
    EXPECT_TRUE(Has(calls, fmt::format("WaitHostCopiesFor({}, 12)", fmt::ptr(words))));
    // Three of the DMA packets have a copy source, but the one aimed at 0x3022C must leave no
    // trace, so two copies remain. The fill from packet data is recorded under its own name.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.starts_with("CopyBuffer"); }),
              2);
    // Marks only for queued posts.
    EXPECT_EQ(HasPrefix(calls, "NotePendingGpuWrite"), GetParam());
    if (GetParam()) {
        // The marked length is what the packet will write: 4 bytes for a low-word fence, 12 for
        // three data words and 64 for the DMA copy.
        EXPECT_TRUE(Has(calls, fmt::format("NotePendingGpuWrite({}, 4)", fmt::ptr(fence))));
        EXPECT_TRUE(Has(calls, fmt::format("NotePendingGpuWrite({}, 12)", fmt::ptr(words))));
        EXPECT_TRUE(Has(calls, "NotePendingGpuWrite(0x2000, 64)"));
    }
}

TEST_P(WithRasterizer, HonestLabelsHandFencesToTheGpuSignals) {
    rasterizer.honest_labels = true;
    alignas(8) u64 fences[2] = {};
    alignas(8) u32 label = 0;
    std::vector<u32> dcb = Eop(&fences[0], 1, 0, 0x11, 0x22);
    Append(dcb, Eop(&fences[1], 2, 0, 0x11, 0x22));
    Append(dcb, Eos(&label, 2, 0x33));
    // Decode would time out here. Idle itself is held behind a GPU signal, and those signals fire
    // when the test calls RunGpuSignals.
    liverpool->SubmitGfx(dcb, {});
    // The three labels, then the idle signal.
    ASSERT_TRUE(WaitFor([&] { return rasterizer.PendingGpuSignals() >= 4; }));
    const auto calls = Calls();
    EXPECT_TRUE(Has(calls, fmt::format("SignalAfterGpu({}, 0x11)", fmt::ptr(&fences[0]))));
    // data_sel 2 joins both data words, 0x22 shifted up by 32 bits with 0x11 below, giving
    // 0x2200000011. The first fence uses data_sel 1 and drops the 0x22.
    EXPECT_TRUE(Has(calls, fmt::format("SignalAfterGpu({}, 0x2200000011)", fmt::ptr(&fences[1]))));
    EXPECT_TRUE(Has(calls, fmt::format("SignalAfterGpu({}, 0x33)", fmt::ptr(&label))));
    EXPECT_EQ(fences[1], 0u);
    rasterizer.RunGpuSignals();
    EXPECT_EQ(fences[0], 0x11u);
    EXPECT_EQ(fences[1], 0x2200000011u);
    EXPECT_EQ(label, 0x33u);
}

TEST_P(WithRasterizer, GdsStoreFinishesAndStoresTheGdsWord) {
    rasterizer.gds_value = 0xBEEF;
    alignas(8) u32 label = 0;
    // 0x10004 splits into size 1 in the high half and index 4 in the low half. The stored word
    // comes from the fake's gds_value, and the recorded Finish shows that GPU work is completed
    // for the read.
    Decode(*liverpool, Eos(&label, 1, 0x10004)); // gds_index 4, size 1
    EXPECT_EQ(label, 0xBEEFu);
    const auto calls = Calls();
    EXPECT_TRUE(Has(calls, "Finish"));
    EXPECT_TRUE(Has(calls, "ReadDataFromGds(4)"));
}

TEST_P(WithRasterizer, PatchedFlipIsPostedInOrder) {
    const auto flips = CountInterrupts(Platform::InterruptId::GfxFlip);
    const int before = *flips;
    // A Nop with this payload acts as a flip: it raises GfxFlip once, through an ordered task, so
    // the interrupt keeps its place among the writes posted before it.
    Decode(*liverpool, Packet3(PM4ItOpcode::Nop, {0x68750776, 0}));
    EXPECT_EQ(*flips - before, 1);
    EXPECT_TRUE(Has(Calls(), "RunInOrder(4)"));
}

// Queued posts with the draw pipe held: the fences stay pending.
class PendingFences : public testing::Test {
protected:
    void SetUp() override {
        rasterizer.queue_tasks = true;
        rasterizer.hold_queue = true;
        liverpool->AttachRasterizer(&rasterizer);
    }
    void TearDown() override {
        // Lets the pipe go before the command processor is destroyed, so tasks still queued are no
        // longer held back during teardown.
        rasterizer.hold_queue = false;
        liverpool.reset();
    }
    // Asks on the command thread itself, so the lookup does not race with decoding. The call
    // blocks until the answer is in, which is why capturing locals by reference works. value stays
    // 0 when nothing is found.
    std::pair<bool, u32> Lookup(const void* address) {
        bool found = false;
        u32 value = 0;
        liverpool->SendCommand<true>([&] {
            found = liverpool->PendingFenceValue(reinterpret_cast<VAddr>(address), value);
        });
        return {found, value};
    }

    TestSupport::ScopedAllHostMemory host_is_guest;
    TestSupport::FakeRasterizer rasterizer;
    std::unique_ptr<Liverpool> liverpool = std::make_unique<Liverpool>();
};

TEST_F(PendingFences, WritesAndFencesAreKnownBeforeTheyLand) {
    alignas(8) u32 small[2] = {};
    alignas(8) u32 large[3] = {};
    alignas(8) u32 fence = 0;
    alignas(8) u32 label = 0;
    std::vector<u32> dcb = WriteData(small, {0xA, 0xB});
    Append(dcb, WriteData(large, {1, 2, 3}));
    Append(dcb, Eop(&fence, 1, 0, 0xF0, 0));
    Append(dcb, Eos(&label, 2, 0xE0));
    // Decoding finishes and the processor goes idle although the posted writes are still held in
    // the pipe. Being idle here does not mean the memory has changed.
    Decode(*liverpool, dcb);
    EXPECT_EQ(small[0], 0u); // not landed yet

    struct Row {
        const void* address;
        bool found;
        u32 value;
    };
    const Row rows[] = {
        {&small[0], true, 0xA},
        {&small[1], true, 0xB},     // the high word of the 8-byte entry
        {&large[0], false, 0},      // 12 bytes: marked, not recorded
        {&fence, true, 0xF0},
        {reinterpret_cast<const u8*>(&label) + 2, false, 0}, // no cover at +2
        {&label, true, 0xE0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{}", row.address));
        const auto [found, value] = Lookup(row.address);
        EXPECT_EQ(found, row.found);
        EXPECT_EQ(value, row.value);
    }
    EXPECT_TRUE(Has(rasterizer.Calls(), fmt::format("NotePendingGpuWrite({}, 12)",
                                                    fmt::ptr(large))));

    // Once the pipe has run them they have retired.
    rasterizer.hold_queue = false;
    // Running the queue performs the writes and also removes their records, so the lookup that
    // found 0xF0 before now finds nothing.
    rasterizer.RunQueued();
    EXPECT_EQ(small[1], 0xBu);
    EXPECT_FALSE(Lookup(&fence).first);
}

TEST_F(PendingFences, PublishedSignalsAnswerWithHonestLabels) {
    rasterizer.honest_labels = true;
    alignas(8) u64 fence = 0;
    rasterizer.published[reinterpret_cast<VAddr>(&fence)] = 0x1111222233334444;
    // No packet was submitted, so the answer can come just from the published map. The address
    // itself yields the low word 0x33334444, and four bytes further on the high word 0x11112222.
    EXPECT_EQ(Lookup(&fence), (std::pair<bool, u32>{true, 0x33334444}));
    EXPECT_EQ(Lookup(reinterpret_cast<const u8*>(&fence) + 4),
              (std::pair<bool, u32>{true, 0x11112222}));
    rasterizer.published.clear();
    EXPECT_FALSE(Lookup(&fence).first);
}

TEST_F(PendingFences, WaitOnAPendingFenceGoesOnWithoutDraining) {
    alignas(8) u32 fence = 0;
    std::vector<u32> dcb = Eop(&fence, 1, 0, 5, 0);
    // Memory still holds 0 because the pipe is held, so the wait can pass only on the recorded
    // value 5. Had it polled memory, Decode would time out.
    Append(dcb, WaitMem(&fence, 3, 5));
    Decode(*liverpool, dcb);
    EXPECT_EQ(fence, 0u);
    EXPECT_FALSE(HasPrefix(rasterizer.Calls(), "DrainDrawPipe(60"));
}

TEST(GuestWritesDeathTest, FatalPackets) {
    // The threadsafe style starts the test program anew for each death test, instead of continuing
    // in a fork of a process that may have other threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alignas(8) static u64 area[4];
    const auto decode = [](std::vector<u32> dcb, bool with_rasterizer) {
        // Only the stream and the area are guest memory here.
        const GuestMemory::ScopedHostRange stream{dcb.data(), dcb.size() * 4};
        const GuestMemory::ScopedHostRange memory{area, sizeof(area)};
        TestSupport::FakeRasterizer rasterizer;
        // Declared last so that it is destroyed first, before the rasterizer it points to and the
        // ranges that make the stream and the area readable.
        Liverpool liverpool;
        if (with_rasterizer) {
            liverpool.AttachRasterizer(&rasterizer);
        }
        Decode(liverpool, dcb);
    };
    // Beyond the user space: never guest memory.
    const auto* far = reinterpret_cast<const void*>(0xFFFF00000000);
    struct Row {
        std::vector<u32> dcb;
        bool with_rasterizer;
        const char* text;
    };
    // The EOS and DMA rows need a rasterizer, since those packets are skipped without one and
    // would never reach their checks. The semaphore row has its own address, 0xFF00000000, because
    // that packet carries 40 bits and far would be truncated.
    const Row rows[] = {
        {WriteData(area, {1}, 0), false, "Assertion Failed!"},
        {Eop(area, 5, 0, 0, 0), false, "Unreachable code!"},
        {Eop(area, 1, 1, 0, 0), false, "Assertion Failed!"},
        {Eop(area, 0, 3, 0, 0), false, "Unreachable code!"},
        {Eos(area, 3, 0), true, "Unknown command 3"},
        {Eos(area, 1, 0x20000), true, "Assertion Failed!"},
        {Dma(0, 0, 0, 0x100, 4, 1u << 27), true, "Assertion Failed!"},
        {Dma(1, 1, 0, 0x100, 4), true, "WriteData src_sel = 1, dst_sel = 1"},
        {WaitMem(area, 7, 0), false, "Unreachable code!"},
        {Packet3(PM4ItOpcode::WaitRegMem, {3, 0xD000, 0, 0, 0xFFFFFFFF, 0}), false,
         "outside the register file"},
        {Eop(far, 1, 0, 0, 0), false, "not guest memory"},
        {WriteData(far, {1}), true, "not guest memory"},
        {Semaphore(reinterpret_cast<const void*>(0xFF00000000), 7), false, "not guest memory"},
        {Packet3(PM4ItOpcode::CondExec, {0, 0xFFFF, 1}), false, "not guest memory"},
        {Packet3(PM4ItOpcode::IndirectBuffer, {0, 0xFFFF, 4}), false, "not guest memory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Code 23 is the exit code of the assertion stop, and the text must appear in the child's
        // error output. A stream that decodes normally, or a crash by signal, fails the row.
        EXPECT_EXIT(decode(row.dcb, row.with_rasterizer), testing::ExitedWithCode(23), row.text);
    }
}

} // namespace
} // namespace AmdGpu
