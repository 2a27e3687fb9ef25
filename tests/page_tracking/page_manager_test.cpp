// Page watchers and the host protection they give, read back from
// /proc/self/maps; faults served through the real crash handler and
// dispatcher; the range locks under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/range_lock.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "guest_pages.h"
#include "tracking_rasterizer.h"
#include "video_core/page_manager.h"
#include "win32_crash.h"
#include "zov_stats.h"
#include "zovgpu.h"

namespace {

using GuestPages::kBase;
using GuestPages::kPage;
using GuestPages::kRegion;
using TestSupport::ChildExit;
using TestSupport::RunToExit;
using VideoCore::PageManager;

// The table's masks reach no further than page 5, so six pages show each change and the unwatched
// pages beside it.
constexpr u64 kShownPages = 6;

// The first two go through the address range call, the other four through the region call with a
// mask.
enum class Op { AddWrite, RemoveWrite, AddWriteMask, RemoveWriteMask, AddRead, RemoveRead };

// pages: 'x' marks the pages the step selects, from the region's first page.
PageManager::RegionBits Mask(const char* pages) {
    PageManager::RegionBits mask;
    // Characters other than 'x' only advance the position: ".x" selects page 1 alone. Pages past
    // the end of the string stay unselected.
    for (u64 page = 0; pages[page] != '\0'; page++) {
        if (pages[page] == 'x') {
            mask.Set(page);
        }
    }
    return mask;
}

void Apply(const PageManager& manager, VAddr base, Op op, const char* pages) {
    const auto mask = Mask(pages);
    // The range calls see only the first run, with end one past its last page: ".x" gives 1 and 2,
    // so one page at base + 0x1000. A step with several runs has to use a mask op.
    const auto [first, end] = mask.FirstRange();
    switch (op) {
    case Op::AddWrite:
        return manager.UpdatePageWatchers<true>(base + first * kPage, (end - first) * kPage);
    case Op::RemoveWrite:
        return manager.UpdatePageWatchers<false>(base + first * kPage, (end - first) * kPage);
    case Op::AddWriteMask:
        return manager.UpdatePageWatchersForRegion<true, false>(base, mask);
    case Op::RemoveWriteMask:
        return manager.UpdatePageWatchersForRegion<false, false>(base, mask);
    case Op::AddRead:
        return manager.UpdatePageWatchersForRegion<true, true>(base, mask);
    case Op::RemoveRead:
        return manager.UpdatePageWatchersForRegion<false, true>(base, mask);
    }
}

TEST(PageManagerTest, WatchersGiveTheProtectionInOneCallPerRun) {
    // One operation, how many protect calls it may add, and the protection of the first six pages
    // afterwards.
    struct Step {
        Op op;
        const char* pages;
        u64 calls;
        const char* perms;
    };
    // Watchers are counted per page, so a second add or the first of two removals makes no call. A
    // call is made when a count leaves or reaches zero, even if a read watcher already keeps the
    // page at --- and the result looks the same. Contiguous pages that end up with equal
    // permission share one call. Adding "xx..xx" takes two because the gap stays rw-, while
    // removing it takes one because all six pages end as rw-.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"three unwatched pages, then again, then removed twice",
         {{Op::AddWrite, "xxx", 1, "r-- r-- r-- rw- rw- rw-"},
          {Op::AddWrite, "xxx", 0, "r-- r-- r-- rw- rw- rw-"},
          {Op::RemoveWrite, "xxx", 0, "r-- r-- r-- rw- rw- rw-"},
          {Op::RemoveWrite, "xxx", 1, "rw- rw- rw- rw- rw- rw-"}}},
        {"unwatched, watched, unwatched: one call over three",
         {{Op::AddWrite, ".x", 1, "rw- r-- rw- rw- rw- rw-"},
          {Op::AddWrite, "xxx", 1, "r-- r-- r-- rw- rw- rw-"}}},
        {"a read watcher takes the rest and gives it back",
         {{Op::AddWrite, "x", 1, "r-- rw- rw- rw- rw- rw-"},
          {Op::AddRead, "x", 1, "--- rw- rw- rw- rw- rw-"},
          {Op::RemoveRead, "x", 1, "r-- rw- rw- rw- rw- rw-"}}},
        {"a read watcher without write watchers gives no access",
         {{Op::AddRead, ".x", 1, "rw- --- rw- rw- rw- rw-"},
          {Op::AddWrite, ".x", 1, "rw- --- rw- rw- rw- rw-"},
          {Op::RemoveRead, ".x", 1, "rw- r-- rw- rw- rw- rw-"}}},
        {"two runs of a region mask",
         {{Op::AddWriteMask, "xx..xx", 2, "r-- r-- rw- rw- r-- r--"},
          // Pages between crossings share the run: one call.
          {Op::RemoveWriteMask, "xx..xx", 1, "rw- rw- rw- rw- rw- rw-"}}},
        {"a run ends where the permission changes",
         {{Op::AddRead, "..x", 1, "rw- rw- --- rw- rw- rw-"},
          {Op::AddWrite, "xxxx", 3, "r-- r-- --- r-- rw- rw-"}}},
    };
    TrackingRasterizer rasterizer;
    PageManager manager{&rasterizer};
    // Each row gets its own region, so its watcher counts start at zero although all rows share
    // one manager.
    VAddr base = kBase;
    for (const auto& row : rows) {
        GuestPages::Map(base, 16 * kPage);
        rasterizer.MapMemory(base, 16 * kPage);
        for (size_t i = 0; i < row.steps.size(); i++) {
            const Step& step = row.steps[i];
            // The counter runs for the whole process, so only its rise over this step means
            // anything.
            const u64 before = ZovStats::protect_calls.load();
            Apply(manager, base, step.op, step.pages);
            EXPECT_EQ(ZovStats::protect_calls.load() - before, step.calls)
                << row.name << ", step " << i;
            EXPECT_EQ(GuestPages::Perms(base, kShownPages), step.perms)
                << row.name << ", step " << i;
        }
        base += kRegion;
    }
}

