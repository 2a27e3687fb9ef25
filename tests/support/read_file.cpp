/*
 * Reads a file into a string byte for byte, with no newline translation.
 */
#include "read_file.h"

#include <fstream>
#include <iterator>

namespace TestSupport {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, {}};
}

} // namespace TestSupport
