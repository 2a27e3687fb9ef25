#pragma once

// The CPU- and GPU-modified state of the 1024 pages of one 4 MiB guest
// region, kept in step with their page watchers: a page that is not
// CPU-modified is write-watched; in readback mode 2 a GPU-modified page is
// also read-watched. Hot pages (ZOV_HOT_PAGES) fault so often that they stay
// CPU-modified for a while. Holds no copy of guest memory.
//
// Every operation but the lock-free queries runs with `lock` held; the page
// manager's granule locks are taken after it.

#include <chrono>
#include <cstdlib>

#include "common/spin_lock.h"
#include "core/emulator_settings.h"
#include "video_core/page_manager.h"
#include "zov_stats.h"
#include "zov_toggles.h"

namespace VideoCore {

enum class Type { CPU = 0, GPU = 1 };

// Where hot pages read the time; tests inject their own.
using TrackerClock = std::chrono::steady_clock::time_point (*)();

class RegionManager {
public:
    using Bits = PageManager::RegionBits;
    static constexpr u64 kPages = PageManager::kPagesPerRegion;
    static constexpr u64 kPageBits = PageManager::kPageBits;
    // Readback mode 2: GPU-modified pages are read-watched.
    static constexpr int kPreciseReadbacks = 2;
    // A hot page stays CPU-modified this long after the region's first one.
    static constexpr auto kHotExpiry = std::chrono::seconds{20};
    // A CPU write this soon after a pre-upload counts as churn.
    static constexpr u32 kChurnFrames = 601;
    static constexpr u32 kBackoffFrames = 120;
    static constexpr u8 kMaxStrikes = 7;
    // A region is a pre-upload candidate once the CPU left it alone this long.
    static constexpr u32 kPreuploadQuietFrames = 10;

    RegionManager() {
        cpu.Fill();
        writeable.Fill();
        readable.Fill();
    }

    // Called once, when the tracker gives the manager its region.
    void Attach(PageManager* tracker_, TrackerClock now_, VAddr cpu_addr_) {
        tracker = tracker_;
        now = now_;
        cpu_addr = cpu_addr_;
    }

    VAddr GetCpuAddr() const {
        return cpu_addr;
    }

    template <Type type>
    const Bits& GetRegionBits() const {
        return type == Type::CPU ? cpu : gpu;
    }

    // Whether a page of [addr, addr + size) in this region has the type's bit.
    template <Type type>
    bool IsRegionModified(VAddr addr, u64 size) const {
        const auto [first, end] = SanitizeAddress(addr, size);
        return first < end && GetRegionBits<type>().AnyInRange(first, end);
    }

    // Sets or clears the type's bits of the pages of the range.
    template <Type type, bool enable>
    void ChangeRegionState(VAddr addr, u64 size) {
        const auto [first, end] = SanitizeAddress(addr, size);
        if (first >= end) {
            return;
        }
        if constexpr (type == Type::CPU) {
            static_assert(enable, "the upload walk clears CPU bits");
            CountWriteFaults(first, end);
            NotePreuploadChurn();
            cpu.SetRange(first, end);
            UpdateProtection<false, false>();
        } else {
            if constexpr (enable) {
                gpu.SetRange(first, end);
                ForgetHotPages(PartMask(first, end));
            } else {
                gpu.UnsetRange(first, end);
            }
            if (ReadbacksMode() == kPreciseReadbacks) {
                UpdateProtection<enable, true>();
            }
        }
    }

    // Opens the write-watched pages of the range that the GPU has not
    // written; counts no fault and notes no churn.
    void ExtendWriteFault(VAddr addr, u64 size) {
        const auto [first, end] = SanitizeAddress(addr, size);
        if (first >= end) {
            return;
        }
        Bits candidates = PartMask(first, end) & ~gpu & ~writeable;
        if (candidates.None()) {
            return;
        }
        cpu |= candidates;
        UpdateProtection<false, false>();
    }

    // f(address, size) for each run of pages of the range with the type's
    // bit, in address order. Clearing (CPU only) write-watches the pages
    // again, except hot ones.
    template <Type type, bool clear, typename F>
    void ForEachModifiedRange(VAddr addr, u64 size, F&& f) {
        static_assert(!clear || type == Type::CPU, "only the upload walk clears");
        const auto [first, end] = SanitizeAddress(addr, size);
        if (first >= end) {
            return;
        }
        const Bits part = PartMask(first, end);
        const Bits mask = GetRegionBits<type>() & part;
        if constexpr (clear) {
            cpu &= ~mask;
            KeepHotPagesModified(part);
            UpdateProtection<true, false>();
        }
        for (const auto& [start, stop] : mask) {
            f(cpu_addr + (start << kPageBits), (stop - start) << kPageBits);
        }
    }

    // Some page is CPU-modified and not GPU-modified.
    bool HasCpuOnlyPages() const {
        return (cpu & ~gpu).Any();
    }

    // Pre-upload bookkeeping (frames of ZovStats::frame_number).
    bool PreuploadCandidate(u32 frame, int mode) const {
        const u32 limit = frame < kPreuploadQuietFrames ? 0 : frame - kPreuploadQuietFrames;
        if (last_cpu_write_frame >= limit || (last_cpu_write_frame == 0 && mode != 2) ||
            limit < preupload_backoff_until) {
            return false;
        }
        return HasCpuOnlyPages();
    }
    u32 NotePreuploaded(u32 frame) {
        const u32 previous = preupload_count;
        preupload_frame = frame;
        preupload_count++;
        return previous;
    }
    u32 PreuploadBackoffUntil() const {
        return preupload_backoff_until;
    }
    u8 PreuploadStrikes() const {
        return preupload_strikes;
    }

