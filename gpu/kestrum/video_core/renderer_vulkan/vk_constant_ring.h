#pragma once

// The constant ring: one host-visible 32 MiB buffer into which the GPU
// command thread copies a posted draw's small read-only constant buffers and
// flattened user data, so that the draw, recorded later, binds the values of
// post time. Allocations never wrap; the recording thread stamps which ring
// position each submission's tick covers, and the command thread retires
// stamps whose tick the GPU has finished. Owns nothing but the buffer and
// its space.

#include <utility>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_ring_space.h"

namespace Vulkan {

class Instance;
class Scheduler;

class ConstantRing {
public:
    static constexpr u64 kSize = 32ull << 20;

    // Fatal when the buffer is not host-mapped.
    ConstantRing(const Instance& instance, Scheduler& scheduler);

    // Command thread. The host pointer and buffer offset of size bytes at an
    // aligned position that does not cross the end of the buffer; (null, 0)
    // when the GPU still reads the bytes that would be overwritten.
    std::pair<u8*, u64> Allocate(u64 size, u64 alignment);
    // Command thread: makes written bytes visible to the device.
    void Flush(u64 offset, u64 size) const {
        buffer.Flush(offset, size);
    }
    bool Coherent() const {
        return buffer.is_coherent;
    }
    u8* Data() {
        return buffer.mapped_data.data();
    }
    vk::Buffer Handle() const {
        return buffer.Handle();
    }
    // Command thread: the end of the last allocation (monotonic).
    u64 Position() const {
        return space.Position();
    }
    // Command thread: how far the GPU has finished reading.
    u64 Retired() const {
        return space.Retired();
    }
    // Recording thread, after each draw packet: its ring position.
    void Stamp(u64 end);
    // Command thread: drops the stamps the GPU has passed.
    void Retire();

private:
    Scheduler& scheduler;
    VideoCore::Buffer buffer;
    RingSpace space{kSize};
};

} // namespace Vulkan
