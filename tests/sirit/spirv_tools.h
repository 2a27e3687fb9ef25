#pragma once

// Runs Debian's spirv-val and spirv-dis on emitted words (through a file in
// the temporary folder) so tests check modules against the reference tools.

#include <cstdint>
#include <span>
#include <string>

namespace SiritTest {

struct ToolResult {
    int status;
    std::string output;
};

// spirv-val for the Vulkan 1.2 environment (SPIR-V 1.5 modules).
ToolResult Validate(std::span<const std::uint32_t> words);
// spirv-dis text without header or indentation, with friendly names.
std::string Disassemble(std::span<const std::uint32_t> words);

} // namespace SiritTest
