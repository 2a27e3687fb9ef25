#pragma once

// Where the constant ring's allocations go and when its bytes may be reused,
// without the buffer: the command thread allocates and retires, the
// recording thread stamps which ring position each submission tick covers.
// Allocations never wrap; a position is reused only once the stamp covering
// its previous lap has a tick the GPU has finished. Knows nothing of Vulkan:
// the ticks come from the owner.

#include <array>
#include <atomic>

#include "common/types.h"

namespace Vulkan {

class RingSpace {
public:
    static constexpr u32 kStamps = 1024;
    static constexpr u64 kFull = ~u64{0};

    explicit RingSpace(u64 size_) : size{size_} {}

    // Command thread. The buffer offset of size bytes at an aligned position
    // that does not cross the end; kFull when the stamps retired so far do
    // not free the bytes that would be overwritten.
    u64 Allocate(u64 bytes, u64 alignment);
    // Command thread: the end of the last allocation (monotonic).
    u64 Position() const {
        return position;
    }
    // Command thread: how far the GPU has finished reading.
    u64 Retired() const {
        return retired;
    }
    // Recording thread, after each packet: its ring position, recorded in
    // the submission of `tick`.
    void Stamp(u64 end, u64 tick);
    // Command thread: drops the stamps of ticks up to gpu_tick.
    void Retire(u64 gpu_tick);

private:
    struct StampEntry {
        u64 end;
        u64 tick;
    };

    const u64 size;
    // Command thread.
    u64 position = 0;
    u64 retired = 0;
    // Recording thread.
    u64 pending_end = 0;
    u64 pending_tick = 0;
    u64 last_published = 0;
    // Written by the recording thread, read by the command thread.
    std::array<StampEntry, kStamps> stamps{};
    alignas(64) std::atomic<u64> stamps_head{0};
    alignas(64) std::atomic<u64> stamps_tail{0};
};

} // namespace Vulkan
