// An independent reading of the address space: what the kernel reports in
// /proc/self/maps, to compare with what the code believes it set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MapsEntry {
    uint64_t start;
    uint64_t end;
    std::string perms;  // "rw-s", "---p", ...
    uint64_t offset;
    std::string path;
};

// The entries that overlap [start, end), clipped to it, in address order.
std::vector<MapsEntry> proc_maps(uint64_t start, uint64_t end);
