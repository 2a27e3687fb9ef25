// The constant ring's space without its buffer: allocations never cross the
// end and reuse bytes only after the stamps covering them have retired;
// stamps publish a position once a later tick begins. Then the command and
// recording threads at once over a small ring, as the draw pipe runs them.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_ring_space.h"

namespace {

using Vulkan::RingSpace;

constexpr u64 kSize = 64 << 10;

TEST(RingSpace, AllocationsStayInsideTheBufferAndWaitForRetiredStamps) {
    RingSpace space{kSize};
    EXPECT_EQ(space.Allocate(0, 256), RingSpace::kFull);
    EXPECT_EQ(space.Allocate(kSize + 1, 256), RingSpace::kFull);
    EXPECT_EQ(space.Allocate(100, 256), 0u);
    EXPECT_EQ(space.Allocate(100, 256), 256u) << "aligned up";
    EXPECT_EQ(space.Allocate(kSize - 256, 256), RingSpace::kFull)
        << "would cross the end: the next lap, whose first bytes were never retired";
    EXPECT_EQ(space.Position(), 356u);

    // The recording thread stamps each packet's end; a stamp is published
    // once a packet of a later tick brings a new end.
    space.Stamp(100, 1);
    space.Stamp(356, 1);
    space.Stamp(356, 2); // a packet that allocated nothing
    space.Retire(5);
    EXPECT_EQ(space.Retired(), 0u) << "nothing published yet";
    EXPECT_EQ(space.Allocate(1024, 256), 512u);
    space.Stamp(1536, 2);
    space.Retire(0);
    EXPECT_EQ(space.Retired(), 0u) << "tick 1 not finished";
    space.Retire(1);
    EXPECT_EQ(space.Retired(), 356u);

    // Up to the end exactly, then 1 KiB starts the next lap at 0, over bytes
    // of tick 2, which must finish first.
    EXPECT_EQ(space.Allocate(kSize - 2560, 256), 1536u);
    EXPECT_EQ(space.Position(), kSize - 1024);
    space.Stamp(kSize - 1024, 3);
    EXPECT_EQ(space.Allocate(1536, 256), RingSpace::kFull);
    EXPECT_EQ(space.Position(), kSize - 1024);
    space.Retire(2);
    EXPECT_EQ(space.Allocate(1536, 256), 0u);
    EXPECT_EQ(space.Position(), kSize + 1536);
    // Past 1536 the bytes of tick 3 lie.
    EXPECT_EQ(space.Allocate(256, 256), RingSpace::kFull);
    space.Stamp(kSize + 1536, 4);
    space.Retire(3);
    EXPECT_EQ(space.Retired(), kSize - 1024);
    EXPECT_EQ(space.Allocate(256, 256), 1536u);
}

TEST(RingSpace, StampsBeyondTheQueueAreDroppedAndLaterOnesCoverThem) {
    RingSpace space{kSize};
    for (u64 tick = 1; tick <= RingSpace::kStamps + 10; ++tick) {
        space.Stamp(tick * 16, tick);
    }
    // The queue held the first 1024; the rest were dropped until it drains.
    space.Retire(~u64{0});
    EXPECT_EQ(space.Retired(), RingSpace::kStamps * 16u);
    space.Stamp(50000, RingSpace::kStamps + 20);
    space.Stamp(50016, RingSpace::kStamps + 21);
    space.Retire(~u64{0});
    EXPECT_EQ(space.Retired(), 50000u);
}

// The command thread allocates 1 KiB per packet and hands the packet's ring
// end to the recording thread, at most 16 packets ahead of it, as the draw
// pipe does. The recording thread stamps each end in the tick of its current
// submission (a new one every 4 packets), and the GPU finishes a tick behind.
// Every allocation must land on bytes whose earlier readers the GPU has
// finished, and with the recording thread this close none may be refused.
TEST(RingSpace, CommandAndRecordingThreadsTogether) {
    constexpr u64 kPackets = 20000;
    constexpr u64 kPerTick = 4;
    RingSpace space{kSize};
    std::vector<u64> ends(kPackets);
    std::atomic<u64> posted{0};
    // Per tick, the largest end stamped in it; written before gpu_done passes it.
    std::vector<u64> end_of_tick(kPackets / kPerTick + 2, 0);
    std::atomic<u64> gpu_done{0};
    std::atomic<u64> gpu_packets{0}; // stamped by the recording thread

    std::thread recording{[&] {
        for (u64 packet = 0; packet < kPackets; ++packet) {
            while (posted.load(std::memory_order_acquire) <= packet) {
                std::this_thread::yield();
            }
            const u64 tick = packet / kPerTick + 1;
            space.Stamp(ends[packet], tick);
            end_of_tick[tick] = std::max(end_of_tick[tick], ends[packet]);
            if (packet % kPerTick == kPerTick - 1 && tick >= 2) {
                end_of_tick[tick] = std::max(end_of_tick[tick], end_of_tick[tick - 1]);
                gpu_done.store(tick - 1, std::memory_order_release);
            }
            gpu_packets.store(packet + 1, std::memory_order_release);
        }
    }};
    u64 allocated = 0;
    u64 unsafe = 0;
    for (u64 packet = 0; packet < kPackets; ++packet) {
        while (packet - gpu_packets.load(std::memory_order_acquire) >= 16) {
            std::this_thread::yield();
        }
        u64 offset = space.Allocate(1024, 256);
        if (offset == RingSpace::kFull) {
            space.Retire(gpu_done.load(std::memory_order_acquire));
            offset = space.Allocate(1024, 256);
        }
        if (offset != RingSpace::kFull) {
            ++allocated;
            const u64 end = space.Position();
            // The previous lap's bytes under this allocation.
            if (end > kSize && end - kSize > end_of_tick[gpu_done.load(std::memory_order_acquire)]) {
                ++unsafe;
            }
        }
        ends[packet] = space.Position();
        posted.store(packet + 1, std::memory_order_release);
    }
    recording.join();
    EXPECT_EQ(unsafe, 0u);
    EXPECT_EQ(allocated, kPackets);
}

} // namespace
