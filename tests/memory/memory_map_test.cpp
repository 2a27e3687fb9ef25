// Allocation, placement, unmapping and protection of guest memory, checked
// against the backing view (aliasing) and /proc/self/maps (protection).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory_test_support.h"
#include "runtime_errno.h"
#include "runtime_memory.h"
#include "runtime_memory_table.h"
#include "runtime_trace.h"

namespace {

using namespace guest_memory;

// Guest memory is allocated, mapped, protected and released here, and each step is checked by its
// return code and often by a second view: table queries, the kernel's own map or a read of the
// backing. Direct memory takes two steps, since direct_allocate yields a physical offset that
// direct_map then places at a guest address; flexible memory is mapped in one call against a
// budget. The tests share the global memory table and compare its counters and the lowest free
// addresses with absolute values, so they need an empty table at the start.
TEST(PoolSizeTest, EnvironmentValueInRangeOrDefault) {
    // Whole numbers from 5056 to 16384 are accepted. Anything else gives the default of 5056 and
    // is not clamped, so 16385 yields 5056 rather than 16384; trailing characters, a sign or an
    // overflowing number do the same.
    const struct {
        const char* value;
        uint64_t megabytes;
    } cases[] = {
        {nullptr, 5056}, {"", 5056},     {"5055", 5056},  {"5056", 5056}, {"8192", 8192},
        {"16384", 16384}, {"16385", 5056}, {"8192x", 5056}, {"-8192", 5056}, {"abc", 5056},
        {"99999999999999999999999", 5056},
    };
    for (const auto& c : cases) {
        // The fallback text is needed because a null char pointer must not be streamed.
        EXPECT_EQ(pool_size_from(c.value), c.megabytes << 20) << (c.value ? c.value : "(unset)");
    }
}

TEST(PoolSizeTest, ReadOnceFromTheEnvironment) {
    // Has to run before anything in the process asks for the pool size, because the first answer
    // is kept.
    setenv("ZOV_DMEM_MB", "8192", 1);
    EXPECT_EQ(direct_size(), 8192ull << 20);
    setenv("ZOV_DMEM_MB", "6000", 1);
    EXPECT_EQ(direct_size(), 8192ull << 20);
}

TEST(DirectAllocateTest, ArgumentChecks) {
    int64_t out = 0;
    const int64_t pool = static_cast<int64_t>(direct_size());
    // Malformed arguments give kEinval, while a well-formed request that finds no room gives
    // kEagain. Each kEinval row spoils one argument of a valid call, so the row names the check
    // that failed.
    const struct {
        int64_t low, high;
        uint64_t size, alignment;
        int type;
        int64_t* out;
        int32_t expected;
    } cases[] = {
        {0, pool, kPage, 0x2000, 0, &out, kEinval},        // alignment below a page
        {0, pool, 0, 0, 0, &out, kEinval},                 // empty
        {0, pool, kPage + 1, 0, 0, &out, kEinval},         // not whole pages
        {-1, pool, kPage, 0, 0, &out, kEinval},            // negative low
        {0, -1, kPage, 0, 0, &out, kEinval},               // negative high
        {0, pool, kPage, 0, 0, nullptr, kEinval},          // no output
        {0, pool, kPage, uint64_t(pool) * 2, 0, &out, kEinval},  // alignment above the pool
        {0, pool, kPage, 0, 11, &out, kEinval},            // unknown type
        {0, pool, kPage, 3 * kPage, 0, &out, kEinval},     // not a power of two
        {kPage, kPage, kPage, 0, 0, &out, kEagain},        // empty window
        {0, 2 * kPage, 3 * kPage, 0, 0, &out, kEagain},    // window too small
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        EXPECT_EQ(direct_allocate(c.low, c.high, c.size, c.alignment, c.type, c.out), c.expected)
            << "row " << i;
    }
}

TEST(DirectAllocateTest, LowestFittingOffsetWins) {
    int64_t out = -1;
    // Window [16K, 48K): the request fits once.
    ASSERT_EQ(direct_allocate(kPage, 3 * kPage, 2 * kPage, 0, 3, &out), 0);
    EXPECT_EQ(out, int64_t(kPage));
    // The first block fills the window [16K, 48K), so the same request now has no room.
    EXPECT_EQ(direct_allocate(kPage, 3 * kPage, 2 * kPage, 0, 3, &out), kEagain);
    ASSERT_EQ(direct_release(int64_t(kPage), 2 * kPage), 0);

    // Blocks at [0, 16K) and [32K, 48K), allocated in the reverse order.
    ASSERT_EQ(direct_allocate(2 * kPage, 3 * kPage, kPage, 0, 0, &out), 0);
    ASSERT_EQ(direct_allocate(0, kPage, kPage, 0, 0, &out), 0);
    // Pages 0 and 2 are taken, so the hole at page 1 must be found even though page 2 was
    // allocated first.
    ASSERT_EQ(direct_allocate(0, 1 << 20, kPage, kPage, 0, &out), 0);
    EXPECT_EQ(out, int64_t(kPage));
    // Pages 0 to 2 are now in use. Page 3, at 48K, is free but not a multiple of the 32K
    // alignment, so the block lands at 64K, page 4.
    ASSERT_EQ(direct_allocate(0, 1 << 20, kPage, 2 * kPage, 0, &out), 0);
    EXPECT_EQ(out, int64_t(4 * kPage));

    int type = -1;
    uint64_t start = 0, end = 0;
    // An offset inside the block, here 5 bytes in, returns the bounds of the whole block.
    ASSERT_EQ(direct_memory_type(int64_t(4 * kPage) + 5, &type, &start, &end), 0);
    EXPECT_EQ(start, 4 * kPage);
    EXPECT_EQ(end, 5 * kPage);
    // Page 3 was skipped for its alignment and belongs to no block.
    EXPECT_EQ(direct_memory_type(int64_t(3 * kPage), &type, nullptr, nullptr), kEacces);
}

TEST(DirectMapTest, UnallocatedOrPartlyAllocatedMemoryIsRefused) {
    int64_t phys = -1;
    ASSERT_EQ(direct_allocate(0, 1 << 30, kPage, 0, 0, &phys), 0);
    uint64_t at = 0;
    EXPECT_EQ(direct_map(&at, kPage, kReadWrite, 0, phys + int64_t(kPage), 0), kEinval);
    // The first page is allocated but the second is not; a partly valid range is refused whole.
    EXPECT_EQ(direct_map(&at, 2 * kPage, kReadWrite, 0, phys, 0), kEinval);
    EXPECT_EQ(direct_map(&at, kPage, 0x40, 0, phys, 0), kEinval);
    EXPECT_EQ(direct_map(&at, kPage, kReadWrite, 0, phys + 1, 0), kEinval);
    EXPECT_EQ(direct_map(nullptr, kPage, kReadWrite, 0, phys, 0), kEinval);
    // The valid form of the calls above, proving that the refusals came from the changed argument
    // and left nothing behind.
    EXPECT_EQ(direct_map(&at, kPage, kReadWrite, 0, phys, 0), 0);
}

TEST(DirectMapTest, PlacementWithoutFixedAddress) {
    int64_t phys = -1;
    ASSERT_EQ(direct_allocate(0, 1 << 30, 4 * kPage, 0, 0, &phys), 0);
    uint64_t first = 0, second = 0, aligned = 0;
    // Without a fixed address, zero means the lowest free place, starting at kBase.
    ASSERT_EQ(direct_map(&first, kPage, kReadWrite, 0, phys, 0), 0);
    ASSERT_EQ(direct_map(&second, kPage, kReadWrite, 0, phys, 0), 0);
    EXPECT_EQ(first, kBase);
    EXPECT_EQ(second, kBase + kPage);
    // A hint is rounded up to the alignment and moved past what is in use.
    aligned = kBase + 1;
    // kBase + 1 rounded up to 64K is kBase + 4 pages, which is past both earlier mappings.
    ASSERT_EQ(direct_map(&aligned, kPage, kReadWrite, 0, phys, 4 * kPage), 0);
    EXPECT_EQ(aligned, kBase + 4 * kPage);

    // The same physical page mapped twice is one page.
    std::memcpy(reinterpret_cast<void*>(first), "alias", 6);
    EXPECT_STREQ(reinterpret_cast<const char*>(second), "alias");
}

// Allocations and maps are traced with the kernel switch; a failed map is
// always reported.
TEST(DirectMapTest, TraceLines) {
    for (const uint32_t mask : {0u, uint32_t{ZOV_TRACE_KERNEL}}) {
        zov_trace_mask = mask;
        testing::internal::CaptureStdout();
        int64_t phys = -1;
        uint64_t at = kBase;
        ASSERT_EQ(direct_allocate(0, 1 << 30, kPage, 0, 4, &phys), 0);
        ASSERT_EQ(direct_map(&at, kPage, kReadWrite, kFixed, phys, 0), 0);
        // The page after the block was never allocated, so this call fails and prints its error
        // line under either mask.
        EXPECT_EQ(direct_map(&at, kPage, kReadWrite, kFixed, phys + int64_t(kPage), 0), kEinval);
        const std::string out = testing::internal::GetCapturedStdout();
        // Tracing is switched off again before the cleanup below, so that its calls are not
        // traced.
        zov_trace_mask = 0;
        char failed[256];
        snprintf(failed, sizeof failed,
                 "Runtime: mapping direct memory %#llx, size=16384 failed (error 0x80020016)\n",
                 static_cast<unsigned long long>(phys + int64_t(kPage)));
        std::string traced;
        if (mask) {
            char line[256];
            // The offset can be zero, which %#llx would print without its 0x prefix, so the prefix
            // is written out here.
            snprintf(line, sizeof line,
                     "Runtime: direct allocation offset=0x%llx, size=16384 bytes, type=4\n"
                     "Runtime: mapped direct memory %p, size=16384, prot=0x3\n",
                     static_cast<unsigned long long>(phys), reinterpret_cast<void*>(kBase));
            traced = line;
        }
        EXPECT_EQ(out, traced + failed) << "mask " << mask;
        // Undoes the round, so that the second mask starts from the same free memory.
        ASSERT_EQ(direct_unmap(kBase, kPage), 0);
        ASSERT_EQ(direct_release(phys, kPage), 0);
    }
}

TEST(DirectMapTest, FixedNoOverwriteMapsOverReservedOnly) {
    uint64_t reserved = kBase;
    ASSERT_EQ(reserve_range(&reserved, 2 * kPage, kFixed, 0), 0);
    int64_t phys = -1;
    ASSERT_EQ(direct_allocate(0, 1 << 30, 2 * kPage, 0, 0, &phys), 0);
    uint64_t at = kBase;
    // No-overwrite protects mappings, not reservations: the reserved range may be filled.
    EXPECT_EQ(direct_map(&at, 2 * kPage, kReadWrite, kFixed | kNoOverwrite, phys, 0), 0);

    uint64_t flexible = kBase + 4 * kPage;
    ASSERT_EQ(map_flexible(&flexible, kPage, kReadWrite, kFixed), 0);
    at = flexible;
    EXPECT_EQ(direct_map(&at, kPage, kReadWrite, kFixed | kNoOverwrite, phys, 0), kEnomem);
    // Without no-overwrite the flexible mapping is replaced and its budget freed.
    EXPECT_EQ(direct_map(&at, kPage, kReadWrite, kFixed, phys, 0), 0);
    VirtualQueryInfo info{};
    ASSERT_EQ(virtual_query(flexible, 0, &info, sizeof(info)), 0);
    EXPECT_STREQ(info.name, "direct");
    // The replaced flexible page has to be given back to the budget, or the bytes would stay
    // charged with no mapping left to free them.
    EXPECT_EQ(memory_table.flexible_bytes, 0u);
}

TEST(FlexibleTest, UnmapMiddleKeepsHalvesAndBudget) {
    uint64_t at = 0;
    ASSERT_EQ(map_flexible(&at, 3 * kPage, kReadWrite, 0), 0);
    auto* bytes = reinterpret_cast<uint8_t*>(at);
    // A different letter in each page shows later which backing page a half really points to.
    std::memset(bytes, 'a', kPage);
    std::memset(bytes + kPage, 'b', kPage);
    std::memset(bytes + 2 * kPage, 'c', kPage);
    ASSERT_EQ(direct_unmap(at + kPage, kPage), 0);
    EXPECT_EQ(memory_table.flexible_bytes, 2 * kPage);

    VirtualQueryInfo left{}, right{};
    ASSERT_EQ(virtual_query(at, 0, &left, sizeof(left)), 0);
    // Flag 1 looks for the next mapping when the address is in none: the query starts in the hole
    // and finds the right half.
    ASSERT_EQ(virtual_query(at + kPage, 1, &right, sizeof(right)), 0);
    EXPECT_EQ(left.end, at + kPage);
    EXPECT_EQ(right.start, at + 2 * kPage);
    std::vector<uint8_t> back(kPage);
    runtime_memory_read_backing(at, back.data(), kPage);
    EXPECT_EQ(back[0], 'a');
    EXPECT_EQ(back[kPage - 1], 'a');
    // After the split, the right half must keep its own place in the backing. If it still pointed
    // at the start of the old mapping, this would read 'a'.
    runtime_memory_read_backing(at + 2 * kPage, back.data(), kPage);
    EXPECT_EQ(back[0], 'c');
    EXPECT_EQ(kernel_perms(at, at + 3 * kPage), "rw-s 0x4000 ---p 0x4000 rw-s 0x4000");

    // The middle's pages were given back zeroed: the next map reuses them.
    uint64_t again = 0;
    ASSERT_EQ(map_flexible(&again, kPage, kReadWrite, 0), 0);
    // A leftover 'b' here would mean that the freed page was reused without being cleared.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(again)[0], 0);
}

TEST(FlexibleTest, BudgetOf448MiB) {
    uint64_t at = 0;
    // 448 MiB is 28672 pages of 16K, taken in one map, so the next single page exceeds the budget
    // until one page is released.
    ASSERT_EQ(map_flexible(&at, 448ull << 20, kReadWrite, 0), 0);
    uint64_t more = 0;
    EXPECT_EQ(map_flexible(&more, kPage, kReadWrite, 0), kEnomem);
    ASSERT_EQ(release_flexible(at, kPage), 0);
    EXPECT_EQ(map_flexible(&more, kPage, kReadWrite, 0), 0);
}

TEST(FlexibleTest, ArgumentChecks) {
    uint64_t at = 0;
    EXPECT_EQ(map_flexible(&at, kPage, 0x08, 0), kEinval);
    EXPECT_EQ(map_flexible(&at, kPage + 1, kReadWrite, 0), kEinval);
    EXPECT_EQ(map_flexible(&at, 0, kReadWrite, 0), kEinval);
    EXPECT_EQ(map_flexible(nullptr, kPage, kReadWrite, 0), kEinval);
    // A fixed address must be page-aligned already; it is not rounded up as a hint is.
    at = kBase + 1;
    EXPECT_EQ(map_flexible(&at, kPage, kReadWrite, kFixed), kEinval);
    // None of the refused calls may have charged the budget.
    EXPECT_EQ(memory_table.flexible_bytes, 0u);
}

TEST(PosixMmapTest, AnonymousOnly) {
    // The last row is a size that wraps: rounding 2^64 - 1 up to a page would give 0, and it must
    // still be reported as out of memory (12), not as an empty request (22).
    const struct {
        uint64_t size;
        int flags, fd;
        int64_t offset;
        int guest_errno;
    } cases[] = {
        {kPage, kAnon, 3, 0, 19},      // a file
        {kPage, 0, -1, 0, 19},         // not anonymous
        {kPage, kAnon, -1, 4096, 19},  // an offset
        {0, kAnon, -1, 0, 22},         // empty
        {~0ull, kAnon, -1, 0, 12},     // beyond every budget
    };
    for (const auto& c : cases) {
        *runtime_errno() = 0;
        // Failure is the all-ones pointer, with the reason in the guest's errno, unlike the other
        // calls, which return their error code.
        EXPECT_EQ(posix_mmap(0, c.size, kReadWrite, c.flags, c.fd, c.offset),
                  reinterpret_cast<void*>(~uintptr_t(0)));
        EXPECT_EQ(*runtime_errno(), c.guest_errno) << c.size << " " << c.fd;
    }
    // 100 bytes become one full page of 16384, so the write to the page's last byte is valid.
    void* heap = posix_mmap(0, 100, 0xFF, kAnon, -1, 0);
    ASSERT_NE(heap, reinterpret_cast<void*>(~uintptr_t(0)));
    static_cast<char*>(heap)[kPage - 1] = 1;  // rounded up to a page, prot masked
    EXPECT_EQ(memory_table.flexible_bytes, kPage);
    // Refused calls count as well: 5 rows plus the one that succeeded make 6.
    EXPECT_EQ(runtime_heap_growths(), std::size(cases) + 1);
}

TEST(ReserveTest, ReservedRangesAreHeldAndEndedByUnmap) {
    uint64_t at = kBase;
    ASSERT_EQ(reserve_range(&at, 4 * kPage, kFixed, 0), 0);
    // Unlike direct_map, a fixed reservation does not replace what is there, not even another
    // reservation.
    EXPECT_EQ(reserve_range(&at, kPage, kFixed, 0), kEnomem);
    uint64_t next = 0;
    ASSERT_EQ(reserve_range(&next, kPage, 0, 0), 0);
    EXPECT_EQ(next, kBase + 4 * kPage);
    // Three pages is not a power of two, so it is no valid alignment.
    EXPECT_EQ(reserve_range(&next, kPage, 0, 3 * kPage), kEinval);
    EXPECT_EQ(reserve_range(nullptr, kPage, 0, 0), kEinval);
    EXPECT_EQ(kernel_perms(kBase, kBase + 4 * kPage), "---p 0x10000");

    ASSERT_EQ(direct_unmap(kBase, 4 * kPage), 0);
    uint64_t start = 0;
    // After the unmap the range has no record at all, which is different from being reserved, and
    // it can be reserved again.
    EXPECT_EQ(query_protection(kBase, &start, nullptr, nullptr), kEacces);
    at = kBase;
    EXPECT_EQ(reserve_range(&at, kPage, kFixed, 0), 0);
    // Unmapping nothing succeeds; unaligned or empty ranges do not.
    EXPECT_EQ(direct_unmap(kBase + (1ull << 30), kPage), 0);
    EXPECT_EQ(direct_unmap(kBase + 1, kPage), kEinval);
    EXPECT_EQ(direct_unmap(kBase, 0), kEinval);
}

TEST(ProtectTest, ChangesAreWhatTheKernelHolds) {
    const uint64_t at = kBase;
    map_direct_at(at, 4 * kPage, kReadWrite);
    // The steps build on each other, and each string describes all four pages afterwards, with
    // equal neighbours joined. A refused step must leave the string as it was: the one that runs
    // into a gap may not change even the four mapped pages before it.
    const struct {
        uint64_t start, size;
        int prot;
        int32_t expected;
        const char* kernel;
    } steps[] = {
        {at + kPage, kPage, 0x01, 0, "rw-s 0x4000 r--s 0x4000 rw-s 0x8000"},
        {at + 2 * kPage, kPage, 0x00, 0, "rw-s 0x4000 r--s 0x4000 ---s 0x4000 rw-s 0x4000"},
        {at + 3 * kPage, kPage, 0x05, 0, "rw-s 0x4000 r--s 0x4000 ---s 0x4000 r-xs 0x4000"},
        {at, kPage, 0x10, 0, "r--s 0x8000 ---s 0x4000 r-xs 0x4000"},  // GPU read
        {at, 4 * kPage, 0x20, 0, "rw-s 0x10000"},                     // GPU write
        {at, kPage, 0x08, kEinval, "rw-s 0x10000"},                   // unknown bit
        {at, 5 * kPage, 0x01, kEinval, "rw-s 0x10000"},               // runs into a gap
        // An unaligned start widens to whole pages at both ends.
        {at + kPage + 0x1000, 0x4000, 0x01, 0, "rw-s 0x4000 r--s 0x8000 rw-s 0x4000"},
    };
    // The last step covers 0x5000 to 0x9000 from the base, which widens to 0x4000 to 0xC000, that
    // is pages 1 and 2.
    for (size_t i = 0; i < std::size(steps); i++) {
        const auto& s = steps[i];
        EXPECT_EQ(kernel_mprotect(s.start, s.size, s.prot), s.expected) << "step " << i;
        EXPECT_EQ(kernel_perms(at, at + 4 * kPage), s.kernel) << "step " << i;
    }
    // Records stay whole pages: the record boundaries are page boundaries.
    for (size_t i = 0; i < memory_table.vma_count; i++) {
        // A record cut at the unaligned start of the last step, 0x5000 from the base, would fail
        // here.
        EXPECT_EQ(memory_table.vmas[i].start % kPage, 0u) << i;
        EXPECT_EQ(memory_table.vmas[i].end % kPage, 0u) << i;
    }
}

TEST(ReleaseTest, ReleasingTheMiddleOfABlockKeepsBothSides) {
    int64_t phys = map_direct_at(kBase, 3 * kPage, kReadWrite);
    auto* bytes = reinterpret_cast<uint8_t*>(kBase);
    std::memset(bytes, 7, 3 * kPage);
    // Releasing physical memory also takes it away from the guest address that maps it, while the
    // pages on both sides stay mapped.
    ASSERT_EQ(direct_release(phys + int64_t(kPage), kPage), 0);
    EXPECT_EQ(memory_table.live_bytes, 2 * kPage);
    EXPECT_EQ(kernel_perms(kBase, kBase + 3 * kPage), "rw-s 0x4000 ---p 0x4000 rw-s 0x4000");
    uint64_t start = 0, end = 0;
    // The upper remainder is now a block of its own, starting at page 2 and not at the old start.
    ASSERT_EQ(direct_memory_type(phys + int64_t(2 * kPage), nullptr, &start, &end), 0);
    EXPECT_EQ(start, uint64_t(phys) + 2 * kPage);
    EXPECT_EQ(end, uint64_t(phys) + 3 * kPage);
    EXPECT_EQ(direct_memory_type(phys + int64_t(kPage), nullptr, nullptr, nullptr), kEacces);

    // Re-allocated, the middle comes back zeroed.
    int64_t again = -1;
    // The window is exactly the released page, so the allocation must return that one.
    ASSERT_EQ(direct_allocate(phys + int64_t(kPage), phys + int64_t(2 * kPage), kPage, 0, 0,
                              &again), 0);
    uint64_t at = kBase + kPage;
    ASSERT_EQ(direct_map(&at, kPage, kReadWrite, kFixed, again, 0), 0);
    EXPECT_EQ(bytes[kPage], 0);
    // Clearing the middle page must not reach into its neighbour, which still holds 7.
    EXPECT_EQ(bytes[2 * kPage], 7);

    EXPECT_EQ(direct_release(phys, 4 * kPage), kEinval);  // runs past the blocks
    EXPECT_EQ(direct_release(phys + 1, kPage), kEinval);
    // Releasing nothing succeeds, whereas direct_unmap refuses a size of zero.
    EXPECT_EQ(direct_release(phys, 0), 0);
}

TEST(ReleaseTest, MiddleReleaseWithoutAFreeRecordChangesNothing) {
    int64_t big = -1;
    ASSERT_EQ(direct_allocate(0, 1 << 30, 3 * kPage, 0, 0, &big), 0);
    int64_t out = -1;
    // The large block uses the first record, and this loop takes the rest with one page each,
    // starting at page 3 directly behind it.
    for (size_t i = 1; i < BLOCK_RECORDS; i++) {
        ASSERT_EQ(direct_allocate(int64_t((2 + i) * kPage), int64_t(direct_size()), kPage, 0, 0,
                                  &out), 0) << i;
    }
    // The pool still has room; it is the lack of a record that refuses the request.
    EXPECT_EQ(direct_allocate(0, int64_t(direct_size()), kPage, 0, 0, &out), kEagain);
    // Cutting out the middle turns one block into two and so needs one more record. The shortage
    // must be noticed before anything changes, which the unchanged length of three pages below
    // confirms.
    EXPECT_EQ(direct_release(big + int64_t(kPage), kPage), kEnomem);
    uint64_t start = 0, end = 0;
    ASSERT_EQ(direct_memory_type(big, nullptr, &start, &end), 0);
    EXPECT_EQ(end - start, 3 * kPage);
    // A release at an edge needs no new record.
    EXPECT_EQ(direct_release(big, kPage), 0);
    ASSERT_EQ(direct_memory_type(big + int64_t(kPage), nullptr, &start, &end), 0);
    // The block was shortened in place, its start moving up by one page.
    EXPECT_EQ(start, uint64_t(big) + kPage);
}

}  // namespace
