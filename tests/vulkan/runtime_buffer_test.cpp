// The transfer runtime's buffer transfers and its one pending barrier on
// lavapipe with synchronization validation: a barrier the runtime fails to
// emit shows as a hazard, one it emits needlessly as a new epoch.

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "scheduler_fixture.h"
#include "stop_in_child.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_toggles.h"

// The guest runtime's switch mask, owned here in place of the runtime.
std::atomic<u64> runtime_disabled_optimizations{0};

namespace VulkanTest {
namespace {

using VideoCore::MemoryType;
using Stage = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;

// Sizes seen by CountUpdate, in call order. The vector is global because a Vulkan entry point has
// no parameter for test state, so a test clears it before each measurement.
std::vector<u64> g_update_sizes;
// Must hold the original entry before CountUpdate is installed; otherwise the forwarding call
// would go through null or back into the hook.
PFN_vkCmdUpdateBuffer g_real_update = nullptr;

VKAPI_ATTR void VKAPI_CALL CountUpdate(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset,
                                       VkDeviceSize size, const void* data) {
    // The size is noted and the call is then forwarded, so the update still reaches the buffer and
    // its contents can be compared later.
    g_update_sizes.push_back(size);
    g_real_update(cmd, buffer, offset, size, data);
}

// Gives each test its own scheduler, runtime and two buffers. Members are built in declaration
// order and destroyed in reverse, so the buffers go before the runtime and scheduler they were
// used with.
class RuntimeBufferTest : public testing::Test {
protected:
    void TearDown() override {
        // Finishing first lets the validation check cover work that was still recorded when the
        // test body ended.
        scheduler.Finish();
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Flushes when an operation on fresh state produced a new epoch.
    template <typename F>
    bool Flushes(F&& operation) {
        // A flush with something pending starts a new epoch and one with nothing pending does not,
        // so comparing the epoch before and after reveals whether the operation emitted a barrier.
        const u32 epoch = runtime.AccessEpoch();
        operation();
        return runtime.AccessEpoch() != epoch;
    }

    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    // The 64 KiB size equals the 0x10000 used below to mean the whole buffer. Host-cached memory
    // lets a test read results through mapped_data.
    VideoCore::Buffer a{instance, 0, 64 * 1024, MemoryType::HostCached};
    VideoCore::Buffer b{instance, 0, 64 * 1024, MemoryType::HostCached};
};

TEST_F(RuntimeBufferTest, HazardsFlushOnce) {
    const auto read = [&](const VideoCore::Buffer& buffer, u64 offset, u64 size) {
        runtime.AccessBuffer(&buffer, offset, size, Stage::eVertexShader, AccessBit::eShaderRead);
    };
    const auto write = [&](const VideoCore::Buffer& buffer, u64 offset, u64 size) {
        runtime.AccessBuffer(&buffer, offset, size, Stage::eComputeShader, AccessBit::eShaderWrite);
    };
    // Builds regions of 0x100 bytes spaced 0x2000 apart, with equal source and destination
    // offsets. Four regions end at 0x6100 and five at 0x8100.
    const auto copies = [](u32 count) {
        std::vector<vk::BufferCopy> list;
        for (u32 i = 0; i < count; ++i) {
            list.push_back({i * 0x2000u, i * 0x2000u, 0x100});
        }
        return list;
    };
    struct Case {
        const char* name;
        std::function<void()> pending;
        std::function<void()> operation;
        bool flushes;
    };
    // The pending write at 0x1000 lies between the first two regions. Up to four regions are
    // compared one by one and miss it, while five are merged into 0 to 0x8100, which covers it.
    // The read at 0x3000 is widened to its 4 KiB page, so a fill at 0x3FFC conflicts and one at
    // 0x4000 does not.
    const Case cases[] = {
        {"4 copies check each copy: a write between them is no conflict",
         [&] { write(a, 0x1000, 0x100); }, [&] { runtime.CopyBuffer(&a, &b, copies(4)); }, false},
        {"5 copies check the bounding range, which covers the gap",
         [&] { write(a, 0x1000, 0x100); }, [&] { runtime.CopyBuffer(&a, &b, copies(5)); }, true},
        {"an empty list does nothing", [&] { write(a, 0, 0x10000); },
         [&] { runtime.CopyBuffer(&a, &b, {}); }, false},
        {"a source over a read does not wait", [&] { read(a, 0, 0x100); },
         [&] { runtime.CopyBuffer(&a, &b, copies(1)); }, false},
        {"a destination over a read waits", [&] { read(b, 0, 0x100); },
         [&] { runtime.CopyBuffer(&a, &b, copies(1)); }, true},
        {"a source over a write waits", [&] { write(a, 0xFF, 1); },
         [&] { runtime.CopyBuffer(&a, &b, copies(1)); }, true},
        {"a fill over a read waits", [&] { read(b, 0x3000, 4); },
         [&] { runtime.FillBuffer(&b, 0x3FFC, 4, 0); }, true},
        {"a fill beside a read does not", [&] { read(b, 0x3000, 4); },
         [&] { runtime.FillBuffer(&b, 0x4000, 4, 0); }, false},
        {"a zero-byte fill does nothing", [&] { write(b, 0, 0x10000); },
         [&] { runtime.FillBuffer(&b, 0x100, 0, 0); }, false},
        {"an update over a write waits", [&] { write(b, 0x20, 4); },
         [&] { runtime.UpdateBuffer(&b, 0, std::vector<u8>(64, 1)); }, true},
    };
    for (const Case& c : cases) {
        // Drops what the previous case left pending. The setup access then runs outside Flushes,
        // so only the operation under test can change the measured epoch.
        runtime.FlushBarriers();
        c.pending();
        EXPECT_EQ(Flushes(c.operation), c.flushes) << c.name;
    }
    // Only copies of bytes: no empty-list leftovers.
    runtime.FlushBarriers();
    EXPECT_FALSE(Flushes([&] { runtime.CopyBuffer(&a, &b, {}); }));
    // Passing true includes reads, so this shows that the empty copy noted neither a read nor a
    // write on the source.
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 0, 0x10000, true));
}

TEST_F(RuntimeBufferTest, AccessNotesWidenReadsAndKeepWritesExact) {
    using Vulkan::Access;
    // The read covers 5000 to 5100 but is noted as the whole page 4096 to 8192. The four checks
    // below probe one byte on either side of both page edges.
    runtime.AccessBuffer(&a, 5000, 100, Stage::eFragmentShader, AccessBit::eShaderRead);
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 4095, 1, true));
    EXPECT_TRUE(runtime.IsBufferAccessed(&a, 4096, 1, true));
    EXPECT_TRUE(runtime.IsBufferAccessed(&a, 8191, 1, true));
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 8192, 1, true));
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 4096, 4096, false)) << "reads only when asked";
    EXPECT_FALSE(runtime.IsBufferAccessed(&b, 4096, 4096, true)) << "another buffer";
    runtime.FlushBarriers();

    {
        // Inside this scope coarse read tracking is off, so the same read is noted as exactly 5000
        // to 5100.
        ToggleScope exact{ZovToggle::CoarseReadTracking};
        runtime.AccessBuffer(&a, 5000, 100, Stage::eFragmentShader, AccessBit::eShaderRead);
        EXPECT_FALSE(runtime.IsBufferAccessed(&a, 4999, 1, true));
        EXPECT_TRUE(runtime.IsBufferAccessed(&a, 5000, 100, true));
        EXPECT_FALSE(runtime.IsBufferAccessed(&a, 5100, 1, true));
    }
    runtime.FlushBarriers();

    // An access that both reads and writes is treated as a write and stays exact. Byte 4999 is
    // free even with reads included, so no widened read is noted beside it.
    runtime.AccessBuffer(&a, 5000, 100, Stage::eComputeShader,
                         AccessBit::eShaderRead | AccessBit::eShaderWrite);
    EXPECT_TRUE(runtime.IsBufferAccessed(&a, 5099, 1, false));
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 4999, 1, true));
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 5100, 1, true));
    runtime.FlushBarriers();

    // A zero-byte note has no range and adds no stage.
    runtime.AccessBuffer(&a, 0, 0, Stage::eComputeShader, AccessBit::eShaderWrite);
    EXPECT_FALSE(Flushes([&] { runtime.FlushBarriers(); }));
    // Indirect-argument reads are neither kind: only their stage joins the barrier.
    runtime.AccessBuffer(&a, 0, 64, Stage::eDrawIndirect, AccessBit::eIndirectCommandRead);
    // No range is noted for this access, yet the flush that follows still starts a new epoch
    // because the stage is pending.
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 0, 0x10000, true));
    EXPECT_TRUE(Flushes([&] { runtime.FlushBarriers(); }));
    EXPECT_FALSE(Flushes([&] { runtime.FlushBarriers(); })) << "nothing pending";
}

