// The collector: evicts the least recently used images while device memory
// runs high, never one the GPU may still use, and saves GPU-written images to
// guest memory before they go; evicts samplers past the device's sampler
// budget. Runs once per submission.

#include <cstdio>
#include <cstdlib>

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache_walk.h"
#include "zov_stats.h"
#include "zov_toggles.h"

namespace VideoCore {

namespace {

constexpr u64 kMiB = u64{1} << 20;
// Limit of images looked at per pass, which bounds the time a run spends on images it cannot
// evict.
constexpr u32 kMaxVisits = 256;
// Counted in collector runs, not seconds: a write-back that fails in run 1000 is not tried again
// before run 1600.
constexpr u64 kRetryRuns = 600;
constexpr auto kReportInterval = std::chrono::seconds{5};

// Stops at 0: an unsigned wrap in the first runs would give a huge bound, and every image would
// count as old. Run 10 minus 16 gives 0.
u64 TicksBefore(u64 tick, u64 runs) {
    return tick >= runs ? tick - runs : 0;
}

bool EnvBeginsWith(const char* name, char c) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == c;
}

// ZOV_GC_BUDGET_MB in bytes; 0 when unset or 0.
u64 BudgetOverride() {
    static const u64 bytes = [] {
        const char* value = std::getenv("ZOV_GC_BUDGET_MB");
        return value == nullptr ? 0 : std::strtoull(value, nullptr, 10) * kMiB;
    }();
    return bytes;
}

} // namespace

// The range follows from the 64 slots of gc_tick_at_second: 63 seconds back is the oldest distinct
// slot, 64 would hit the current one. Unset gives 20, "0" or text without a number gives 1, "100"
// gives 63.
u64 GcIdleSeconds(const char* value) {
    if (value == nullptr) {
        return 20;
    }
    return std::clamp<u64>(std::strtoull(value, nullptr, 10), 1, 63);
}

// The memory hook keeps a reference to the instance, which must outlive the hooks.
TextureCache::CollectorHooks TextureCache::DefaultCollectorHooks(const Vulkan::Instance& instance) {
    return {
        .now = [] { return std::chrono::steady_clock::now(); },
        .memory =
            [&instance] {
                return TextureCache::MemoryReport{
                    .supported = instance.CanReportMemoryUsage(),
                    .integrated = instance.IsIntegrated(),
                    .usage = instance.GetDeviceMemoryUsage(),
                    .budget = instance.GetDeviceMemoryBudgetNow(),
                };
            },
    };
}

// One collector run's image passes.
struct TextureCache::CollectorRun {
    u64 second = 0;
    u64 idle_seconds = 0;
    bool writeback_allowed = true;
    bool eager_writeback = false;
    // Set by the first attempt to write back a tiled image. It is not reset between the two
    // passes, so a run makes one such attempt at most.
    bool writeback_done = false;
    bool pressured = false;
    bool aggressive = false;
    // Evictions the current pass may still make. Evict cuts it once memory falls below a
    // threshold.
    u32 budget = 0;
    u32 visited = 0;
};

void TextureCache::SetCollectorHooks(CollectorHooks hooks) {
    collector_hooks = std::move(hooks);
}

// RefreshMemoryBudget takes its base values from these while gc_base_pressure is 0, and may
// replace the thresholds themselves on later runs.
void TextureCache::SetMemoryThresholds(u64 trigger, u64 pressure, u64 critical) {
    trigger_gc_memory = trigger;
    pressure_gc_memory = pressure;
    critical_gc_memory = critical;
}

void TextureCache::SetSamplerThresholds(u64 trigger, u64 pressure, u64 critical) {
    trigger_gc_samplers = trigger;
    pressure_gc_samplers = pressure;
    critical_gc_samplers = critical;
}