TEST(PageManagerTest, SeveralRunsNeedAnAlignedRegionBase) {
    // A mask with one run works from any page, but one with two runs needs a base on a region
    // boundary. The failing row has to end in an assertion, not just in wrong protection.
    const struct {
        const char* name;
        const char* pages;
        VAddr base;
        int code;
    } rows[] = {
        {"one run, unaligned base", "xxxxxxxxxx", kBase + kPage, 0},
        {"two runs, aligned base", "xxxxxxxxxx..........xxxxxxxxxx", kBase, 0},
        {"two runs, unaligned base", "xxxxxxxxxx..........xxxxxxxxxx", kBase + kPage, 23},
    };
    for (const auto& row : rows) {
        // A child per row, because a failed assertion ends the process. It also gives each row
        // fresh mappings and counts.
        const ChildExit child = RunToExit([&] {
            GuestPages::Map(kBase, kRegion);
            TrackingRasterizer rasterizer;
            rasterizer.MapMemory(kBase, kRegion);
            PageManager manager{&rasterizer};
            manager.UpdatePageWatchersForRegion<true, false>(row.base, Mask(row.pages));
            // The parent sees only the exit code and stderr, so the result goes there. The line
            // isn't reached when the assertion fires.
            std::fprintf(stderr, "%s", GuestPages::Perms(kBase, 2).c_str());
        });
        EXPECT_EQ(child.code, row.code) << row.name << "\n" << child.err;
        if (row.code != 0) {
            EXPECT_NE(child.err.find("Assertion Failed!"), std::string::npos) << child.err;
        } else {
            // Mask bits count from the base given. With kBase + kPage the first selected page is
            // the second one shown, which leaves the page at kBase at rw-.
            EXPECT_EQ(child.err, row.base == kBase ? "r-- r--" : "rw- r--") << row.name;
        }
    }
}

TEST(PageManagerTest, RangesAreClippedToTheTrackedSpaceWithOneWarning) {
    const ChildExit child = RunToExit([] {
        TrackingRasterizer rasterizer;
        PageManager manager{&rasterizer};
        const u64 before = ZovStats::protect_calls.load();
        // Four pages of which only the first lies inside the tracked space, so this is the one
        // protect call expected.
        manager.UpdatePageWatchers<true>(PageManager::kTrackedSpace - kPage, 4 * kPage);
        // Address plus size wraps past zero here. A clip that only compared the end with the limit
        // would take the small wrapped value for an end inside the space.
        manager.UpdatePageWatchers<true>(~u64{0} - kPage, 2 * kPage);
        PageManager::RegionBits two_runs;
        two_runs.Set(0);
        two_runs.Set(2);
        // The base is the limit itself, so nothing is left after clipping. Two runs make sure the
        // mask path with several runs is clipped as well.
        manager.UpdatePageWatchersForRegion<true, false>(PageManager::kTrackedSpace, two_runs);
        std::fprintf(stderr, "calls %llu\n",
                     static_cast<unsigned long long>(ZovStats::protect_calls.load() - before));
    });
    EXPECT_EQ(child.code, 0) << child.err;
    size_t warnings = 0;
    // Searching on from at + 1 counts each occurrence once. Three clipped calls may give only one
    // warning between them.
    for (size_t at = child.err.find("Page tracking covers"); at != std::string::npos;
         at = child.err.find("Page tracking covers", at + 1)) {
        warnings++;
    }
    EXPECT_EQ(warnings, 1u) << child.err;
    // Only the last page below 1 TiB is watched.
    EXPECT_NE(child.err.find("calls 1\n"), std::string::npos) << child.err;
}

// The faulting side of the tests below: guest memory watched through the
// tracker, served by the stand-in rasterizer.
struct FaultFixture {
    TrackingRasterizer rasterizer;
    PageManager manager{&rasterizer};
    VideoCore::MemoryTracker tracker{manager};