TEST_F(RuntimeBufferTest, TheMemoInsertsOncePerEpoch) {
    const auto note = [&] {
        runtime.AccessBuffer(&a, 0x100, 0x40, Stage::eComputeShader, AccessBit::eShaderWrite);
    };
    note();
    // Forget the tracker's copy: a repeated note in this epoch trusts the memo.
    runtime.GetBarrierTracker().Clear();
    // Same buffer, range, stage and access in the same epoch: the memo skips the insertion, so the
    // cleared tracker stays empty and the next check finds nothing.
    note();
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 0x100, 0x40, false));
    // The new epoch makes the memo entry stale, so the following note is inserted again.
    runtime.FlushBarriers();
    note();
    EXPECT_TRUE(runtime.IsBufferAccessed(&a, 0x100, 0x40, false));
    {
        // With the memo off, a repeat within the same epoch reaches the tracker, so clearing it no
        // longer hides the access.
        ToggleScope no_memo{ZovToggle::AccessMemo};
        runtime.GetBarrierTracker().Clear();
        note();
        EXPECT_TRUE(runtime.IsBufferAccessed(&a, 0x100, 0x40, false));
    }
}

TEST_F(RuntimeBufferTest, UpdatesGoInPiecesAndAreNotedOnce) {
    // Save the real function before the next line replaces the dispatcher entry.
    g_real_update = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdUpdateBuffer;
    ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdUpdateBuffer, &CountUpdate};
    std::vector<u8> bytes(65536);
    std::iota(bytes.begin(), bytes.end(), u8{0});
    g_update_sizes.clear();
    runtime.UpdateBuffer(&a, 0, bytes);
    EXPECT_EQ(g_update_sizes, (std::vector<u64>{32768, 32768}));
    g_update_sizes.clear();
    runtime.UpdateBuffer(&b, 0, std::span{bytes}.first(40000));
    // Pieces hold at most 32768 bytes, so 40000 splits into 32768 and a remainder of 7232.
    EXPECT_EQ(g_update_sizes, (std::vector<u64>{32768, 7232}));
    // The noted write spans both pieces and ends exactly at 40000, with no page widening.
    EXPECT_TRUE(runtime.IsBufferAccessed(&b, 39999, 1, false));
    EXPECT_FALSE(runtime.IsBufferAccessed(&b, 40000, 1, true));
    g_update_sizes.clear();
    runtime.UpdateBuffer(&b, 0, {});
    EXPECT_TRUE(g_update_sizes.empty());
    // The updates are only recorded until now; the mapped bytes may be compared once the GPU has
    // finished.
    scheduler.Finish();
    EXPECT_EQ(std::memcmp(a.mapped_data.data(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(std::memcmp(b.mapped_data.data(), bytes.data(), 40000), 0);

    // Offset 2 breaks the multiple-of-4 rule that Vulkan sets for buffer updates, while the size
    // of 8 meets it, so the offset alone triggers the stop. It runs in a child because the process
    // exits.
    const TestSupport::ChildExit exit =
        StopInChild(nullptr, [&] { runtime.UpdateBuffer(&a, 2, std::span{bytes}.first(8)); });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("must be multiples of 4"), std::string::npos) << exit.err;
}

// The same chain, recorded directly and through recorder workers, reads back
// as computed on the host and without a hazard.
TEST(RuntimeChainTest, ChainedTransfersMatchTheHost) {
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    for (const bool workers : {false, true}) {
        Vulkan::Scheduler scheduler{instance, workers};
        Vulkan::Runtime runtime{instance, scheduler};
        // Device-local, so its contents are judged through what is copied into b.
        VideoCore::Buffer a{instance, 0, 16384, MemoryType::DeviceLocal};
        VideoCore::Buffer b{instance, 0, 16384, MemoryType::HostCached};
        // These vectors model b and a on the host. Both start at zero, as do the buffers, through
        // the memset on b and the first fill on a.
        std::vector<u8> host(16384, 0);
        std::vector<u8> a_host(16384, 0);
        std::memset(b.mapped_data.data(), 0, b.mapped_data.size());
        runtime.FillBuffer(&a, 0, 16384, 0);
        for (u32 round = 0; round < 50; ++round) {
            // Repeats round + 1 in all four bytes, so the byte-wise memset below produces the same
            // pattern. The largest value is 50, which fits a byte.
            const u32 value = 0x01010101u * (round + 1);
            // Moves by 256 bytes and wraps after 32 rounds, so consecutive 1024-byte fills overlap
            // and must be ordered by barriers. Near the end of the cycle a fill also reaches past
            // 8192 into bytes written by earlier updates.
            const u64 fill_at = (round * 256) % 8192;
            runtime.FillBuffer(&a, fill_at, 1024, value);
            std::memset(a_host.data() + fill_at, round + 1, 1024);
            std::vector<u8> inline_bytes(64, u8(0xA0 + round));
            runtime.UpdateBuffer(&a, 8192 + round * 64, inline_bytes);
            std::memcpy(a_host.data() + 8192 + round * 64, inline_bytes.data(), 64);
            std::vector<vk::BufferCopy> regions;
            // Gives one to seven regions, so both the per-region check and the bounding-range
            // check are used. Sources stay inside the fresh fill: the seventh ends at fill_at +
            // 896. Destinations start below 16000, so 128 bytes still fit in 16384.
            for (u32 i = 0; i < (round % 7) + 1; ++i) {
                regions.push_back({fill_at + i * 128, (round * 512 + i * 256) % 16000, 128});
            }
            runtime.CopyBuffer(&a, &b, regions);
            for (const vk::BufferCopy& r : regions) {
                std::memcpy(host.data() + r.dstOffset, a_host.data() + r.srcOffset, r.size);
            }
            // Copies back from b right after writing it, which makes b's new bytes a source and
            // needs another barrier. The target is the last 4 KiB of a. The zero-size region must
            // be dropped, since Vulkan does not allow one in a copy.
            runtime.CopyBuffer(&b, &a, std::vector<vk::BufferCopy>{{0, 12288, 4096}, {0, 0, 0}});
            std::memcpy(a_host.data() + 12288, host.data(), 4096);
            // Flushes after rounds 9, 19, 29, 39 and 49, so the dependencies also have to hold
            // across those points.
            if (round % 10 == 9) {
                scheduler.Flush();
            }
        }
        // The last copies leave accesses pending, so their barrier is recorded before the final
        // Finish and the host's read of b.
        runtime.FlushBarriers();
        scheduler.Finish();
        EXPECT_EQ(std::memcmp(b.mapped_data.data(), host.data(), host.size()), 0)
            << (workers ? "with workers" : "direct");
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "")
            << (workers ? "with workers" : "direct");
    }
}

} // namespace
} // namespace VulkanTest