void TextureCache::RunGarbageCollector() {
    // MayEvict looks up the scheduler tick of 48 runs ago in this ring, so the entry must be
    // written before the images are collected. gc_tick goes up only at the end, so both collectors
    // measure age from the same run.
    gc_submit_ticks[gc_tick % 64] = scheduler.CurrentTick();
    GarbageCollectImages();
    GarbageCollectSamplers();
    ++gc_tick;
}

// Takes the memory usage anew on each run where the device reports it. With an override or an
// integrated device the thresholds follow the budget on each run too; for a discrete device they
// are adapted at most once per second.
void TextureCache::RefreshMemoryBudget(u64 second) {
    if (gc_base_pressure == 0) {
        gc_base_pressure = pressure_gc_memory;
        gc_base_critical = critical_gc_memory;
    }
    const u64 budget_override = BudgetOverride();
    const MemoryReport report = collector_hooks.memory();
    if (report.supported) {
        total_used_memory = report.usage;
        if (budget_override != 0 || report.integrated) {
            const u64 budget = budget_override != 0 ? budget_override : report.budget;
            if (budget != 0) {
                // Trigger, pressure and critical lie at 70, 85 and 95 percent: a budget of 4000
                // MiB gives about 2800, 3400 and 3800. Dividing first keeps the products from
                // overflowing.
                trigger_gc_memory = budget / 10 * 7;
                pressure_gc_memory = budget / 100 * 85;
                critical_gc_memory = budget / 100 * 95;
            }
        }
    }
    if (second != gc_second) {
        gc_second = second;
        ZovStats::coarse_second.store(second, std::memory_order_relaxed);
        // Remembers the first run of each second, from which GarbageCollectImages turns idle
        // seconds into a run number.
        gc_tick_at_second[second % 64] = gc_tick;
    }
    if (!report.supported || report.integrated || budget_override != 0 ||
        second == gc_budget_second) {
        return;
    }
    // A discrete device's budget moves with other processes: pressure may
    // only fall below its base, critical only rise above it.
    gc_budget_second = second;
    const u64 sum = collector_hooks.memory().budget;
    if (sum == 0) {
        pressure_gc_memory = gc_base_pressure;
        critical_gc_memory = gc_base_critical;
        return;
    }
    // With a budget of 4000 MiB and bases of 6800 and 7600, pressure falls to 3400 while critical
    // stays 7600, as 3600 lies below its base. The trigger is left alone.
    pressure_gc_memory = std::max<u64>(std::min(sum / 100 * 85, gc_base_pressure), 1);
    critical_gc_memory = std::max(sum * 9 / 10, gc_base_critical);
}

