#include "memory_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "proc_maps.h"
#include "runtime_memory.h"

int64_t map_direct_at(uint64_t address, uint64_t size, int prot) {
    int64_t phys = -1;
    EXPECT_EQ(direct_allocate(0, static_cast<int64_t>(direct_size()), size, 0, 0, &phys), 0);
    uint64_t at = address;
    EXPECT_EQ(direct_map(&at, size, prot, kFixed, phys, 0), 0);
    EXPECT_EQ(at, address);
    return phys;
}

std::string kernel_perms(uint64_t start, uint64_t end) {
    std::string text;
    for (const MapsEntry& entry : proc_maps(start, end)) {
        char size[32];
        std::snprintf(size, sizeof(size), " %#llx",
                      static_cast<unsigned long long>(entry.end - entry.start));
        text += (text.empty() ? "" : " ") + entry.perms + size;
    }
    return text;
}
