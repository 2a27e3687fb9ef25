// The memory tracker's page states and their protection (read back from
// /proc/self/maps), the upload walk's locking, hot pages on an injected
// clock, pre-upload churn and candidates. Each case runs in a child: the
// readback mode and the hot-page switch are read once per process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.h"
#include "guest_pages.h"
#include "runtime_memory.h"
#include "tracking_rasterizer.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"
#include "win32_crash.h"
#include "zov_stats.h"
#include "zov_toggles.h"
#include "zovgpu.h"

namespace {

using GuestPages::kPage;
using GuestPages::kRegion;
using TestSupport::RunInChild;
using VideoCore::MemoryTracker;
using VideoCore::PageManager;
using VideoCore::RegionManager;
using VideoCore::Type;

// Clear of the page manager tests' pages, for runs of all tests in one process.
constexpr VAddr kOrigin = GuestPages::kBase + (1ULL << 30);

// Stands still unless a test advances it, so hot-page timing doesn't depend on how fast the test
// runs. Tests move it inside their child, which keeps the change out of the other cases.
std::chrono::steady_clock::time_point fake_now{};
std::chrono::steady_clock::time_point FakeClock() {
    return fake_now;
}

struct Tracking {
    TrackingRasterizer rasterizer;
    PageManager manager{&rasterizer};
    MemoryTracker tracker{manager, FakeClock};

    explicit Tracking(VAddr address = kOrigin, u64 size = 16 * kPage) {
        // The rasterizer is built before the tracker exists, so the link back can only be set
        // here. Its fault handlers go through this pointer, so it has to be in place before a
        // watched page is touched.
        rasterizer.tracker = &tracker;
        GuestPages::Map(address, size);
        rasterizer.MapMemory(address, size);
    }

    // The upload walk; its uploads as "offset+size" from kOrigin.
    std::string Walk(VAddr address, u64 size, bool is_written = false) {
        std::string uploads;
        tracker.ForEachUploadRange(
            address, size, is_written,
            [&](VAddr at, u64 bytes) {
                // Offsets count from kOrigin and not from the walk's own address, so a walk that
                // starts two pages below the next region reports 0x3fe000+0x2000 first.
                uploads += fmt::format("{}{:#x}+{:#x}", uploads.empty() ? "" : " ", at - kOrigin,
                                       bytes);
            },
            [] {});
        return uploads;
    }

    // Sets the GPU bits directly under each region's lock, without an upload walk. CPU bits are
    // left as they are, which is how a page can become CPU- and GPU-modified at once; a written
    // Walk would upload the CPU's changes first.
    void MarkGpu(VAddr address, u64 size) {
        tracker.IteratePages<false>(address, size, [](RegionManager* region, VAddr a, u64 s) {
            std::scoped_lock lock{region->lock};
            region->ChangeRegionState<Type::GPU, true>(a, s);
        });
    }

    // Stays null when the iteration visits no region at the address. Callers here use the result
    // unchecked, so they walk or mark the page first.
    RegionManager* Region(VAddr address) {
        RegionManager* found = nullptr;
        tracker.IteratePages<false>(address, 1, [&](RegionManager* region, VAddr, u64) {
            found = region;
        });
        return found;
    }

