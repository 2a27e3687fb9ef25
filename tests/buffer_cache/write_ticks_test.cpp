/*
 * Checks two ways of following writes by address: a table giving the newest tick noted for a
 * range, and twins, which are saved copies of guest bytes. The tick rows note and query one table
 * in sequence. The twin tests copy parts of a host array, change the array and look at which
 * ranges are reported as different. Twins live in a global container, so the fixture clears it
 * before and after each test.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/gpu_write_ticks.h"
#include "video_core/buffer_cache/write_twins.h"

namespace {

using VideoCore::GpuWriteTicks;
using VideoCore::TwinRun;

constexpr u64 kTiB = u64{1} << 40;
constexpr u64 kMiB = u64{1} << 20;

TEST(GpuWriteTicks, NotesAndQueries) {
    struct Row {
        const char* what;
        u64 address, size, tick;
        u64 query_address, query_size, expected;
    };
    // Rows build on one another, and those with size 0 only query. The second row ends one byte
    // past 1 TiB and is dropped whole instead of clipped, so tick 7 survives.
    const Row rows[] = {
        {"ends exactly at the last byte", kTiB - 0x1000, 0x1000, 7, kTiB - 1, 1, 7},
        {"last byte at 1 TiB is ignored", kTiB - 0x1000, 0x1001, 8, kTiB - 0x1000, 0x1000, 7},
        {"start at 1 TiB is ignored", kTiB, 4, 9, kTiB - 1, 1, 7},
        {"query reaching 1 TiB gives 0", 0, 0, 0, kTiB - 1, 2, 0},
        {"empty note and query", 0x5000, 0, 3, 0x5000, 0, 0},
        {"16 MiB lands fine", 0x1000'0000, 16 * kMiB, 11, 0x1000'0000 + 15 * kMiB, 1, 11},
        {"16 MiB + 1 lands coarse", 0x2000'0000, 16 * kMiB + 1, 12, 0x2000'0000 + 0x3'0000, 0x1'0000,
         12},
        {"a granule reports any overlapping write", 0x3000'0010, 4, 13, 0x3000'fff0, 4, 13},
        {"untouched granule is 0", 0, 0, 0, 0x7000'0000, 0x1'0000, 0},
    };
    // One table serves all rows, so a later row also shows that earlier notes were left alone. The
    // granule row writes at 0x3000'0010 and queries 0x3000'fff0: both lie in the same 64 KiB, so
    // tick 13 is reported without any shared byte.
    GpuWriteTicks ticks;
    for (const Row& row : rows) {
        ticks.Note(row.address, row.size, row.tick);
        EXPECT_EQ(ticks.Newest(row.query_address, row.query_size), row.expected) << row.what;
    }
    // The coarse 16 MiB + 1 write sits in no fine leaf.
    EXPECT_EQ(ticks.fine.leaves[0x2000'0000 >> 28].load(), nullptr);
    // A note replaces: 5 then 3 leaves 3.
    ticks.Note(0x4000'0000, 8, 5);
    ticks.Note(0x4000'0000, 8, 3);
    EXPECT_EQ(ticks.Newest(0x4000'0000, 8), 3u);
    // A range over both tables reports the larger.
    ticks.Note(0x4000'0000, 32 * kMiB, 20);
    // The 32 MiB note is above the 16 MiB limit and went to the coarse table. This small note
    // replaces only the fine entry, so the query sees 4 and 20 and returns 20.
    ticks.Note(0x4000'0000, 8, 4);
    EXPECT_EQ(ticks.Newest(0x4000'0000, 8), 20u);
}

// Twins are keyed by guest addresses: these tests use a host array as guest memory.
class WriteTwins : public ::testing::Test {
protected:
    void SetUp() override {
        VideoCore::twins.clear();
        // Each of the 256 bytes holds its own index, so a twin's content shows which offset it was
        // copied from.
        for (u64 i = 0; i < guest.size(); ++i) {
            guest[i] = static_cast<u8>(i);
        }
    }
    void TearDown() override {
        VideoCore::twins.clear();
    }
    // Turns an offset in the array into the address the twin functions expect.
    u64 At(u64 offset) {
        return reinterpret_cast<u64>(guest.data()) + offset;
    }
    // Lists the twins as offsets into the array and adds a "!" for every byte that is not its
    // offset's initial value. A tail cut at 30 must therefore begin with byte 30, so a split that
    // keeps the wrong bytes fails too.
    std::string Twins() {
        std::string out;
        for (const auto& [start, bytes] : VideoCore::twins) {
            out += "[" + std::to_string(start - At(0)) + "," +
                   std::to_string(start - At(0) + bytes.size()) + ")";
            for (u64 i = 0; i < bytes.size(); ++i) {
                if (bytes[i] != static_cast<u8>(start - At(0) + i)) {
                    out += "!";
                }
            }
        }
        return out;
    }

    std::vector<u8> guest = std::vector<u8>(256);
};

TEST_F(WriteTwins, EraseSplitsOverlapsOnly) {
    struct Row {
        const char* what;
        u64 erase_begin, erase_end;
        const char* expected;
    };
    const Row rows[] = {
        {"middle of one leaves head and tail", 20, 30, "[10,20)[30,40)[60,80)"},
        {"between two changes nothing", 45, 55, "[10,40)[60,80)"},
        {"across the end of one and start of next", 35, 65, "[10,35)[65,80)"},
        {"covering everything", 0, 200, ""},
        {"empty range", 30, 30, "[10,40)[60,80)"},
    };
    for (const Row& row : rows) {
        // Each row starts from the same two twins, since an erase changes the set.
        VideoCore::twins.clear();
        VideoCore::MakeTwin(At(10), At(40));
        VideoCore::MakeTwin(At(60), At(80));
        VideoCore::EraseTwins(At(row.erase_begin), At(row.erase_end));
        EXPECT_EQ(Twins(), row.expected) << row.what;
    }
}

TEST_F(WriteTwins, RunsClassifyGuestBytesAgainstTwins) {
    VideoCore::MakeTwin(At(10), At(20));
    VideoCore::MakeTwin(At(30), At(34));
    // The twins were copied before these writes, so they keep the old bytes and exactly these
    // three positions differ.
    guest[12] = 0xEE;
    guest[13] = 0xEE;
    guest[33] = 0xEE;
    std::string runs;
    VideoCore::ForEachTwinRun(At(5), At(40), [&](u64 s, u64 e, TwinRun kind) {
        runs += std::to_string(s - At(0)) + "-" + std::to_string(e - At(0)) + ":" +
                std::to_string(static_cast<int>(kind)) + " ";
    });
    // Kind 0 is a range with no twin, 1 matches its twin and 2 differs from it. Neighbouring bytes
    // of one kind form one run, so 12 and 13 give 12-14:2.
    EXPECT_EQ(runs, "5-10:0 10-12:1 12-14:2 14-20:1 20-30:0 30-33:1 33-34:2 34-40:0 ");

    // A range inside one twin; a range with no twin at all.
    runs.clear();
    VideoCore::ForEachTwinRun(At(13), At(15), [&](u64 s, u64 e, TwinRun kind) {
        runs += std::to_string(s - At(0)) + "-" + std::to_string(e - At(0)) + ":" +
                std::to_string(static_cast<int>(kind)) + " ";
    });
    // The twin covers 10 to 20, but the runs are clipped to the queried 13 to 15.
    EXPECT_EQ(runs, "13-14:2 14-15:1 ");
    runs.clear();
    VideoCore::ForEachTwinRun(At(100), At(110), [&](u64 s, u64 e, TwinRun kind) {
        runs += std::to_string(s - At(0)) + "-" + std::to_string(e - At(0)) + ":" +
                std::to_string(static_cast<int>(kind)) + " ";
    });
    EXPECT_EQ(runs, "100-110:0 ");
}

TEST_F(WriteTwins, MakeReplacesTheTwinAtItsKey) {
    VideoCore::MakeTwin(At(10), At(20));
    guest[10] = 0xAA;
    VideoCore::MakeTwin(At(10), At(12));
    ASSERT_EQ(VideoCore::twins.size(), 1u);
    // The shorter twin takes the place of the ten-byte one completely; no tail from 12 to 20
    // remains, and the copy holds the new byte.
    EXPECT_EQ(VideoCore::twins.begin()->second.size(), 2u);
    EXPECT_EQ(VideoCore::twins.begin()->second[0], 0xAA);
}

} // namespace
