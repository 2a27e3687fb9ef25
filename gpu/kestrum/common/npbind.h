#pragma once

// The game's NP binding file (sce_sys/npbind.dat): after a 128-byte header,
// big-endian {u16 tag, u16 length, data} records.

#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace Common {

// The NP communication IDs: the data of every non-empty record with tag
// 0x0010, cut at its first NUL, in file order. The walk stops at the first
// record that does not fit. Nothing for a file shorter than the header.
std::vector<std::string> ParseNpBind(std::span<const u8> file);

} // namespace Common
