#pragma once

// The Vulkan compute pipeline of one translated compute shader, its set-0
// layout numbered as the shader's SPIR-V numbers its resources.

#include "video_core/renderer_vulkan/vk_pipeline_caps.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

namespace Vulkan {

class ComputePipeline final : public Pipeline {
public:
    using SerializationSupport = ComputePipelineSerializationSupport;

    // The module stays the caller's. A driver rejection throws
    // Serialization::CorruptData while preloading and is fatal otherwise.
    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                    const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
                    ComputePipelineKey compute_key, const Shader::Info& info,
                    vk::ShaderModule module, SerializationSupport& sdata, bool preloading);
    // The same with the device facts given (tests run the paths of other devices).
    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                    const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
                    ComputePipelineKey compute_key, const Shader::Info& info,
                    vk::ShaderModule module, SerializationSupport& sdata, bool preloading,
                    const PipelineCaps& caps);
    ~ComputePipeline() override;

private:
    ComputePipelineKey compute_key;
};

} // namespace Vulkan
