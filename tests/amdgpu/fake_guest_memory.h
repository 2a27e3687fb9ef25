#pragma once

// Stands in for the guest runtime's memory table: one mapping that a test
// declares, everything else unmapped.

#include <cstdint>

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

} // namespace AmdGpu::TestSupport
