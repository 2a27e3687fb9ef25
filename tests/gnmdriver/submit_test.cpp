/*
 * Drives the driver's submit, flip, compute queue and workload calls, with a real Liverpool
 * instance executing the packets. A typical test declares its buffers as guest memory with
 * ScopedHostRange, submits, waits for the GPU to go idle and then reads registers, rewritten
 * packets, labels or read pointers. The Liverpool instance, sdk_version, the flip count and the
 * mapped queues outlive a single test. Tests that change the version or map queues therefore put
 * them back at the end, and FlipsShown counts from a stored base.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_submit.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/videoout/video_out.h"
#include "region.h"
#include "video_out_env.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "zov_stats.h"

namespace {

using namespace Libraries::GnmDriver;
using GnmTest::S;
using AmdGpu::GuestMemory::ScopedHostRange;

// Created on first use and then shared by the tests. The driver hooks are attached once, at
// creation, so tests call this before submitting or ringing a doorbell.
AmdGpu::Liverpool& Gpu() {
    if (!liverpool) {
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        liverpool->AttachDriver(&DriverHooks());
    }
    return *liverpool;
}

// The ten-second limit turns a hang into a failure. ASSERT_TRUE returns only from this helper, so
// the calling test goes on after it fails.
void WaitIdle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (!Gpu().IsGpuIdle() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    ASSERT_TRUE(Gpu().IsGpuIdle());
}

// The port's flip status once count flips were shown since the test began.
Libraries::VideoOut::FlipStatus FlipsShown(u64 count) {
    // The value ~0 means that no base was taken yet. The first call in the process takes it, so
    // FlipsShown(0) has to run before the first flip is submitted, or that flip may already be
    // part of the base.
    static u64 base = ~u64{0};
    Libraries::VideoOut::FlipStatus status{};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    do {
        EXPECT_EQ(Libraries::VideoOut::sceVideoOutGetFlipStatus(1, &status), 0);
        if (base == ~u64{0}) {
            base = status.count;
        }
        if (status.count >= base + count) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    } while (std::chrono::steady_clock::now() < until);
    // The loop ends at base + count or beyond, while this asks for the exact number, so an extra
    // flip fails as well as a missing one.
    EXPECT_EQ(status.count, base + count);
    return status;
}

// On this call success is the value 16, not 0.
u64* Labels() {
    u64 labels = 0;
    EXPECT_EQ(Libraries::VideoOut::sceVideoOutGetBufferLabelAddress(1, &labels), 16);
    return reinterpret_cast<u64*>(labels);
}

// The init table sent ahead of a submission depends on sdk_version. The first row, 0x1FFFFFF, is
// one below 0x2000000 and pins the lower edge of the 200 table.
TEST(GnmSubmit, SdkVersionChoosesTheInitTable) {
    u32* dcbs[1] = {};
    u32 sizes[1] = {};
    // 0x2C47 = 0x1C from the 200 table on, 0xA2AA = 0xFF only in the 350 one.
    const struct {
        s32 sdk;
        bool has_2c47;
        bool has_a2aa;
    } rows[] = {{0x1FFFFFF, false, false}, {0x2000000, true, false}, {0x4000000, true, true}};
    for (const auto& row : rows) {
        sdk_version = row.sdk;
        // Both registers are overwritten first; otherwise values left by the previous row's table
        // could pass for this row's.
        Gpu().regs.reg_array[0x2C47] = S;
        Gpu().regs.reg_array[0xA2AA] = S;
        // Count 0: only the init table goes, once per frame.
        ASSERT_EQ(sceGnmSubmitCommandBuffers(0, dcbs, sizes, nullptr, nullptr), 0);
        WaitIdle();
        EXPECT_EQ(Gpu().regs.reg_array[0x2C47] == 0x1C, row.has_2c47) << row.sdk;
        EXPECT_EQ(Gpu().regs.reg_array[0xA2AA] == 0xFF, row.has_a2aa) << row.sdk;
        // Reset once more, so that a table sent again by the second submission would show.
        Gpu().regs.reg_array[0xA2AA] = S;
        ASSERT_EQ(sceGnmSubmitCommandBuffers(0, dcbs, sizes, nullptr, nullptr), 0);
        WaitIdle();
        EXPECT_EQ(Gpu().regs.reg_array[0xA2AA], S) << "a second submission of the frame";
        // Ending the frame is what makes the next row's first submission send an init table again.
        ASSERT_EQ(sceGnmSubmitDone(), 0);
        WaitIdle();
    }
    sdk_version = 0;
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
}

// A draw buffer: a NOP over its first 16 dwords, then the placeholder.
struct FlipBuffer {
    // The buffer has 80 dwords: 16 under the leading NOP and 64 for the placeholder, which must
    // come last because the flip request is written into the final 64 dwords.
    std::vector<u32> words;
    u32* placeholder;
    ScopedHostRange guest;

    // The members are initialised in declaration order, and both placeholder and guest use the
    // storage of words. So words must stay declared first and must not be resized afterwards.
    explicit FlipBuffer(u32 marker, std::vector<u32> fields = {})
        : words(80, S), placeholder{words.data() + 16}, guest{words.data(), words.size() * 4} {
        // A packet spans its count field plus 2 dwords. Here the count is 0x0E, giving 16; the
        // placeholder's 0x3E gives 64.
        words[0] = 0xC00E1000;
        placeholder[0] = 0xC03E1000;
        placeholder[1] = marker;
        // The fields follow the header and the marker, so fields[0] lands in placeholder dword 2.
        std::copy(fields.begin(), fields.end(), placeholder + 2);
    }
    // Slot 3 by default, which is why the tests look at labels + 3. The last argument, 77, comes
    // back as flip_arg in the port's status.
    s32 Submit(u32 vo_handle = 1, u32 buf_idx = 3) {
        u32* dcbs[1] = {words.data()};
        u32 sizes[1] = {static_cast<u32>(words.size() * 4)};
        return sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, nullptr, nullptr, vo_handle,
                                                 buf_idx, 0, 77);
    }
};

// Submits one buffer for each kind of marker. The words are compared straight after Submit, as the
// rewrite is done within the call; the effects are checked only after WaitIdle.
TEST(GnmSubmit, FlipPlaceholdersAreRewrittenAndExecuted) {
    Gpu();
    // Takes the base count before the first flip of this test.
    FlipsShown(0);
    u64* labels = Labels();
    alignas(8) u32 target[2] = {0, 0};
    const ScopedHostRange target_range{target, sizeof(target)};
    const u64 a = reinterpret_cast<u64>(target);
    const u64 label = reinterpret_cast<u64>(labels + 3);
    int eops = 0;
    // Counts end-of-pipe interrupts. The count of exactly 1 after kind 9 also shows that kinds 0
    // and 1 raised none.
    Common::Singleton<Platform::IrqController>::Instance()->Register(
        Platform::InterruptId::GfxEop, [&eops](Platform::InterruptId) { ++eops; }, &eops);
    // Five dwords: header, control word, the two halves of the label's address and the value 1.
    // Each kind below starts with this write.
    const std::vector<u32> label_write = {0xC0033700, 0x500, static_cast<u32>(label),
                                          static_cast<u32>(label >> 32), 1};
    const u32 a_lo = static_cast<u32>(a), a_hi = static_cast<u32>(a >> 32);

    // Kind 0: the label write and the flip marker to the end.
    FlipBuffer kind0{0x68750777};
    ASSERT_EQ(kind0.Submit(), 0);
    EXPECT_EQ(std::vector<u32>(kind0.placeholder, kind0.placeholder + 5), label_write);
    // Count 0x39 means 59 dwords, which with the 5 of the label write fill the 64 of the
    // placeholder exactly.
    EXPECT_EQ(kind0.placeholder[5], 0xC0391000u);
    EXPECT_EQ(kind0.placeholder[6], 0x68750776u);
    // The rest of the NOP keeps its old contents; only the header and the marker are written.
    EXPECT_EQ(kind0.placeholder[7], S);
    EXPECT_EQ(kind0.placeholder[63], S);
    WaitIdle();
    EXPECT_EQ(labels[3], 1u);
    // The interrupt hands the flip to the port (slot 3 is not registered: black).
    const auto status = FlipsShown(1);
    EXPECT_EQ(status.current_buffer, 3);
    EXPECT_EQ(status.flip_arg, 77);

    // Kind 1: and a write of its value to A.
    FlipBuffer kind1{0x68750778, {a_lo, a_hi, 7}};
    ASSERT_EQ(kind1.Submit(), 0);
    // The NOP shrinks to make room for the second write: 0x34 + 2 = 54 dwords, and 5 + 54 + 5 =
    // 64. It covers dwords 5 to 58, and the write to A starts at 59.
    EXPECT_EQ(std::vector<u32>(kind1.placeholder + 5, kind1.placeholder + 7),
              (std::vector<u32>{0xC0341000, 0x68750776}));
    EXPECT_EQ(kind1.placeholder[58], S);
    EXPECT_EQ(std::vector<u32>(kind1.placeholder + 59, kind1.placeholder + 64),
              (std::vector<u32>{0xC0033700, 0x500, a_lo, a_hi, 7}));
    WaitIdle();
    EXPECT_EQ(target[0], 7u);
    FlipsShown(2);

    // Kind 9: an end-of-pipe interrupt; kind 10 also writes its value.
    FlipBuffer kind9{0x68750780, {0, 0, 0, 0x14, 0x2A}};
    ASSERT_EQ(kind9.Submit(), 0);
    // The event packet takes 6 dwords, so the NOP has 0x33 + 2 = 53: 5 + 53 + 6 = 64.
    EXPECT_EQ(std::vector<u32>(kind9.placeholder + 5, kind9.placeholder + 7),
              (std::vector<u32>{0xC0331000, 0x68750776}));
    EXPECT_EQ(kind9.placeholder[57], S);
    // The fields 0x14 and 0x2A are merged into one control word: 0x14 | 0x500 | 0x2A000 = 0x2A514.
    // The address and value dwords stay 0, as this kind writes no memory.
    EXPECT_EQ(std::vector<u32>(kind9.placeholder + 58, kind9.placeholder + 64),
              (std::vector<u32>{0xC0044700, 0x14 | 0x500 | (0x2A << 12), 0, 0x01000000, 0, 0}));
    WaitIdle();
    EXPECT_EQ(eops, 1);
    // Stray bits are put into the address on purpose. The rewritten packet must drop bit 0 of the
    // low half and keep only 16 bits of the high half; the test can expect plain a_lo because
    // target is 8-byte aligned.
    FlipBuffer kind10{0x68750781, {a_lo | 1, a_hi | 0xABCD0000, 9, 0x14, 0x2A}};
    ASSERT_EQ(kind10.Submit(), 0);
    EXPECT_EQ(std::vector<u32>(kind10.placeholder + 58, kind10.placeholder + 64),
              (std::vector<u32>{0xC0044700, 0x14 | 0x500 | (0x2A << 12), a_lo,
                                (a_hi & 0xFFFF) | 0x22000000, 9, 0}));
    WaitIdle();
    EXPECT_EQ(eops, 2);
    EXPECT_EQ(target[0], 9u);
    // Kinds 9 and 10 each flipped once, which brings the total to 4.
    FlipsShown(4);

    // Another kind: only the label write. The rest is a NOP here, so that
    // the command processor reads on to the end.
    FlipBuffer other{0x6875077A, {0, 0, 0, 0xC0391000}};
    ASSERT_EQ(other.Submit(), 0);
    EXPECT_EQ(std::vector<u32>(other.placeholder, other.placeholder + 5), label_write);
    // The fourth field falls in dword 5, right after the label write, and its 59 dwords reach the
    // end of the buffer. The driver leaves it as it was.
    EXPECT_EQ(other.placeholder[5], 0xC0391000u);
    EXPECT_EQ(other.placeholder[6], S);
    WaitIdle();
    // Closes the frame, so that the next submission would again be preceded by an init table.
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    WaitIdle();
}

// The driver's error lines in a captured standard error, each as
// "function: message".
std::vector<std::string> ErrorLines(const std::string& err) {
    const std::string prefix = "GPU [Lib.GnmDriver] <Error> ";
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < err.size()) {
        const std::size_t end = err.find('\n', at);
        // For a last line without a newline, end is npos and substr stops at the end of the text,
        // so that line is kept too.
        const std::string line = err.substr(at, end - at);
        at = end == std::string::npos ? err.size() : end + 1;
        if (line.starts_with(prefix)) {
            // Past the "file:line " that follows the prefix.
            lines.push_back(line.substr(line.find(' ', prefix.size()) + 1));
        }
    }
    return lines;
}

// Runs each refused call and checks its result and its single error line. At the end the buffer
// must hold its original words and the register its preset value, which shows that no flip was
// patched in and no init table was executed.
TEST(GnmSubmit, RefusalsSubmitAndChangeNothing) {
    // Any submission would be preceded by the 350 init table, which sets 0xA2AA.
    sdk_version = 0x4000000;
    Gpu().regs.reg_array[0xA2AA] = S;
    FlipBuffer buffer{0x68750777};
    const std::vector<u32> original = buffer.words;
    u32* dcbs[1] = {buffer.words.data()};
    u32 sizes[1] = {80 * 4};
    // 60 dwords are fewer than the 64 the flip request takes, so this size passes for a plain
    // buffer but not for the last one of a flip.
    u32 short_sizes[1] = {60 * 4};
    // One byte above 0x3FFFFC, the size that LargestBufferIsAccepted submits with success.
    u32 too_big[1] = {0x3FFFFD};
    u32 zero[1] = {0};
    u32* null_ccbs[1] = {nullptr};
    // Never guest memory: the first pages, the kernel half, and bytes past
    // the buffer's declared range.
    u32* unmapped[1] = {reinterpret_cast<u32*>(0x10000)};
    u32* kernel_half[1] = {reinterpret_cast<u32*>(0xFFFF'8000'0000'0000)};
    u32 past_end[1] = {4096};
    constexpr s32 kInvalid = static_cast<s32>(0x80D11000);
    const std::string flip = "sceGnmSubmitAndFlipCommandBuffers: ";
    const std::string submit = "sceGnmSubmitCommandBuffers: ";
    const std::string patch = "PatchFlipRequest: ";
    // The flips go to buffer 3 of handle 1.
    const auto flip_call = [](u32 count, u32** addrs, u32* sizes_in, u32* ccb_sizes) {
        // Captures by value, because the call runs from the table long after these parameters are
        // gone.
        return [=] {
            return sceGnmSubmitAndFlipCommandBuffers(count, addrs, sizes_in, nullptr, ccb_sizes, 1, 3,
                                                     0, 0);
        };
    };
    const auto submit_call = [](u32** addrs, u32* sizes_in, u32** ccbs, u32* ccb_sizes) {
        return [=] { return sceGnmSubmitCommandBuffers(1, addrs, sizes_in, ccbs, ccb_sizes); };
    };
    const struct {
        const char* name;
        std::function<s32()> call;
        s32 expected;
        std::string line; // the one error line
    } rows[] = {
        {"flip count 0", flip_call(0, dcbs, sizes, nullptr), kInvalid,
         flip + "A flip needs at least one draw command buffer"},
        {"flip null dcbs", flip_call(1, nullptr, sizes, nullptr), kInvalid,
         flip + "dcbGpuAddrs must not be NULL"},
        {"flip null sizes", flip_call(1, dcbs, nullptr, nullptr), kInvalid,
         flip + "dcbSizesInBytes must not be NULL"},
        {"flip ccb sizes without ccbs", flip_call(1, dcbs, sizes, sizes), kInvalid,
         flip + "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL"},
        {"flip dcb too big", flip_call(1, dcbs, too_big, nullptr), kInvalid,
         flip + "dcbSizesInBytes[0] (4194301) is limited to (2*20)-1 DWORDS"},
        {"flip short last buffer", flip_call(1, dcbs, short_sizes, nullptr), kInvalid,
         flip + "The last draw command buffer (240 bytes) cannot hold the flip request"},
        {"flip handle 2", [&] { return buffer.Submit(2, 3); }, static_cast<s32>(0x8029000B),
         patch + "Flip request failed"},
        {"flip buffer 16", [&] { return buffer.Submit(1, 16); }, static_cast<s32>(0x8029000A),
         patch + "Flip request failed"},
        {"flip black frame", [&] { return buffer.Submit(1, 0xFFFFFFFF); },
         static_cast<s32>(0x8029000A), patch + "Flip request failed"},
        {"flip queue full",
         [&] {
             // Armed inside the call and not before the table, since all rows are built before the
             // first one runs. The port's 0x80290012 must come out as the driver's own 0x80D11081,
             // while the three rows above expect 0x8029 codes.
             GnmTest::RefuseNextEopFlip(static_cast<s32>(0x80290012));
             return buffer.Submit();
         },
         static_cast<s32>(0x80D11081), patch + "Flip queue is full"},
        {"submit null sizes", submit_call(dcbs, nullptr, nullptr, nullptr), kInvalid,
         submit + "dcbGpuAddrs and dcbSizesInBytes must not be NULL"},
        {"submit empty dcb", submit_call(dcbs, zero, nullptr, nullptr), kInvalid,
         submit + "Submitting a null DCB 0"},
        {"submit dcb too big", submit_call(dcbs, too_big, nullptr, nullptr), kInvalid,
         submit + "dcbSizesInBytes[0] (4194301) is limited to (2*20)-1 DWORDS"},
        {"submit ccb too big", submit_call(dcbs, sizes, null_ccbs, too_big), kInvalid,
         submit + "ccbSizesInBytes[0] (4194301) is limited to (2*20)-1 DWORDS"},
        {"submit ccb sizes without ccbs", submit_call(dcbs, sizes, nullptr, sizes), kInvalid,
         submit + "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL"},
        {"submit null ccb with a size", submit_call(dcbs, sizes, null_ccbs, sizes), kInvalid,
         submit + "CCB 0 at 0x0 (320 bytes) is not readable guest memory"},
        {"submit unmapped dcb", submit_call(unmapped, sizes, nullptr, nullptr), kInvalid,
         submit + "DCB 0 at 0x10000 (320 bytes) is not readable guest memory"},
        {"submit kernel-half dcb", submit_call(kernel_half, sizes, nullptr, nullptr), kInvalid,
         submit + "DCB 0 at 0xffff800000000000 (320 bytes) is not readable guest memory"},
        {"submit dcb past its range", submit_call(dcbs, past_end, nullptr, nullptr), kInvalid,
         submit + "DCB 0 at " + fmt::format("{}", fmt::ptr(dcbs[0])) +
             " (4096 bytes) is not readable guest memory"},
        {"flip unmapped dcb", flip_call(1, unmapped, sizes, nullptr), kInvalid,
         flip + "DCB 0 at 0x10000 (320 bytes) is not readable guest memory"},
    };
    for (const auto& row : rows) {
        // Captured row by row, so that an error line is charged to the call that printed it. Lines
        // of other levels are ignored by ErrorLines.
        testing::internal::CaptureStderr();
        EXPECT_EQ(row.call(), row.expected) << row.name;
        const std::vector<std::string> lines = ErrorLines(testing::internal::GetCapturedStderr());
        EXPECT_EQ(lines, std::vector<std::string>{row.line}) << row.name;
    }
    // Covers the flips refused by the port as well: their placeholders must not stay rewritten.
    EXPECT_EQ(buffer.words, original);
    WaitIdle();
    EXPECT_EQ(Gpu().regs.reg_array[0xA2AA], S);
    sdk_version = 0;
}

// Pins the upper limit from the accepted side: 0x3FFFFC bytes are 1048575 dwords, one short of 64
// times 16384.
TEST(GnmSubmit, LargestBufferIsAccepted) {
    Gpu();
    // 0x3FFFFC bytes of NOPs of 16384 dwords each, the last one shorter.
    std::vector<u32> dcb(0x3FFFFC / 4, 0);
    for (std::size_t at = 0; at < dcb.size(); at += 16384) {
        // The last NOP starts at 63 * 16384 = 1032192 and has 16383 dwords left. Its header must
        // not claim more, or it would run past the buffer.
        const u32 dwords = static_cast<u32>(std::min<std::size_t>(16384, dcb.size() - at));
        dcb[at] = 0xC0001000u | ((dwords - 2) << 16);
    }
    const ScopedHostRange guest{dcb.data(), dcb.size() * 4};
    u32* dcbs[1] = {dcb.data()};
    u32 sizes[1] = {0x3FFFFC};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr), 0);
    WaitIdle();
}

// Several calls break two rules at once, and the code they return shows which check comes first.
// The rest covers how queue ids are given out, freed and reused, up to the limit of 56.
TEST(GnmCompute, MapChecksAndQueueIds) {
    Gpu();
    // The alignment matters: base + 4 is refused below.
    alignas(256) static u32 ring[1024];
    alignas(4) static u32 read_ptr = 5;
    const VAddr base = reinterpret_cast<VAddr>(ring);
    // Rings and read pointers outside guest memory are refused.
    static u32 outside = 0;
    // The ring is not declared as guest memory yet, so this call has to stay above ring_range.
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 1024, &read_ptr), static_cast<s32>(0x80D17003));
    const ScopedHostRange ring_range{ring, sizeof(ring)};
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 1024, &outside), static_cast<s32>(0x80D17004));
    // The read pointer is null as well, yet the ring's error is returned: the ring is checked
    // first.
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, 0x10000, 1024, nullptr), static_cast<s32>(0x80D17003));
    const ScopedHostRange read_range{&read_ptr, sizeof(read_ptr)};
    // The ring is misaligned here too, but the error for the first argument, 7, comes before it.
    EXPECT_EQ(sceGnmMapComputeQueue(7, 0, base + 1, 1024, &read_ptr), static_cast<s32>(0x80D17000));
    EXPECT_EQ(sceGnmMapComputeQueue(0, 8, base, 1024, &read_ptr), static_cast<s32>(0x80D17001));
    // The size 0 is also wrong, so the ring's alignment is checked before its size.
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base + 4, 0, &read_ptr), static_cast<s32>(0x80D17003));
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 0, &read_ptr), static_cast<s32>(0x80D17002));
    // 768 is a multiple of 256 but not a power of two.
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 768, &read_ptr), static_cast<s32>(0x80D17002));
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 1024,
                                    reinterpret_cast<u32*>(reinterpret_cast<uintptr_t>(&read_ptr) + 2)),
              static_cast<s32>(0x80D17004));
    EXPECT_EQ(sceGnmMapComputeQueueWithPriority(0, 0, base, 1024, &read_ptr, 3), 1);
    // Mapping cleared the read pointer, which held 5 until now; the refused calls did not stop
    // this from starting at 0.
    EXPECT_EQ(read_ptr, 0u);
    EXPECT_EQ(sceGnmMapComputeQueue(1, 2, base, 1024, &read_ptr), 2);
    EXPECT_EQ(sceGnmUnmapComputeQueue(1), 0);
    // The id freed just above is given out again, ahead of the unused 3.
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 1024, &read_ptr), 1);
    // Unknown queues: nothing happens.
    for (const u32 vqid : {0u, 3u, 57u, 1000u}) {
        EXPECT_EQ(sceGnmUnmapComputeQueue(vqid), 0);
        sceGnmDingDong(vqid, 10);
    }
    // 56 queues at most.
    for (u32 vqid = 3; vqid <= 56; ++vqid) {
        EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 1024, &read_ptr), static_cast<s32>(vqid));
    }
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 1024, &read_ptr), static_cast<s32>(0x8EEE00FF));
    // The queues are the process's: the next test starts with none mapped,
    // and, the last freed being the first reused, with vqid 1 next.
    for (u32 vqid = 56; vqid >= 1; --vqid) {
        EXPECT_EQ(sceGnmUnmapComputeQueue(vqid), 0);
    }
}

// Each doorbell gives the ring's new end offset in dwords; the driver submits what lies between
// the previous offset and this one. The rows run in sequence, each starting where the last one
// stopped.
TEST(GnmCompute, DoorbellsSubmitTheNewPartOfTheRing) {
    Gpu();
    alignas(256) static u32 ring[1024];
    // With two-dword packets each even offset is a packet boundary, so the ring can be cut at any
    // of the offsets used below.
    for (u32 i = 0; i < 1024; i += 2) {
        ring[i] = 0xC0001000; // two-dword NOPs
        ring[i + 1] = 0;
    }
    alignas(4) static u32 read_ptr = 0;
    const ScopedHostRange ring_range{ring, sizeof(ring)};
    const ScopedHostRange read_range{&read_ptr, sizeof(read_ptr)};
    const s32 vqid = sceGnmMapComputeQueue(0, 0, reinterpret_cast<VAddr>(ring), 1024, &read_ptr);
    // Needs all queues to be unmapped by earlier tests, with id 1 the next to be given out.
    ASSERT_EQ(vqid, 1);
    const struct {
        u32 offset;
        // Going from 900 to 100 takes two: dwords 900 to 1023, then 0 to 99. Going from 900 to 0
        // takes one, as the head part is empty, and the read pointer ends at 0, not 1024.
        u64 submissions;
        u32 read;
    } rows[] = {
        {100, 1, 100}, {300, 1, 300}, {300, 0, 300}, // the same offset submits nothing
        {900, 1, 900}, {100, 2, 100},                // a wrap: the tail, then the head
        {900, 1, 900}, {0, 1, 0},                    // to the end of the ring
    };
    for (const auto& row : rows) {
        // The counter runs for the whole process, so only the difference across the doorbell is
        // meaningful.
        const u64 before = ZovStats::asc_submits.load();
        sceGnmDingDong(static_cast<u32>(vqid), row.offset);
        WaitIdle();
        EXPECT_EQ(ZovStats::asc_submits.load() - before, row.submissions) << row.offset;
        EXPECT_EQ(read_ptr, row.read) << row.offset;
    }
    // An offset past the ring is refused: nothing is submitted.
    {
        const u64 before = ZovStats::asc_submits.load();
        testing::internal::CaptureStderr();
        // The refusal must also leave the stored offset alone; the next doorbell still goes from 0
        // to 50.
        sceGnmDingDong(static_cast<u32>(vqid), 1025);
        WaitIdle();
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "Doorbell of vqid 1 at offset 1025 past its ring of 1024 dwords"),
                  std::string::npos);
        EXPECT_EQ(ZovStats::asc_submits.load(), before);
        EXPECT_EQ(read_ptr, 0u);
    }
    sceGnmDingDongForWorkload(static_cast<u32>(vqid), 50, 9);
    WaitIdle();
    EXPECT_EQ(read_ptr, 50u);
    // A remapped ring starts again at offset 0.
    EXPECT_EQ(sceGnmUnmapComputeQueue(1), 0);
    ASSERT_EQ(sceGnmMapComputeQueue(0, 0, reinterpret_cast<VAddr>(ring), 1024, &read_ptr), 1);
    const u64 before = ZovStats::asc_submits.load();
    // The same offset as the last doorbell before the unmap. Had the old offset survived, this
    // would submit nothing.
    sceGnmDingDong(1, 50);
    WaitIdle();
    EXPECT_EQ(ZovStats::asc_submits.load() - before, 1u);
    EXPECT_EQ(read_ptr, 50u);
    EXPECT_EQ(sceGnmUnmapComputeQueue(1), 0);
}

// Work queued on a ring that is unmapped ends there: a task suspended on a
// wait never advances the read pointer of the ring mapped into its slot next.
TEST(GnmCompute, UnmapEndsTheSuspendedTaskOfItsSlot) {
    Gpu();
    // The label is atomic because the test thread sets it while the GPU side may be polling it.
    struct Words {
        u32 old_read = 0;
        u32 new_read = 0;
        std::atomic<u32> label{0};
    };
    alignas(256) static u32 old_ring[256];
    alignas(256) static u32 new_ring[256];
    alignas(8) static Words words;
    const auto label = reinterpret_cast<u64>(&words.label);
    // WAIT_REG_MEM until the label equals 1, then a NOP: 9 dwords.
    const u32 wait[] = {0xC0053C00, 3 | (1u << 4), static_cast<u32>(label),
                        static_cast<u32>(label >> 32), 1, 0xFF, 0, 0xC0001000, 0};
    std::copy(std::begin(wait), std::end(wait), old_ring);
    for (u32 i = 0; i < 256; i += 2) {
        new_ring[i] = 0xC0001000;
        new_ring[i + 1] = 0;
    }
    const ScopedHostRange old_range{old_ring, sizeof(old_ring)};
    const ScopedHostRange new_range{new_ring, sizeof(new_ring)};
    const ScopedHostRange words_range{&words, sizeof(words)};
    ASSERT_EQ(sceGnmMapComputeQueue(0, 0, reinterpret_cast<VAddr>(old_ring), 256, &words.old_read),
              1);
    sceGnmDingDong(1, 9);
    // Gives the task time to reach its wait. The label is still 0, so the GPU must be busy and the
    // read pointer unmoved.
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_FALSE(Gpu().IsGpuIdle());
    EXPECT_EQ(words.old_read, 0u);

    // Capturing starts before the unmap, since the message may be printed at any point from here
    // until the GPU is idle.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceGnmUnmapComputeQueue(1), 0);
    ASSERT_EQ(sceGnmMapComputeQueue(0, 0, reinterpret_cast<VAddr>(new_ring), 256, &words.new_read),
              1);
    // Set only once the new ring holds the slot. This fulfils the old wait, so a task that had
    // survived would now finish and move a read pointer.
    words.label = 1;
    sceGnmDingDong(1, 4);
    WaitIdle();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Compute queue 1 was unmapped: the rest of its work is dropped"),
              std::string::npos);
    // Exactly the 4 dwords of the new doorbell, two NOPs; nothing of the old ring's 9 is added.
    EXPECT_EQ(words.new_read, 4u);
    EXPECT_EQ(words.old_read, 0u);
    EXPECT_EQ(sceGnmUnmapComputeQueue(1), 0);
}

// The workload calls keep to small status codes: 3 for a bad argument such as a null output, and
// other nonzero values for a stream or workload out of range.
TEST(GnmCompute, Workloads) {
    u32 stream = 0;
    u64 workload = 9;
    EXPECT_EQ(sceGnmCreateWorkloadStream(0, &stream), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(1, nullptr), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(1, &stream), 0);
    EXPECT_EQ(stream, 1u);
    EXPECT_EQ(sceGnmBeginWorkload(15, &workload), 0);
    EXPECT_EQ(workload, 1u);
    // 15 is the last stream accepted and 16 the first refused. The refusal also clears the output,
    // which held 1 from the call before.
    EXPECT_EQ(sceGnmBeginWorkload(16, &workload), 1);
    EXPECT_EQ(workload, 0u);
    EXPECT_EQ(sceGnmBeginWorkload(1, nullptr), 3);
    EXPECT_EQ(sceGnmEndWorkload(0), 2);
    EXPECT_EQ(sceGnmEndWorkload(1), 0);
    // Probes an id with only a high bit set, which is refused just like 0.
    EXPECT_EQ(sceGnmEndWorkload(u64{1} << 60), 2);
}

} // namespace