    explicit FaultFixture(u64 size) {
        // Set before memory is watched, since the rasterizer's fault handlers use this pointer
        // without checking it.
        rasterizer.tracker = &tracker;
        GuestPages::Map(kBase, size);
        rasterizer.MapMemory(kBase, size);
        crash_win_install();
        crash_win_set_fault_dispatch(zovgpu_handle_fault);
    }

    void Upload(VAddr address, u64 size, bool is_written) {
        // The upload callbacks do nothing; the tests want only the page states the walk leaves. A
        // plain walk makes pages clean and r--, a written one makes them GPU-written.
        tracker.ForEachUploadRange(address, size, is_written, [](VAddr, u64) {}, [] {});
    }
};

TEST(PageManagerTest, AWriteToAWatchedPageFaultsOnceAndOpensThePage) {
    const ChildExit child = RunToExit([] {
        FaultFixture fixture{16 * kPage};
        fixture.Upload(kBase, 16 * kPage, false);
        // The GPU wrote page 5: the fault's window leaves it protected.
        fixture.Upload(kBase + 5 * kPage, kPage, true);
        std::fprintf(stderr, "%s | ", GuestPages::Perms(kBase, 8).c_str());
        // The write faults, the handler opens the page, and the same write then runs again and
        // lands, which the 7 read back below confirms. The window around page 2 opens its clean
        // neighbours too, so one fault is enough for the pages shown.
        std::thread writer([] { *reinterpret_cast<volatile u32*>(kBase + 2 * kPage + 8) = 7; });
        writer.join();
        std::fprintf(stderr, "%d faults, %s, wrote %u", fixture.rasterizer.write_faults.load(),
                     GuestPages::Perms(kBase, 8).c_str(),
                     *reinterpret_cast<volatile u32*>(kBase + 2 * kPage + 8));
    });
    EXPECT_EQ(child.code, 0) << child.err;
    EXPECT_EQ(child.err, "r-- r-- r-- r-- r-- r-- r-- r-- | "
                         "1 faults, rw- rw- rw- rw- rw- r-- rw- rw-, wrote 7");
}

TEST(PageManagerTest, FaultsOnTheGpuCommandThreadAssumeItsLocks) {
    for (const bool gpu_side : {false, true}) {
        const ChildExit child = RunToExit([&] {
            // Only one page is registered with the rasterizer, although Map rounds the mapping
            // itself up to 16 KiB.
            FaultFixture fixture{kPage};
            fixture.Upload(kBase, kPage, false);
            const u64 before = ZovStats::gpu_signal_faults.load();
            std::thread writer([&] {
                // The flag is thread-local, so it has to be set on the thread that will fault. Set
                // outside the lambda, it would not reach the writer.
                TrackingRasterizer::gpu_side_thread = gpu_side;
                *reinterpret_cast<volatile u32*>(kBase) = 1;
            });
            writer.join();
            std::fprintf(stderr, "assume_locks %d, counted %llu",
                         fixture.rasterizer.last_assume_locks.load() ? 1 : 0,
                         static_cast<unsigned long long>(ZovStats::gpu_signal_faults.load() -
                                                         before));
        });
        EXPECT_EQ(child.code, 0) << child.err;
        EXPECT_EQ(child.err, gpu_side ? "assume_locks 1, counted 1" : "assume_locks 0, counted 0");
    }
}

TEST(PageManagerTest, AReadFaultIsServedOnlyInsideTheGpuMappedRanges) {
    const struct {
        const char* name;
        bool mapped_for_gpu;
        int code;
        const char* err;
    } rows[] = {
        {"GPU-written page in readback mode 2", true, 0, "--- then r--, read 1 faults"},
        {"outside every GPU-mapped range", false, 139, "Host fault 0xc0000005"},
    };
    for (const auto& row : rows) {
        const ChildExit child = RunToExit([&] {
            // The readback mode is read once per process, so it is set before the fixture builds
            // the tracker. The child keeps it from the other tests.
            setenv("ZOV_READBACKS", "2", 1);
            FaultFixture fixture{kPage};
            // In mode 2 a page the GPU has written loses all access, so that even a read faults.
            fixture.Upload(kBase, kPage, true);
            if (!row.mapped_for_gpu) {
                // Removes only the rasterizer's record of the range. The memory stays mapped and
                // protected, so the read still faults, but the range lookup now refuses it and the
                // child ends with a host fault.
                fixture.rasterizer.UnmapMemory(kBase, kPage);
            }
            std::fprintf(stderr, "%s then ", GuestPages::Perms(kBase, 1).c_str());
            (void)*reinterpret_cast<volatile u32*>(kBase);
            // Served, the read clears the GPU mark and leaves the page clean, hence r-- and not
            // rw-.
            std::fprintf(stderr, "%s, read %d faults", GuestPages::Perms(kBase, 1).c_str(),
                         fixture.rasterizer.read_faults.load());
        });
        EXPECT_EQ(child.code, row.code) << row.name << "\n" << child.err;
        EXPECT_NE(child.err.find(row.err), std::string::npos) << row.name << "\n" << child.err;
    }
}

} // namespace
