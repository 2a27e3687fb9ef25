// The rasterizer's face to guest memory: the set of ranges mapped for the
// GPU, the notices that keep the buffer and texture caches in step with CPU
// and command-processor writes, and the command processor's DMA packets.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/recursive_lock.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_stats.h"
#include "zov_write_log.h"

namespace Vulkan {

namespace {

using VideoCore::Detail::GuestInPlace;
using VideoCore::Detail::WriteTracking;

// DMA copies of at least this many bytes are traced; 0 traces none.
u64 CopyTraceMin() {
    // Parsed once, at the first call. Base 0 lets the prefix choose the notation, so "65536" and
    // "0x10000" mean the same; unset or non-numeric text gives 0.
    static const u64 bytes = [] {
        const char* text = std::getenv("ZOV_COPY_TRACE_MIN");
        return text != nullptr ? std::strtoull(text, nullptr, 0) : 0;
    }();
    return bytes;
}

bool WaitForAllHostCopies() {
    static const bool all = [] {
        const char* text = std::getenv("ZOV_HOST_COPY_WAITS");
        return text != nullptr && std::string_view{text} == "all";
    }();
    return all;
}

} // namespace

bool Rasterizer::IsMapped(VAddr addr, u64 size) {
    // Rejects an empty range as well as one whose end wraps past the top of the address space.
    if (addr + size <= addr) {
        return false;
    }
    Common::RecursiveSharedLock lock{mapped_ranges_mutex};
    // Touching intervals are joined: a covered range lies in exactly one.
    bool inside = false;
    // The piece found must match the whole query. With only 0x1000 to 0x2000 mapped, a query for
    // 0x1000+0x2000 finds an end of 0x2000 instead of 0x3000 and is refused: partly mapped counts
    // as not mapped.
    mapped_ranges.ForEachInRange(addr, size, [&](u64 start, u64 end) {
        inside = start == addr && end == addr + size;
    });
    return inside;
}

void Rasterizer::MapMemory(VAddr addr, u64 size) {
    {
        // The inner scope releases the mutex before the buffer cache is called, so the cache never
        // runs under this lock.
        std::scoped_lock lock{mapped_ranges_mutex};
        mapped_ranges.Add(addr, size);
    }
    buffer_cache.NotePreuploadMapping(addr, size, true);
}

void Rasterizer::RegisterMemory(VAddr addr, u64 size) {
    // Only the page manager is told; the range does not enter mapped_ranges, so IsMapped answers
    // as before until MapMemory is called.
    page_manager.OnGpuMap(addr, size);
}

// The range leaves the set only after both caches have dropped it.
void Rasterizer::UnmapMemory(VAddr addr, u64 size) {
    buffer_cache.NotePreuploadMapping(addr, size, false);
    buffer_cache.UnmapInPlace(addr, size);
    buffer_cache.DropTwins(addr, size);
    DrainDrawPipe(kDrainOther, __LINE__, "UnmapMemory");
    buffer_cache.InvalidateMemory(addr, size, false);
    texture_cache.UnmapMemory(addr, size);
    // The mutex is taken only for this last step. While the caches drop the range, IsMapped still
    // answers true for it.
    std::scoped_lock lock{mapped_ranges_mutex};
    mapped_ranges.Subtract(addr, size);
}

// Returns false, with both caches untouched, when the range is not wholly mapped for the GPU; the
// caller can tell from this that the address is not the rasterizer's concern.
bool Rasterizer::InvalidateMemory(VAddr addr, u64 size, bool assume_locks) {
    DrainDrawPipe(kDrainOther, __LINE__, "InvalidateMemory");
    if (!IsMapped(addr, size)) {
        return false;
    }
    buffer_cache.InvalidateMemory(addr, size, assume_locks);
    texture_cache.InvalidateMemory(addr, size);
    return true;
}

bool Rasterizer::InvalidateAfterWrite(VAddr addr, u64 size) {
    // This path applies only without write tracking. Invalidating the whole range here would let
    // old guest bytes replace newer GPU results beside the written ones.
    if (!WriteTracking() && buffer_cache.IsRegionGpuModified(addr, size)) {
        // The GPU copy holds newer bytes elsewhere in the range: upload
        // exactly these at the next submission.
        DrainDrawPipe(kDrainOther, __LINE__, "InvalidateAfterWrite");
        buffer_cache.NotePreciseUpload(addr, size);
    } else {
        DrainDrawPipe(kDrainOther, __LINE__, "InvalidateAfterWrite");
        if (!IsMapped(addr, size)) {
            return false;
        }
        buffer_cache.InvalidateMemory(addr, size, false);
    }
    // Textures are invalidated on both paths, since the precise upload concerns the buffer cache
    // alone.
    texture_cache.InvalidateMemory(addr, size);
    return true;
}

// Gives both notices, the buffer cache's own and then the general invalidation, so a caller such
// as CopyOnCpu needs no second call.
void Rasterizer::NoteAssetWrite(VAddr addr, u64 size) {
    buffer_cache.NoteAssetWrite(addr, size);
    InvalidateAfterWrite(addr, size);
}

void Rasterizer::OnCpuWrite(VAddr addr, u64 size) {
    // Counted before the mapping check, so the totals include writes to unmapped ranges. Relaxed
    // order is enough because no other data depends on these counters.
    ZovStats::cpu_write_notes.fetch_add(1, std::memory_order_relaxed);
    ZovStats::cpu_write_note_bytes.fetch_add(size, std::memory_order_relaxed);
    if (!IsMapped(addr, size)) {
        return;
    }
    InvalidateAfterWrite(addr, size);
    buffer_cache.NoteCpuWriteRange(addr, size);
}

// Exactly the 8 bytes at the fault go first; the buffer cache then widens
// the notice to its fault window.
bool Rasterizer::OnWriteFault(VAddr addr, bool assume_locks, u64 guest_rip) {
    constexpr u64 FaultBytes = 8;
    DrainDrawPipe(kDrainOther, __LINE__, "OnWriteFault");
    if (!IsMapped(addr, FaultBytes)) {
        return false;
    }
    buffer_cache.InvalidateMemory(addr, FaultBytes, assume_locks);
    texture_cache.InvalidateMemory(addr, FaultBytes);
    buffer_cache.ExtendWriteFault(addr, guest_rip);
    return true;
}

bool Rasterizer::ReadMemory(VAddr addr, u64 size, bool assume_locks) {
    DrainDrawPipe(kDrainOther, __LINE__, "ReadMemory");
    if (!IsMapped(addr, size)) {
        return false;
    }
    buffer_cache.ReadMemory(addr, size, false, assume_locks);
    return true;
}

void Rasterizer::NoteCommandWrite(VAddr addr, const void* data, u64 size,
                                  bool recording_thread) {
    // With write tracking on, command writes are not reported through here at all.
    if (WriteTracking() || !IsMapped(addr, size)) {
        return;
    }
    // The recording thread skips the drain, and the same flag is passed below as assume_locks; a
    // wrong value therefore affects both the ordering and the locking.
    if (!recording_thread) {
        DrainDrawPipe(kDrainOther, __LINE__, "NoteCommandWrite");
    }
    const std::span bytes{static_cast<const u8*>(data), size};
    // First tries to put the new bytes straight into a buffer the GPU has written. Only if that is
    // refused is the buffer range invalidated; textures are invalidated either way.
    if (!buffer_cache.UpdateGpuWritten(addr, bytes)) {
        buffer_cache.InvalidateMemory(addr, size, recording_thread);
    }
    texture_cache.InvalidateMemory(addr, size);
}

void Rasterizer::ProcessDownloadImages() {
    DrainDrawPipe(kDrainOther, __LINE__, "ProcessDownloadImages");
    texture_cache.ProcessDownloadImages();
}

// Predicts whether a DMA to dst could take the CPU path, using the same two tests as FillBuffer
// and CopyBuffer. True means only "may": CopyBuffer also looks at the source before it decides.
// These conditions must be kept in step with both.
bool Rasterizer::DmaMayWriteOnCpu(VAddr dst, u32 num_bytes) {
    if (!GuestInPlace()) {
        return true;
    }
    if (buffer_cache.IsInPlace(dst, num_bytes)) {
        return false;
    }
    return !buffer_cache.IsRegionGpuModified(dst, num_bytes);
}

// A GDS range from a packet is checked against the buffer: outside it, an
// error and nothing done.
bool Rasterizer::GdsRangeValid(u64 offset, u64 size, const char* what) const {
    const u64 gds_size = buffer_cache.GdsBuffer().mapped_data.size();
    // Compares with the space left instead of adding, since offset + size could wrap. The first
    // test keeps the subtraction from going below zero. In a GDS of 0x1000 bytes, offset 0xFF0
    // leaves 0x10, so a size of 0x20 is refused.
    if (offset > gds_size || size > gds_size - offset) {
        LOG_ERROR("Render.Vulkan", "{}: GDS range {:#x}+{:#x} outside the {:#x}-byte GDS; ignored",
                  what, offset, size, gds_size);
        return false;
    }
    return true;
}

u32 Rasterizer::ReadDataFromGds(u32 gds_offset) {
    DrainDrawPipe(kDrainOther, __LINE__, "ReadDataFromGds");
    if (!GdsRangeValid(gds_offset, sizeof(u32), "ReadDataFromGds")) {
        // A range outside the GDS reads as 0, which the caller cannot tell from a stored 0 except
        // by the logged error.
        return 0;
    }
    u32 value;
    // Copied bytewise because the packet's offset need not be a multiple of 4.
    std::memcpy(&value, buffer_cache.GdsBuffer().mapped_data.data() + gds_offset, sizeof(value));
    return value;
}

void Rasterizer::WaitHostCopiesFor(VAddr address, u64 size) {
    DrainDrawPipe(kDrainOther, __LINE__, "WaitHostCopiesFor");
    // The environment switch widens the wait from the copies that concern this range to all host
    // copies.
    if (WaitForAllHostCopies()) {
        scheduler.WaitHostCopies();
    } else {
        scheduler.WaitHostCopiesFor(address, size);
    }
}

// Guest memory written on behalf of a DMA packet, checked first: a range that
// is not mapped for the GPU gets an error and no write.
bool Rasterizer::WriteGuestForDma(VAddr address, const void* data, u64 size, const char* what) {
    // The write is attempted only after the mapping check passes, and the write log gets an entry
    // only when both succeed.
    if (!IsMapped(address, size) || !AmdGpu::GuestMemory::Write(address, data, size)) {
        LOG_ERROR("Render.Vulkan", "{}: {:#x}+{:#x} is not mapped guest memory; nothing written",
                  what, address, size);
        return false;
    }
    ZovWriteLog::Note(address, data, size, ZovWriteLog::Source::Dma);
    return true;
}

void Rasterizer::FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) {
    DrainDrawPipe(kDrainOther, __LINE__, "FillBuffer");
    if (address % 4 != 0 || num_bytes % 4 != 0) {
        // A game's packet cannot end the process: its text, then nothing.
        LOG_ERROR("Render.Vulkan",
                  "FillBuffer address and size must be a multiple of 4 bytes ({:#x}, {} bytes); "
                  "skipped",
                  address, num_bytes);
        return;
    }
    const VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
    if (is_gds) {
        if (!GdsRangeValid(address, num_bytes, "FillBuffer")) {
            return;
        }
        buffer = &buffer_cache.GdsBuffer();
        offset = address;
    } else {
        // A fill that starts at a metadata address is also registered as a clear of that metadata.
        // The fill itself still goes ahead afterwards.
        if (texture_cache.IsMeta(address)) {
            texture_cache.ClearMeta(address);
        }
        // The CPU may fill guest memory only if the range is neither in place nor holds newer GPU
        // data; otherwise the fill is recorded as a GPU command, in order with the other GPU work.
        if (!buffer_cache.IsInPlace(address, num_bytes) &&
            !buffer_cache.IsRegionGpuModified(address, num_bytes)) {
            FillOnCpu(address, num_bytes, value);
            return;
        }
        std::tie(buffer, offset) = buffer_cache.ObtainBuffer(address, num_bytes, true, false);
    }
    runtime.FillBuffer(buffer, offset, num_bytes, value);
}

