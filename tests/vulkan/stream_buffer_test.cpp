// Buffer objects and the stream ring on lavapipe: names, mapping, watches
// waited for in lap order, and the sparse form where the device has it.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "stop_in_child.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VulkanTest {
namespace {

using VideoCore::MemoryType;

constexpr u64 KiB = 1024;

std::vector<std::string> g_names;

VKAPI_ATTR VkResult VKAPI_CALL RecordName(VkDevice, const VkDebugUtilsObjectNameInfoEXT* info) {
    g_names.emplace_back(info->pObjectName);
    return VK_SUCCESS;
}

class StreamBufferTest : public testing::Test {
protected:
    void TearDown() override {
        scheduler.Wait(SubmitSignalling(scheduler, {}));
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
};

TEST_F(StreamBufferTest, NamesAndMemoryKinds) {
    ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT, &RecordName};
    g_names.clear();
    const VideoCore::Buffer unnamed{instance, 0, 32 * KiB, MemoryType::DeviceLocal};
    const VideoCore::Buffer named{instance, 0x10000, 4 * KiB, MemoryType::HostCached, "GDS Buffer"};
    const VideoCore::StreamBuffer stream{instance, scheduler, MemoryType::Stream, 64 * KiB};
    EXPECT_EQ(g_names, (std::vector<std::string>{"Buffer 0x0:0x8000", "GDS Buffer",
                                                 "Buffer 0x0:0x10000",
                                                 "StreamBuffer(Stream):0x10000"}));
    EXPECT_TRUE(unnamed.mapped_data.empty());
    EXPECT_NE(unnamed.BufferDeviceAddress(), 0u);
    EXPECT_EQ(named.mapped_data.size(), 4 * KiB);
    EXPECT_EQ(named.Offset(0x10123), 0x123u);
    EXPECT_EQ(VideoCore::MemoryTypeName(static_cast<MemoryType>(9)), "Invalid");
}

TEST_F(StreamBufferTest, MapReserveAndCopy) {
    VideoCore::StreamBuffer stream{instance, scheduler, MemoryType::Stream, 64 * KiB};
    const auto [pointer, offset] = stream.Map(100, 0, true);
    ASSERT_NE(pointer, nullptr);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(pointer, stream.mapped_data.data());
    stream.Commit();

    EXPECT_EQ(stream.Reserve(16, 256, true), std::optional<u64>{256});
    EXPECT_EQ(stream.offset, 272u);
    const u32 words[3] = {1, 2, 3};
    const u64 copied = stream.Copy(words, sizeof(words), 64);
    EXPECT_EQ(copied, 320u);
    EXPECT_EQ(std::memcmp(stream.mapped_data.data() + copied, words, sizeof(words)), 0);

    EXPECT_EQ(stream.Map(64 * KiB + 1, 0, true), (std::pair<u8*, u64>{nullptr, 0}));
    EXPECT_EQ(stream.Reserve(64 * KiB + 1, 0, true), std::nullopt);
    const TestSupport::ChildExit exit =
        StopInChild(nullptr, [&] { stream.Copy(words, 64 * KiB + 1, 0); });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("Failed to copy 0x10001 bytes"), std::string::npos) << exit.err;
}

TEST_F(StreamBufferTest, CommitsOfOneTickShareAWatch) {
    VideoCore::StreamBuffer stream{instance, scheduler, MemoryType::Stream, 64 * KiB};
    ASSERT_TRUE(stream.PrepareMap(KiB, 0, false));
    stream.Commit();
    ASSERT_TRUE(stream.PrepareMap(2 * KiB, 0, false));
    stream.Commit();
    ASSERT_EQ(stream.current_watch_cursor, 1u);
    EXPECT_EQ(stream.current_watches[0].tick, scheduler.CurrentTick());
    EXPECT_EQ(stream.current_watches[0].upper_bound, 3 * KiB);
    scheduler.Wait(SubmitSignalling(scheduler, {}));
    ASSERT_TRUE(stream.Reserve(KiB, 0, false));
    EXPECT_EQ(stream.current_watch_cursor, 2u);
}

