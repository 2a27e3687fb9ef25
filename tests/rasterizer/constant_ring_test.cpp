// The constant ring on lavapipe: allocations never cross the end of the
// buffer and reuse it only once the GPU has finished the stamped bytes; a
// posted stage's small read-only buffers are copied at post time and bound
// from the copy, the rest are left to record time as pending reads, which
// the constant engine's waits then honour.

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_sharp.h"
#include "guest_pages.h"
#include "rasterizer_parts.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

using RasterizerTest::GuestBuffer;

using namespace std::chrono_literals;
using Vulkan::ConstantRing;

constexpr VAddr kOrigin = GuestPages::kBase + (5ULL << 30);
constexpr u64 kMapped = 64 * GuestPages::kPage;

class ConstantRingTest : public testing::Test,
                         protected RasterizerTest::DrawPipeSwitch,
                         protected RasterizerTest::RasterizerParts {
protected:
    ConstantRingTest() : DrawPipeSwitch{"1"} {
        GuestPages::Map(kOrigin, kMapped);
        for (u64 i = 0; i < kMapped / 4; ++i) {
            reinterpret_cast<u32*>(kOrigin)[i] = static_cast<u32>(i);
        }
        rasterizer.MapMemory(kOrigin, kMapped);
    }
    ~ConstantRingTest() override {
        liverpool.SendCommand<true>([this] { rasterizer.DrainDrawPipe(261, 0, "test"); });
        scheduler.Finish();
        rasterizer.UnmapMemory(kOrigin, kMapped);
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    ConstantRing& ring = *rasterizer.GetConstantRing();
};

TEST_F(ConstantRingTest, AnAllocationNeverCrossesTheEndOfTheBuffer) {
    const auto [first, first_offset] = ring.Allocate(ConstantRing::kSize - 1024, 256);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first_offset, 0u);

    // 4 KiB would cross the end: it starts the next lap, whose first bytes
    // the GPU may still read. Nothing is stamped yet: the ring is full.
    EXPECT_EQ(ring.Allocate(4096, 256).first, nullptr);
    EXPECT_EQ(ring.Position(), ConstantRing::kSize - 1024);

    // The recording thread's stamps: the first lap was read by this tick's
    // work; the next stamp, in a later tick, publishes it.
    ring.Stamp(ConstantRing::kSize - 1024);
    scheduler.Flush();
    ring.Stamp(ConstantRing::kSize);
    scheduler.Finish();

    const auto [second, second_offset] = ring.Allocate(4096, 256);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second_offset, 0u);
    EXPECT_EQ(ring.Position(), ConstantRing::kSize + 4096);
    EXPECT_EQ(ring.Retired(), ConstantRing::kSize - 1024);
    // Too large for the ring at all.
    EXPECT_EQ(ring.Allocate(ConstantRing::kSize + 1, 256).first, nullptr);
}

