// The draw pipe's ring between a producer (the test thread) and its consumer
// thread, and the pending tables: packets arrive whole and in order across
// the end of the ring, waits end exactly when their packet has run, a
// sleeping consumer is always woken, and notes from many threads keep the
// largest packet number.

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_draw_pipe.h"

namespace {

using Vulkan::DrawPipe;
using Vulkan::PendingReads;
using namespace std::chrono_literals;

// Every packet's payload holds its number in each word; the consumer checks
// the words and records the numbers and sizes it saw.
struct Consumer {
    std::mutex mutex;
    std::vector<u32> numbers;
    std::vector<u32> sizes;
    std::atomic<u32> bad_words{0};
    // While set, the consumer holds packet number `hold` until it clears.
    std::atomic<u32> hold{0};

    static void Handle(void* context, const u8* data, u32 size) {
        auto& self = *static_cast<Consumer*>(context);
        u32 number = 0;
        std::memcpy(&number, data, sizeof(number));
        u32 bad = 0;
        for (u32 at = 0; at + 4 <= size; at += 4) {
            u32 word;
            std::memcpy(&word, data + at, sizeof(word));
            bad += word != number;
        }
        self.bad_words += bad;
        while (self.hold.load() == number) {
            std::this_thread::sleep_for(1ms);
        }
        std::scoped_lock lock{self.mutex};
        self.numbers.push_back(number);
        self.sizes.push_back(size);
    }
};

void Post(DrawPipe& pipe, u32 number, u32 size) {
    u8* payload = pipe.Begin(size);
    for (u32 at = 0; at + 4 <= size; at += 4) {
        std::memcpy(payload + at, &number, sizeof(number));
    }
    pipe.Commit(size);
}

// The payload size whose packet takes exactly `bytes` of the ring.
constexpr u32 PayloadFor(u32 bytes) {
    return bytes - DrawPipe::kHeader;
}

TEST(DrawPipe, PacketsTakeWholeSixtyFourByteUnits) {
    const struct {
        u32 payload;
        u32 ring_bytes;
    } rows[] = {
        {0, 64}, {56, 64}, {57, 128}, {PayloadFor(DrawPipe::kMaxPacket), DrawPipe::kMaxPacket},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DrawPipe::Align(row.payload), row.ring_bytes) << row.payload;
    }
}

