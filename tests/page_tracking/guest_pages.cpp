/*
 * Maps direct memory at fixed addresses and reads each page's protection back from the process's
 * memory map. Map works in whole 16 KiB pages and ends the process when it can't map them, so
 * tests need no error check.
 */
#include "guest_pages.h"

#include <cstdio>
#include <cstdlib>

#include "proc_maps.h"
#include "runtime_memory.h"

namespace GuestPages {
namespace {

constexpr int kGpuReadWrite = 0x33;
constexpr int kFixed = 0x10;
constexpr u64 kDirectPage = 0x4000;

} // namespace

void Map(VAddr address, u64 size) {
    // Direct memory comes in 16 KiB pages.
    const VAddr start = address & ~(kDirectPage - 1);
    // Measured from the rounded-down start, so the tail of an unaligned range is covered too:
    // offset 0x1000 with size 0x4000 gives 0x5000, rounded up to 0x8000.
    const u64 length = (address + size - start + kDirectPage - 1) & ~(kDirectPage - 1);
    int prot = 0;
    int type = 0;
    uint64_t end = 0;
    // Tests that run in one process share the mappings.
    if (runtime_memory_vma_info(start, &prot, &type, &end) != 0 && end >= start + length) {
        return;
    }
    int64_t physical = -1;
    uint64_t at = start;
    if (direct_allocate(0, static_cast<int64_t>(direct_size()), length, 0, 0, &physical) != 0 ||
        direct_map(&at, length, kGpuReadWrite, kFixed, physical, 0) != 0 || at != start) {
        std::fprintf(stderr, "could not map guest memory at %#llx\n",
                     static_cast<unsigned long long>(address));
        std::abort();
    }
}

std::string Perms(VAddr address, u64 pages) {
    std::string text;
    for (u64 page = 0; page < pages; page++) {
        const VAddr at = address + page * kPage;
        const auto entries = proc_maps(at, at + kPage);
        if (!text.empty()) {
            text += ' ';
        }
        // Keeps the rw- of a field such as rw-p. A page without exactly one entry shows as "?".
        text += entries.size() == 1 ? entries[0].perms.substr(0, 3) : "?";
    }
    return text;
}

} // namespace GuestPages
