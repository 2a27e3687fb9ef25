// The staging pool and its stream buffers on lavapipe. This program runs with
// ZOV_STAGING_KEEP_MB=16: each ring keeps one block however idle.

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "stop_in_child.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace VulkanTest {
namespace {

using VideoCore::MemoryType;
using Vulkan::StagingBufferPool;
using Vulkan::StagingBufferRef;

constexpr u64 MiB = 1ULL << 20;

// Read once, on the first pool: set before any test runs.
[[maybe_unused]] const bool keep_one_block = setenv("ZOV_STAGING_KEEP_MB", "16", 1) == 0;

class StagingTest : public testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }
    // The GPU passes every tick handed out so far, and the scheduler knows it.
    void Drain() {
        scheduler.Wait(SubmitSignalling(scheduler, {}));
    }

    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
};

TEST(StagingKeepTest, KeepBlocksFromTheEnvironment) {
    struct Case {
        const char* text;
        u64 blocks;
    };
    const Case cases[] = {{nullptr, 32}, {"0", 0}, {"100", 6}, {"16", 1}, {"15", 0}, {"x", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::StagingKeepBlocks(c.text), c.blocks) << (c.text ? c.text : "unset");
    }
}

TEST(StagingKeepTest, DedicatedSizes) {
    struct Case {
        u64 size;
        u64 rounded;
    };
    const Case cases[] = {
        {0, 65536},          {1, 65536},          {65536, 65536},       {262145, 327680},
        {16777217, 20971520}, {33554433, 41943040}, {40000000, 41943040},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StagingBufferPool::RoundAllocationSize(c.size), c.rounded) << c.size;
    }
}

TEST_F(StagingTest, RequestsGoToRingsOrDedicatedBuffers) {
    StagingBufferPool pool{instance, scheduler};
    StagingBufferPool::Ring& ring = pool.GetRing(MemoryType::HostUncached);
    EXPECT_EQ(ring.blocks.size(), StagingBufferPool::PREWARM_BLOCKS);
    EXPECT_TRUE(pool.GetRing(MemoryType::HostCached).blocks.empty());
    for (const auto& block : ring.blocks) {
        const auto& bytes = block.buffer->mapped_data;
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0; }));
    }

    const StagingBufferRef whole = pool.Request(16 * MiB, MemoryType::HostUncached);
    EXPECT_EQ(whole.buffer, ring.blocks[0].buffer.get());
    EXPECT_EQ(whole.offset, 0u);
    EXPECT_EQ(whole.mapped, ring.blocks[0].buffer->mapped_data.data());

    const StagingBufferRef larger = pool.Request(16 * MiB + 1, MemoryType::HostUncached);
    EXPECT_EQ(larger.buffer->size_bytes, 20971520u);
    EXPECT_EQ(pool.GetLargeCache(MemoryType::HostUncached).size(), 1u);

    const StagingBufferRef deferred = pool.Request(1, MemoryType::HostUncached, 0, true);
    EXPECT_EQ(deferred.buffer->size_bytes, 65536u);
    EXPECT_EQ(deferred.offset, 0u);

    // A ring of another type grows its first block on demand; device-local
    // memory has no host address.
    const StagingBufferRef scratch = pool.Request(1000, MemoryType::DeviceLocal, 256);
    EXPECT_EQ(scratch.mapped, nullptr);
    EXPECT_EQ(pool.GetRing(MemoryType::DeviceLocal).blocks.size(), 1u);
    const StagingBufferRef aligned = pool.Request(10, MemoryType::DeviceLocal, 256);
    EXPECT_EQ(aligned.offset, 1024u);
    pool.FreeDeferred(deferred);
}

TEST_F(StagingTest, DedicatedReuseWindowTiesAndHeldBuffers) {
    StagingBufferPool pool{instance, scheduler};
    const StagingBufferRef first = pool.RequestLarge(40000000, MemoryType::HostCached, true);
    const StagingBufferRef second = pool.RequestLarge(40000000, MemoryType::HostCached, true);
    EXPECT_EQ(first.buffer->size_bytes, 41943040u);
    EXPECT_NE(first.buffer, second.buffer); // the first is held

    // Released, but the GPU has not passed the release tick yet.
    pool.FreeDeferred(second);
    pool.FreeDeferred(first);
    const StagingBufferRef busy = pool.RequestLarge(33554433, MemoryType::HostCached, false);
    EXPECT_NE(busy.buffer, first.buffer);
    EXPECT_NE(busy.buffer, second.buffer);
    EXPECT_EQ(busy.buffer->size_bytes, 41943040u);

    // Equal sizes, all free: the first in the list wins.
    Drain();
    EXPECT_EQ(pool.RequestLarge(33554433, MemoryType::HostCached, false).buffer, first.buffer);
    EXPECT_EQ(pool.RequestLarge(40000000, MemoryType::HostCached, false).buffer, second.buffer);
    // Outside the window: a quarter larger than the request and above its rounded size.
    EXPECT_EQ(pool.RequestLarge(30000000, MemoryType::HostCached, false).buffer->size_bytes,
              33554432u);
    EXPECT_EQ(pool.GetLargeCache(MemoryType::HostCached).size(), 4u);
    Drain();
}

