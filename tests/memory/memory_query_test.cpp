// Queries of the memory table, the batch map and the export table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "memory_test_support.h"
#include "runtime_memory.h"
#include "runtime_memory_table.h"

namespace {

TEST(QueryProtectionTest, ReportsTheRunOfEqualProtection) {
    // Five touching records: rw, rw, r, rw, then a reserved one.
    map_direct_at(kBase, 4 * kPage, kReadWrite);
    // Making the third page read-only splits the mapping, so the runs end after two and after
    // three pages. The last page is read-write like the first two, yet it forms a run of its own
    // because the read-only page lies between them.
    ASSERT_EQ(kernel_mprotect(kBase + 2 * kPage, kPage, 0x01), 0);
    uint64_t reserved = kBase + 4 * kPage;
    ASSERT_EQ(reserve_range(&reserved, kPage, kFixed, 0), 0);

    const struct {
        uint64_t address;
        int32_t expected;
        uint64_t start, end;
        int prot;
    } cases[] = {
        {kBase + 5, 0, kBase, kBase + 2 * kPage, kReadWrite},
        {kBase + 2 * kPage, 0, kBase + 2 * kPage, kBase + 3 * kPage, 0x01},
        {kBase + 3 * kPage, 0, kBase + 3 * kPage, kBase + 4 * kPage, kReadWrite},
        {kBase + 4 * kPage, kEacces, 0, 0, 0},  // reserved
        {kBase + 5 * kPage, kEacces, 0, 0, 0},  // nothing
    };
    for (const auto& c : cases) {
        uint64_t start = 0, end = 0;
        // No row expects a protection of -1, so an output the call leaves unwritten can't pass the
        // comparison below.
        int prot = -1;
        EXPECT_EQ(query_protection(c.address, &start, &end, &prot), c.expected) << c.address;
        if (c.expected == 0) {
            EXPECT_EQ(start, c.start) << c.address;
            EXPECT_EQ(end, c.end) << c.address;
            EXPECT_EQ(prot, c.prot) << c.address;
        }
    }
    EXPECT_EQ(query_protection(kBase, nullptr, nullptr, nullptr), 0);
}

// Flag 0 wants a record that holds the address; flag 1 also accepts the next record above it. So
// kBase, two pages below the direct mapping, fails with 0 and finds that mapping with 1, while an
// address past the last record fails even with 1.
TEST(VirtualQueryTest, FillsTheRecordOrFindsTheNext) {
    int64_t phys = map_direct_at(kBase + 2 * kPage, kPage, kGpuReadWrite);
    uint64_t flexible = kBase + 4 * kPage;
    ASSERT_EQ(map_flexible(&flexible, kPage, 0x01, kFixed), 0);
    uint64_t reserved = kBase + 6 * kPage;
    ASSERT_EQ(reserve_range(&reserved, kPage, kFixed, 0), 0);

    const struct {
        uint64_t address;
        int flags;
        int32_t expected;
        uint64_t start;
        uint64_t offset;
        int prot;
        uint32_t info_flags;
        const char* name;
    } cases[] = {
        {kBase, 0, kEacces, 0, 0, 0, 0, nullptr},  // gap
        {kBase, 1, 0, kBase + 2 * kPage, uint64_t(phys), kGpuReadWrite, 0x12, "direct"},
        {kBase + 4 * kPage + 8, 0, 0, kBase + 4 * kPage, 0, 0x01, 0x11, "flexible"},
        {kBase + 6 * kPage, 0, 0, kBase + 6 * kPage, 0, 0, 0, "reserved"},
        {kBase + 7 * kPage, 1, kEacces, 0, 0, 0, 0, nullptr},  // beyond every record
    };
    for (const auto& c : cases) {
        VirtualQueryInfo info;
        // The fill shows which bytes the call writes: a field it skipped would still hold 0xAB
        // bytes and not the expected value, even where that value is 0.
        std::memset(&info, 0xAB, sizeof(info));
        ASSERT_EQ(virtual_query(c.address, c.flags, &info, sizeof(info)), c.expected) << c.address;
        if (c.expected != 0) {
            continue;
        }
        EXPECT_EQ(info.start, c.start);
        EXPECT_EQ(info.end, c.start + kPage);
        EXPECT_EQ(info.offset, c.offset);
        EXPECT_EQ(info.protection, c.prot);
        EXPECT_EQ(info.memory_type, 0);
        EXPECT_EQ(info.flags, c.info_flags);
        EXPECT_STREQ(info.name, c.name);
        // This byte lies well past the end of the short names, so a copy that stopped at the
        // string's terminator would leave the 0xAB fill here.
        EXPECT_EQ(info.name[31], 0);
        EXPECT_EQ(info.zero[3], 0);
    }
    VirtualQueryInfo info{};
    EXPECT_EQ(virtual_query(kBase, 1, &info, 64), kEinval);
    EXPECT_EQ(virtual_query(kBase, 1, nullptr, sizeof(info)), kEinval);
}

// The last number of an entry selects the operation: 0 maps direct memory, 1 unmaps, 2 protects, 3
// maps flexible memory and 4 protects with a memory type. Entries run in order, and those done
// before a failure stay in effect.
TEST(BatchMapTest, StopsAtTheFirstFailure) {
    int64_t phys = -1;
    ASSERT_EQ(direct_allocate(0, 1 << 30, 2 * kPage, 0, 4, &phys), 0);
    BatchEntry entries[] = {
        {kBase, uint64_t(phys), 2 * kPage, kReadWrite, 0, 0, 0},  // map direct
        {kBase + kPage, 0, kPage, 0x01, 0, 0, 2},                 // protect
        {kBase + 8 * kPage, 0, kPage, 0x01, 0, 0, 2},             // protect a gap: fails
        {kBase, 0, kPage, 0, 0, 0, 1},                            // not reached
        {kBase + 4 * kPage, 0, kPage, kReadWrite, 0, 0, 3},
    };
    int processed = -1;
    EXPECT_EQ(batch_map(entries, 5, &processed), kEinval);
    // The count of entries that succeeded is also the index of the one that failed: entries 0 and
    // 1 ran, and entry 2 hit the gap.
    EXPECT_EQ(processed, 2);
    EXPECT_EQ(kernel_perms(kBase, kBase + 2 * kPage), "rw-s 0x4000 r--s 0x4000");

    BatchEntry more[] = {
        {kBase, 0, kPage, 0, 0, 0, 1},                             // unmap
        {kBase + 4 * kPage, 0, kPage, kReadWrite, 0, 0, 3},        // map flexible
        {kBase + kPage, 0, kPage, kGpuReadWrite, 7, 0, 4},         // protect with type
        {kBase, 0, kPage, 0, 0, 0, 9},                             // unknown operation
    };
    // This batch works on the two pages left by the first one. Its unknown operation comes last,
    // so the call returns kEinval although the three entries before it took effect. The pointer
    // for the count may be null.
    EXPECT_EQ(batch_map2(more, 4, nullptr, kFixed), kEinval);
    int prot = 0, type = 0;
    uint64_t end = 0;
    EXPECT_EQ(runtime_memory_vma_info(kBase, &prot, &type, &end), 0);
    ASSERT_EQ(runtime_memory_vma_info(kBase + kPage, &prot, &type, &end), 1);
    EXPECT_EQ(prot, kGpuReadWrite);
    EXPECT_EQ(type, 7);
    ASSERT_EQ(runtime_memory_vma_info(kBase + 4 * kPage, &prot, &type, &end), 1);
    EXPECT_EQ(type, -1);  // flexible
    EXPECT_EQ(batch_map2(nullptr, 1, &processed, 0), kEinval);
    EXPECT_EQ(batch_map2(more, -1, &processed, 0), kEinval);
}

// Two of the names lead to direct_unmap, so one function can stand under more than one name. An
// unknown name gives null.
TEST(ResolveTest, DirectNamesAndTableNames) {
    EXPECT_EQ(runtime_memory_resolve("pO96TwzOm5E#p#J"), reinterpret_cast<void*>(&direct_size));
    EXPECT_EQ(runtime_memory_resolve("cQke9UuBQOk#p#J"), reinterpret_cast<void*>(&direct_unmap));
    EXPECT_EQ(runtime_memory_resolve("vSMAm3cxYTY#p#J"), reinterpret_cast<void*>(&kernel_mprotect));
    EXPECT_EQ(runtime_memory_resolve("rVjRvHJ0X6c#p#J"), reinterpret_cast<void*>(&virtual_query));
    EXPECT_EQ(runtime_memory_resolve("2SKEx6bSq-4#p#J"), reinterpret_cast<void*>(&batch_map));
    EXPECT_EQ(runtime_memory_resolve("BPE9s9vQQXo#p#J"), reinterpret_cast<void*>(&posix_mmap));
    EXPECT_EQ(runtime_memory_resolve("UqDGjXA5yUM#p#J"), reinterpret_cast<void*>(&direct_unmap));
    EXPECT_EQ(runtime_memory_resolve("nothing#A#B"), nullptr);
    EXPECT_EQ(runtime_memory_resolve(""), nullptr);
}

}  // namespace

