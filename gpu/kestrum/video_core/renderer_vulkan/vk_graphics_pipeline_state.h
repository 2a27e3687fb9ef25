#pragma once

// The fixed-function state blocks of a graphics pipeline, derived from its
// key, the device's capabilities and the fragment stage's runtime info.
// Pure functions: the pipeline constructor assembles their results.

#include <array>

#include <boost/container/static_vector.hpp>

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_caps.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Shader {
struct HwFragmentRuntimeInfo;
}

namespace Vulkan::PipelineState {

inline constexpr u32 MaxColorAttachments = 8;
inline constexpr u32 NumBaseDynamicStates = 18;
inline constexpr u32 MaxDynamicStates = 22;

// Whether every field the state blocks below convert has a Vulkan value;
// a key read from a cache record is checked before a pipeline is built.
bool KeyConvertible(const GraphicsPipelineKey& key);

vk::PrimitiveTopology Topology(const GraphicsPipelineKey& key);
// 3 for rect lists and 4 for quad lists (their built-in control shaders), else the key's.
u32 PatchControlPoints(const GraphicsPipelineKey& key);

using RasterizationChain =
    vk::StructureChain<vk::PipelineRasterizationStateCreateInfo,
                       vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT,
                       vk::PipelineRasterizationDepthClipStateCreateInfoEXT>;
// The provoking-vertex and depth-clip states stay linked only where the device has them.
RasterizationChain Rasterization(const GraphicsPipelineKey& key, const PipelineCaps& caps);

using ViewportChain = vk::StructureChain<vk::PipelineViewportStateCreateInfo,
                                         vk::PipelineViewportDepthClipControlCreateInfoEXT>;
// Zero viewports and scissors: both come from the with-count dynamic states.
ViewportChain Viewport(const GraphicsPipelineKey& key, const PipelineCaps& caps);

vk::PipelineMultisampleStateCreateInfo Multisampling(const GraphicsPipelineKey& key,
                                                     const PipelineCaps& caps,
                                                     const Shader::HwFragmentRuntimeInfo& fs);

using DynamicStateList = boost::container::static_vector<vk::DynamicState, MaxDynamicStates>;
DynamicStateList DynamicStates(const PipelineCaps& caps, bool has_static_vertex_bindings);

struct AttachmentFormats {
    std::array<vk::Format, MaxColorAttachments> color{};
    vk::Format depth = vk::Format::eUndefined;
    vk::Format stencil = vk::Format::eUndefined;
};
// Warns for a colour format the device cannot render to, and uses it anyway.
AttachmentFormats Formats(const GraphicsPipelineKey& key, const PipelineCaps& caps);

struct AttachmentSamples {
    std::array<vk::SampleCountFlagBits, MaxColorAttachments> color{};
    vk::SampleCountFlagBits depth_stencil = vk::SampleCountFlagBits::e1;
};
AttachmentSamples Samples(const GraphicsPipelineKey& key, const PipelineCaps& caps);

// The blend state of colour attachment `index`, with the guest's min/max,
// self-scale and missing-alpha rules turned into Vulkan factors.
vk::PipelineColorBlendAttachmentState BlendAttachment(const GraphicsPipelineKey& key, u32 index,
                                                     const PipelineCaps& caps);

struct LogicOpState {
    bool enable = false;
    vk::LogicOp op = vk::LogicOp::eCopy;
};
LogicOpState LogicOp(const GraphicsPipelineKey& key, const PipelineCaps& caps);

// Without extended dynamic state 3 a pipeline passes an all-off depth-stencil
// state. With it the state is dynamic, but a pipeline with a depth or stencil
// attachment must still pass one (Vulkan requires it unless the depth-bounds
// states are dynamic too).
inline bool NeedsDepthStencilState(const GraphicsPipelineKey& key, const PipelineCaps& caps) {
    return !caps.extended_dynamic_state3 ||
           key.depth.z_format != AmdGpu::DepthBuffer::ZFormat::Invalid ||
           key.depth.stencil_format != AmdGpu::DepthBuffer::StencilFormat::Invalid;
}

} // namespace Vulkan::PipelineState
