#include "video_core/page_manager.h"

#include <sys/mman.h>

#include <atomic>
#include <mutex>

#include "common/assert.h"
#include "common/range_lock.h"
#include "common/signal_context.h"
#include "common/singleton.h"
#include "common/spin_lock.h"
#include "core/memory.h"
#include "core/signals.h"
#include "video_core/page_fault_sites.h"
#include "video_core/rasterizer_interface.h"
#include "zov_stats.h"

namespace VideoCore {

using Core::MemoryPermission;

class PageManager::Impl {
public:
    // One byte per page: 0 to 127 write watchers and 0 or 1 read watcher.
    struct PageState {
        u8 num_write_watchers : 7;
        u8 num_read_watchers : 1;

        // A read watcher means no access whatever the write count: a page
        // with a read watcher and no write watcher would otherwise need
        // write-only access, which the host cannot give. Its next write then
        // faults as a write and is served like any other.
        MemoryPermission Perms() const {
            if (num_read_watchers != 0) {
                return MemoryPermission::None;
            }
            return num_write_watchers != 0 ? MemoryPermission::Read : MemoryPermission::ReadWrite;
        }

        // Changes one count by delta (+1 or -1) and returns the new value.
        template <int delta, bool is_read>
        u8 AddDelta() {
            if constexpr (is_read) {
                if constexpr (delta < 0) {
                    ASSERT_MSG(num_read_watchers != 0, "Not enough watchers");
                }
                num_read_watchers = delta > 0 ? 1 : 0;
                return num_read_watchers;
            } else {
                if constexpr (delta < 0) {
                    ASSERT_MSG(num_write_watchers != 0, "Not enough watchers");
                }
                num_write_watchers = static_cast<u8>(num_write_watchers + delta);
                return num_write_watchers;
            }
        }
    };
    static_assert(sizeof(PageState) == 1);

