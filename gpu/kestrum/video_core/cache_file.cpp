/*
 * Gives each call its own temporary name, so concurrent writes to one path never share a
 * temporary, and leaves the replacement to WriteFileAtomically.
 */
#include "video_core/cache_file.h"

#include <atomic>
#include <string>
#include <string_view>

#include <unistd.h>

#include "common/atomic_file.h"

namespace Storage {

namespace {
std::atomic<u64> temporary_sequence{0};
}

bool ReplaceCacheFile(const std::filesystem::path& path, std::span<const u8> bytes) {
    // Relaxed is enough: the number only has to be unique and orders no other memory.
    const u64 sequence = temporary_sequence.fetch_add(1, std::memory_order_relaxed);
    std::filesystem::path temporary = path;
    temporary += ".tmp." + std::to_string(getpid()) + "." + std::to_string(sequence);
    const std::string_view contents{reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    return Common::FS::WriteFileAtomically(path, contents, temporary);
}

} // namespace Storage
