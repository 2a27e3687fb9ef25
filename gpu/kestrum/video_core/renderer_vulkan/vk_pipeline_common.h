#pragma once

// The common base of graphics and compute pipelines: the Vulkan pipeline with
// its layouts, the translated stages it was built from, and the binding of
// push constants and descriptors for a draw or dispatch, recorded into the
// scheduler. Built once by a derived constructor, never changed after.

#include <array>
#include <span>
#include <string>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Shader {
struct Info;
struct Profile;
struct PushData;
} // namespace Shader

namespace Vulkan {

class Instance;
class Scheduler;
class DescriptorHeap;

// The Vulkan stage of each logical stage (index Shader::SwStage).
inline constexpr std::array<vk::ShaderStageFlagBits, 6> LogicalStageToStageBit = {
    vk::ShaderStageFlagBits::eFragment,
    vk::ShaderStageFlagBits::eTessellationControl,
    vk::ShaderStageFlagBits::eTessellationEvaluation,
    vk::ShaderStageFlagBits::eVertex,
    vk::ShaderStageFlagBits::eGeometry,
    vk::ShaderStageFlagBits::eCompute,
};

class Pipeline {
public:
    static constexpr size_t NumStages = static_cast<size_t>(Shader::SwStage::NumLogicalStages);
    using DescriptorWrites = boost::container::small_vector<vk::WriteDescriptorSet, 16>;

    Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
             const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
             bool is_compute = false);
    virtual ~Pipeline();

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    vk::Pipeline Handle() const {
        return *pipeline;
    }
    vk::PipelineLayout GetLayout() const {
        return *pipeline_layout;
    }
    bool IsCompute() const {
        return is_compute;
    }
    bool UsesPushDescriptors() const {
        return uses_push_descriptors;
    }
    bool HasStage(Shader::SwStage stage) const {
        return stages[static_cast<size_t>(stage)] != nullptr;
    }
    const Shader::Info& GetStage(Shader::SwStage stage) const {
        return *stages[static_cast<size_t>(stage)];
    }

    // Records the 128-byte push block and, when there are writes, the
    // bindings of set 0: push descriptors (direct, or copied into the record
    // chunk) or a descriptor set updated now and bound later. The caller may
    // reuse everything it passed once this returns. Does not bind the pipeline.
    void BindResources(DescriptorWrites& set_writes, const Shader::PushData& push_data,
                       std::span<const vk::DescriptorImageInfo> image_infos,
                       std::span<const vk::DescriptorBufferInfo> buffer_infos) const;

protected:
    using LayoutBindings = boost::container::small_vector<vk::DescriptorSetLayoutBinding, 32>;

    // "<stage>_<hash>" per present stage in slot order, joined by commas.
    std::string GetDebugString() const;

    // Appends the set-0 bindings of one stage, numbered on from `binding` as
    // its SPIR-V numbers them: buffers, then images (one number per bound
    // level), then samplers. Returns the next free number.
    static u32 AppendStageBindings(const Shader::Info& info, u32 binding, LayoutBindings& out);

    // Creates `desc_layout`, with the push-descriptor flag when the bindings
    // consume fewer numbers than the device pushes; fatal with `failure`.
    void CreateDescriptorSetLayout(const LayoutBindings& bindings,
                                   u32 num_binding_numbers, u32 max_push_descriptors,
                                   const char* failure);

    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    const Shader::Profile& profile;
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_layout;
    std::array<const Shader::Info*, NumStages> stages{};
    bool uses_push_descriptors = false;
    bool is_compute = false;

private:
    void PushDescriptorsDeferred(std::span<const vk::WriteDescriptorSet> writes,
                                 std::span<const vk::DescriptorImageInfo> image_infos,
                                 std::span<const vk::DescriptorBufferInfo> buffer_infos,
                                 vk::PipelineBindPoint bind_point) const;
};

// Whether every write's infos lie inside the two spans, so that copying the
// spans whole carries them (no texel views; an empty pair never does).
bool WritesFitInfoSpans(std::span<const vk::WriteDescriptorSet> writes,
                        std::span<const vk::DescriptorImageInfo> image_infos,
                        std::span<const vk::DescriptorBufferInfo> buffer_infos);

} // namespace Vulkan
