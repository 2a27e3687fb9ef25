#pragma once

// The Vulkan graphics pipeline of one graphics key for dynamic rendering:
// set-0 layout across the stages, vertex input (baked in without dynamic
// vertex input), the stages with the built-in tessellation and discard
// shaders the key needs, and the fixed-function state of the key. What it
// derived from guest state goes into a SerializationSupport record, from
// which a preloading construction rebuilds it without guest memory.

#include <array>
#include <optional>
#include <span>

#include <boost/container/static_vector.hpp>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_pipeline_caps.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

namespace Vulkan {

class GraphicsPipeline final : public Pipeline {
public:
    using SerializationSupport = GraphicsPipelineSerializationSupport;
    static constexpr size_t MaxVertexInputs = SerializationSupport::MaxVertexInputs;
    template <typename T>
    using VertexInputs = boost::container::static_vector<T, MaxVertexInputs>;
    using Infos = std::array<const Shader::Info*, NumStages>;
    using RuntimeInfos = std::array<Shader::RuntimeInfo, NumStages>;

    // Modules and Infos (index Shader::SwStage) stay the caller's. A driver
    // rejection throws Serialization::CorruptData while preloading and is
    // fatal otherwise.
    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                     const Shader::Profile& profile, const GraphicsPipelineKey& key,
                     vk::PipelineCache pipeline_cache, const Infos& infos,
                     const RuntimeInfos& runtime_infos,
                     std::optional<Shader::Gcn::FetchShaderData> fetch_shader,
                     std::span<const VkShaderModule> modules, SerializationSupport& sdata,
                     bool preloading);
    // The same with the device facts given (tests run the paths of other devices).
    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                     const Shader::Profile& profile, const GraphicsPipelineKey& key,
                     vk::PipelineCache pipeline_cache, const Infos& infos,
                     const RuntimeInfos& runtime_infos,
                     std::optional<Shader::Gcn::FetchShaderData> fetch_shader,
                     std::span<const VkShaderModule> modules, SerializationSupport& sdata,
                     bool preloading, const PipelineCaps& caps);
    ~GraphicsPipeline() override;

    const std::optional<Shader::Gcn::FetchShaderData>& GetFetchShader() const {
        return fetch_shader;
    }
    const GraphicsPipelineKey& GetGraphicsKey() const {
        return key;
    }

    // One attribute and one binding (numbered by its semantic) per fetched
    // attribute, with the V# each reads. `sharps` holding one V# per
    // attribute replaces reading them. Binding is the static
    // vk::VertexInputBindingDescription (instanced bindings get a divisor
    // description) or vk::VertexInputBindingDescription2EXT (divisor inside).
    // More attributes than the arrays hold is fatal.
    template <typename Attribute, typename Binding>
    void GetVertexInputs(VertexInputs<Attribute>& attributes, VertexInputs<Binding>& bindings,
                         VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                         VertexInputs<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0,
                         u32 step_rate_1, std::span<const AmdGpu::Buffer> sharps = {}) const;

private:
    void BuildDescSetLayout(const PipelineCaps& caps);
    void CreatePipelineLayout();

    GraphicsPipelineKey key;
    vk::UniqueDescriptorSetLayout motion_address_layout;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
};

} // namespace Vulkan
