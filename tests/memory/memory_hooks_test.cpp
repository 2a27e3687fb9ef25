// Notices to the graphics stack, the write-watch bitmap, the GPU page
// protection and the optimisation-switch file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "memory_test_support.h"
#include "runtime_memory.h"

namespace {

// Memory calls run with recording callbacks installed, and the tests compare the notices they
// cause, the protection the kernel reports and the printed log with exact expectations. The
// callbacks go through one recorder, which appends to a shared vector and samples the table's
// generation, so both the order of notices and the state of the lock can be checked. GpuHooksTest
// resets that shared state before its tests; the plain tests clear the vector themselves where
// leftovers would matter. Hooks must be installed before the call under test, and installing them
// replays existing mappings, so several tests clear the notices right after setup.
struct Notice {
    char kind;  // 'm'ap, 'u'nmap, 'i'nvalidate, 'w'rite, 'c'pu write
    uint64_t address;
    uint64_t size;
    bool operator==(const Notice&) const = default;
};

std::vector<Notice> notices;
// Sticky: one notice delivered under the lock keeps this false until the fixture resets it, so a
// single check at the end of a test covers the whole sequence.
bool lock_was_free = true;

void record(char kind, uint64_t address, uint64_t size) {
    // Held exclusively, the table's generation is odd.
    lock_was_free = lock_was_free && (runtime_memory_generation()->load() & 1) == 0;
    notices.push_back({kind, address, size});
}
void on_map(uint64_t a, uint64_t s) { record('m', a, s); }
void on_unmap(uint64_t a, uint64_t s) { record('u', a, s); }
void on_invalidate(uint64_t a, uint64_t s) { record('i', a, s); }
void on_write(uint64_t a, uint64_t s) { record('w', a, s); }
void on_cpu_write(uint64_t a, uint64_t s) { record('c', a, s); }

// Each test sees only its own notices.
class GpuHooksTest : public testing::Test {
protected:
    // Resets the recorder but not the installed hooks, so a test has to install the ones it relies
    // on.
    void SetUp() override {
        notices.clear();
        lock_was_free = true;
    }
};

// The note-write and CPU-write hooks are separate and stay as they were.
void install() {
    runtime_memory_set_gpu_hooks(on_map, on_unmap, on_invalidate);
}

TEST_F(GpuHooksTest, InstallingReplaysMappingsInAddressOrder) {
    // The maps below are made at pages 8, 4 and 0, so a replay in creation order would fail the
    // comparison.
    uint64_t late = kBase + 8 * kPage, early = kBase, reserved = kBase + 2 * kPage;
    ASSERT_EQ(map_flexible(&late, kPage, kReadWrite, kFixed), 0);
    map_direct_at(kBase + 4 * kPage, 2 * kPage, kReadWrite);
    ASSERT_EQ(reserve_range(&reserved, kPage, kFixed, 0), 0);
    ASSERT_EQ(map_flexible(&early, kPage, kReadWrite, kFixed), 0);
    EXPECT_TRUE(notices.empty());
    install();
    // The reservation at page 2 is absent because it has no memory behind it, and the two-page
    // direct mapping arrives as one notice.
    EXPECT_EQ(notices, (std::vector<Notice>{{'m', kBase, kPage},
                                            {'m', kBase + 4 * kPage, 2 * kPage},
                                            {'m', kBase + 8 * kPage, kPage}}));
}

TEST_F(GpuHooksTest, NoticesArriveInOrderAfterTheLockIsReleased) {
    install();
    int64_t phys = map_direct_at(kBase, 2 * kPage, kReadWrite);
    ASSERT_EQ(kernel_mprotect(kBase + kPage, kPage, 0x01), 0);
    // The last field selects the operation: 3 maps flexible memory, 2 changes protection, 1
    // unmaps. The entry at page 4 is mapped and unmapped within one batch, and both notices must
    // still arrive.
    BatchEntry batch[] = {
        {kBase + 4 * kPage, 0, kPage, kReadWrite, 0, 0, 3},
        {kBase, 0, kPage, 0x01, 0, 0, 2},
        {kBase + 4 * kPage, 0, kPage, 0, 0, 0, 1},
    };
    ASSERT_EQ(batch_map(batch, 3, nullptr), 0);
    // Protection changes are reported as invalidations of just the changed pages, first page 1
    // from the single call, then page 0 from the batch.
    EXPECT_EQ(notices, (std::vector<Notice>{{'m', kBase, 2 * kPage},
                                            {'i', kBase + kPage, kPage},
                                            {'m', kBase + 4 * kPage, kPage},
                                            {'i', kBase, kPage},
                                            {'u', kBase + 4 * kPage, kPage}}));
    EXPECT_TRUE(lock_was_free);
    (void)phys;
}

TEST_F(GpuHooksTest, MunmapCallsTheHookOnceForTheWholeRange) {
    install();
    map_direct_at(kBase, kPage, kReadWrite);
    uint64_t flexible = kBase + 2 * kPage;
    ASSERT_EQ(map_flexible(&flexible, kPage, kReadWrite, kFixed), 0);
    notices.clear();
    // The length 0xC000 - 100 is rounded up to three pages. The range holds a direct page, a gap
    // and a flexible page, yet gives one notice instead of one per mapping.
    ASSERT_EQ(direct_unmap(kBase, 3 * kPage - 100), 0);
    EXPECT_EQ(notices, (std::vector<Notice>{{'u', kBase, 3 * kPage}}));
    EXPECT_TRUE(lock_was_free);
}

TEST_F(GpuHooksTest, ReleasingDirectMemoryUnmapsEachMapping) {
    install();
    int64_t phys = map_direct_at(kBase, kPage, kReadWrite);
    uint64_t second = kBase + 4 * kPage;
    // A second address for the same physical page; releasing that page has to find and remove
    // both.
    ASSERT_EQ(direct_map(&second, kPage, kReadWrite, kFixed, phys, 0), 0);
    notices.clear();
    ASSERT_EQ(direct_release(phys, kPage), 0);
    EXPECT_EQ(notices, (std::vector<Notice>{{'u', kBase, kPage}, {'u', kBase + 4 * kPage, kPage}}));
    EXPECT_EQ(kernel_perms(kBase, kBase + kPage), "---p 0x4000");
}

TEST_F(GpuHooksTest, HooksMayCallBackIntoTheMemoryServices) {
    // Static, so the lambda can use it without a capture. It is set before the nested map, which
    // triggers this same hook again; the nonzero value stops that second call from mapping once
    // more.
    static uint64_t nested = 0;
    runtime_memory_set_gpu_hooks(
        [](uint64_t address, uint64_t size) {
            record('m', address, size);
            if (nested == 0) {
                nested = kBase + 8 * kPage;
                EXPECT_EQ(map_flexible(&nested, kPage, kReadWrite, kFixed), 0);
            }
        },
        on_unmap, on_invalidate);
    map_direct_at(kBase, kPage, kReadWrite);
    EXPECT_EQ(notices, (std::vector<Notice>{{'m', kBase, kPage}, {'m', kBase + 8 * kPage, kPage}}));
    EXPECT_TRUE(lock_was_free);
}

TEST(NoteWriteTest, ReportsAtMostEightGpuVisiblePieces) {
    for (uint64_t i = 0; i < 10; i++) {
        // Ten mappings at even pages 0 to 18 with gaps between them; the one at page 2 is CPU-only
        // and must be skipped.
        map_direct_at(kBase + 2 * i * kPage, kPage, i == 1 ? kReadWrite : kGpuReadWrite);
    }
    runtime_memory_note_write(kBase, 40 * kPage);  // no hook: nothing
    install();
    // Drops the map notices that install has just replayed.
    notices.clear();
    runtime_memory_note_write(kBase + 100, 40 * kPage);
    // The first piece is clipped to the start of the write. With rows 2 to 8 that makes 1 + 7 = 8
    // pieces, so row 9, at page 18, is left out although the write covers it.
    std::vector<Notice> expected{{'i', kBase + 100, kPage - 100}};
    for (uint64_t i = 2; i < 9; i++) {
        expected.push_back({'i', kBase + 2 * i * kPage, kPage});
    }
    EXPECT_EQ(notices, expected);

    // With this hook set, a write arrives once as given and is no longer split into invalidations;
    // an empty write reports nothing.
    runtime_memory_set_note_write_hook(on_write);
    notices.clear();
    runtime_memory_note_write(kBase + 4 * kPage + 8, 8);
    runtime_memory_note_write(kBase + 4 * kPage, 0);
    EXPECT_EQ(notices, (std::vector<Notice>{{'w', kBase + 4 * kPage + 8, 8}}));
}

// Which of pages [0, count) a one-byte CPU write reports.
std::string watched_pages(uint64_t count) {
    std::string pages;
    for (uint64_t page = 0; page < count; page++) {
        notices.clear();
        // Watch pages are 4096 bytes, not guest pages. Writing the last byte, such as 0x2FFF for
        // page 2, shows that the whole page is covered.
        runtime_memory_note_cpu_write(page * 4096 + 4095, 1);
        pages += notices.empty() ? '.' : 'x';
    }
    return pages;
}

TEST(WriteWatchTest, BitsAreExactlyThePagesOfTheRange) {
    runtime_memory_set_write_watch(0x1000, 0x2000, 1);  // no bitmap yet: ignored
    runtime_memory_note_cpu_write(0x1000, 1);
    runtime_memory_set_cpu_write_hook(on_cpu_write);
    EXPECT_EQ(watched_pages(4), "....");

    runtime_memory_set_write_watch(0x1000, 0x2000, 1);
    EXPECT_EQ(watched_pages(4), ".xx.");
    notices.clear();
    runtime_memory_note_cpu_write(0x2FFF, 1);
    runtime_memory_note_cpu_write(0x3000, 1);
    runtime_memory_note_cpu_write(0x3000, 0);
    // Bytes 0 to 0x1000 touch watched page 1 with their last byte, and the notice carries the full
    // range, not the watched part.
    runtime_memory_note_cpu_write(0, 0x1001);  // a range reaching a watched page
    EXPECT_EQ(notices, (std::vector<Notice>{{'c', 0x2FFF, 1}, {'c', 0, 0x1001}}));
    runtime_memory_set_write_watch(0x1000, 0x2000, 0);

    // Across a word boundary, with neighbours that must survive the unwatch.
    runtime_memory_set_write_watch(59 * 4096, 1, 1);
    runtime_memory_set_write_watch(71 * 4096, 4096, 1);
    // Pages 60 to 70 join 59 and 71, giving 13 watched pages in a row, across the boundary at page
    // 64.
    runtime_memory_set_write_watch(60 * 4096, 11 * 4096, 1);
    EXPECT_EQ(watched_pages(130), std::string(59, '.') + std::string(13, 'x') + std::string(58, '.'));
    runtime_memory_set_write_watch(60 * 4096, 11 * 4096, 0);
    EXPECT_EQ(watched_pages(130), std::string(59, '.') + "x" + std::string(11, '.') + "x" +
                                      std::string(58, '.'));
}

TEST(WriteWatchTest, OneTebibyteIsTheEnd) {
    const uint64_t tib = 1ull << 40;
    runtime_memory_set_cpu_write_hook(on_cpu_write);
    // Start plus size wraps around 64 bits here, so the end cannot be found by plain addition.
    runtime_memory_set_write_watch(tib - 4096, ~0ull, 1);  // clamped to the last page
    runtime_memory_set_write_watch(tib, 4096, 1);           // ignored
    runtime_memory_note_cpu_write(tib - 1, 1);
    // Starts in the watched last page but ends one byte past the limit, so it is not reported.
    runtime_memory_note_cpu_write(tib - 1, 2);
    runtime_memory_note_cpu_write(tib, 1);
    runtime_memory_note_cpu_write(tib - 8192, 4096);
    EXPECT_EQ(notices, (std::vector<Notice>{{'c', tib - 1, 1}}));
}

TEST(GpuProtectTest, NarrowsNeverWidens) {
    // The result is what both the guest protection and the two flags allow: 0x03 without write
    // becomes r--, while 0x01 with write stays r--. Execute is not governed by the flags, so 0x05
    // with both off leaves --x.
    const struct {
        int guest_prot;
        int read, write;
        const char* kernel;
    } cases[] = {
        {0x01, 1, 0, "r--s"}, {0x03, 1, 0, "r--s"}, {0x01, 1, 1, "r--s"}, {0x33, 1, 1, "rw-s"},
        {0x03, 0, 0, "---s"}, {0x05, 0, 0, "--xs"}, {0x22, 1, 0, "r--s"}, {0x00, 1, 1, "---s"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const uint64_t at = kBase + 2 * i * kPage;
        map_direct_at(at, kPage, cases[i].guest_prot);
        runtime_memory_gpu_protect(at, kPage, cases[i].read, cases[i].write);
        EXPECT_EQ(kernel_perms(at, at + kPage), std::string(cases[i].kernel) + " 0x4000")
            << "row " << i;
        int prot = -1, type = 0;
        uint64_t end = 0;
        ASSERT_EQ(runtime_memory_vma_info(at, &prot, &type, &end), 1);
        // The table keeps the guest's protection, which is what lets a later call with both flags
        // on restore it.
        EXPECT_EQ(prot, cases[i].guest_prot) << "the table is not changed";
    }
    // Only mapped parts: a range over a gap and a reservation is fine.
    uint64_t reserved = kBase + 40 * kPage;
    ASSERT_EQ(reserve_range(&reserved, kPage, kFixed, 0), 0);
    runtime_memory_gpu_protect(kBase, 50 * kPage, 1, 1);
    EXPECT_EQ(kernel_perms(reserved, reserved + kPage), "---p 0x4000");
}

std::atomic<int> faults{0};

// Rounds the address down to its 16K page and reopens that page alone. Returning from the handler
// retries the write, which then succeeds.
void unprotect_on_fault(int, siginfo_t* info, void*) {
    uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
    faults++;
    runtime_memory_gpu_protect(address & ~(kPage - 1), kPage, 1, 1);
}

TEST(GpuProtectTest, AWriteFaultsIntoAHandlerThatUnprotects) {
    map_direct_at(kBase, 2 * kPage, kGpuReadWrite);
    runtime_memory_gpu_protect(kBase, 2 * kPage, 1, 0);
    ASSERT_EQ(kernel_perms(kBase, kBase + 2 * kPage), "r--s 0x8000");

    struct sigaction action {}, previous{};
    action.sa_sigaction = unprotect_on_fault;
    action.sa_flags = SA_SIGINFO;
    ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);
    // Volatile keeps the store in place between the two sigaction calls. The address lies in the
    // second page, so the first must stay read-only.
    volatile uint32_t* word = reinterpret_cast<volatile uint32_t*>(kBase + kPage + 12);
    *word = 0xC0FFEE;
    // Restored before the checks, so that a later crash is not taken by the test's handler.
    sigaction(SIGSEGV, &previous, nullptr);

    EXPECT_EQ(faults.load(), 1);
    EXPECT_EQ(kernel_perms(kBase, kBase + 2 * kPage), "r--s 0x4000 rw-s 0x4000");
    uint32_t back = 0;
    runtime_memory_read_backing(kBase + kPage + 12, &back, 4);
    EXPECT_EQ(back, 0xC0FFEEu);
}

TEST(ToggleFileTest, MaskFollowsTheFile) {
    char path[] = "/tmp/zov-toggle-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The expected mask is the first number, 5; the second one has no effect on it.
    ASSERT_EQ(write(fd, "5 7", 3), 3);
    close(fd);
    setenv("ZOV_TOGGLE_FILE", path, 1);

    auto wait_for = [](uint64_t mask) {
        // Polls for up to 400 * 5 ms = 2 seconds, then returns the current value so that a
        // mismatch shows in the failure.
        for (int i = 0; i < 400 && runtime_disabled_optimizations.load() != mask; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return runtime_disabled_optimizations.load();
    };
    testing::internal::CaptureStdout();
    install();
    EXPECT_EQ(wait_for(5), 5u);
    // The file changes but its first number does not, so no second line for mask 5 may be printed.
    std::ofstream(path) << "5 9";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // two passes at least
    std::remove(path);
    EXPECT_EQ(wait_for(0), 0u);
    // Leaves time for the last line to be printed before the capture ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Runtime: disabled optimizations mask=5\n"
              "Runtime: disabled optimizations mask=0\n");
}

}  // namespace