    // "CPU-modified", "clean", "GPU-written" or "CPU- and GPU-modified",
    // then the page's protection.
    std::string State(VAddr page) {
        RegionManager* region = Region(page);
        // The bit index counts from the region's own base, not from kOrigin, so this also holds
        // for pages in later regions.
        const u64 index = (page - region->GetCpuAddr()) / kPage;
        const bool cpu = region->GetRegionBits<Type::CPU>().Get(index);
        const bool gpu = region->GetRegionBits<Type::GPU>().Get(index);
        const char* state = cpu ? (gpu ? "CPU- and GPU-modified" : "CPU-modified")
                                : (gpu ? "GPU-written" : "clean");
        return fmt::format("{} {}", state, GuestPages::Perms(page, 1));
    }
};

// The transitions under test. Apply runs each on exactly one page, so neighbouring table rows
// don't touch each other's pages.
enum class Op { Walk, MarkGpu, UnmarkGpu, MarkCpu, ExtendFault };

void Apply(Tracking& t, VAddr page, Op op) {
    switch (op) {
    case Op::Walk:
        t.Walk(page, kPage);
        return;
    case Op::MarkGpu:
        return t.MarkGpu(page, kPage);
    case Op::UnmarkGpu:
        return t.tracker.UnmarkRegionAsGpuModified(page, kPage);
    case Op::MarkCpu:
        return t.tracker.MarkRegionAsCpuModified(page, kPage);
    case Op::ExtendFault:
        return t.tracker.ExtendWriteFault(page, kPage);
    }
}

// Each row brings a page into its starting state with the ops in from, applies one more op, and
// compares state and protection. The modes differ where the GPU has written: mode 1 keeps such a
// page readable, mode 2 takes all access away.
TEST(MemoryTrackerTest, PageStatesAndTheirWatchers) {
    // A fresh page already counts as CPU-modified. Walking it first and then marking it tests a
    // page that has been protected and opened again.
    const std::vector<Op> cpu_modified{Op::Walk, Op::MarkCpu};
    const std::vector<Op> clean{Op::Walk};
    const std::vector<Op> gpu_written{Op::Walk, Op::MarkGpu};
    const std::vector<Op> both{Op::Walk, Op::MarkGpu, Op::MarkCpu};
    const char* kCpu = "CPU-modified rw-";
    const char* kClean = "clean r--";
    const struct {
        // Refers to the vectors above instead of copying them, so they have to outlive the table.
        const std::vector<Op>& from;
        Op op;
        const char* mode1;
        const char* mode2;
    } rows[] = {
        {cpu_modified, Op::Walk, kClean, kClean},
        {cpu_modified, Op::MarkGpu, "CPU- and GPU-modified rw-", "CPU- and GPU-modified ---"},
        {clean, Op::MarkCpu, kCpu, kCpu},
        {clean, Op::ExtendFault, kCpu, kCpu},
        {clean, Op::MarkGpu, "GPU-written r--", "GPU-written ---"},
        {gpu_written, Op::UnmarkGpu, kClean, kClean},
        {gpu_written, Op::MarkCpu, "CPU- and GPU-modified rw-", "CPU- and GPU-modified ---"},
        {gpu_written, Op::ExtendFault, "GPU-written r--", "GPU-written ---"},
        {both, Op::Walk, "GPU-written r--", "GPU-written ---"},
        {both, Op::UnmarkGpu, kCpu, kCpu},
    };
    // The readback mode is read once per process, so each mode needs its own child and the whole
    // table is run again in it.
    for (const char* mode : {"1", "2"}) {
        const std::string out = RunInChild({{"ZOV_READBACKS", mode}}, [&] {
            Tracking t;
            std::string lines;
            for (size_t i = 0; i < std::size(rows); i++) {
                // One page per row keeps the rows independent. The ten rows fit in the 16 pages
                // that Tracking maps by default; more than 16 rows would need a larger size.
                const VAddr page = kOrigin + i * kPage;
                for (const Op op : rows[i].from) {
                    Apply(t, page, op);
                }
                Apply(t, page, rows[i].op);
                lines += t.State(page) + "\n";
            }
            return lines;
        });
        // All rows are joined into one string, as the child hands back only text. The line number
        // of a mismatch is the row's index.
        std::string expected;
        for (const auto& row : rows) {
            expected += std::string(mode[0] == '1' ? row.mode1 : row.mode2) + "\n";
        }
        EXPECT_EQ(out, expected) << "readback mode " << mode;
    }
}

TEST(MemoryTrackerTest, TheFirstWalkUploadsAndProtectsEachRegionPart) {
    const std::string out = RunInChild({}, [] {
        // Two pages below a region boundary, so the four pages fall half in each region. The walk
        // reports a separate upload per region even though the pages are contiguous:
        // 0x3fe000+0x2000, then 0x400000+0x2000.
        const VAddr start = kOrigin + kRegion - 2 * kPage;
        Tracking t{start, 4 * kPage};
        std::string text = t.Walk(start, 4 * kPage);
        text += " | " + GuestPages::Perms(start, 4);
        // The first walk left the pages clean, so the second finds nothing to upload and gives an
        // empty string.
        text += " | again: '" + t.Walk(start, 4 * kPage) + "'";
        return text;
    });
    EXPECT_EQ(out, "0x3fe000+0x2000 0x400000+0x2000 | r-- r-- r-- r-- | again: ''");
}

TEST(MemoryTrackerTest, ACleanWalkTakesNoLockUnlessSwitchedOff) {
    for (const bool lock_free : {true, false}) {
        const std::string out = RunInChild({}, [&] {
            Tracking t;
            // Cleans the page first. Only a walk with nothing to upload can go without the lock,
            // so the walker's later walk has to find the page clean.
            t.Walk(kOrigin, kPage);
            // A set bit switches the optimization off, so zero leaves the lock-free check on.
            runtime_disabled_optimizations = lock_free ? u64{0} : u64{ZovToggle::LockFreeUploadCheck};
            RegionManager* region = t.Region(kOrigin);
            // Held by this thread while the walker runs, so a walk that needs the lock can't
            // finish until the unlock below.
            region->lock.lock();
            std::atomic<bool> done{false};
            std::thread walker([&] {
                t.Walk(kOrigin, kPage);
                done = true;
            });
            // The lock-free case polls every millisecond and gives a slow machine up to five
            // seconds. The locked case sleeps 200 ms once and leaves the loop, since waiting
            // longer would only confirm that the walker is still blocked.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(lock_free ? 1 : 200));
                if (!lock_free) {
                    break;
                }
            }
            // Sampled before the unlock, because afterwards a blocked walker can finish too. The
            // join has to come after the unlock, or the two threads would wait for each other.
            const bool done_while_held = done;
            region->lock.unlock();
            walker.join();
            return std::string(done_while_held ? "done while held" : "waited for the lock");
        });
        EXPECT_EQ(out, lock_free ? "done while held" : "waited for the lock");
    }
}

