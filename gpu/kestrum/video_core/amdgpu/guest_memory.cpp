#include "video_core/amdgpu/guest_memory.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/assert.h"
#include "zov_write_log.h"

// The guest runtime's services; absent when only the graphics libraries are
// linked, where no address is guest memory unless declared through the seam.
struct RuntimeRecoverBuf;
int runtime_memory_vma_info(uint64_t address, int* prot, int* type, uint64_t* end)
    __attribute__((weak));
int runtime_memory_write_backing(uint64_t address, const void* data, uint64_t size)
    __attribute__((weak));
extern "C" {
int runtime_setjmp(RuntimeRecoverBuf* buffer) __attribute__((weak, returns_twice));
RuntimeRecoverBuf** runtime_fault_recover_slot() __attribute__((weak));
}

namespace AmdGpu {

bool QueryGuestMapping(VAddr address, GuestMapping& out) {
    out = {};
    if (runtime_memory_vma_info == nullptr) {
        return false;
    }
    int prot = 0;
    int type = -1;
    uint64_t end = 0;
    if (runtime_memory_vma_info(address, &prot, &type, &end) == 0) {
        return false;
    }
    out = {static_cast<u32>(prot), type, end};
    return true;
}

namespace GuestMemory {
namespace {

// The layout of the runtime's recovery buffer (registers saved by its
// setjmp), kept in the frame that arms it.
struct alignas(16) RecoverBuffer {
    unsigned char registers[256];
};

struct HostRange {
    VAddr begin = 0;
    VAddr end = 0;
};

std::mutex host_ranges_mutex;
std::array<HostRange, 8> host_ranges{};

// The end of the declared host range holding address, or 0.
VAddr HostRangeEnd(VAddr address) {
    std::scoped_lock lock{host_ranges_mutex};
    for (const HostRange& range : host_ranges) {
        if (address >= range.begin && address < range.end) {
            return range.end;
        }
    }
    return 0;
}

// Copies without a library call the compiler could move across the
// recovery point.
// Stores a fence or a semaphore whole when its width and alignment allow,
// as the guest expects of its polled words.
[[gnu::noinline]] void CopyBytes(volatile u8* dst, const volatile u8* src, u64 size) {
    const auto aligned = [&](uintptr_t width) {
        return size == width && reinterpret_cast<uintptr_t>(dst) % width == 0 &&
               reinterpret_cast<uintptr_t>(src) % width == 0;
    };
    if (aligned(8)) {
        *reinterpret_cast<volatile u64*>(dst) = *reinterpret_cast<const volatile u64*>(src);
        return;
    }
    if (aligned(4)) {
        *reinterpret_cast<volatile u32*>(dst) = *reinterpret_cast<const volatile u32*>(src);
        return;
    }
    for (u64 i = 0; i < size; ++i) {
        dst[i] = src[i];
    }
}

[[gnu::noinline]] void TouchPages(VAddr start, u64 size) {
    constexpr VAddr kPage = 4096;
    if (size == 0) {
        return; // an empty span touches nothing, wherever it points
    }
    for (VAddr page = start & ~(kPage - 1); page < start + size; page += kPage) {
        (void)*reinterpret_cast<const volatile u8*>(std::max(page, start));
    }
}

// Runs the access with the runtime's recovery point armed (after the page
// manager has had its turn at a fault); false when it faulted. Without a
// runtime nothing can be recovered: the range checks alone guard it.
template <typename Access>
bool Guarded(Access&& access) {
    if (runtime_setjmp == nullptr || runtime_fault_recover_slot == nullptr) {
        access();
        return true;
    }
    RuntimeRecoverBuf** slot = runtime_fault_recover_slot();
    RuntimeRecoverBuf* const saved = *slot;
    RecoverBuffer buffer;
    auto* armed = reinterpret_cast<RuntimeRecoverBuf*>(&buffer);
    if (runtime_setjmp(armed) != 0) {
        *slot = saved;
        return false;
    }
    *slot = armed;
    access();
    *slot = saved;
    return true;
}

} // namespace

bool IsGuestRange(VAddr address, u64 size) {
    if (size == 0) {
        return true;
    }
    const VAddr end = address + size;
    if (end < address) {
        return false;
    }
    for (VAddr at = address; at < end;) {
        VAddr next = HostRangeEnd(at);
        if (next == 0) {
            GuestMapping mapping;
            if (!QueryGuestMapping(at, mapping)) {
                return false;
            }
            next = mapping.end;
        }
        if (next <= at) {
            return false;
        }
        at = next;
    }
    return true;
}

bool Read(VAddr address, void* out, u64 size) {
    if (!IsGuestRange(address, size)) {
        return false;
    }
    return Guarded([&] {
        CopyBytes(static_cast<u8*>(out), reinterpret_cast<const u8*>(address), size);
    });
}

bool Write(VAddr address, const void* data, u64 size) {
    if (!IsGuestRange(address, size)) {
        return false;
    }
    return Guarded([&] {
        CopyBytes(reinterpret_cast<u8*>(address), static_cast<const u8*>(data), size);
    });
}

bool Probe(std::span<const u32> span) {
    const auto address = reinterpret_cast<VAddr>(span.data());
    const u64 size = span.size_bytes();
    if (!IsGuestRange(address, size)) {
        return false;
    }
    return Guarded([&] { TouchPages(address, size); });
}

bool WriteBacking(VAddr address, const void* data, u64 size) {
    ZovWriteLog::Note(address, data, size, ZovWriteLog::Source::Backing);
    if (runtime_memory_write_backing == nullptr) {
        return false;
    }
    return runtime_memory_write_backing(address, data, size) != 0;
}

ScopedHostRange::ScopedHostRange(const void* begin, u64 size) {
    const auto first = reinterpret_cast<VAddr>(begin);
    std::scoped_lock lock{host_ranges_mutex};
    for (slot = 0; slot < host_ranges.size(); ++slot) {
        if (host_ranges[slot].end == 0) {
            host_ranges[slot] = {first, first + size};
            return;
        }
    }
    ASSERT_MSG(false, "Too many host ranges declared as guest memory");
}

ScopedHostRange::~ScopedHostRange() {
    std::scoped_lock lock{host_ranges_mutex};
    host_ranges[slot] = {};
}

} // namespace GuestMemory
} // namespace AmdGpu
