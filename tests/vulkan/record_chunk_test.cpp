// Record chunks without a device: where commands and payload land, spill
// blocks, execution order and reset.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "video_core/renderer_vulkan/vk_record_chunk.h"

namespace {

using Vulkan::RecordChunk;

// Tests how a RecordChunk stores commands and their payload bytes, using a null command buffer and
// no device. The usual order is ReserveData, then Allocate for the payload, then Push for the
// command that consumes it. A refused reservation tells the caller to retire the chunk, while
// payload too large for an empty chunk goes to a separate spill block. Execute runs the commands
// and resets the chunk; Reset only destroys them.
constexpr std::size_t KiB = 1024;
constexpr std::size_t Limit = RecordChunk::Capacity - RecordChunk::CommandReserve; // 130048

TEST(RecordChunkTest, Reservations) {
    struct Case {
        const char* name;
        std::size_t prefill; // inline payload already in the chunk
        std::size_t first;   // an earlier reservation (and allocation) in the same chunk, or 0
        std::size_t bytes;
        bool reserved;
        std::size_t spill_blocks;
    };
    // Limit is 127 KiB. After 100 KiB of prefill, 40 KiB more does not fit but would fit an empty
    // chunk, so the reservation is refused. With 100 KiB left in a spill block, 1 KiB reuses that
    // block, whereas 150 KiB exceeds both the remainder and Limit and opens a second one.
    const Case cases[] = {
        {"the largest inline payload", 0, 0, Limit, true, 0},
        {"one byte more spills even when empty", 0, 0, Limit + 1, true, 1},
        {"200 KiB in a half-full chunk spills without retiring", 64 * KiB, 0, 200 * KiB, true, 1},
        {"fits an empty chunk but not this one: retire", 100 * KiB, 0, 40 * KiB, false, 0},
        {"the command reserve is already eaten", Limit + 8, 0, 8, false, 0},
        {"served from the current spill block", 0, 200 * KiB, 1 * KiB, true, 1},
        {"larger than the spill left and than a chunk: new block", 0, 200 * KiB, 150 * KiB, true,
         2},
        {"overflowing size", 0, 0, ~std::size_t{0} - 100, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto chunk = RecordChunk::Create();
        if (c.prefill != 0) {
            chunk->Allocate(c.prefill, 8);
        }
        if (c.first != 0) {
            ASSERT_TRUE(chunk->ReserveData(c.first));
            // The subtraction is unsigned, so a nonzero first must be at least 100 KiB.
            chunk->Allocate(c.first - 100 * KiB, 8); // leaves 100 KiB of the block
        }
        EXPECT_EQ(chunk->ReserveData(c.bytes), c.reserved);
        EXPECT_EQ(chunk->SpillBlockCount(), c.spill_blocks);
        if (!c.reserved) {
            continue;
        }
        const std::size_t before = chunk->Size();
        auto* payload = static_cast<u8*>(chunk->Allocate(c.bytes, 8));
        ASSERT_NE(payload, nullptr);
        // Writing the first and last byte touches both ends of the returned range.
        payload[0] = 1;
        payload[c.bytes - 1] = 2;
        EXPECT_GE(chunk->Size(), before + c.bytes);
        // The command consuming the payload still fits behind it.
        EXPECT_TRUE(chunk->Push([pad = std::array<u8, 900>{}](vk::CommandBuffer) {}));
    }
}

TEST(RecordChunkTest, CommandOfSBytesFitsInExactlySBytes) {
    auto command = [pad = std::array<u64, 30>{}](vk::CommandBuffer) {};
    constexpr std::size_t S = sizeof(RecordChunk::TypedCommand<decltype(command)>);
    // With S a multiple of 8 no alignment padding is added, which the exact Size() check below
    // relies on.
    static_assert(S % 8 == 0);
    auto chunk = RecordChunk::Create();
    // Allocating directly, without ReserveData, lets payload run into the command reserve and
    // leaves exactly S bytes.
    chunk->Allocate(RecordChunk::Capacity - S, 8);
    EXPECT_TRUE(chunk->Push(command)); // the whole storage may be used by commands
    EXPECT_EQ(chunk->Size(), RecordChunk::Capacity);
    EXPECT_FALSE(chunk->Push(command));
}

TEST(RecordChunkTest, ExecuteRunsInOrderAndResets) {
    auto chunk = RecordChunk::Create();
    std::vector<int> order;
    auto alive = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(chunk->Push([&order, i, alive](vk::CommandBuffer) { order.push_back(i); }));
    }
    // Adds a spill block so that the reset after execution has one to release.
    ASSERT_TRUE(chunk->ReserveData(Limit + 1));
    chunk->Allocate(Limit + 1, 8);
    // One reference is the local variable and three are the copies captured by the queued
    // commands.
    EXPECT_EQ(alive.use_count(), 4);
    // A null handle is enough because the lambdas ignore their argument.
    chunk->Execute(vk::CommandBuffer{});
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(alive.use_count(), 1); // every command destroyed
    EXPECT_TRUE(chunk->Empty());
    EXPECT_EQ(chunk->Size(), 0u);
    EXPECT_EQ(chunk->SpillBlockCount(), 0u);

    // Reset destroys without running.
    ASSERT_TRUE(chunk->Push([&order, alive](vk::CommandBuffer) { order.push_back(9); }));
    chunk->Reset();
    EXPECT_EQ(alive.use_count(), 1);
    EXPECT_EQ(order.size(), 3u);
    EXPECT_TRUE(chunk->Empty());
}

TEST(RecordChunkTest, AllocatingBeyondTheReservationStops) {
    // Stopping ends the process, so it happens in a child whose exit code and error text are
    // inspected. The request is one byte over the reservation: 130048 + 2 gives the 130050 in the
    // message.
    const TestSupport::ChildExit exit = TestSupport::RunToExit([] {
        auto chunk = RecordChunk::Create();
        chunk->ReserveData(Limit + 1);
        chunk->Allocate(Limit + 2, 8);
    });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("Cannot allocate 130050 recorded bytes, alignment 8"),
              std::string::npos)
        << exit.err;
}

} // namespace