TEST_F(StagingTest, FreeDeferredTwiceStops) {
    StagingBufferPool pool{instance, scheduler};
    const StagingBufferRef held = pool.Request(4096, MemoryType::HostUncached, 0, true);
    pool.FreeDeferred(held);
    // The child makes no driver call.
    const TestSupport::ChildExit exit = StopInChild(nullptr, [&] { pool.FreeDeferred(held); });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("Assertion Failed!\nFreeDeferred on an allocation that is not held"),
              std::string::npos)
        << exit.err;
    const StagingBufferRef ring = pool.Request(4096, MemoryType::HostUncached);
    const TestSupport::ChildExit not_dedicated =
        StopInChild(nullptr, [&] { pool.FreeDeferred(ring); });
    EXPECT_EQ(not_dedicated.code, 23);
}

TEST_F(StagingTest, OversizedDirectRingRequestStops) {
    StagingBufferPool pool{instance, scheduler};
    StagingBufferPool::Ring& ring = pool.GetRing(MemoryType::HostUncached);
    const TestSupport::ChildExit exit = StopInChild(nullptr, [&] {
        // Only the new block's creation reaches the driver.
        pool.RequestFromRing(ring, 16 * MiB + 1, 0, MemoryType::HostUncached);
    });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("does not fit a block"), std::string::npos) << exit.err;
}

TEST_F(StagingTest, IdleMemoryIsTrimmedAfter3000Frames) {
    StagingBufferPool pool{instance, scheduler};
    StagingBufferPool::Ring& ring = pool.GetRing(MemoryType::HostUncached);
    const VideoCore::Buffer* const kept = ring.blocks[1].buffer.get();
    pool.Request(16 * MiB, MemoryType::HostUncached); // block 0, frame 0
    pool.TickFrame();
    // Block 0 is busy: the request moves on to block 1 at frame 1.
    EXPECT_EQ(pool.Request(16 * MiB, MemoryType::HostUncached).buffer, kept);
    EXPECT_EQ(ring.current, 1u);
    const VideoCore::Buffer* const dedicated =
        pool.Request(32 * MiB, MemoryType::HostUncached).buffer; // frame 1
    Drain();
    for (int frame = 2; frame < 3000; ++frame) {
        pool.TickFrame();
    }
    EXPECT_EQ(ring.blocks.size(), 8u); // frame 2999: nothing idle for 3000 frames
    pool.TickFrame();                  // frame 3000
    // Blocks 7 to 2 and block 0 went; block 1, used at frame 1, stays as current.
    ASSERT_EQ(ring.blocks.size(), 1u);
    EXPECT_EQ(ring.blocks[0].buffer.get(), kept);
    EXPECT_EQ(ring.current, 0u);
    EXPECT_EQ(pool.GetLargeCache(MemoryType::HostUncached).size(), 1u);
    pool.TickFrame(); // frame 3001: the dedicated buffer goes, the kept block stays
    EXPECT_TRUE(pool.GetLargeCache(MemoryType::HostUncached).empty());
    EXPECT_EQ(ring.blocks.size(), 1u);
    EXPECT_EQ(ring.blocks[0].buffer.get(), kept);
    (void)dedicated;
}

TEST_F(StagingTest, RemovingTheCurrentBlockRestartsAtBlockZero) {
    StagingBufferPool pool{instance, scheduler};
    StagingBufferPool::Ring& ring = pool.GetRing(MemoryType::HostUncached);
    // Blocks 0 to 6 filled at frame 0; the last request leaves block 6 current.
    for (int i = 0; i < 7; ++i) {
        pool.Request(16 * MiB, MemoryType::HostUncached);
    }
    EXPECT_EQ(ring.current, 6u);
    Drain();
    for (int frame = 1; frame <= 3000; ++frame) {
        pool.TickFrame();
    }
    // Block 7 and then block 6 (current) went first, then 5 to 1; block 0 is kept.
    ASSERT_EQ(ring.blocks.size(), 1u);
    EXPECT_EQ(ring.current, 0u);
    const StagingBufferRef next = pool.Request(64, MemoryType::HostUncached);
    EXPECT_EQ(next.buffer, ring.blocks[0].buffer.get());
}

