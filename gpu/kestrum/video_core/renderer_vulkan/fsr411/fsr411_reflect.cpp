/*
 * Turns a SPIR-V word stream into a Reflection in two steps. The first walks the instructions once
 * and files names, types and binding decorations under their ids, with the variables in a list.
 * The second joins them for each variable: its pointer type leads to an image or sampler type, and
 * its id leads to the binding number and name. Joining last makes the order of declarations
 * irrelevant. Reflect skips the header without testing the magic, so LooksLikeSpirv has to be
 * asked first.
 */
#include "fsr411_reflect.h"

#include <cstring>
#include <optional>
#include <unordered_map>

namespace Fsr411 {

namespace {

constexpr uint32_t kMagic = 0x07230203;
constexpr size_t kHeaderWords = 5;

enum Op : uint32_t {
    OpName = 5,
    OpEntryPoint = 15,
    OpExecutionMode = 16,
    OpCapability = 17,
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypePointer = 32,
    OpVariable = 59,
    OpDecorate = 71,
};
constexpr uint32_t kLocalSize = 17;
constexpr uint32_t kCooperativeMatrixKHR = 6022;
constexpr uint32_t kBindingDecoration = 33;
constexpr uint32_t kStorageUniform = 2;
constexpr uint32_t kStorageStorageBuffer = 12;
constexpr uint32_t kDimBuffer = 5;

// The fewest words an instruction must have for the operands read from it.
size_t OperandWords(uint32_t op) {
    // Counts include the opcode word, so 3 for OpName covers the opcode, the target id and one
    // word of string. Reflect indexes operands without further tests, so reading a higher index in
    // a case there means raising the count here.
    switch (op) {
    case OpName:
        return 3;
    case OpEntryPoint:
        return 4;
    case OpExecutionMode:
        return 3;
    case OpCapability:
    case OpTypeSampler:
        return 2;
    case OpTypeImage:
        return 8;
    case OpTypePointer:
    case OpVariable:
        return 4;
    case OpDecorate:
        return 3;
    // Passes every unlisted instruction, since a count of zero is rejected earlier.
    default:
        return 1;
    }
}

// A literal string from word `first` to the end of the instruction; it must be
// terminated inside the instruction.
std::optional<std::string> Literal(std::span<const uint32_t> inst, size_t first) {
    // Needs first < inst.size(), or the subtraction wraps; the OperandWords minimums for OpName
    // and OpEntryPoint guarantee it.
    const size_t bytes = (inst.size() - first) * 4;
    const auto* chars = reinterpret_cast<const char*>(inst.data() + first);
    const size_t length = strnlen(chars, bytes);
    // strnlen returns the limit itself when it finds no terminator.
    if (length == bytes) {
        return std::nullopt;
    }
    return std::string(chars, length);
}

struct ImageType {
    uint32_t dim;
    uint32_t sampled;
};
struct PointerType {
    uint32_t storage;
    uint32_t pointee;
};
struct Variable {
    uint32_t id;
    uint32_t type;
    uint32_t storage;
};

} // namespace

bool LooksLikeSpirv(std::span<const uint8_t> bytes) {
    // Leaves 20 bytes as the smallest accepted size, exactly the five header words.
    if (bytes.size() % 4 != 0 || bytes.size() <= 16) {
        return false;
    }
    uint32_t magic;
    // Copied because a byte span need not be aligned for a uint32_t read. The comparison is in
    // host byte order, so a byte-swapped module is refused.
    std::memcpy(&magic, bytes.data(), 4);
    return magic == kMagic;
}

bool Reflect(std::span<const uint32_t> words, Reflection& out) {
    // Drops bindings from an earlier use of out; entry "main" and size 1x1x1 stay when the module
    // declares neither.
    out = Reflection{};
    if (words.size() < kHeaderWords) {
        return false;
    }
    std::unordered_map<uint32_t, std::string> names;
    std::unordered_map<uint32_t, ImageType> images;
    std::unordered_map<uint32_t, bool> samplers;
    std::unordered_map<uint32_t, PointerType> pointers;
    std::unordered_map<uint32_t, uint32_t> bindings;
    std::vector<Variable> variables;

    for (size_t at = kHeaderWords; at < words.size();) {
        // The high half is the word count and the low half the opcode: 0x00040047 is a four-word
        // OpDecorate (71).
        const uint32_t count = words[at] >> 16;
        const uint32_t op = words[at] & 0xffff;
        // A zero count would never advance the loop. Comparing with the words left, rather than
        // adding count to at, cannot overflow.
        if (count == 0 || count > words.size() - at) {
            return false;
        }
        const std::span<const uint32_t> inst = words.subspan(at, count);
        at += count;
        if (count < OperandWords(op)) {
            return false;
        }
        switch (op) {
        case OpName: {
            auto name = Literal(inst, 2);
            if (!name) {
                return false;
            }
            names[inst[1]] = std::move(*name);
            break;
        }
        case OpEntryPoint: {
            // The interface ids that follow the name are ignored because the string ends at its
            // terminator. With several entry points the last one wins.
            auto name = Literal(inst, 3);
            if (!name) {
                return false;
            }
            out.entry = std::move(*name);
            break;
        }
        case OpExecutionMode:
            if (inst[2] == kLocalSize) {
                // A zero size would divide the post passes' group counts by zero.
                if (count < 6 || inst[3] == 0 || inst[4] == 0 || inst[5] == 0) {
                    return false;
                }
                out.local_size[0] = inst[3];
                out.local_size[1] = inst[4];
                out.local_size[2] = inst[5];
            }
            break;
        case OpCapability:
            if (inst[1] == kCooperativeMatrixKHR) {
                out.matrices = true;
            }
            break;
        case OpTypeImage:
            images[inst[1]] = {inst[3], inst[7]};
            break;
        case OpTypeSampler:
            samplers[inst[1]] = true;
            break;
        case OpTypePointer:
            pointers[inst[1]] = {inst[2], inst[3]};
            break;
        case OpVariable:
            // OpVariable stores its type before its own id, hence the swapped indices.
            variables.push_back({inst[2], inst[1], inst[3]});
            break;
        case OpDecorate:
            // Only the binding number is kept, not the descriptor set, so all variables are
            // treated as sharing one set.
            if (inst[2] == kBindingDecoration) {
                if (count < 4) {
                    return false;
                }
                bindings[inst[1]] = inst[3];
            }
            break;
        default:
            break;
        }
    }

    for (const Variable& var : variables) {
        const auto binding = bindings.find(var.id);
        if (binding == bindings.end()) {
            continue;
        }
        VkDescriptorType type;
        const auto pointer = pointers.find(var.type);
        // Buffers are recognised by storage class alone; samplers and images need their pointee
        // type looked up.
        if (var.storage == kStorageUniform) {
            type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        } else if (var.storage == kStorageStorageBuffer) {
            type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        } else if (pointer != pointers.end() && samplers.contains(pointer->second.pointee)) {
            type = VK_DESCRIPTOR_TYPE_SAMPLER;
        } else if (pointer != pointers.end() && images.contains(pointer->second.pointee)) {
            const ImageType& image = images.at(pointer->second.pointee);
            // Relies on the Vulkan enum order: 2 sampled image, 3 storage image, 4 uniform texel
            // buffer, 5 storage texel buffer. Sampled == 2 marks storage access, so a storage
            // image of buffer dimension gives 2 + 1 + 2 = 5.
            type = static_cast<VkDescriptorType>(2 + (image.sampled == 2 ? 1 : 0) +
                                                 (image.dim == kDimBuffer ? 2 : 0));
        } else {
            continue;
        }
        bool seen = false;
        // Several variables may alias one binding, but a set layout may list each number once; the
        // first variable declared supplies the type and name.
        for (const Binding& b : out.bindings) {
            seen = seen || b.binding == binding->second;
        }
        if (seen) {
            continue;
        }
        std::string name = names.contains(var.id) ? names.at(var.id) : std::string{};
        // Strips "_1" only where its first occurrence ends the name: "foo_1" becomes "foo", while
        // "foo_12" and "a_1_1" stay whole.
        const size_t suffix = name.find("_1");
        if (suffix != std::string::npos && suffix + 2 == name.size()) {
            name.resize(suffix);
        }
        out.bindings.push_back({binding->second, type, std::move(name)});
    }
    return true;
}

} // namespace Fsr411