TEST_F(StreamBufferTest, ANewLapWaitsForWatchesInOrder) {
    VideoCore::StreamBuffer stream{instance, scheduler, MemoryType::Stream, 64 * KiB};
    Gate gate;
    // Three ticks cover 0-16, 16-32 and 32-60 KiB of the first lap.
    const u64 bounds[] = {16 * KiB, 32 * KiB, 60 * KiB};
    u64 ticks[3];
    for (u32 i = 0; i < 3; ++i) {
        ASSERT_TRUE(stream.PrepareMap(bounds[i] - stream.offset, 0, false));
        stream.Commit();
        ticks[i] = SubmitSignalling(scheduler, {}, gate.Handle(), i + 1);
    }
    gate.Open(1);
    scheduler.Wait(ticks[0]);
    // 20 KiB after the wrap needs the second tick, which has not passed.
    EXPECT_FALSE(stream.PrepareMap(20 * KiB, 0, false));
    EXPECT_EQ(stream.offset, 0u);
    // What the first watch freed is usable without waiting.
    ASSERT_TRUE(stream.PrepareMap(10 * KiB, 0, false));
    stream.Commit();
    // Waiting resumes from the second watch and stops there: the third tick stays open.
    gate.Open(2);
    ASSERT_TRUE(stream.PrepareMap(20 * KiB, 0, true));
    EXPECT_TRUE(scheduler.IsFree(ticks[1]));
    EXPECT_FALSE(scheduler.IsFree(ticks[2]));
    stream.Commit();
    gate.Open(3);
    // The gate outlives every submission that waits for it.
    scheduler.Wait(ticks[2]);
}

// The ring fills the stretches ahead of its writes with their pages: the
// bytes of the previous lap there, which the GPU may still read, stay.
TEST_F(StreamBufferTest, FillingAheadKeepsThePreviousLapsBytes) {
    constexpr u64 MiB = 1024 * KiB;
    constexpr u64 Piece = 64 * KiB;
    VideoCore::StreamBuffer stream{instance, scheduler, MemoryType::Stream, 5 * MiB};
    std::vector<u8> bytes(Piece);
    const auto piece_byte = [](u64 offset) { return static_cast<u8>(offset / Piece + 1); };
    for (u64 at = 0; at < 5 * MiB; at += Piece) {
        std::memset(bytes.data(), piece_byte(at), Piece);
        ASSERT_EQ(stream.Copy(bytes.data(), Piece, 0), at);
    }
    scheduler.Wait(SubmitSignalling(scheduler, {}));
    // The second lap enters the second stretch, which fills the third ahead.
    std::memset(bytes.data(), 0xEE, Piece);
    for (u64 at = 0; at <= 2 * MiB; at += Piece) {
        ASSERT_EQ(stream.Copy(bytes.data(), Piece, 0), at);
    }
    const u64 next = 2 * MiB + Piece;
    for (u64 at = next; at < 5 * MiB; at += Piece) {
        const u8* piece = stream.mapped_data.data() + at;
        ASSERT_EQ(piece[0], piece_byte(at)) << at;
        ASSERT_EQ(piece[Piece - 1], piece_byte(at)) << at;
    }
}

// Each stretch is filled once: a later lap finds its pages there, and
// filling them again would cost a kernel walk of every page.
TEST_F(StreamBufferTest, LaterLapsFillNothing) {
    constexpr u64 MiB = 1024 * KiB;
    VideoCore::StreamBuffer stream{instance, scheduler, MemoryType::Stream, 5 * MiB};
    const std::vector<u8> bytes(256 * KiB, 0x5A);
    for (u64 at = 0; at < 5 * MiB; at += bytes.size()) {
        ASSERT_EQ(stream.Copy(bytes.data(), bytes.size(), 0), at);
    }
    // Three stretches of 2 MiB cover 5 MiB, each filled once.
    EXPECT_EQ(stream.filled_stretches, 3u);
    EXPECT_EQ(stream.stretch_fills, 3u);
    scheduler.Wait(SubmitSignalling(scheduler, {}));
    for (int lap = 0; lap < 2; ++lap) {
        for (u64 at = 0; at < 5 * MiB; at += bytes.size()) {
            ASSERT_EQ(stream.Copy(bytes.data(), bytes.size(), 0), at);
        }
        scheduler.Wait(SubmitSignalling(scheduler, {}));
    }
    EXPECT_EQ(stream.stretch_fills, 3u);
}

TEST_F(StreamBufferTest, SparseBuffersHaveNoMemory) {
    const vk::PhysicalDeviceFeatures features = instance.GetPhysicalDevice().getFeatures();
    if (!features.sparseBinding || !features.sparseResidencyBuffer) {
        GTEST_SKIP() << "no sparse buffers on this device";
    }
    const VideoCore::Buffer sparse{instance, 0x100000, 1ULL << 20, MemoryType::Sparse};
    EXPECT_TRUE(sparse.mapped_data.empty());
    EXPECT_FALSE(sparse.is_coherent);
    EXPECT_EQ(sparse.buffer.allocation, VK_NULL_HANDLE);
    EXPECT_NE(sparse.BufferDeviceAddress(), 0u);
}

} // namespace
} // namespace VulkanTest
