#pragma once

#include <filesystem>
#include <string_view>

namespace Common::FS {

// Writes contents to "<target>.tmp", makes it durable and renames it over
// target, so a reader sees either the old file whole or the new one whole.
// The new file keeps target's permission bits; a file or link already at
// the temporary name is replaced, never written through. On any failure the
// temporary is removed, target is untouched and the result is false.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view contents);

// The same through a temporary name of the caller's choosing, for writers
// that may replace one target from several places at once.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view contents,
                         const std::filesystem::path& temporary);

} // namespace Common::FS
