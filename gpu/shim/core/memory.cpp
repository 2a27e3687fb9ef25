#include "core/memory.h"

#include <algorithm>
#include <cstring>

#include "common/singleton.h"
#include "core/emulator_settings.h"
#include "runtime_memory.h"
#include "video_core/rasterizer_interface.h"
#include "zov_copy.h"
#include "zov_stats.h"
#include "zov_write_log.h"

namespace Core {
namespace {

// Large copies are spread over the copy pool in chunks of this size.
constexpr u64 kParallelCopyMin = 0x200000;
constexpr u64 kParallelChunk = 0x80000;
constexpr u64 kTrackedPage = 4096;
// Readback mode 2 reads guest memory through the backing view.
constexpr int kReadbacksThroughBacking = 2;
// From this size a copy is a string move.
constexpr u64 kStringCopyMin = 0x40000;

// The last mapped region this thread looked up, valid while the runtime's
// table generation is unchanged; odd generations never match, since an odd
// generation means the table is being changed.
struct RegionCache {
    u64 generation = 1;
    VAddr start = 0;
    VAddr end = 0;
};
thread_local RegionCache region_cache;

VideoCore::RasterizerInterface* Rasterizer() {
    return Common::Singleton<MemoryManager>::Instance()->GetRasterizer();
}

bool InvalidateSequence(VideoCore::RasterizerInterface& rasterizer, VAddr address, u64 size) {
    rasterizer.DrainDrawPipe(261, 3917, "InvalidateMemory");
    if (!rasterizer.IsMapped(address, size)) {
        return false;
    }
    rasterizer.InvalidateBufferMemory(address, size, false);
    return rasterizer.InvalidateTextureMemory(address, size);
}

void MapHook(u64 address, u64 size) {
    if (auto* rasterizer = Rasterizer()) {
        rasterizer->OnGpuMap(address, size);
        rasterizer->MapMemory(address, size);
    }
}

void UnmapHook(u64 address, u64 size) {
    if (auto* rasterizer = Rasterizer()) {
        rasterizer->UnmapMemory(address, size);
    }
}

void InvalidateHook(u64 address, u64 size) {
    if (auto* rasterizer = Rasterizer()) {
        InvalidateSequence(*rasterizer, address, size);
    }
}

void NoteWriteHook(u64 address, u64 size) {
    if (auto* rasterizer = Rasterizer()) {
        rasterizer->NoteAssetWrite(address, size);
        rasterizer->InvalidateAfterWrite(address, size);
    }
}

void CpuWriteHook(u64 address, u64 size) {
    ZovStats::cpu_write_notes.fetch_add(1, std::memory_order_relaxed);
    ZovStats::cpu_write_note_bytes.fetch_add(size, std::memory_order_relaxed);
    auto* rasterizer = Rasterizer();
    if (rasterizer == nullptr || !rasterizer->IsMapped(address, size)) {
        return;
    }
    rasterizer->InvalidateAfterWrite(address, size);
    rasterizer->NoteCpuWriteRange(address, size);
}

// Whether the non-empty range lies in one mapped region.
bool InCachedRegion(VAddr address, u64 size) {
    const u64 generation = runtime_memory_generation()->load(std::memory_order_acquire);
    if (generation & 1) {
        return false;
    }
    RegionCache& cache = region_cache;
    const auto holds = [&] {
        return address >= cache.start && address < cache.end && size <= cache.end - address;
    };
    if (cache.generation == generation && holds()) {
        return true;
    }
    u64 start = 0;
    u64 end = 0;
    int mapped = 0;
    if (!runtime_memory_region(address, &start, &end, &mapped) || !mapped) {
        return false;
    }
    cache = {generation, start, end};
    return holds();
}

// The copies fill fresh staging memory that the GPU reads next. A string move
// writes whole lines without first reading them in, as streaming stores do, yet
// leaves them in the caches for that reader; the vector loop memcpy takes at
// these sizes reads every line in first.
void StringCopy(u8* destination, const u8* source, u64 size) {
    asm volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(size) : : "memory");
}

void CopyMapped(u8* destination, VAddr source, u64 size) {
    const auto* from = reinterpret_cast<const u8*>(source);
    if (size >= kStringCopyMin) {
        StringCopy(destination, from, size);
    } else {
        std::memcpy(destination, from, size);
    }
}

void CopySerial(VAddr source, u8* destination, u64 size) {
    if (EmulatorSettingsImpl::GetReadbacksMode() == kReadbacksThroughBacking) {
        runtime_memory_read_backing(source, destination, size);
        return;
    }
    if (size == 0) {
        return;
    }
    if (InCachedRegion(source, size)) {
        CopyMapped(destination, source, size);
        return;
    }
    for (u64 done = 0; done < size;) {
        const VAddr at = source + done;
        u64 start = 0;
        u64 end = 0;
        int mapped = 0;
        // Above every mapping (the walk also stops there before the address
        // could wrap): the rest reads as zeros.
        if (!runtime_memory_region(at, &start, &end, &mapped) || end <= at) {
            std::memset(destination + done, 0, size - done);
            return;
        }
        const u64 part = std::min(end - at, size - done);
        if (mapped) {
            CopyMapped(destination + done, at, part);
        } else {
            std::memset(destination + done, 0, part);
        }
        done += part;
    }
}

} // namespace

