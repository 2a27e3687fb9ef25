#pragma once

// Atomic replacement of one disk-cache file: a reader sees the old file whole
// or the new one whole, and a failed write leaves the old one untouched.

#include <filesystem>
#include <span>

#include "common/types.h"

namespace Storage {

// Writes bytes through "<path>.tmp.<pid>.<n>" (n counts calls in this
// process), makes them durable and renames them over path. False on any
// failure, with the temporary removed.
bool ReplaceCacheFile(const std::filesystem::path& path, std::span<const u8> bytes);

} // namespace Storage