// Stage B is held in a task while the command thread collects two stages
// and then asks to overwrite guest memory.
TEST_F(ConstantRingTest, SmallConstantsAreCopiedAtPostTimeAndTheRestWaitForTheirPacket) {
    const u64 alignment = std::max(instance.UniformMinAlignment(), instance.StorageMinAlignment());
    const VAddr small = kOrigin + 0x100;
    const VAddr large = kOrigin + 0x4000;
    const VAddr written = kOrigin + 0xC000;
    Shader::Info info{};
    info.pgm_hash = 0x57;
    info.buffers.push_back(GuestBuffer(small, 1, 256));             // copied
    info.buffers.push_back(GuestBuffer(large, 1, (16 << 10) + 4));  // too large: read later
    info.buffers.push_back(GuestBuffer(written, 1, 64, true));      // written: noted as such
    Shader::BufferResource flat{};
    flat.buffer_type = Shader::BufferType::Flatbuf;
    info.buffers.push_back(flat);
    info.flattened_ud_buf = {7, 8, 9};
    // As many small buffers as a stage holds: all fit the stage's list.
    Shader::Info many{};
    const auto many_at = [](u32 i) { return kOrigin + 0x10000 + i * 0x100; };
    for (u32 i = 0; i < Vulkan::Rasterizer::MaxRingBindings; ++i) {
        many.buffers.push_back(GuestBuffer(many_at(i), 1, 64));
    }

    static std::atomic<bool> release{false};
    release = false;
    const VideoCore::OrderedTask hold = [](VideoCore::RasterizerInterface&, const void*) {
        while (!release.load()) {
            std::this_thread::sleep_for(1ms);
        }
    };
    const VideoCore::OrderedTask nothing = [](VideoCore::RasterizerInterface&, const void*) {};

    Vulkan::Rasterizer::RingBindings bindings;
    Vulkan::Rasterizer::RingBindings many_bindings;
    bool posted = false;
    bool write_pending = false;
    // Whether stage B had been released when each wait returned.
    bool after_unread = true;
    bool after_copied = true;
    bool after_left = false;
    u64 skipped = 0;
    liverpool.SendCommand<true>([&] {
        posted = rasterizer.RunInOrder(hold, nullptr, 0, 0, false); // packet 1
        rasterizer.CollectRingBindings(info, nullptr, false, bindings);
        rasterizer.CollectRingBindings(many, nullptr, false, many_bindings);
        rasterizer.RunInOrder(nothing, nullptr, 0, 0, false); // packet 2: the draw
        write_pending = rasterizer.PendingWriteOverlaps(written, 64);
        std::thread releaser{[] {
            std::this_thread::sleep_for(100ms);
            release = true;
        }};
        rasterizer.WaitForPendingReads(kOrigin + 0x20000, 256);
        after_unread = release.load();
        rasterizer.WaitForPendingReads(small, 256);
        after_copied = release.load();
        skipped = rasterizer.constram_waits_skipped;
        rasterizer.WaitForPendingReads(large + 0x1000, 4);
        after_left = release.load();
        releaser.join();
    });
    ASSERT_TRUE(posted);
    EXPECT_TRUE(write_pending);
    EXPECT_FALSE(after_unread) << "no packet reads the range";
    EXPECT_FALSE(after_copied) << "the packet reads the ring's copy";
    EXPECT_EQ(skipped, 2u);
    EXPECT_TRUE(after_left) << "the packet reads guest memory";

    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[0].index, 0u);
    EXPECT_EQ(bindings[0].size, 256u);
    EXPECT_EQ(bindings[0].address, small);
    EXPECT_EQ(bindings[1].index, 3u);
    EXPECT_EQ(bindings[1].size, 12u);
    EXPECT_EQ(bindings[1].address, 0u);
    ASSERT_EQ(many_bindings.size(), Vulkan::Rasterizer::MaxRingBindings);
    for (u32 i = 0; i < many_bindings.size(); ++i) {
        EXPECT_EQ(many_bindings[i].index, i);
        EXPECT_EQ(many_bindings[i].offset % alignment, 0u) << i;
    }

    // Recorded later, after the game rewrote the small buffer: the draw binds
    // the copy, which holds the values of post time.
    const std::vector<u8> before(reinterpret_cast<const u8*>(small),
                                 reinterpret_cast<const u8*>(small) + 256);
    std::memset(reinterpret_cast<void*>(small), 0xEE, 256);
    rasterizer.ring_stages[0] = {&info, bindings.data(), static_cast<u32>(bindings.size())};
    rasterizer.num_ring_stages = 1;
    std::array<const Shader::Info*, 6> stages{};
    stages[static_cast<size_t>(Shader::SwStage::Fragment)] = &info;
    ASSERT_TRUE(rasterizer.BindStages(stages, false));
    rasterizer.num_ring_stages = 0;
    ASSERT_EQ(rasterizer.buffer_infos.size(), 4u);
    const vk::DescriptorBufferInfo& copied = rasterizer.buffer_infos[0];
    EXPECT_EQ(copied.buffer, ring.Handle());
    EXPECT_EQ(copied.offset, bindings[0].offset);
    EXPECT_EQ(copied.range, 256u);
    const u8* held = ring.Data() + copied.offset;
    EXPECT_EQ(std::vector<u8>(held, held + 256), before);
    const vk::DescriptorBufferInfo& flat_copy = rasterizer.buffer_infos[3];
    EXPECT_EQ(flat_copy.buffer, ring.Handle());
    u32 flat_words[3];
    std::memcpy(flat_words, ring.Data() + flat_copy.offset, sizeof(flat_words));
    EXPECT_EQ(flat_words[0], 7u);
    EXPECT_EQ(flat_words[2], 9u);
    EXPECT_NE(rasterizer.buffer_infos[1].buffer, ring.Handle());
    EXPECT_NE(rasterizer.buffer_infos[2].buffer, ring.Handle());
}

} // namespace