void AddressSpace::Protect(VAddr address, u64 size, MemoryPermission permissions) {
    ZovStats::Timer timer{ZovStats::t_protect};
    const u64 pages = size / kTrackedPage + (size % kTrackedPage != 0);
    const bool read = (static_cast<u32>(permissions) & static_cast<u32>(MemoryPermission::Read));
    const bool write = (static_cast<u32>(permissions) & static_cast<u32>(MemoryPermission::Write));
    ZovStats::protect_calls.fetch_add(1, std::memory_order_relaxed);
    ZovStats::protect_pages.fetch_add(pages, std::memory_order_relaxed);
    if (!write) {
        ZovStats::protect_revoke_calls.fetch_add(1, std::memory_order_relaxed);
        ZovStats::protect_revoke_pages.fetch_add(pages, std::memory_order_relaxed);
    }
    runtime_memory_gpu_protect(address, size, read, write);
}

void MemoryManager::SetRasterizer(VideoCore::RasterizerInterface* rasterizer_) {
    rasterizer.store(rasterizer_, std::memory_order_release);
    runtime_memory_set_gpu_hooks(MapHook, UnmapHook, InvalidateHook);
    runtime_memory_set_note_write_hook(NoteWriteHook);
    // Allocates the write-watch bitmap first; when that fails it reports
    // "zov: write watch bitmap" and installs nothing.
    runtime_memory_set_cpu_write_hook(CpuWriteHook);
}

void MemoryManager::InvalidateMemory(VAddr address, u64 size) {
    if (auto* current = GetRasterizer()) {
        InvalidateSequence(*current, address, size);
    }
}

u64 MemoryManager::ClampRangeSize(VAddr address, u64 size) {
    if (size != 0 && InCachedRegion(address, size)) {
        return size;
    }
    return runtime_memory_clamp(address, size);
}

void MemoryManager::CopySparseMemory(VAddr source, u8* destination, u64 size) {
    if (size < kParallelCopyMin || !ZovCopy::Enabled()) {
        CopySerial(source, destination, size);
        return;
    }
    const u64 chunks = size / kParallelChunk + (size % kParallelChunk != 0);
    ZovCopy::ParallelFor(chunks, [&](u64 i) {
        const u64 offset = i * kParallelChunk;
        CopySerial(source + offset, destination + offset, std::min(kParallelChunk, size - offset));
    });
}

bool MemoryManager::TryWriteBacking(void* address, const void* data, u64 size) {
    const VAddr guest = reinterpret_cast<VAddr>(address);
    ZovWriteLog::Note(guest, data, size, ZovWriteLog::Source::Backing);
    return runtime_memory_write_backing(guest, data, size) != 0;
}

} // namespace Core
