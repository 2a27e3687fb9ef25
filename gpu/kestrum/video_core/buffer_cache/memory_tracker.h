#pragma once

// Which guest pages of [0, 1 TiB) the CPU modified since their last upload
// and which the GPU wrote, one RegionManager per 4 MiB, created by the first
// upload walk over a region and kept for the tracker's life. The buffer cache
// drives it; it holds no copies of guest memory.
//
// Threads: any thread may call; each region part runs under its region's
// lock, except the lock-free queries. Region creation is serialised.

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "video_core/buffer_cache/region_manager.h"
#include "video_core/page_manager.h"
#include "zov_toggles.h"

namespace VideoCore {

class MemoryTracker {
public:
    static constexpr u64 kRegionBits = PageManager::kRegionBits;
    static constexpr u64 kRegionSize = PageManager::kRegionSize;
    static constexpr u64 kNumRegions = PageManager::kNumRegions;
    static constexpr size_t kManagersPerBlock = 32;

    explicit MemoryTracker(PageManager& tracker_,
                           TrackerClock now_ = std::chrono::steady_clock::now)
        : tracker{&tracker_}, now{now_},
          top_tier{std::make_unique<std::atomic<RegionManager*>[]>(kNumRegions)} {}

    // True at the first part with a GPU-modified page; takes no lock.
    bool IsRegionGpuModified(VAddr addr, u64 size) {
        bool modified = false;
        IteratePages<false>(addr, size, [&](RegionManager* manager, VAddr a, u64 s) {
            modified = modified || manager->IsRegionModified<Type::GPU>(a, s);
        });
        return modified;
    }

    void MarkRegionAsCpuModified(VAddr addr, u64 size) {
        IteratePages<false>(addr, size, [](RegionManager* manager, VAddr a, u64 s) {
            std::scoped_lock lock{manager->lock};
            manager->ChangeRegionState<Type::CPU, true>(a, s);
        });
    }

    void UnmarkRegionAsGpuModified(VAddr addr, u64 size) {
        IteratePages<false>(addr, size, [](RegionManager* manager, VAddr a, u64 s) {
            std::scoped_lock lock{manager->lock};
            manager->ChangeRegionState<Type::GPU, false>(a, s);
        });
    }

    void ExtendWriteFault(VAddr addr, u64 size) {
        IteratePages<false>(addr, size, [](RegionManager* manager, VAddr a, u64 s) {
            std::scoped_lock lock{manager->lock};
            manager->ExtendWriteFault(a, s);
        });
    }

    // A CPU write of the range: parts without GPU-modified pages become
    // CPU-modified; for a part with some (unless readbacks are off), the
    // region lock is released and on_gpu_modified() reads the data back and
    // updates the state itself.
    template <typename F>
    void InvalidateRegion(VAddr addr, u64 size, F&& on_gpu_modified) {
        const bool readbacks = RegionManager::ReadbacksMode() != 0;
        IteratePages<false>(addr, size, [&](RegionManager* manager, VAddr a, u64 s) {
            manager->lock.lock();
            if (readbacks && manager->IsRegionModified<Type::GPU>(a, s)) {
                manager->lock.unlock();
                on_gpu_modified();
                return;
            }
            manager->ChangeRegionState<Type::CPU, true>(a, s);
            manager->lock.unlock();
        });
    }

