#pragma once

// What a pass shader declares, read from its SPIR-V: the entry point, the
// workgroup size, the descriptor bindings by name and whether it uses
// cooperative matrices. The pass files come from disk, so every operand read
// is checked against the instruction's word count.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

namespace Fsr411 {

struct Binding {
    uint32_t binding;
    VkDescriptorType type;
    std::string name;
};

struct Reflection {
    std::string entry = "main";
    uint32_t local_size[3] = {1, 1, 1};
    std::vector<Binding> bindings;
    bool matrices = false;
};

// Checks size and magic: false when the words are not a SPIR-V module.
bool LooksLikeSpirv(std::span<const uint8_t> bytes);

// Reads the module's words (header included). False: the instruction stream
// is malformed and out is unspecified.
bool Reflect(std::span<const uint32_t> words, Reflection& out);

} // namespace Fsr411
