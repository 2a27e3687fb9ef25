#pragma once

#include <filesystem>
#include <string>

namespace TestSupport {

// The whole file's bytes; empty when it cannot be opened.
std::string ReadFile(const std::filesystem::path& path);

} // namespace TestSupport
