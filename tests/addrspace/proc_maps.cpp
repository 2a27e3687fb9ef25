/*
 * Parses /proc/self/maps line by line and keeps the parts of entries that fall inside the
 * requested range, in the order the kernel lists them.
 */
#include "proc_maps.h"

#include <algorithm>
#include <fstream>
#include <sstream>

std::vector<MapsEntry> proc_maps(uint64_t start, uint64_t end) {
    std::vector<MapsEntry> entries;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        MapsEntry e;
        char dash;
        std::string device, inode;
        in >> std::hex >> e.start >> dash >> e.end >> e.perms >> e.offset >> device >> inode;
        std::getline(in >> std::ws, e.path);
        if (e.end <= start || e.start >= end) {
            continue;
        }
        if (e.start < start) {
            // Must run before start is overwritten: clipping 0x2000 bytes off the front moves the
            // offset on by 0x2000.
            e.offset += start - e.start;
            e.start = start;
        }
        e.end = std::min(e.end, end);
        entries.push_back(e);
    }
    return entries;
}
