#pragma once

// The disk-cache records of pipelines and shader permutations: the writers
// that hand them to the store, and what the pipelines need kept beside their
// keys. Writers do nothing while the store is closed. Readers of the parts
// are members of the keys and of StageSpecialization, and the functions
// below for the shader records.

#include <optional>
#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <vulkan/vulkan_core.h>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"

namespace Serialization {
class Archive;
}

namespace Shader {
struct Info;
struct PersistentSrtInfo;
struct StageSpecialization;
} // namespace Shader

namespace Vulkan {

struct ComputePipelineKey;
struct GraphicsPipelineKey;

// Multisampling without a chain, flags or sample mask: what a record restores.
inline VkPipelineMultisampleStateCreateInfo EmptyMultisampleState() {
    VkPipelineMultisampleStateCreateInfo state{};
    state.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    return state;
}

// A compute pipeline keeps nothing beyond its key.
struct ComputePipelineSerializationSupport {};

// What a graphics pipeline adds to its key: vertex input, multisampling and
// the built-in stages it generated for itself.
struct GraphicsPipelineSerializationSupport {
    static constexpr size_t MaxVertexInputs = 32;

    boost::container::static_vector<VkVertexInputAttributeDescription, MaxVertexInputs>
        vertex_attributes;
    boost::container::static_vector<VkVertexInputBindingDescription, MaxVertexInputs>
        vertex_bindings;
    boost::container::static_vector<VkVertexInputBindingDivisorDescriptionEXT, MaxVertexInputs>
        divisors;
    VkPipelineMultisampleStateCreateInfo multisampling = EmptyMultisampleState();
    std::vector<u32> tcs;
    std::vector<u32> tes;
    std::vector<u32> fragment;

    // Fatal when the multisample state carries a chain or a sample mask.
    void Serialize(Serialization::Archive& ar) const;
    // The version-6 or version-5 layout; false for a version-5 record whose
    // multisample copy holds pointers.
    bool Deserialize(Serialization::Archive& ar, u32 version);
};

void RegisterPipelineData(const ComputePipelineKey& key,
                          ComputePipelineSerializationSupport& sdata);
// hash: XXH3-64 of the key's 352 bytes.
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 hash,
                          GraphicsPipelineSerializationSupport& sdata);
// XXH3-64 of a permutation's SPIR-V bytes: its metadata record names the
// code it belongs to, since the two records land one after the other.
u64 SpirvHash(std::span<const u32> words);
// The fetch data written is spec's; callers pass the same in both places.
// spirv_hash is the SpirvHash of the permutation's binary record.
void RegisterShaderMeta(const Shader::Info& info,
                        const std::optional<Shader::Gcn::FetchShaderData>& fetch_shader_data,
                        const Shader::StageSpecialization& spec, size_t perm_hash,
                        size_t perm_idx, u64 spirv_hash);
// Returns the words' SpirvHash, written or not.
u64 RegisterShaderBinary(std::vector<u32>&& spv, u64 pgm_hash, u64 perm_idx);

// The parts of a shader metadata record after its specialization. The
// readers throw CorruptData on damage, including values that would index
// past the arrays they describe. DeserializeInfo fills a fresh Info and
// hands back the walker code without installing it.
void SerializeFetchShader(Serialization::Archive& ar, const Shader::Gcn::FetchShaderData& data);
void DeserializeFetchShader(Serialization::Archive& ar, Shader::Gcn::FetchShaderData& data);
void SerializeSrtInfo(Serialization::Archive& ar, const Shader::PersistentSrtInfo& srt_info);
void DeserializeSrtInfo(Serialization::Archive& ar, Shader::PersistentSrtInfo& srt_info);
void SerializeInfo(Serialization::Archive& ar, const Shader::Info& info);
void DeserializeInfo(Serialization::Archive& ar, Shader::Info& info,
                     std::vector<u8>& walker_code);

// Installs the walker code a record carried, through the validating
// registration, once the whole record has passed its checks; false when
// the code is refused (the record is then damage).
bool InstallWalkerCode(Shader::Info& info, std::span<const u8> code);

} // namespace Vulkan
