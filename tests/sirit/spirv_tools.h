#pragma once

// Runs Debian's spirv-val and spirv-dis on emitted words (through a file in
// the temporary folder) so tests check modules against the reference tools.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace SiritTest {

struct ToolResult {
    int status;
    std::string output;
};

// spirv-val for a Vulkan environment ("vulkan1.2" takes SPIR-V 1.5 modules,
// "vulkan1.3" SPIR-V 1.6).
ToolResult Validate(std::span<const std::uint32_t> words,
                    std::string_view target_env = "vulkan1.2");
// spirv-dis text without header or indentation, with friendly names.
std::string Disassemble(std::span<const std::uint32_t> words);

} // namespace SiritTest
