#pragma once

// Stands in for the guest runtime's memory table: one mapping that a test
// declares, everything else unmapped.

#include <cstdint>

#include "video_core/amdgpu/guest_memory.h"

namespace AmdGpu::TestSupport {

struct FakeMapping {
    uint64_t begin = 0;
    uint64_t end = 0;
    int prot = 0;
    int type = -1;
};

// Declares the one mapped range until the scope ends.
class ScopedFakeMapping {
public:
    explicit ScopedFakeMapping(const FakeMapping& mapping);
    ~ScopedFakeMapping();
};

// Every address of the process's user space counts as guest memory for the
// command processor's checks while the object lives.
class ScopedAllHostMemory {
public:
    ScopedAllHostMemory() : range{reinterpret_cast<const void*>(kFirst), kLast - kFirst} {}

private:
    static constexpr uint64_t kFirst = 0x10000;
    static constexpr uint64_t kLast = uint64_t{1} << 47;
    GuestMemory::ScopedHostRange range;
};

} // namespace AmdGpu::TestSupport