TEST(MemoryTrackerTest, AWrittenWalkKeepsEveryRegionLockedUntilMarked) {
    const std::string out = RunInChild({}, [] {
        // The last page of one region and the first page of the next, so one walk has to hold two
        // region locks.
        const VAddr start = kOrigin + kRegion - kPage;
        Tracking t{start, 2 * kPage};
        RegionManager* first = nullptr;
        RegionManager* second = nullptr;
        std::string text;
        t.tracker.ForEachUploadRange(
            start, 2 * kPage, true, [](VAddr, u64) {},
            [&] {
                // Looked up inside on_done, since the regions may not exist before the walk has
                // reached them.
                first = t.Region(start);
                second = t.Region(start + kPage);
                const bool held = !first->lock.try_lock() && !second->lock.try_lock();
                text += held ? "both held in on_done" : "a region was free in on_done";
            });
        const bool free = first->lock.try_lock() && second->lock.try_lock();
        first->lock.unlock();
        second->lock.unlock();
        text += free ? ", both free after" : ", one still held after";
        return text + ", GPU-modified " +
               (t.tracker.IsRegionGpuModified(start, kPage) &&
                        t.tracker.IsRegionGpuModified(start + kPage, kPage)
                    ? "both"
                    : "not both");
    });
    EXPECT_EQ(out, "both held in on_done, both free after, GPU-modified both");
}

