#pragma once

// An image's flag word. View lookups and touches set and clear their bits
// without the texture cache's lock while locked lookups, refreshes and
// invalidations change other bits of the same word on other threads: every
// change is one atomic read-modify-write, so none is lost.

#include <atomic>

#include "common/types.h"

namespace VideoCore {

enum class ImageFlagBits : u32 {
    Empty = 0,
    MaybeCpuDirty = 1 << 0,
    CpuDirty = 1 << 1,
    GpuDirty = 1 << 2,
    Dirty = MaybeCpuDirty | CpuDirty | GpuDirty,
    GpuModified = 1 << 3,
    Registered = 1 << 6,
    Picked = 1 << 7,
};

constexpr ImageFlagBits operator|(ImageFlagBits a, ImageFlagBits b) {
    return static_cast<ImageFlagBits>(static_cast<u32>(a) | static_cast<u32>(b));
}
constexpr ImageFlagBits operator&(ImageFlagBits a, ImageFlagBits b) {
    return static_cast<ImageFlagBits>(static_cast<u32>(a) & static_cast<u32>(b));
}
constexpr ImageFlagBits operator~(ImageFlagBits a) {
    return static_cast<ImageFlagBits>(~static_cast<u32>(a));
}
constexpr ImageFlagBits& operator|=(ImageFlagBits& a, ImageFlagBits b) {
    return a = a | b;
}
constexpr ImageFlagBits& operator&=(ImageFlagBits& a, ImageFlagBits b) {
    return a = a & b;
}
constexpr bool True(ImageFlagBits flags) {
    return static_cast<u32>(flags) != 0;
}

// Reads as the bits it holds; `|=` and `&=` are atomic fetch-or and fetch-and.
// Copying (an image moved into its slot) copies the bits read at that moment.
class ImageFlags {
public:
    ImageFlags(ImageFlagBits initial) : bits{static_cast<u32>(initial)} {}
    ImageFlags(const ImageFlags& other) : bits{static_cast<u32>(other.Load())} {}
    ImageFlags& operator=(const ImageFlags& other) {
        return *this = other.Load();
    }
    ImageFlags& operator=(ImageFlagBits value) {
        bits.store(static_cast<u32>(value), std::memory_order_release);
        return *this;
    }

    ImageFlagBits Load() const {
        return static_cast<ImageFlagBits>(bits.load(std::memory_order_acquire));
    }
    operator ImageFlagBits() const {
        return Load();
    }
    ImageFlagBits operator&(ImageFlagBits mask) const {
        return Load() & mask;
    }
    bool operator==(ImageFlagBits value) const {
        return Load() == value;
    }

    ImageFlags& operator|=(ImageFlagBits set) {
        bits.fetch_or(static_cast<u32>(set), std::memory_order_acq_rel);
        return *this;
    }
    ImageFlags& operator&=(ImageFlagBits keep) {
        bits.fetch_and(static_cast<u32>(keep), std::memory_order_acq_rel);
        return *this;
    }

private:
    std::atomic<u32> bits;
};

} // namespace VideoCore