    static bool HotPagesEnabled() {
        static const bool requested = [] {
            const char* value = std::getenv("ZOV_HOT_PAGES");
            return value != nullptr && value[0] == '1';
        }();
        return requested && !ZovToggle::Disabled(ZovToggle::HotPages);
    }

    static int ReadbacksMode() {
        return EmulatorSettingsImpl::GetReadbacksMode();
    }

    Common::SpinLock lock;

private:
    struct PageRange {
        u64 first;
        u64 end;
    };

    // The pages of [addr, addr + size) inside this region.
    PageRange SanitizeAddress(VAddr addr, u64 size) const {
        const u64 offset = addr > cpu_addr ? addr - cpu_addr : 0;
        const u64 stop = addr + size > cpu_addr ? addr + size - cpu_addr : 0;
        if (offset >= (kPages << kPageBits)) {
            return {0, 0};
        }
        const u64 end = std::min<u64>((stop + (u64{1} << kPageBits) - 1) >> kPageBits, kPages);
        return {offset >> kPageBits, end};
    }

    static Bits PartMask(u64 first, u64 end) {
        Bits part;
        part.SetRange(first, end);
        return part;
    }

    // Brings the watchers in line with the bits: write watchers follow cpu
    // (track: pages stopped being CPU-modified), read watchers follow gpu
    // (track: pages became GPU-modified).
    template <bool track, bool is_read>
    void UpdateProtection() {
        Bits& watched_state = is_read ? readable : writeable;
        const Bits wanted = is_read ? ~gpu : cpu;
        const Bits delta = wanted ^ watched_state;
        if (delta.None()) {
            return;
        }
        watched_state = wanted;
        tracker->UpdatePageWatchersForRegion<track, is_read>(cpu_addr, delta);
    }

    // Write faults on write-protected pages of the part; the third one on a
    // page makes it hot.
    void CountWriteFaults(u64 first, u64 end) {
        const Bits faulted = PartMask(first, end) & ~writeable;
        const bool hot_pages = HotPagesEnabled();
        for (const auto& [start, stop] : faulted) {
            ZovStats::tracker_faults.fetch_add(stop - start, std::memory_order_relaxed);
            if (!hot_pages) {
                continue;
            }
            for (u64 page = start; page < stop; page++) {
                if (write_faults[page] < 2) {
                    write_faults[page]++;
                } else if (!hot.Get(page)) {
                    hot.Set(page);
                    if (num_hot == 0) {
                        hot_since = now();
                    }
                    num_hot++;
                    ZovStats::hot_pages.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
    }

    // A CPU write soon after a pre-upload is a strike; from the second
    // strike on, pre-upload backs off exponentially.
    void NotePreuploadChurn() {
        const u32 frame = static_cast<u32>(ZovStats::frame_number.load(std::memory_order_relaxed));
        last_cpu_write_frame = frame;
        if (preupload_frame != 0 && frame - preupload_frame < kChurnFrames) {
            const u32 strikes = preupload_strikes + 1u;
            preupload_strikes = static_cast<u8>(std::min<u32>(strikes, kMaxStrikes));
            if (strikes >= 2) {
                preupload_backoff_until = frame + (kBackoffFrames << preupload_strikes);
            }
            preupload_frame = 0;
        }
    }

    // Hot pages of the part stay CPU-modified, until they expire.
    void KeepHotPagesModified(const Bits& part) {
        if (num_hot == 0) {
            return;
        }
        if (!HotPagesEnabled() || now() - hot_since > kHotExpiry) {
            ZovStats::hot_pages.fetch_sub(num_hot, std::memory_order_relaxed);
            for (u8& count : write_faults) {
                count = 0;
            }
            hot.Clear();
            num_hot = 0;
            return;
        }
        cpu |= hot & part;
    }

    // Hot pages the GPU writes are write-watched again: left open, a later
    // CPU write would go unrecorded and a readback of their window would put
    // the GPU's older bytes over it. The upload walk has just uploaded them.
    void ForgetHotPages(const Bits& part) {
        const Bits written = hot & part;
        if (written.None()) {
            return;
        }
        u32 count = 0;
        for (const auto& [start, stop] : written) {
            for (u64 page = start; page < stop; page++) {
                write_faults[page] = 0;
            }
            count += static_cast<u32>(stop - start);
        }
        hot &= ~written;
        num_hot -= count;
        ZovStats::hot_pages.fetch_sub(count, std::memory_order_relaxed);
        cpu &= ~written;
        UpdateProtection<true, false>();
    }

    u32 last_cpu_write_frame = 0;
    u32 preupload_frame = 0;
    u32 preupload_backoff_until = 0;
    u8 preupload_strikes = 0;
    u32 preupload_count = 0;
    u8 write_faults[kPages]{};
    Bits hot;
    u32 num_hot = 0;
    std::chrono::steady_clock::time_point hot_since{};
    PageManager* tracker = nullptr;
    TrackerClock now = nullptr;
    VAddr cpu_addr = 0;
    Bits cpu;
    Bits gpu;
    Bits writeable;
    Bits readable;
};

} // namespace VideoCore
