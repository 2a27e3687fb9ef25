/*
 * Runs the guest address space calls against the real kernel and checks them through /proc
 * mappings, bytes read at guest addresses and bytes read through the pool's backing view. The
 * fixture tests share one reservation and one pool, set up once per process, so bytes written to
 * the pool stay there for the tests that follow. Tests that map views do so at addresses of their
 * own, which keeps leftover views from disturbing one another. The out-of-mappings case stands
 * apart from the fixture and builds its own space and pool in a child process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "proc_maps.h"
#include "runtime_memory.h"
#include "win32_memory.h"

namespace {

constexpr uint64_t P = GUEST_PAGE;
constexpr uint64_t POOL_SIZE = 64 * P;
// The kernel lists a memfd mapping as "/memfd:<name> (deleted)", so this has to match the name
// win_mem_section passes to memfd_create.
const std::string POOL_PATH = "/memfd:zov-memory-pool (deleted)";

// Guest addresses are plain addresses of this process, so access here obeys the view's protection
// and faults on a placeholder, unlike access through `pool`.
uint8_t* at(uint64_t address) {
    return reinterpret_cast<uint8_t*>(address);
}

// Reserves the guest range and creates a small pool once per process; page k
// of the pool starts out filled with the byte k + 1.
class AddressSpaceTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // A second win_mem_section would close the section and make a new pool, while views
        // already mapped would still show the old one.
        if (pool) {
            return;
        }
        ASSERT_EQ(win_mem_space(GUEST_SPACE_START, GUEST_SPACE_END), 0);
        void* backing = nullptr;
        ASSERT_EQ(win_mem_section(POOL_SIZE, &backing), 0);
        pool = static_cast<uint8_t*>(backing);
        for (uint64_t k = 0; k < POOL_SIZE / P; k++) {
            // The fill bytes run from 1 to 64, never 0, so a zeroed byte can't be mistaken for an
            // original one.
            std::memset(pool + k * P, static_cast<int>(k + 1), P);
        }
    }
    static inline uint8_t* pool = nullptr;
};

// Each test works in its own 4 GiB slice of the placement area.
constexpr uint64_t slice(int n) {
    // Slices start at GUEST_LOW_END, above the area runtime_low_map uses; slice(1) is
    // 0x11'0000'0000.
    return GUEST_LOW_END + 0x1'0000'0000ull * static_cast<uint64_t>(n);
}

TEST_F(AddressSpaceTest, ReservingAgainKeepsTheFirstRangeWhateverTheBounds) {
    const uint64_t elsewhere = 0x200'0000'0000;
    EXPECT_EQ(win_mem_space(elsewhere, elsewhere + P), 0);
    // The second call returns before its mmap because space_end is already set, so nothing appears
    // at the other address.
    EXPECT_TRUE(proc_maps(elsewhere, elsewhere + P).empty());
    // No test maps anything in slice 0, so the reservation shows there as one untouched private
    // mapping without access.
    auto maps = proc_maps(slice(0), slice(1));
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].perms, "---p");
}

TEST_F(AddressSpaceTest, ViewOverTheMiddleOfAnotherLeavesThreeViews) {
    const uint64_t base = slice(1);
    ASSERT_EQ(win_mem_map(base, base + 3 * P, 0, 3), 0);
    ASSERT_EQ(win_mem_map(base + P, base + 2 * P, 8 * P, 3), 0);

    // Each piece shows its own pool page: 1, then 9 (page 8), then 3.
    EXPECT_EQ(*at(base), 1);
    EXPECT_EQ(*at(base + P), 9);
    EXPECT_EQ(*at(base + 2 * P), 3);

    auto maps = proc_maps(base, base + 3 * P);
    ASSERT_EQ(maps.size(), 3u);
    // The right piece keeps offset 2 * P because its addresses still show the same pool page. The
    // offsets don't run on from one another, so the kernel can't merge the three mappings.
    const uint64_t offsets[] = {0, 8 * P, 2 * P};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(maps[i].start, base + i * P) << i;
        EXPECT_EQ(maps[i].offset, offsets[i]) << i;
        EXPECT_EQ(maps[i].perms, "rw-s") << i;
        EXPECT_EQ(maps[i].path, POOL_PATH) << i;
    }

    // Writes through the right piece land in its pool page.
    *at(base + 2 * P + 5) = 0xAB;
    EXPECT_EQ(pool[2 * P + 5], 0xAB);
    ASSERT_EQ(win_mem_release(base, base + 3 * P), 0);
}

TEST_F(AddressSpaceTest, OnePoolPageMappedTwiceAliases) {
    const uint64_t a = slice(2), b = slice(2) + 7 * P;
    ASSERT_EQ(win_mem_map(a, a + P, 20 * P, 3), 0);
    // The second view is read-only, yet it shows what is written through the first, since both are
    // shared mappings of pool page 20.
    ASSERT_EQ(win_mem_map(b, b + P, 20 * P, 1), 0);
    *at(a + 100) = 0x5A;
    EXPECT_EQ(*at(b + 100), 0x5A);
    EXPECT_EQ(pool[20 * P + 100], 0x5A);
    pool[20 * P + 200] = 0xC3;
    EXPECT_EQ(*at(a + 200), 0xC3);
}

TEST_F(AddressSpaceTest, KernelReportsTheProtectionOfEveryHostValue) {
    // Write access brings read access with it: 2 gives the same result as 3, and 6 the same as 7.
    const struct {
        int prot;
        const char* perms;
    } rows[] = {
        {0, "---s"}, {1, "r--s"}, {2, "rw-s"}, {3, "rw-s"},
        {4, "--xs"}, {5, "r-xs"}, {6, "rwxs"}, {7, "rwxs"},
    };
    const uint64_t base = slice(3);
    for (const auto& row : rows) {
        // Mapped with the protection, and changed to it from read-write.
        const uint64_t mapped = base + 4 * P * static_cast<uint64_t>(row.prot);
        // Each value takes four pages: a view, a gap, a view, a gap. The gaps keep neighbouring
        // views from merging, so each lookup finds one mapping; for prot 7 the views lie at pages
        // 28 and 30.
        const uint64_t changed = mapped + 2 * P;
        ASSERT_EQ(win_mem_map(mapped, mapped + P, 0, row.prot), 0);
        ASSERT_EQ(win_mem_map(changed, changed + P, 2 * P, 3), 0);
        ASSERT_EQ(win_mem_protect(changed, changed + P, row.prot), 0);
        for (uint64_t address : {mapped, changed}) {
            auto maps = proc_maps(address, address + P);
            ASSERT_EQ(maps.size(), 1u);
            EXPECT_EQ(maps[0].perms, row.perms) << "prot " << row.prot << " at " << std::hex
                                                << address;
        }
    }
}

TEST_F(AddressSpaceTest, ProtectingAcrossPlaceholdersChangesOnlyTheViews) {
    const uint64_t base = slice(4);
    ASSERT_EQ(win_mem_map(base, base + P, 0, 3), 0);
    ASSERT_EQ(win_mem_map(base + 2 * P, base + 4 * P, 2 * P, 3), 0);
    // The range ends inside the second view, so the change is clipped there: page 2 turns
    // read-only and page 3 stays writable.
    ASSERT_EQ(win_mem_protect(base, base + 3 * P, 1), 0);
    auto maps = proc_maps(base, base + 4 * P);
    ASSERT_EQ(maps.size(), 4u);
    const char* perms[] = {"r--s", "---p", "r--s", "rw-s"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(maps[i].perms, perms[i]) << i;
    }
}

TEST_F(AddressSpaceTest, ReleasingTheMiddleKeepsBothEndsAndTheirBytes) {
    const uint64_t base = slice(5);
    ASSERT_EQ(win_mem_map(base, base + 4 * P, 10 * P, 1), 0);
    ASSERT_EQ(win_mem_release(base + P, base + 3 * P), 0);
    auto maps = proc_maps(base, base + 4 * P);
    ASSERT_EQ(maps.size(), 3u);
    EXPECT_EQ(maps[0].perms, "r--s");
    EXPECT_EQ(maps[0].offset, 10 * P);
    EXPECT_EQ(maps[1].perms, "---p");
    EXPECT_EQ(maps[1].end, base + 3 * P);
    EXPECT_EQ(maps[2].perms, "r--s");
    // Three pages past the view's start at pool page 10 is page 13, whose fill byte is 14.
    EXPECT_EQ(maps[2].offset, 13 * P);
    EXPECT_EQ(*at(base), 11);
    EXPECT_EQ(*at(base + 3 * P), 14);

    // The released middle is no longer a view: protecting it does nothing.
    ASSERT_EQ(win_mem_protect(base, base + 4 * P, 3), 0);
    EXPECT_EQ(proc_maps(base + P, base + 3 * P)[0].perms, "---p");

    // A range without views releases fine.
    EXPECT_EQ(win_mem_release(base + P, base + 2 * P), 0);
}

TEST_F(AddressSpaceTest, ManyViewsStayRecordedPastTheTablesFirstSize) {
    // 600 views, one page each with a page gap, grow the table past 256.
    const uint64_t base = slice(10);
    // The record table doubles from 256, so 600 views take it through 512 to 1024 and the records
    // must survive both moves.
    constexpr uint64_t COUNT = 600;
    for (uint64_t i = 0; i < COUNT; i++) {
        ASSERT_EQ(win_mem_map(base + 2 * i * P, base + (2 * i + 1) * P, (i % 64) * P, 1), 0) << i;
    }
    // Release the middle half, cutting the two views at its ends in half.
    const uint64_t cut_start = base + 2 * 150 * P + P / 2;
    // P / 2 is 8 KiB, still a multiple of a 4 KiB host page, as mmap requires of a fixed address.
    const uint64_t cut_end = base + 2 * 450 * P + P / 2;
    ASSERT_EQ(win_mem_release(cut_start, cut_end), 0);
    ASSERT_EQ(win_mem_protect(base, base + 2 * COUNT * P, 3), 0);
    size_t views = 0;
    for (const auto& entry : proc_maps(base, base + 2 * COUNT * P)) {
        if (entry.perms == "rw-s") {
            views++;
        } else {
            EXPECT_EQ(entry.perms, "---p") << std::hex << entry.start;
        }
    }
    // Views 151 to 449 are gone, which is 299. Views 150 and 450 each keep one half and still
    // count, leaving 301.
    EXPECT_EQ(views, COUNT - 299);
    // View 599 shows pool page 23 (599 % 64), filled with 24.
    EXPECT_EQ(*at(base + 2 * 599 * P), 599 % 64 + 1);
    *at(base + 2 * 599 * P) = 0;  // writable again
}

TEST_F(AddressSpaceTest, RefusedRangesLeaveTheSpaceAlone) {
    void* low = runtime_low_map(P, 3);
    ASSERT_NE(low, nullptr);
    const uint64_t block = reinterpret_cast<uint64_t>(low);
    const uint64_t base = slice(6);
    const struct {
        const char* what;
        uint64_t start, end;
        // The word depends on which check refuses the range, not on the call made: bounds give
        // "releasing" and a private block gives "reserving", for mapping and releasing alike.
        const char* words;
    } rows[] = {
        {"empty", base, base, "releasing"},
        {"reversed", base + P, base, "releasing"},
        {"below the range", GUEST_SPACE_START - P, GUEST_SPACE_START + P, "releasing"},
        {"above the range", GUEST_SPACE_END - P, GUEST_SPACE_END + P, "releasing"},
        {"over a private block", block, block + P, "reserving"},
    };
    for (const auto& row : rows) {
        char line[160];
        std::snprintf(line, sizeof line, "Runtime: %s [%#llx, %#llx) failed: Windows error %d\n",
                      row.words, static_cast<unsigned long long>(row.start),
                      static_cast<unsigned long long>(row.end), EINVAL);
        for (int map : {0, 1}) {
            testing::internal::CaptureStderr();
            // Cleared first so that an EINVAL left by the previous call can't satisfy the check
            // below.
            errno = 0;
            int result = map ? win_mem_map(row.start, row.end, 0, 3)
                             : win_mem_release(row.start, row.end);
            EXPECT_EQ(result, -1) << row.what;
            EXPECT_EQ(errno, EINVAL) << row.what;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), line) << row.what;
        }
    }
    // Still private and writable: the refusal comes before any mmap, which would have replaced the
    // block's memory.
    EXPECT_EQ(proc_maps(block, block + P)[0].perms, "rw-p");
}

TEST_F(AddressSpaceTest, ViewsOutsideThePoolAreRefused) {
    const uint64_t base = slice(7);
    testing::internal::CaptureStderr();
    // The view would start at pool page 63 and need two pages where one is left. The guest range
    // itself is valid, so the pool check is what refuses it.
    EXPECT_EQ(win_mem_map(base, base + 2 * P, POOL_SIZE - P, 3), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Runtime: mapping ["), std::string::npos);
    EXPECT_EQ(proc_maps(base, base + 2 * P)[0].perms, "---p");
}

TEST_F(AddressSpaceTest, CommitAcceptsOnlyRangesOfTheBackingView) {
    const uint64_t backing = reinterpret_cast<uint64_t>(pool);
    // The last row's size would wrap around if added to its address; win_mem_commit compares it
    // with the bytes left in the pool instead. The row starting right at the pool's end fails
    // because no bytes are left.
    const struct {
        uint64_t at, size;
        int result;
    } rows[] = {
        {backing, POOL_SIZE, 0},
        {backing + P, P, 0},
        {backing, 0, -1},
        {backing, POOL_SIZE + P, -1},
        {backing - P, P, -1},
        {backing + POOL_SIZE, P, -1},
        {backing + P, ~0ull, -1},
    };
    for (const auto& row : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(win_mem_commit(row.at, row.size), row.result)
            << std::hex << row.at - backing << " " << row.size;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(AddressSpaceTest, ZeroingClearsExactlyTheRangeInEveryView) {
    const uint64_t base = slice(8);
    ASSERT_EQ(win_mem_map(base, base + 3 * P, 30 * P, 3), 0);
    // Unaligned bounds inside pages: the partial pages keep their other bytes.
    ASSERT_EQ(win_mem_zero(30 * P + 100, 2 * P - 200), 0);
    EXPECT_EQ(*at(base + 99), 31);
    EXPECT_EQ(*at(base + 100), 0);
    EXPECT_EQ(*at(base + P), 0);
    // The zeroed range ends at pool offset 32 * P - 100, exclusive, so this is its last byte and
    // the next one still holds page 31's fill of 32.
    EXPECT_EQ(*at(base + 2 * P - 101), 0);
    EXPECT_EQ(*at(base + 2 * P - 100), 32);
    EXPECT_EQ(pool[32 * P], 33);
    EXPECT_EQ(win_mem_zero(POOL_SIZE - P, 2 * P), -1);
}

// A plain TEST, so the fixture's pool isn't set up for it; GoogleTest also runs suites whose names
// end in DeathTest first.
TEST(AddressSpaceDeathTest, RunningOutOfMappingsIsReportedAsSuch) {
    // Protecting every other page splits one view into more mappings than the
    // kernel allows (vm.max_map_count); the child process takes the damage.
    EXPECT_EXIT(
        {
            constexpr uint64_t PAGES = 2 * 70000;
            void* backing = nullptr;
            if (win_mem_space(GUEST_SPACE_START, GUEST_SPACE_END) != 0 ||
                win_mem_section(PAGES * P, &backing) != 0 ||
                win_mem_map(slice(9), slice(9) + PAGES * P, 0, 3) != 0) {
                std::exit(2);
            }
            for (uint64_t page = 0; page < PAGES; page += 2) {
                // Making even pages read-only leaves 140,000 alternating pieces if no limit stops
                // it, well past the default of 65,530. The view takes about 2.1 GiB and so fits
                // its 4 GiB slice.
                uint64_t start = slice(9) + page * P;
                if (win_mem_protect(start, start + P, 1) != 0) {
                    // Only ENOMEM passes, and report() restores errno after printing so it can be
                    // read here. Code 2 means the setup failed, 3 another error, and 4 that the
                    // limit was never reached, as on a host with a higher vm.max_map_count.
                    std::exit(errno == ENOMEM ? 0 : 3);
                }
            }
            std::exit(4);
        },
        testing::ExitedWithCode(0),
        "Runtime: protecting \\[0x[0-9a-f]+, 0x[0-9a-f]+\\) failed: Windows error 12\n"
        "Runtime: the system has no memory or memory mappings left: close other programs or "
        "raise vm.max_map_count\n");
}

}  // namespace