namespace {

// The report's counters; the process-wide ones only grow, so the test looks
// at what its own calls added.
struct Report {
    // The members stand in the order of the printed values. live, budget, in_use and regions are
    // compared as they are; for the others only the difference between two reports counts.
    unsigned long long allocations, maps, live, budget, flexible_maps, in_use, protects, queries,
        regions;
};

// Captures the printed report and parses it back. The words and commas must match the format,
// because sscanf stops at the first difference and then returns fewer than 9. The check is an
// EXPECT because an ASSERT can't be used in a function that returns a value.
Report read_report() {
    testing::internal::CaptureStdout();
    runtime_memory_report();
    const std::string text = testing::internal::GetCapturedStdout();
    Report r{};
    EXPECT_EQ(std::sscanf(text.c_str(),
                          "Runtime: direct memory allocations=%llu, maps=%llu, live=%llu, budget=%llu\n"
                          "Runtime: flexible maps=%llu, in use=%llu, protects=%llu, queries=%llu, "
                          "regions=%llu\n",
                          &r.allocations, &r.maps, &r.live, &r.budget, &r.flexible_maps, &r.in_use,
                          &r.protects, &r.queries, &r.regions),
              9)
        << text;
    return r;
}

TEST(ReportTest, CountsActivity) {
    const Report before = read_report();
    map_direct_at(kBase, 2 * kPage, kReadWrite);
    uint64_t flexible = 0;
    ASSERT_EQ(map_flexible(&flexible, kPage, kReadWrite, 0), 0);
    ASSERT_EQ(kernel_mprotect(kBase, kPage, 0x01), 0);
    ASSERT_EQ(query_protection(kBase, nullptr, nullptr, nullptr), 0);
    VirtualQueryInfo info{};
    ASSERT_EQ(virtual_query(kBase, 0, &info, sizeof(info)), 0);
    ASSERT_EQ(virtual_query(0, 0, &info, sizeof(info)), kEacces);  // not counted
    const Report after = read_report();
    EXPECT_EQ(after.allocations - before.allocations, 1u);
    EXPECT_EQ(after.maps - before.maps, 1u);
    EXPECT_EQ(after.flexible_maps - before.flexible_maps, 1u);
    EXPECT_EQ(after.protects - before.protects, 1u);
    EXPECT_EQ(after.queries - before.queries, 2u);
    EXPECT_EQ(after.live, 32768u);
    EXPECT_EQ(after.in_use, 16384u);
    // Protecting the first page split the direct mapping in two; with the flexible mapping that
    // makes 3.
    EXPECT_EQ(after.regions, 3u);
    EXPECT_EQ(after.budget, guest_memory::pool_size_bytes());
}

}  // namespace