    // on_upload(addr, size) for each run of CPU-modified pages, which become
    // clean and write-watched (hot pages stay modified); then on_done().
    // With is_written the regions stay locked until on_done has run and the
    // range is marked GPU-modified, so on_done must not call back in for it.
    template <typename OnUpload, typename OnDone>
    void ForEachUploadRange(VAddr addr, u64 size, bool is_written, OnUpload&& on_upload,
                            OnDone&& on_done) {
        const bool lock_free_exit =
            !is_written && !ZovToggle::Disabled(ZovToggle::LockFreeUploadCheck);
        IteratePages<true>(addr, size, [&](RegionManager* manager, VAddr a, u64 s) {
            if (lock_free_exit && !manager->IsRegionModified<Type::CPU>(a, s)) {
                return;
            }
            manager->lock.lock();
            if (manager->IsRegionModified<Type::CPU>(a, s) ||
                ZovToggle::Disabled(ZovToggle::PageTrackingEarlyExit)) {
                manager->ForEachModifiedRange<Type::CPU, true>(a, s, on_upload);
            }
            if (!is_written) {
                manager->lock.unlock();
            }
        });
        on_done();
        if (is_written) {
            IteratePages<false>(addr, size, [](RegionManager* manager, VAddr a, u64 s) {
                manager->ChangeRegionState<Type::GPU, true>(a, s);
                manager->lock.unlock();
            });
        }
    }

    // f(addr, size) for each run of GPU-modified pages; the bits stay set.
    template <typename F>
    void ForEachDownloadRange(VAddr addr, u64 size, F&& f) {
        IteratePages<false>(addr, size, [&](RegionManager* manager, VAddr a, u64 s) {
            std::scoped_lock lock{manager->lock};
            manager->ForEachModifiedRange<Type::GPU, false>(a, s, f);
        });
    }

    // Whether the region holding addr may be pre-uploaded at frame; a region
    // that does not exist yet is one only in mode 2.
    bool PreuploadCandidate(VAddr addr, u32 frame, int mode) {
        RegionManager* manager = Region(addr);
        if (manager == nullptr) {
            return mode == 2;
        }
        std::scoped_lock lock{manager->lock};
        return manager->PreuploadCandidate(frame, mode);
    }

    // Notes a pre-upload of the region holding addr; the previous count.
    u32 NotePreuploaded(VAddr addr, u32 frame) {
        RegionManager* manager = Region(addr);
        if (manager == nullptr) {
            return 0;
        }
        std::scoped_lock lock{manager->lock};
        return manager->NotePreuploaded(frame);
    }

    // f(manager, addr, size) for each 4 MiB part of the range whose region
    // exists (created first with create); f locks when it needs to.
    template <bool create, typename F>
    void IteratePages(VAddr addr, u64 size, F&& f) {
        size = PageManager::ClipToTrackedSpace(addr, size);
        const VAddr end = addr + size;
        for (VAddr part = addr; part < end;) {
            const u64 index = part >> kRegionBits;
            const VAddr part_end = std::min(end, (index + 1) << kRegionBits);
            RegionManager* manager = top_tier[index].load(std::memory_order_acquire);
            if (manager == nullptr && create) {
                manager = CreateRegion(index);
            }
            if (manager != nullptr) {
                f(manager, part, part_end - part);
            }
            part = part_end;
        }
    }

private:
    RegionManager* Region(VAddr addr) const {
        if (addr >= PageManager::kTrackedSpace) {
            return nullptr;
        }
        return top_tier[addr >> kRegionBits].load(std::memory_order_acquire);
    }

    // Two threads may walk a new region at once: the first creates it.
    RegionManager* CreateRegion(u64 index) {
        std::scoped_lock lock{creation};
        if (RegionManager* existing = top_tier[index].load(std::memory_order_acquire)) {
            return existing;
        }
        if (free_managers.empty()) {
            auto& block = manager_pool.emplace_back();
            for (RegionManager& manager : block) {
                free_managers.push_back(&manager);
            }
        }
        RegionManager* manager = free_managers.back();
        free_managers.pop_back();
        manager->Attach(tracker, now, index << kRegionBits);
        top_tier[index].store(manager, std::memory_order_release);
        return manager;
    }

    PageManager* tracker;
    TrackerClock now;
    std::mutex creation;
    std::deque<std::array<RegionManager, kManagersPerBlock>> manager_pool;
    std::vector<RegionManager*> free_managers;
    std::unique_ptr<std::atomic<RegionManager*>[]> top_tier;
};

} // namespace VideoCore