void Rasterizer::FillOnCpu(VAddr address, u32 num_bytes, u32 value) {
    std::array<u32, 1024> words;
    words.fill(value);
    for (u32 done = 0; done < num_bytes;) {
        // Works in pieces of at most 4096 bytes: a fill of 10000 bytes writes 4096, 4096 and 1808.
        // FillBuffer has already checked that the size is a multiple of 4, so no piece ends inside
        // a word.
        const u32 chunk = std::min<u32>(num_bytes - done, sizeof(words));
        if (!WriteGuestForDma(address + done, words.data(), chunk, "FillBuffer")) {
            return;
        }
        done += chunk;
    }
    // As in CopyOnCpu, the caches are told explicitly only when write tracking is off.
    if (WriteTracking()) {
        return;
    }
    buffer_cache.NoteAssetWrite(address, num_bytes);
    InvalidateAfterWrite(address, num_bytes);
}

void Rasterizer::CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) {
    DrainDrawPipe(kDrainOther, __LINE__, "CopyBuffer");
    // Both GDS ranges are checked before anything else is done, so a refused packet leaves caches
    // and memory unchanged.
    if ((dst_gds && !GdsRangeValid(dst, num_bytes, "CopyBuffer")) ||
        (src_gds && !GdsRangeValid(src, num_bytes, "CopyBuffer"))) {
        return;
    }
    if (!src_gds && !VideoCore::BufferCache::InGuestSpace(src, num_bytes)) {
        LOG_ERROR("Render.Vulkan", "CopyBuffer: source {:#x}+{:#x} lies outside guest memory; "
                  "skipped", src, num_bytes);
        return;
    }
    const u64 trace_min = CopyTraceMin();
    if (trace_min != 0 && !dst_gds && !src_gds && num_bytes >= trace_min) {
        TraceCopy(dst, src, num_bytes);
    }
    const VideoCore::Buffer* source = nullptr;
    u64 source_offset = 0;
    // Kept as a lambda so that the source buffer is obtained only once the CPU path has been ruled
    // out.
    const auto obtain_source = [&] {
        if (src_gds) {
            source = &buffer_cache.GdsBuffer();
            source_offset = src;
        } else {
            std::tie(source, source_offset) = buffer_cache.ObtainBuffer(src, num_bytes, false, true);
        }
    };
    const bool cpu_destination = !dst_gds && !buffer_cache.IsInPlace(dst, num_bytes) &&
                                 !buffer_cache.IsRegionGpuModified(dst, num_bytes);
    // The CPU copies only when guest memory holds the current bytes on both sides: neither range
    // is GPU-modified, the destination is not in place and no image is found over the source. A
    // GDS on either side always means a GPU copy.
    if (cpu_destination && !src_gds && !buffer_cache.IsRegionGpuModified(src, num_bytes) &&
        texture_cache.FindImageFromRange(src, num_bytes, true) == VideoCore::kInvalidImageId) {
        CopyOnCpu(dst, src, num_bytes);
        return;
    }
    if (!dst_gds) {
        // Images over the destination are invalidated before the copy is recorded, as their
        // contents are about to be replaced. The GDS is not guest memory, so it needs no such
        // step.
        texture_cache.InvalidateMemoryFromGPU(dst, num_bytes);
    }
    obtain_source();
    const VideoCore::Buffer* destination = nullptr;
    u64 destination_offset = 0;
    if (dst_gds) {
        destination = &buffer_cache.GdsBuffer();
        destination_offset = dst;
    } else {
        std::tie(destination, destination_offset) =
            buffer_cache.ObtainBuffer(dst, num_bytes, true, true);
    }
    const vk::BufferCopy region{source_offset, destination_offset, num_bytes};
    runtime.CopyBuffer(source, destination, std::span{&region, 1});
}

