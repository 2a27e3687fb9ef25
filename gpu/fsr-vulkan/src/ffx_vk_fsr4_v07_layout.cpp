// The binding contract of the v07 passes and the SPIR-V walk that checks a
// shader against it. The shaders are files from disk: every operand read is
// checked against its instruction's word count.

#include <cstring>
#include <vector>

#include "ffx_vk_fsr4_v07_context.h"

namespace Fsr4V07 {

namespace {

// Reads a SPIR-V module in one forward pass into a table indexed by id, then works out a
// descriptor type for each variable that has a binding and compares it with the type fixed for
// that pass and binding number. The table is complete before any variable is examined, because
// decorations come ahead of the types and variables they name. Malformed input and mismatches both
// end in kInvalidShader. The exported function at the end runs the same check without asking for
// the resulting layout.
constexpr uint32_t kMagic = 0x07230203;
// The bound comes from the module's own header and sizes the id table, so this cap keeps a corrupt
// header from forcing a huge allocation.
constexpr uint32_t kMaxIdBound = 0x100000;

enum Op : uint32_t {
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypeSampledImage = 27,
    OpTypeArray = 28,
    OpTypeRuntimeArray = 29,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpVariable = 59,
    OpDecorate = 71,
};
enum Decoration : uint32_t { BufferBlock = 3, Binding = 33, DescriptorSet = 34 };
enum StorageClass : uint32_t { UniformConstant = 0, Uniform = 2, StorageBuffer = 12 };

enum class Kind : uint8_t { None, Image, Sampler, SampledImage, Array, Struct, Pointer, Variable };

// Filled piecemeal by different instructions. A decoration can arrive before the id's kind is
// known, so it touches only its own fields and leaves kind alone.
struct Id {
    Kind kind = Kind::None;
    uint32_t operand = 0; // image: Sampled; array/pointer/variable: element, pointee, type
    uint32_t storage = 0; // pointer and variable
    bool buffer_block = false;
    bool has_binding = false;
    bool has_set = false;
    uint32_t binding = 0;
    uint32_t set = 0;
};

bool IsFullPass(uint32_t pass) {
    return pass == 0 || pass >= 13;
}

} // namespace

// The tests run in ascending order and rely on the earlier returns. VK_DESCRIPTOR_TYPE_MAX_ENUM
// means the pass may not use that binding. Binding 32 is a storage buffer in pass 13, but in pass
// 14 it falls through to the next test and is a storage image.
VkDescriptorType ExpectedDescriptorType(uint32_t pass, uint32_t binding) {
    if (!IsFullPass(pass)) {
        return binding <= 3 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_MAX_ENUM;
    }
    if (binding <= 20) {
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    }
    if (binding == 32 && pass != 14) {
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    if (binding <= 33) {
        return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
    if (binding == 34 || binding == 43) {
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    if (binding == 35) {
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    }
    return VK_DESCRIPTOR_TYPE_MAX_ENUM;
}

VkResult ReflectShaderLayout(const uint32_t* code, size_t size, uint32_t pass,
                             SpirvDescriptorLayout* layout) {
    // A SPIR-V header is five words, with the id bound in word 3. The size tests come first so
    // that code[0] and code[3] are read only when present. A module in the other byte order fails
    // on the magic number.
    if (!code || size % 4 != 0 || size / 4 < 5 || pass > 15 || code[0] != kMagic ||
        code[3] < 1 || code[3] > kMaxIdBound) {
        return kInvalidShader;
    }
    const size_t words = size / 4;
    const uint32_t bound = code[3];
    std::vector<Id> ids(bound);
    std::vector<uint32_t> variables;
    const auto id = [&](uint32_t value) -> Id* { return value < bound ? &ids[value] : nullptr; };

    for (size_t at = 5; at < words;) {
        const uint32_t count = code[at] >> 16;
        const uint32_t op = code[at] & 0xffff;
        // The count includes the instruction's first word, so zero would keep the loop in place
        // for ever. With 103 words and at = 100, a count of 4 exceeds the 3 words left and is
        // rejected.
        if (count == 0 || count > words - at) {
            return kInvalidShader;
        }
        const uint32_t* inst = code + at;
        at += count;
        // Each instruction read below needs its result id and the operands used.
        Id* target = nullptr;
        switch (op) {
        case OpTypeImage:
            // Nine words is the shortest legal image type; Sampled is word 7.
            if (count < 9 || !(target = id(inst[1]))) {
                return kInvalidShader;
            }
            target->kind = Kind::Image;
            target->operand = inst[7];
            break;
        case OpTypeSampler:
        case OpTypeSampledImage:
        case OpTypeStruct:
            if (count < 2 || !(target = id(inst[1]))) {
                return kInvalidShader;
            }
            target->kind = op == OpTypeSampler        ? Kind::Sampler
                           : op == OpTypeSampledImage ? Kind::SampledImage
                                                      : Kind::Struct;
            break;
        case OpTypeArray:
        case OpTypeRuntimeArray:
        case OpTypePointer: {
            // A pointer has its storage class in word 2 and its pointee in word 3, while both
            // array forms have the element type in word 2.
            const uint32_t element_word = op == OpTypePointer ? 3 : 2;
            if (count <= element_word || !(target = id(inst[1]))) {
                return kInvalidShader;
            }
            target->kind = op == OpTypePointer ? Kind::Pointer : Kind::Array;
            target->operand = inst[element_word];
            target->storage = op == OpTypePointer ? inst[2] : 0;
            break;
        }
        case OpVariable:
            // Unlike the type instructions, a variable carries its result type in word 1 and its
            // own id in word 2.
            if (count < 4 || !(target = id(inst[2]))) {
                return kInvalidShader;
            }
            target->kind = Kind::Variable;
            target->operand = inst[1];
            target->storage = inst[3];
            variables.push_back(inst[2]);
            break;
        case OpDecorate:
            if (count < 3 || !(target = id(inst[1]))) {
                return kInvalidShader;
            }
            if (inst[2] == BufferBlock) {
                target->buffer_block = true;
            } else if (inst[2] == Binding || inst[2] == DescriptorSet) {
                if (count < 4) {
                    return kInvalidShader;
                }
                (inst[2] == Binding ? target->has_binding : target->has_set) = true;
                (inst[2] == Binding ? target->binding : target->set) = inst[3];
            }
            break;
        default:
            break;
        }
    }

    SpirvDescriptorLayout found{};
    for (uint32_t var_id : variables) {
        const Id& var = ids[var_id];
        // Variables without a binding, such as built-in inputs or workgroup memory, are no part of
        // the descriptor interface.
        if (!var.has_binding) {
            continue;
        }
        // Only set 0 is accepted, and two variables may not share a binding. The range test must
        // precede the bindingPresent lookup it protects.
        if (!var.has_set || var.set != 0 || var.binding >= kBindings ||
            found.bindingPresent[var.binding]) {
            return kInvalidShader;
        }
        // Through pointers and arrays to the element type; a bounded walk, as
        // a broken module may loop.
        const Id* type = id(var.operand);
        for (int depth = 0; type && (type->kind == Kind::Pointer || type->kind == Kind::Array) &&
                            depth < 8;
             ++depth) {
            type = id(type->operand);
        }
        if (!type) {
            return kInvalidShader;
        }
        VkDescriptorType descriptor = VK_DESCRIPTOR_TYPE_MAX_ENUM;
        if (var.storage == StorageBuffer) {
            descriptor = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        } else if (var.storage == Uniform) {
            // Older SPIR-V writes a storage buffer as Uniform storage with BufferBlock on the
            // struct, so the storage class alone does not settle the type.
            descriptor = type->buffer_block ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                            : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        } else if (var.storage == UniformConstant && type->kind == Kind::Sampler) {
            // A Sampled operand of 1 means an image read through a sampler and 2 a storage image.
            // Combined image samplers, and images with Sampled 0, match no branch and are rejected
            // below.
            descriptor = VK_DESCRIPTOR_TYPE_SAMPLER;
        } else if (var.storage == UniformConstant && type->kind == Kind::Image &&
                   type->operand == 1) {
            descriptor = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        } else if (var.storage == UniformConstant && type->kind == Kind::Image &&
                   type->operand == 2) {
            descriptor = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        }
        // The first test is needed because ExpectedDescriptorType also returns MAX_ENUM for a
        // forbidden binding; without it, an unknown type there would compare equal and pass.
        if (descriptor == VK_DESCRIPTOR_TYPE_MAX_ENUM ||
            descriptor != ExpectedDescriptorType(pass, var.binding)) {
            return kInvalidShader;
        }
        found.bindingPresent[var.binding] = true;
        found.bindings[found.bindingCount++] = {
            .binding = var.binding,
            .descriptorType = descriptor,
            .descriptorCount = 1,
            .stageFlags = VK_SHADER_STAGE_COMPUTE_BIT,
        };
    }
    // Written only once every variable has passed, so a failed call leaves the caller's layout
    // untouched.
    if (layout) {
        *layout = found;
    }
    return VK_SUCCESS;
}

} // namespace Fsr4V07

VkResult ffxFsr4VkValidateShaderLayout(const FfxFsr4VkShaderBlob* blob, uint32_t pass) {
    if (!blob) {
        return Fsr4V07::kInvalidShader;
    }
    return Fsr4V07::ReflectShaderLayout(blob->spirv, blob->sizeBytes, pass, nullptr);
}
