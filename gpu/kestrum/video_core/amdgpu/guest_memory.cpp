#include "video_core/amdgpu/guest_memory.h"

#include <cstdint>

// The guest runtime's memory table; absent when only the graphics libraries
// are linked, where no address is guest memory.
int runtime_memory_vma_info(uint64_t address, int* prot, int* type, uint64_t* end)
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

} // namespace AmdGpu