    explicit Impl(RasterizerInterface* rasterizer_) {
        // Untouched pages of the mapping read as zero: no watchers.
        void* pages = mmap(nullptr, kNumPages * sizeof(PageState), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_MSG(pages != MAP_FAILED, "Could not reserve the page state of the tracked space");
        cached_pages = static_cast<PageState*>(pages);
        locks = std::make_unique<Common::SpinLock[]>(kNumRegions);
        rasterizer.store(rasterizer_, std::memory_order_release);
    }

    virtual ~Impl() {
        // Faults after this point are no longer ours.
        rasterizer.store(nullptr, std::memory_order_release);
        munmap(cached_pages, kNumPages * sizeof(PageState));
    }

    virtual void Protect(VAddr address, u64 size, MemoryPermission perms) = 0;

    template <bool track, bool is_read>
    void UpdatePageWatchers(VAddr address, u64 size) {
        size = ClipToTrackedSpace(address, size);
        if (size == 0) {
            return;
        }
        const u64 first_page = address >> kPageBits;
        const u64 end_page = (address + size + kPageSize - 1) >> kPageBits;
        Common::RangeLockGuard guard{
            &locks[first_page / kPagesPerRegion],
            &locks[(end_page + kPagesPerRegion - 1) / kPagesPerRegion]};
        const VAddr start = first_page << kPageBits;
        const VAddr end = end_page << kPageBits;
        if (auto* r = rasterizer.load(std::memory_order_acquire);
            r != nullptr && !r->IsMapped(start, end - start)) {
            LOG_WARNING("Render", "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                        start, end);
        }
        UpdateRuns<track, is_read>(first_page, end_page, nullptr);
    }

    template <bool track, bool is_read>
    void UpdatePageWatchersForRegion(VAddr base, const RegionBits& mask) {
        const auto first = mask.FirstRange();
        const auto last = mask.LastRange();
        if (first.second == last.second) {
            UpdatePageWatchers<track, is_read>(base + first.first * kPageSize,
                                               (first.second - first.first) * kPageSize);
            return;
        }
        if (mask.None()) {
            return;
        }
        ASSERT(base % kRegionSize == 0);
        if (ClipToTrackedSpace(base, kRegionSize) == 0) {
            return;
        }
        const u64 base_page = base >> kPageBits;
        std::scoped_lock lock{locks[base >> kRegionBits]};
        UpdateRuns<track, is_read>(base_page + first.first, base_page + last.second, &mask);
    }

    // Serves the faults; null once the page manager is gone.
    static inline std::atomic<RasterizerInterface*> rasterizer{nullptr};

private:
    // Changes the watcher count of every page of [first_page, end_page)
    // (those whose mask bit is set, with a mask) and protects runs of pages
    // with the same resulting permission: a run reaches from the first page
    // whose count crossed the threshold (1 when adding, 0 when removing) to
    // the last, one protection call each.
    template <bool track, bool is_read>
    void UpdateRuns(u64 first_page, u64 end_page, const RegionBits* mask) {
        constexpr int delta = track ? 1 : -1;
        constexpr u8 threshold = track ? 1 : 0;
        MemoryPermission perms = cached_pages[first_page].Perms();
        u64 run_start = 0;
        u64 run_size = 0;
        u64 potential_size = 0;
        for (u64 page = first_page; page < end_page; ++page) {
            PageState& state = cached_pages[page];
            const bool selected = mask == nullptr || mask->Get(page % kPagesPerRegion);
            const bool crossed = selected && state.AddDelta<delta, is_read>() == threshold;
            const MemoryPermission new_perms = state.Perms();
            if (new_perms != perms) {
                if (run_size != 0) {
                    Protect(run_start << kPageBits, run_size, perms);
                    run_size = 0;
                    potential_size = 0;
                }
                perms = new_perms;
            } else if (run_size != 0) {
                potential_size += kPageSize;
            }
            if (crossed) {
                if (run_size == 0) {
                    run_start = page;
                    potential_size = kPageSize;
                }
                run_size = potential_size;
            }
        }
        if (run_size != 0) {
            Protect(run_start << kPageBits, run_size, perms);
        }
    }

    PageState* cached_pages = nullptr;
    std::unique_ptr<Common::SpinLock[]> locks;
};

namespace {

// Protects through the guest runtime's memory services and serves the
// faults that protection causes through the fault dispatcher.
class SignalImpl final : public PageManager::Impl {
public:
    explicit SignalImpl(RasterizerInterface* rasterizer_) : Impl{rasterizer_} {
        // The first registration of priority 0 stays for the process.
        Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
            GuestFaultSignalHandler, 0);
    }

    void Protect(VAddr address, u64 size, MemoryPermission perms) override {
        auto* memory = Common::Singleton<Core::MemoryManager>::Instance();
        ASSERT_MSG(perms != MemoryPermission::Write,
                   "Attempted to protect region as write-only which is not a valid permission");
        // Counted and timed in ZovStats by the address space.
        memory->GetAddressSpace().Protect(address, size, perms);
    }

    // context: the fault's ucontext_t. True lets the instruction run again.
    static bool GuestFaultSignalHandler(void* context, void* fault_address) {
        FaultSites::ClearCurrent();
        const bool is_write = Common::IsWriteError(context);
        const VAddr address = reinterpret_cast<VAddr>(fault_address);
        if (FaultSites::Enabled()) {
            FaultSites::Record(context, address, is_write);
        }
        RasterizerInterface* r = rasterizer.load(std::memory_order_acquire);
        if (r == nullptr) {
            return false;
        }
        // The GPU-side threads may already hold the cache locks.
        const bool assume_locks = r->IsGpuSideThread();
        if (assume_locks) {
            ZovStats::gpu_signal_faults.fetch_add(1, std::memory_order_relaxed);
        }
        if (is_write) {
            ZovStats::Timer timer{ZovStats::t_write_faults};
            const bool handled = r->OnWriteFault(
                address, assume_locks, reinterpret_cast<u64>(Common::GetRip(context)));
            FaultSites::ClearCurrent();
            return handled;
        }
        ZovStats::read_faults.fetch_add(1, std::memory_order_relaxed);
        ZovStats::Timer timer{ZovStats::t_read_faults};
        return r->ReadMemory(address, 8, assume_locks);
    }
};

} // namespace

PageManager::PageManager(RasterizerInterface* rasterizer)
    : impl{std::make_unique<SignalImpl>(rasterizer)} {}

PageManager::~PageManager() = default;

template <bool track>
void PageManager::UpdatePageWatchers(VAddr address, u64 size) const {
    impl->UpdatePageWatchers<track, false>(address, size);
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchersForRegion(VAddr base, const RegionBits& mask) const {
    impl->UpdatePageWatchersForRegion<track, is_read>(base, mask);
}

template void PageManager::UpdatePageWatchers<true>(VAddr, u64) const;
template void PageManager::UpdatePageWatchers<false>(VAddr, u64) const;
template void PageManager::UpdatePageWatchersForRegion<true, false>(VAddr, const RegionBits&) const;
template void PageManager::UpdatePageWatchersForRegion<false, false>(VAddr,
                                                                     const RegionBits&) const;
template void PageManager::UpdatePageWatchersForRegion<true, true>(VAddr, const RegionBits&) const;
template void PageManager::UpdatePageWatchersForRegion<false, true>(VAddr, const RegionBits&) const;

void PageManager::WarnOutsideTrackedSpace(VAddr address, u64 size, u64 inside) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING("Render",
                    "Page tracking covers guest addresses below {:#x}; ignoring {:#x} bytes "
                    "from {:#x}",
                    kTrackedSpace, size - inside, address + inside);
    }
}

} // namespace VideoCore
