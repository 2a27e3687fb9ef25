#pragma once

// What code below the renderer asks of the rasterizer and, through it, of the
// buffer cache, its page manager and the texture cache. The renderer
// implements it; the guest-memory hooks and the command processor hold it, so
// they need no Vulkan header, and tests hand them a recording fake.
// Every entry may be called from any thread; the implementation locks.

#include "common/types.h"

namespace VideoCore {

class RasterizerInterface {
public:
    virtual ~RasterizerInterface() = default;

    // Guest memory mapped for the GPU: the page manager's notice, then the
    // rasterizer's set of mapped ranges.
    virtual void OnGpuMap(VAddr address, u64 size) = 0;
    virtual void MapMemory(VAddr address, u64 size) = 0;
    virtual void UnmapMemory(VAddr address, u64 size) = 0;
    // True when the whole non-empty range lies in the mapped set.
    virtual bool IsMapped(VAddr address, u64 size) = 0;

    // Waits until every draw posted so far has been recorded, unless called
    // from the recording thread; the arguments only label statistics.
    virtual void DrainDrawPipe(u32 reason, u32 source_line, const char* caller) = 0;
    // A CPU or host write of the range; the texture cache's answer.
    virtual bool InvalidateAfterWrite(VAddr address, u64 size) = 0;

    // The buffer cache forgets the range; the hooks pass false for assume_locks.
    virtual void InvalidateBufferMemory(VAddr address, u64 size, bool assume_locks) = 0;
    // A host service wrote guest data into the range.
    virtual void NoteAssetWrite(VAddr address, u64 size) = 0;
    // A CPU write for every tracking block of the range.
    virtual void NoteCpuWriteRange(VAddr address, u64 size) = 0;
    // Marks overlapping cached images out of date; the texture cache's answer.
    virtual bool InvalidateTextureMemory(VAddr address, u64 size) = 0;
};

} // namespace VideoCore