// A packet ending exactly at the end of the ring is placed there; one 64-byte
// unit more and the rest of the lap is skipped. Either way every packet
// arrives whole and in order.
TEST(DrawPipe, PacketsNeverWrapAroundTheEndOfTheRing) {
    constexpr u32 kBig = DrawPipe::kMaxPacket;
    for (const bool one_more : {false, true}) {
        Consumer consumer;
        DrawPipe pipe{Consumer::Handle, &consumer};
        Post(pipe, 1, PayloadFor(64));
        for (u32 number = 2; number <= 4; ++number) {
            Post(pipe, number, PayloadFor(kBig));
        }
        const u32 last = kBig - 64 + (one_more ? 64 : 0);
        ASSERT_EQ(pipe.Head(), 64 + 3 * u64{kBig});
        Post(pipe, 5, PayloadFor(last));
        EXPECT_EQ(pipe.Head(), one_more ? DrawPipe::kRingSize + last : DrawPipe::kRingSize)
            << one_more;
        Post(pipe, 6, PayloadFor(128));
        pipe.Drain(DrawPipe::kOther);
        EXPECT_TRUE(pipe.Idle());
        EXPECT_EQ(pipe.ConsumedPackets(), 6u);
        std::scoped_lock lock{consumer.mutex};
        EXPECT_EQ(consumer.numbers, (std::vector<u32>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(consumer.sizes,
                  (std::vector<u32>{PayloadFor(64), PayloadFor(kBig), PayloadFor(kBig),
                                    PayloadFor(kBig), PayloadFor(last), PayloadFor(128)}));
        EXPECT_EQ(consumer.bad_words.load(), 0u);
    }
}

// Far more bytes than the ring holds: the producer waits for space.
TEST(DrawPipe, AFullRingWaitsForTheConsumer) {
    Consumer consumer;
    DrawPipe pipe{Consumer::Handle, &consumer};
    constexpr u32 kPackets = 100;
    for (u32 number = 1; number <= kPackets; ++number) {
        Post(pipe, number, PayloadFor(512u << 10) - 8 * number);
    }
    pipe.Drain(DrawPipe::kOther);
    std::scoped_lock lock{consumer.mutex};
    ASSERT_EQ(consumer.numbers.size(), kPackets);
    for (u32 i = 0; i < kPackets; ++i) {
        EXPECT_EQ(consumer.numbers[i], i + 1);
    }
    EXPECT_EQ(consumer.bad_words.load(), 0u);
}

// The consumer is held in one packet after another, so that each wait below
// starts before its packet has run.
TEST(DrawPipe, APacketWaitEndsWhenThatPacketHasRun) {
    Consumer consumer;
    consumer.hold = 42;
    DrawPipe pipe{Consumer::Handle, &consumer};
    for (u32 number = 1; number <= 50; ++number) {
        Post(pipe, number, 8);
    }
    EXPECT_EQ(pipe.NextPacket(), 51u);
    const auto hold_next = [&](u32 packet) {
        return std::thread{[&, packet] {
            std::this_thread::sleep_for(30ms);
            consumer.hold = packet;
        }};
    };
    std::thread release_42 = hold_next(43);
    pipe.WaitForPacket(42, 256);
    release_42.join();
    EXPECT_TRUE(pipe.ReachedPacket(42));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pipe.ConsumedPackets(), 42u) << "packet 43 is held";
    EXPECT_FALSE(pipe.Idle());
    EXPECT_EQ(pipe.drains_by_reason[256], 1u);

    // Already reached: no wait is counted.
    EXPECT_EQ(pipe.WaitForPacket(40, 256), 0u);
    EXPECT_EQ(pipe.drains, 1u);

    // A reason above the last one counts as the last.
    std::thread release_43 = hold_next(0);
    pipe.Drain(5000);
    release_43.join();
    EXPECT_EQ(pipe.drains_by_reason[DrawPipe::kOther], 1u);
    EXPECT_TRUE(pipe.Idle());
    EXPECT_EQ(pipe.Drain(DrawPipe::kDraw), 0u) << "nothing pending";
    EXPECT_EQ(pipe.drains_by_reason[DrawPipe::kDraw], 0u);
}

// With no spin the consumer sleeps almost at once; each commit must wake it
// (a lost wake-up would leave the wait below hanging).
TEST(DrawPipe, ASleepingConsumerIsWokenByEveryCommit) {
    Consumer consumer;
    DrawPipe pipe{Consumer::Handle, &consumer, {.spin = 0us}};
    // Bounded generously: a loaded machine may take long to run the consumer.
    for (int i = 0; i < 10000 && !pipe.Sleeping(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(pipe.Sleeping());
    for (u32 number = 1; number <= 2000; ++number) {
        Post(pipe, number, 16);
        pipe.WaitForPacket(number, DrawPipe::kOther);
        if (number % 500 == 0) {
            // Long enough for the consumer to fall asleep again.
            std::this_thread::sleep_for(2ms);
        }
    }
    EXPECT_EQ(pipe.ConsumedPackets(), 2000u);
}

// Commits made before the woken consumer gets to run wake it once, not once
// each: the consumer is held in the first packet, so it cannot fall asleep
// again while the rest arrive.
TEST(DrawPipe, ASleepingConsumerIsWokenOncePerSleep) {
    Consumer consumer;
    consumer.hold = 1;
    DrawPipe pipe{Consumer::Handle, &consumer, {.spin = 0us}};
    for (int i = 0; i < 10000 && !pipe.Sleeping(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(pipe.Sleeping());
    for (u32 number = 1; number <= 200; ++number) {
        Post(pipe, number, 16);
    }
    consumer.hold = 0;
    pipe.WaitForPacket(200, DrawPipe::kOther);
    EXPECT_EQ(pipe.Wakes(), 1u);
}

// A wait that grows long says so once, and goes on waiting. Standard output
// goes to a pipe, and the consumer is let go only once the line has come out
// of it: a slow machine cannot end the wait before the warning.
TEST(DrawPipe, ALongWaitPrintsOneLine) {
    Consumer consumer;
    consumer.hold = 1;
    DrawPipe pipe{Consumer::Handle, &consumer, {.warn_after = 30ms}};
    Post(pipe, 1, 8);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    ASSERT_GE(saved_stdout, 0);
    ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    close(fds[1]);
    std::string out;
    std::thread reader{[&] {
        bool released = false;
        pollfd readable{.fd = fds[0], .events = POLLIN, .revents = 0};
        // Without a line in 30 s the consumer is let go anyway, and the
        // comparison below fails instead of the test hanging.
        while (poll(&readable, 1, released ? -1 : 30000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1) {
                break;
            }
            out += c;
            if (c == '\n') {
                released = true;
                consumer.hold = 0;
            }
        }
        consumer.hold = 0;
    }};
    pipe.Drain(0x37); // WriteData
    std::fflush(stdout);
    // Closing the pipe's last writer ends the reader after what is left.
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(out, "Draw pipe: waited 10 s (reason WriteData, backlog 64 bytes)\n");
    EXPECT_TRUE(pipe.Idle());
}

TEST(DrawPipe, ReasonsAreNamedForTheStatistics) {
    const struct {
        u32 reason;
        const char* name;
    } rows[] = {
        {0x50, "DmaData"},         {256, "ConstRam"}, {257, "commands"},   {258, "compute"},
        {259, "submission end"}, {260, "draw"},     {261, "rasterizer"}, {9000, "rasterizer"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DrawPipe::ReasonName(row.reason), row.name) << row.reason;
    }
}

// ---- Pending tables ---------------------------------------------------------

TEST(PendingReads, RangesFallIntoThreeSizeClasses) {
    const struct {
        u64 size;
        u32 size_class;
    } rows[] = {
        {1, 0}, {4096, 0}, {4097, 1}, {256 << 10, 1}, {(256 << 10) + 1, 2}, {1ull << 40, 2},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PendingReads::Class(row.size), row.size_class) << row.size;
    }
}

TEST(PendingReads, TheNewestPacketOverlappingARangeInAnyClass) {
    PendingReads table;
    table.Note(0x10000, 64, 5);          // class 0
    table.Note(0x10000, 64, 3);          // older: the bucket keeps 5
    table.Note(0x200000, 64 << 10, 9);   // class 1
    table.Note(0x4000000, 4 << 20, 12);  // class 2
    table.Note(0x8000000, 0, 99);        // nothing

    const struct {
        VAddr address;
        u64 size;
        u64 newest;
    } rows[] = {
        {0x10000, 4, 5},              // inside the first note
        {0x10000 - 8, 16, 5},         // overlapping it from below
        {0xF000, 0x1001, 5},          // a larger range ending inside it
        {0x210000 - 4, 4, 9},         // the last bytes of the class-1 note
        {0x4000000 + (3 << 20), 1, 12},
        {0x8000000, 4096, 0},         // the empty note left nothing
        {0x7000000, 4096, 0},         // never noted
        {0x10000, 0, 0},              // an empty range overlaps nothing
    };
    for (const auto& row : rows) {
        EXPECT_EQ(table.Newest(row.address, row.size), row.newest) << std::hex << row.address;
    }
}

TEST(PendingReads, RangesBeyondTheTablesStayCovered) {
    PendingReads table;
    table.Note(0, 1ull << 40, 7);
    EXPECT_EQ(table.Newest(0x123456789, 4), 7u);
    table.Note(~u64{0} - 3, 16, 8); // running past the top of the address space
    EXPECT_EQ(table.Newest(~u64{0}, 1), 8u);
    EXPECT_EQ(table.Newest(0x1000, 1ull << 36), 8u) << "a range of more granules than buckets";
}

// Notes arrive from any thread: the largest number must win every race.
TEST(PendingReads, NotesFromManyThreadsKeepTheLargestPacket) {
    PendingReads table;
    constexpr u64 kPerThread = 20000;
    std::vector<std::thread> threads;
    for (u64 t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (u64 i = 1; i <= kPerThread; ++i) {
                table.Note(0x5000, 256, i * 4 + t);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(table.Newest(0x5000, 4), kPerThread * 4 + 3);
}

} // namespace
