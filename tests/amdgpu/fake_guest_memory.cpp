/*
 * Holds the declared mapping in one global and answers address queries from it: 1 with the outputs
 * filled inside the half-open range, 0 with them untouched outside.
 */
#include "fake_guest_memory.h"

namespace AmdGpu::TestSupport {
namespace {
FakeMapping g_mapping;
}

ScopedFakeMapping::ScopedFakeMapping(const FakeMapping& mapping) {
    g_mapping = mapping;
}

ScopedFakeMapping::~ScopedFakeMapping() {
    // Clears the mapping; an outer scope's range is not restored.
    g_mapping = {};
}

} // namespace AmdGpu::TestSupport

// The guest runtime's query, answered from the declared mapping.
int runtime_memory_vma_info(uint64_t address, int* prot, int* type, uint64_t* end) {
    const AmdGpu::TestSupport::FakeMapping& mapping = AmdGpu::TestSupport::g_mapping;
    if (address < mapping.begin || address >= mapping.end) {
        return 0;
    }
    *prot = mapping.prot;
    *type = mapping.type;
    *end = mapping.end;
    return 1;
}
