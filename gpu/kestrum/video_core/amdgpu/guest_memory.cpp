#include "video_core/amdgpu/guest_memory.h"

#include "runtime_guest_pointer.h"
#include "zov_write_log.h"

// The guest runtime's services; absent when only the graphics libraries are
// linked, where no address is guest memory unless declared through the seam.
int runtime_memory_vma_info(uint64_t address, int* prot, int* type, uint64_t* end)
    __attribute__((weak));
int runtime_memory_write_backing(uint64_t address, const void* data, uint64_t size)
    __attribute__((weak));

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

bool IsGuestRange(VAddr address, u64 size) {
    return runtime_guest_in_mappings(address, size);
}

bool Read(VAddr address, void* out, u64 size) {
    return IsGuestRange(address, size) &&
           runtime_guest_copy(out, reinterpret_cast<const void*>(address), size);
}

bool Write(VAddr address, const void* data, u64 size) {
    return IsGuestRange(address, size) &&
           runtime_guest_copy(reinterpret_cast<void*>(address), data, size);
}

bool Probe(std::span<const u32> span) {
    const auto address = reinterpret_cast<VAddr>(span.data());
    const u64 size = span.size_bytes();
    return IsGuestRange(address, size) && runtime_guest_touch(address, size, GuestAccess::Read);
}

bool WriteBacking(VAddr address, const void* data, u64 size) {
    ZovWriteLog::Note(address, data, size, ZovWriteLog::Source::Backing);
    if (runtime_memory_write_backing == nullptr) {
        return false;
    }
    return runtime_memory_write_backing(address, data, size) != 0;
}

ScopedHostRange::ScopedHostRange(const void* begin, u64 size)
    : slot{runtime_guest_declare_range(begin, size)} {}

ScopedHostRange::~ScopedHostRange() {
    runtime_guest_forget_range(slot);
}

} // namespace GuestMemory
} // namespace AmdGpu
