#pragma once

#include <filesystem>
#include <string_view>

namespace Common::FS {

// Writes contents to a temporary of this call's own beside target, makes it
// durable and renames it over target, so a reader sees either the old file
// whole or the new one whole, and writers saving at once never disturb each
// other. A symbolic link at target is followed: the file it ends at is
// replaced and the link stays. A file that is read-only, or that this process
// may not write, is refused. The new file keeps target's permission bits. On
// any failure the temporary is removed, target is untouched and the result is
// false.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view contents);

// The same through a temporary name of the caller's choosing: a file or link
// already there is replaced, never written through. Target is replaced as it
// is, link or not.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view contents,
                         const std::filesystem::path& temporary);

} // namespace Common::FS