void Rasterizer::CopyOnCpu(VAddr dst, VAddr src, u32 num_bytes) {
    std::array<u8, 4096> bytes;
    for (u32 done = 0; done < num_bytes;) {
        const u32 chunk = std::min<u32>(num_bytes - done, sizeof(bytes));
        // Mapping is checked for each piece just before it is read, and the copy stops at the
        // first piece that cannot be read or written.
        if (!IsMapped(src + done, chunk) ||
            !AmdGpu::GuestMemory::Read(src + done, bytes.data(), chunk)) {
            LOG_ERROR("Render.Vulkan", "CopyBuffer: source {:#x}+{:#x} is not mapped guest memory; "
                      "nothing written", src + done, chunk);
            return;
        }
        if (!WriteGuestForDma(dst + done, bytes.data(), chunk, "CopyBuffer")) {
            return;
        }
        done += chunk;
    }
    if (!WriteTracking()) {
        // This is the rasterizer's own NoteAssetWrite, which also invalidates both caches;
        // FillOnCpu makes the two calls itself.
        NoteAssetWrite(dst, num_bytes);
    }
}

// Called before the copy is made, so the line shows the state of the source as the copy will find
// it.
void Rasterizer::TraceCopy(VAddr dst, VAddr src, u32 num_bytes) {
    const VideoCore::ImageId id = texture_cache.FindImageFromRange(src, num_bytes, false);
    bool gpu_written = false;
    if (id != VideoCore::kInvalidImageId) {
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        gpu_written = True(image.flags & VideoCore::ImageFlagBits::GpuModified);
    }
    std::printf("DmaCopy: %#llx <- %#llx, %u bytes; source image %s%s; source buffer gpu %d\n",
                static_cast<unsigned long long>(dst), static_cast<unsigned long long>(src),
                num_bytes, id != VideoCore::kInvalidImageId ? "yes" : "no",
                gpu_written ? " (GPU-written)" : "",
                buffer_cache.IsRegionGpuModified(src, num_bytes) ? 1 : 0);
    // Flushed at once, so the line is not lost in the buffer if the process ends abruptly.
    std::fflush(stdout);
}

} // namespace Vulkan