// Threads whose first walks meet in regions not yet created share one manager
// per region: a second manager would upload the same pages again.
TEST(MemoryTrackerTest, ThreadsWalkingNewRegionsAtOnceShareOneManagerEach) {
    const std::string out = RunInChild({}, [] {
        constexpr int kThreads = 8;
        constexpr int kParts = 3;
        // Starting half a region in, a range of two regions touches three: half of the first, all
        // of the second and half of the third. That is where kParts comes from.
        const VAddr start = kOrigin + kRegion / 2;
        const u64 size = 2 * kRegion;
        Tracking t{start, size};
        std::atomic<int> ready{0};
        std::vector<u64> uploaded(kThreads);
        std::vector<std::vector<RegionManager*>> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++) {
            threads.emplace_back([&, i] {
                ready++;
                // Spins until all threads have started, so that their first walks overlap and
                // compete to create the same regions.
                while (ready.load() < kThreads) {
                }
                // Each thread adds only to its own slot, so the counters need no lock.
                t.tracker.ForEachUploadRange(
                    start, size, true, [&](VAddr, u64 bytes) { uploaded[i] += bytes; }, [] {});
                // Records which manager this thread finds for each region, in address order, to be
                // compared with the other threads' lists after the join.
                t.tracker.IteratePages<false>(start, size, [&](RegionManager* region, VAddr, u64) {
                    seen[i].push_back(region);
                });
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // With one manager per region each page is uploaded by one thread only, so the sum is the
        // range's size, 2 * 4 MiB = 0x800000, however the threads split it. A duplicate manager
        // would make it larger.
        u64 total = 0;
        for (const u64 bytes : uploaded) {
            total += bytes;
        }
        std::string text = fmt::format("uploaded {:#x}", total);
        for (int part = 0; part < kParts; part++) {
            const VAddr base = (kOrigin & ~(kRegion - 1)) + part * kRegion;
            bool same = true;
            for (const auto& regions : seen) {
                // The size test comes first, and the first list checked is seen[0] itself. If that
                // list is short, same stays false and seen[0][part] is never read.
                same = same && regions.size() == kParts && regions[part] == seen[0][part];
            }
            text += fmt::format(", part {}: {}", part,
                                same && seen[0][part]->GetCpuAddr() == base ? "one manager"
                                                                            : "inconsistent");
        }
        return text;
    });
    EXPECT_EQ(out, "uploaded 0x800000, part 0: one manager, part 1: one manager, part 2: one manager");
}

TEST(MemoryTrackerTest, DownloadRangesAreTheRunsOfGpuWrittenPages) {
    const std::string out = RunInChild({}, [] {
        Tracking t;
        // Cleans all 16 pages so that the marks below give GPU-written pages which aren't also
        // CPU-modified.
        t.Walk(kOrigin, 16 * kPage);
        t.MarkGpu(kOrigin + 2 * kPage, 2 * kPage);
        t.MarkGpu(kOrigin + 6 * kPage, kPage);
        std::string text;
        // The second pass gives the same ranges, which shows that asking for downloads doesn't
        // clear the GPU marks. The query covers pages 1 to 8, and the written pages 2, 3 and 6
        // come back as two runs.
        for (int pass = 0; pass < 2; pass++) {
            t.tracker.ForEachDownloadRange(kOrigin + kPage, 8 * kPage, [&](VAddr at, u64 size) {
                text += fmt::format("{:#x}+{:#x} ", at - kOrigin, size);
            });
        }
        return text;
    });
    EXPECT_EQ(out, "0x2000+0x2000 0x6000+0x1000 0x2000+0x2000 0x6000+0x1000 ");
}

// Each entry gives whether the walk uploaded, whether a page is hot, and the protection. Two
// faults leave the page r-- after the walk; the third makes it hot, so it stays rw- and is
// uploaded on each walk without a new fault. At exactly 20 seconds it is still hot. One
// millisecond later the walk uploads it a last time and protects it, and the next walk finds
// nothing to do.
TEST(MemoryTrackerTest, ThirdWriteFaultMakesAPageHotUntilTwentySecondsPass) {
    const std::string out = RunInChild({{"ZOV_HOT_PAGES", "1"}}, [] {
        Tracking t;
        std::string text = t.Walk(kOrigin, kPage) + ";";
        const auto walk = [&] {
            // Kept as a statement of its own: the order in which function arguments are evaluated
            // isn't fixed, and the hot count and protection have to be read after the walk.
            const std::string uploads = t.Walk(kOrigin, kPage);
            text += fmt::format(" {}{} {}", uploads.empty() ? "-" : "up",
                                ZovStats::hot_pages.load() != 0 ? " hot" : "",
                                GuestPages::Perms(kOrigin, 1));
        };
        for (int fault = 0; fault < 3; fault++) {
            t.tracker.MarkRegionAsCpuModified(kOrigin, kPage);
            walk();
        }
        walk();
        fake_now += std::chrono::seconds(20);
        walk();
        fake_now += std::chrono::milliseconds(1);
        walk();
        walk();
        return text;
    });
    EXPECT_EQ(out, "0x0+0x1000; up r-- up r-- up hot rw- up hot rw- up hot rw- up r-- - r--");
}

// A hot page the GPU then writes must fault on the CPU's next write, so the
// fault reads the GPU's bytes back before the write instead of a later
// readback putting them over it.
TEST(MemoryTrackerTest, AHotPageTheGpuWroteFaultsOnTheNextCpuWrite) {
    // Runs with hot pages on and off. The states differ only before the GPU's write; from there on
    // both runs have to agree.
    for (const char* hot : {"1", "0"}) {
        const std::string out = RunInChild({{"ZOV_HOT_PAGES", hot}, {"ZOV_READBACKS", "1"}}, [] {
            Tracking t;
            crash_win_install();
            crash_win_set_fault_dispatch(zovgpu_handle_fault);
            t.Walk(kOrigin, kPage);
            // Three faults make the page hot when hot pages are on, so it stays CPU-modified rw-.
            // With them off the last walk leaves it clean r--.
            for (int fault = 0; fault < 3; fault++) {
                t.tracker.MarkRegionAsCpuModified(kOrigin, kPage);
                t.Walk(kOrigin, kPage);
            }
            std::string text = t.State(kOrigin) + ", GPU write: ";
            // A written walk has to protect the page even if it was hot; left at rw-, the CPU
            // write below would cause no fault and the count would be 0.
            t.Walk(kOrigin, kPage, true);
            text += t.State(kOrigin) + ", CPU write: ";
            std::thread writer([] { *reinterpret_cast<volatile u32*>(kOrigin + 8) = 7; });
            writer.join();
            return text + fmt::format("{} fault(s), {}, hot {}", t.rasterizer.write_faults.load(),
                                      t.State(kOrigin), ZovStats::hot_pages.load());
        });
        const std::string before = hot[0] == '1' ? "CPU-modified rw-" : "clean r--";
        EXPECT_EQ(out, before + ", GPU write: GPU-written r--, CPU write: 1 fault(s), "
                                "CPU-modified rw-, hot 0")
            << "ZOV_HOT_PAGES=" << hot;
    }
}

// Each entry is strikes:backoff in frames. A write up to 600 frames after a pre-upload counts as a
// strike; 601 frames adds none and keeps the old ones. The first strike has no backoff, the second
// gives 480 frames, and each further one doubles it up to the seventh: 480 * 32 = 15360.
TEST(MemoryTrackerTest, ACpuWriteSoonAfterAPreuploadStrikesAndBacksOff) {
    const std::string out = RunInChild({}, [] {
        Tracking t;
        t.Walk(kOrigin, kPage);
        RegionManager* region = t.Region(kOrigin);
        std::string text;
        u32 frame = 1000;
        for (const u32 gap : {600u, 601u, 600u, 1u, 1u, 1u, 1u, 1u, 1u}) {
            t.tracker.NotePreuploaded(kOrigin, frame);
            frame += gap;
            // MarkRegionAsCpuModified takes no frame argument, so the current frame has to be
            // published here before the call.
            ZovStats::frame_number = frame;
            t.tracker.MarkRegionAsCpuModified(kOrigin, kPage);
            const u32 until = region->PreuploadBackoffUntil();
            // Zero means no backoff is set. Subtracting the frame from it would wrap round, as
            // both are unsigned.
            text += fmt::format("{}:{} ", region->PreuploadStrikes(), until ? until - frame : 0);
            // Moves well past the longest backoff, 15360 frames, so each round starts with the
            // previous one expired.
            frame += 100000;
        }
        return text;
    });
    EXPECT_EQ(out, "1:0 1:0 2:480 3:960 4:1920 5:3840 6:7680 7:15360 7:15360 ");
}

// Asks about the same page as its history grows. Mode 2 agrees both with no region and after a
// plain walk. Mode 1 needs a CPU write that is more than 10 frames old: written at frame 100, the
// page is refused at 110 and accepted at 111.
TEST(MemoryTrackerTest, PreuploadCandidates) {
    const std::string out = RunInChild({}, [] {
        Tracking t;
        std::string text;
        const auto ask = [&](u32 frame, int mode) {
            text += t.tracker.PreuploadCandidate(kOrigin, frame, mode) ? "yes " : "no ";
        };
        ask(50, 1); // no region
        ask(50, 2);
        // Pages beyond the walk stay CPU-modified; the CPU never wrote.
        t.Walk(kOrigin, kPage);
        ask(50, 1);
        ask(50, 2);
        // Gives the write on the next line its frame, against which the last two questions are
        // measured.
        ZovStats::frame_number = 100;
        t.tracker.MarkRegionAsCpuModified(kOrigin, kPage);
        ask(110, 1); // written in the last 10 frames
        ask(111, 1);
        return text;
    });
    EXPECT_EQ(out, "no yes no yes no yes ");
}

} // namespace
