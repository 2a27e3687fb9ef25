#pragma once

// The graphics stack's view of guest memory: installs the runtime's memory
// hooks so that the rasterizer and its caches learn about guest memory
// changes, and offers range checks, sparse copies, backing writes and page
// protection over the runtime's memory services. Owns no guest memory.

#include <atomic>

#include "common/types.h"

namespace VideoCore {
class RasterizerInterface;
}

namespace Core {

enum class MemoryPermission : u32 {
    None = 0,
    Read = 1 << 0,
    Write = 1 << 1,
    ReadWrite = Read | Write,
};

// Host page protection of guest ranges for the GPU's tracking; holds nothing.
class AddressSpace {
public:
    // Narrows the host protection of the mapped pages of the range; counted
    // in the ZovStats protect counters.
    void Protect(VAddr address, u64 size, MemoryPermission permissions);
};

class MemoryManager {
public:
    // Stores the rasterizer and installs the map, unmap, invalidate,
    // note-write and CPU-write hooks (the runtime replays current mappings).
    void SetRasterizer(VideoCore::RasterizerInterface* rasterizer);
    VideoCore::RasterizerInterface* GetRasterizer() const {
        return rasterizer.load(std::memory_order_acquire);
    }

    // The invalidate hook's sequence; nothing without a rasterizer.
    void InvalidateMemory(VAddr address, u64 size);

    // size when the range lies in one mapped region, else the bytes from
    // address covered by mappings without gaps.
    u64 ClampRangeSize(VAddr address, u64 size);

    // Copies a guest range; unmapped parts read as zeros.
    void CopySparseMemory(VAddr source, u8* destination, u64 size);

    // Writes through the backing view whatever the protection; false when
    // the range leaves the mappings.
    bool TryWriteBacking(void* address, const void* data, u64 size);

    AddressSpace& GetAddressSpace() {
        return impl;
    }

private:
    AddressSpace impl;
    std::atomic<VideoCore::RasterizerInterface*> rasterizer{nullptr};
};

} // namespace Core
