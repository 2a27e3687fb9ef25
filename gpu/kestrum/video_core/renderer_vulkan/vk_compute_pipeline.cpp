/*
 * Builds the pipeline of one compute shader wholly in its constructor, in an order the Vulkan
 * objects force: the shader's resources give the descriptor set layout, that gives the pipeline
 * layout, and that the pipeline. The constructor without device facts derives them from the
 * instance and delegates to the other, so a single body does the work. Failures end in an
 * assertion, except that a preloaded pipeline the driver refuses is reported by an exception the
 * caller can catch.
 */
#include "common/assert.h"
#include "common/serdes.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_,
                                 DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                 vk::PipelineCache pipeline_cache, ComputePipelineKey compute_key_,
                                 const Shader::Info& info, vk::ShaderModule module,
                                 SerializationSupport& sdata, bool preloading)
    : ComputePipeline{instance_,     scheduler_, desc_heap_, profile_, pipeline_cache,
                      compute_key_,  info,       module,     sdata,    preloading,
                      PipelineCaps::Of(instance_)} {}

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_,
                                 DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                 vk::PipelineCache pipeline_cache, ComputePipelineKey compute_key_,
                                 const Shader::Info& info, vk::ShaderModule module,
                                 SerializationSupport&, bool preloading, const PipelineCaps& caps)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache, true},
      compute_key{compute_key_} {
    // Only the address is stored, so the shader info must live as long as this pipeline uses its
    // stage table.
    stages[static_cast<size_t>(Shader::SwStage::Compute)] = &info;
    const std::string debug_name = GetDebugString();
    const vk::Device device = instance.GetDevice();

    vk::StructureChain<vk::PipelineShaderStageCreateInfo,
                       vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo>
        stage_chain;
    // This is a reference to the head of the chain; the fields set through it land in the chain
    // itself.
    auto& stage = stage_chain.get<vk::PipelineShaderStageCreateInfo>();
    stage.stage = vk::ShaderStageFlagBits::eCompute;
    stage.module = module;
    stage.pName = "main";
    stage_chain.get<vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo>().requiredSubgroupSize =
        64;
    // Unlinking takes the size request out of the head's pNext list, so a device without this
    // capability gets a plain stage description and picks its own subgroup size.
    if (!caps.subgroup_size_64) {
        stage_chain.unlink<vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo>();
    }

    LayoutBindings bindings;
    const u32 num_binding_numbers = AppendStageBindings(info, 0, bindings);
    // One range from offset 0 covers the whole push data block, visible to the compute stage
    // alone.
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eCompute, 0,
                                           sizeof(Shader::PushData)};
    CreateDescriptorSetLayout(bindings, num_binding_numbers, caps.max_push_descriptors,
                              "Failed to create compute descriptor set layout");

    // The create info points at this handle instead of copying it, so it needs a named local that
    // lives until the layout is created.
    const vk::DescriptorSetLayout set_layout = *desc_layout;
    const vk::PipelineLayoutCreateInfo layout_info{{}, set_layout, push_range};
    auto [layout_result, layout] = device.createPipelineLayoutUnique(layout_info);
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create compute pipeline layout: {}",
               vk::to_string(layout_result));
    pipeline_layout = std::move(layout);
    SetObjectName(device, *pipeline_layout, std::string_view{"Compute PipelineLayout " + debug_name});

    // The stage is copied here, but its pNext still points into the chain, which must therefore
    // stay alive until the create call returns.
    const vk::ComputePipelineCreateInfo create_info{{}, stage, *pipeline_layout};
    auto [result, handle] = device.createComputePipelineUnique(pipeline_cache, create_info);
    if (result != vk::Result::eSuccess) {
        // A stale cache entry must not end the program, so preloading throws. The layouts already
        // created are owned by the base class and are released as the constructor unwinds.
        if (preloading) {
            throw Serialization::CorruptData{"cached compute pipeline rejected by the driver: " +
                                             vk::to_string(result)};
        }
        ASSERT_MSG(false, "Failed to create compute pipeline: {}", vk::to_string(result));
    }
    pipeline = std::move(handle);
    SetObjectName(device, *pipeline, std::string_view{"Compute Pipeline " + debug_name});
}

ComputePipeline::~ComputePipeline() = default;

} // namespace Vulkan