void TextureCache::GarbageCollectImages() {
    const auto now = collector_hooks.now();
    const u64 second = static_cast<u64>(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    // Comes before the early return, so the run numbers per second are kept up even while nothing
    // needs collecting; the idle bound below depends on them.
    RefreshMemoryBudget(second);
    if (ZovToggle::Disabled(ZovToggle::TextureCollector) ||
        total_used_memory < trigger_gc_memory) {
        return;
    }
    static const u64 idle_seconds = GcIdleSeconds(std::getenv("ZOV_GC_IDLE_SECONDS"));
    // A second without a run leaves an older run number in its slot. The bound then lies further
    // back, and fewer images qualify.
    const u64 idle_tick = gc_tick_at_second[(second - idle_seconds) % 64];

    CacheLock lock{*this};
    static const bool writeback_allowed = !EnvBeginsWith("ZOV_IMAGE_WRITEBACK_GC", '0');
    static const bool eager_writeback = EnvBeginsWith("ZOV_GC_EAGER_WRITEBACK", '1');
    CollectorRun run{
        .second = second,
        .idle_seconds = idle_seconds,
        .writeback_allowed = writeback_allowed,
        .eager_writeback = eager_writeback,
    };
    run.pressured = total_used_memory >= pressure_gc_memory;
    run.budget = run.pressured ? 20 : 10;
    // Under pressure, images unused for 80 runs qualify. Otherwise an image must be older than
    // both the idle time and 16 runs, since the smaller bound wins.
    CollectImages(run, run.pressured ? TicksBefore(gc_tick, 80)
                                     : std::min(idle_tick, TicksBefore(gc_tick, 16)));
    // Still critical after the first pass: a second one with twice the budget, but only for images
    // older than 160 runs. Evict may have cleared the pressure flag, so it is worked out again.
    if (total_used_memory >= critical_gc_memory) {
        run.pressured = total_used_memory >= pressure_gc_memory;
        run.aggressive = true;
        run.budget = 40;
        run.visited = 0;
        CollectImages(run, TicksBefore(gc_tick, 160));
    }
    // The counters are cleared only when a report is printed, so evictions between reports add up.
    // A write-back gets reported even if the pressure has passed by then.
    if ((run.pressured || gc_downloads != 0) && now - gc_report_time >= kReportInterval) {
        std::printf("Texture cache: memory pressure, %llu of %llu MiB (critical %llu): %llu "
                    "images evicted, %llu written back since the last report\n",
                    static_cast<unsigned long long>(total_used_memory >> 20),
                    static_cast<unsigned long long>(pressure_gc_memory >> 20),
                    static_cast<unsigned long long>(critical_gc_memory >> 20),
                    static_cast<unsigned long long>(gc_evictions),
                    static_cast<unsigned long long>(gc_downloads));
        std::fflush(stdout);
        gc_report_time = now;
        gc_evictions = 0;
        gc_downloads = 0;
    }
}

void TextureCache::CollectImages(CollectorRun& run, u64 bound) {
    // Only the first visits can have an effect; the list is read under its
    // leaf lock, which touches and evictions take again.
    std::vector<ImageId> ids;
    {
        std::scoped_lock lock{lru_mutex};
        lru_cache.ForEachItemBelow(bound, [&](ImageId id) {
            if (ids.size() < kMaxVisits) {
                ids.push_back(id);
            }
        });
    }
    for (const ImageId id : ids) {
        if (run.budget == 0 || ++run.visited > kMaxVisits) {
            return;
        }
        Image& image = slot_images[id];
        // Images that must stay are touched, so that they stop counting as old and do not use up
        // the limited visits of the next runs.
        if (!MayEvict(image)) {
            TouchLru(image);
            continue;
        }
        ImageFlagBits state = image.flags & (ImageFlagBits::Dirty | ImageFlagBits::GpuModified);
        // Only a neighbour's write made it maybe-dirty when its bytes kept their
        // hash: the GPU's data is still not in guest memory.
        if (state == (ImageFlagBits::GpuModified | ImageFlagBits::MaybeCpuDirty)) {
            const std::optional<u64> hash =
                HashGuest(image.info.guest_address, image.info.guest_size);
            // A different hash or unmapped bytes leave the state as it is, and the image is then
            // evicted without being saved: the guest bytes have changed or can no longer be read.
            if (hash && *hash == image.hash) {
                image.flags &= ~ImageFlagBits::MaybeCpuDirty;
                state = ImageFlagBits::GpuModified;
            }
        }
        // Without GpuModified there is nothing to save, and with a dirty bit left the GPU's copy
        // is out of date. Either way the image goes without a download.
        if (state != ImageFlagBits::GpuModified) {
            --run.budget;
            Evict(run, id);
            continue;
        }
        // GPU-written and not overwritten since: guest memory lacks its data.
        if (!run.pressured) {
            TouchLru(image);
            ++ZovStats::gc_kept_images;
            continue;
        }
        if (image.info.tile_mode == AmdGpu::TileMode::DisplayLinearAligned) {
            if (gc_tick < image.writeback_retry_tick) {
                TouchLru(image); // its last download did not reach guest memory
                continue;
            }
            // Spent before the download, so a failed attempt, which may have waited for the GPU,
            // counts against the pass as well.
            --run.budget;
            if (!DownloadImageMemory(id, true)) {
                image.writeback_retry_tick = gc_tick + kRetryRuns;
                TouchLru(image);
                continue;
            }
            ++gc_downloads;
            Evict(run, id);
            continue;
        }
        // A tiled image is written back only after it has been idle long enough, unless memory is
        // critical or eager write-back is on. With 20 idle seconds and a last use in second 100,
        // it is kept up to second 119. Adding instead of subtracting avoids an unsigned wrap.
        if (!run.eager_writeback && total_used_memory < critical_gc_memory &&
            run.second < run.idle_seconds + image.gc_last_use_second) {
            TouchLru(image);
            ++ZovStats::gc_kept_images;
            continue;
        }
        if (!run.writeback_allowed || run.writeback_done || gc_tick < image.writeback_retry_tick) {
            TouchLru(image);
            continue;
        }
        run.writeback_done = true;
        if (!WriteBackTiledImage(id)) {
            image.writeback_retry_tick = gc_tick + kRetryRuns;
            TouchLru(image);
            continue;
        }
        ++gc_downloads;
        --run.budget;
        Evict(run, id);
    }
}

// An image with no recorded use may go at once. Otherwise its last use must lie before the tick
// noted 48 runs ago: in run 100 that is the entry of run 52. Before run 48 no such entry exists,
// so used images stay. The scheduler has the last word on whether the GPU is done.
bool TextureCache::MayEvict(const Image& image) {
    const u64 used = image.tick_accessed_last;
    if (used == 0) {
        return true;
    }
    // Used in the last 48 runs, not submitted, or not finished by the GPU.
    if (gc_tick < 48 || used >= gc_submit_ticks[(gc_tick - 48) % 64] ||
        used >= scheduler.CurrentTick()) {
        return false;
    }
    return scheduler.IsFree(used);
}

void TextureCache::Evict(CollectorRun& run, ImageId id) {
    ++gc_evictions;
    ++ZovStats::gc_freed_images;
    FreeImage(id);
    if (total_used_memory >= critical_gc_memory) {
        return;
    }
    // Past the goal of its pass, the run slows down instead of stopping: after the first eviction,
    // 39 left become 9 in the critical pass, and 19 become 9 under pressure. Each flag is cleared,
    // so each cut happens once. With pressure cleared, CollectImages also stops evicting images
    // that hold unsaved GPU data.
    if (run.aggressive) {
        run.budget >>= 2;
        run.aggressive = false;
    } else if (run.pressured && total_used_memory < pressure_gc_memory) {
        run.budget >>= 1;
        run.pressured = false;
    }
}

// Same scheme as for images, but measured by the number of samplers. The count taken here decides
// on both passes and is not updated as samplers go.
void TextureCache::GarbageCollectSamplers() {
    std::scoped_lock lock{samplers_mutex};
    total_used_samplers = samplers.size();
    if (total_used_samplers < trigger_gc_samplers) {
        return;
    }
    u32 budget = 0;
    const auto evict = [&](u64 key) {
        if (budget == 0) {
            return;
        }
        --budget;
        const auto it = samplers.find(key);
        // Runs inside the walk over the same list, which must allow the visited item to be
        // removed. The list entry goes first because its id is stored in the map entry erased
        // below.
        sampler_lru_cache.Free(it->second.lru_id);
        // The GPU may still sample with it: destroyed once it passed the current tick.
        scheduler.DeferOperation([handle = it.value().Release()] {});
        samplers.erase(it);
    };
    const bool pressured = total_used_samplers >= pressure_gc_samplers;
    budget = pressured ? 20 : 10;
    sampler_lru_cache.ForEachItemBelow(TicksBefore(gc_tick, pressured ? 80 : 16), evict);
    if (total_used_samplers >= critical_gc_samplers) {
        budget = 40;
        sampler_lru_cache.ForEachItemBelow(TicksBefore(gc_tick, 160), evict);
    }
}

} // namespace VideoCore
