#pragma once

// Guest memory for the page-tracking tests: direct memory mapped through the
// guest runtime at fixed addresses, and the kernel's own account of each
// 4 KiB page's protection.

#include <string>

#include "common/types.h"

namespace GuestPages {

// The first address the tests map; 4 MiB aligned.
constexpr VAddr kBase = 0x10'0000'0000;
constexpr u64 kPage = 4096;
constexpr u64 kRegion = 4ULL << 20;

// Maps size bytes of CPU- and GPU-read-write direct memory at address.
void Map(VAddr address, u64 size);

// "rw- r-- ---", one entry per 4 KiB page, from /proc/self/maps.
std::string Perms(VAddr address, u64 pages);

} // namespace GuestPages