// Uploads through the ring, wrapping within a block, copied by the GPU and read
// back byte for byte.
TEST_F(StagingTest, UploadsSurviveARingWrap) {
    StagingBufferPool pool{instance, scheduler};
    constexpr u64 Chunk = 6 * MiB;
    constexpr int Chunks = 6;
    const VideoCore::Buffer target{instance, 0, Chunk * Chunks, MemoryType::DeviceLocal};
    std::vector<StagingBufferRef> refs;
    for (int i = 0; i < Chunks; ++i) {
        const StagingBufferRef ref = pool.Request(Chunk, MemoryType::HostUncached, 4);
        refs.push_back(ref);
        std::vector<u32> words(Chunk / 4);
        std::iota(words.begin(), words.end(), u32(i) << 24);
        std::memcpy(ref.mapped, words.data(), Chunk);
        ref.Flush();
        RecordAndSubmit(scheduler, [&](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBuffer(ref.buffer->Handle(), target.Handle(),
                              vk::BufferCopy{ref.offset, Chunk * i, Chunk});
        });
        pool.TickFrame();
    }
    // The third upload wrapped to offset 0 of the first block.
    EXPECT_EQ(refs[0].buffer, refs[2].buffer);
    EXPECT_EQ(refs[2].offset, 0u);
    EXPECT_EQ(refs[1].offset, Chunk);

    const StagingBufferRef readback = pool.Request(Chunk * Chunks, MemoryType::HostCached);
    RecordAndSubmit(scheduler, [&](vk::CommandBuffer cmdbuf) {
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        cmdbuf.copyBuffer(target.Handle(), readback.buffer->Handle(),
                          vk::BufferCopy{0, readback.offset, Chunk * Chunks});
    });
    readback.Invalidate();
    const u32* words = reinterpret_cast<const u32*>(readback.mapped);
    for (int i = 0; i < Chunks; ++i) {
        for (u64 w = 0; w < Chunk / 4; w += 4097) {
            ASSERT_EQ(words[i * Chunk / 4 + w], (u32(i) << 24) + w) << i << " " << w;
        }
        ASSERT_EQ(words[(i + 1) * Chunk / 4 - 1], (u32(i) << 24) + Chunk / 4 - 1);
    }
}

TEST_F(StagingTest, StreamBufferLapsAndAtoms) {
    VideoCore::StreamBuffer stream{instance, scheduler, MemoryType::HostUncached, 65536};
    // Exactly the buffer fits; one byte more never does.
    EXPECT_FALSE(stream.PrepareMap(65537, 0, true));
    ASSERT_TRUE(stream.PrepareMap(65536, 0, false));
    stream.Commit();
    EXPECT_EQ(stream.LastTick(), scheduler.CurrentTick());

    // The next lap must wait for tick 1: refused without waiting, then resumed.
    Gate gate;
    const u64 tick = SubmitSignalling(scheduler, {}, gate.Handle(), 1);
    EXPECT_FALSE(stream.PrepareMap(1024, 0, false));
    EXPECT_EQ(stream.offset, 0u);
    gate.Open(1);
    EXPECT_TRUE(stream.PrepareMap(1024, 0, true));
    EXPECT_TRUE(scheduler.GetWorkSemaphore()->IsFree(tick));
    stream.Commit();
    EXPECT_EQ(stream.offset, 1024u);

    // A non-coherent mapping widens to whole atoms at atom-aligned offsets.
    stream.is_coherent = false;
    stream.non_coherent_atom_size = 64;
    ASSERT_TRUE(stream.PrepareMap(100, 256, false));
    EXPECT_EQ(stream.offset, 1024u);
    EXPECT_EQ(stream.mapped_size, 128u);
    stream.Commit();
    ASSERT_TRUE(stream.PrepareMap(100, 0, false));
    EXPECT_EQ(stream.offset, 1152u);
    EXPECT_EQ(stream.mapped_size, 128u);
    // What the allocator flushes for it with that atom: whole atoms of the memory.
    const Vulkan::MemoryRange flushed = Vulkan::NonCoherentRange(0, 65536, 65536, 64, 1152, 100);
    EXPECT_EQ(flushed.offset, 1152u);
    EXPECT_EQ(flushed.size, 128u);
    stream.Commit();
    stream.is_coherent = true;
    Drain();
}

} // namespace
} // namespace VulkanTest
