/*
 * Converts the register-like fields of a graphics key into Vulkan fixed-function values, bending
 * them where the device lacks a feature. KeyConvertible runs the Try forms of the LiverpoolToVK
 * conversions; the builders after it call the plain forms and have no failure path of their own,
 * so a key of doubtful origin has to pass it first. The builders share no state and can run in any
 * order, but their results must agree: what DynamicStates lists is ignored in the static blocks,
 * and what it leaves out is baked in by them.
 */
#include <algorithm>

#include "common/logging/log.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline_state.h"

namespace Vulkan::PipelineState {

using AmdGpu::PrimitiveType;
using BlendFactor = vk::BlendFactor;
using BlendOp = vk::BlendOp;

namespace {

// Zero stands for one sample in a colour slot.
bool SamplesConvertible(u32 count, bool zero_allowed) {
    return (zero_allowed && count == 0) || LiverpoolToVK::TryRawNumSamples(count).has_value();
}

// The blend state BlendAttachment converts for a slot with a format.
bool BlendConvertible(const AmdGpu::BlendControl& control) {
    using LiverpoolToVK::TryBlendFactor;
    using LiverpoolToVK::TryBlendOp;
    const bool color = TryBlendFactor(control.color_src_factor) &&
                       TryBlendFactor(control.color_dst_factor) && TryBlendOp(control.color_func);
    // The alpha fields count only with separate_alpha_blend set. Otherwise BlendAttachment copies
    // the colour factors and op to alpha, so leftover values in the unused fields must not reject
    // a key.
    const bool alpha = !control.separate_alpha_blend ||
                       (TryBlendFactor(control.alpha_src_factor) &&
                        TryBlendFactor(control.alpha_dst_factor) && TryBlendOp(control.alpha_func));
    return color && alpha;
}

} // namespace

// Mirrors the conversions of the builders below, so a new conversion there needs its check here.
// Fields are tested even where the result may go unused: LogicOp converts the op without logic op
// support, and Formats converts the depth format with no depth attachment.
bool KeyConvertible(const GraphicsPipelineKey& key) {
    if (!LiverpoolToVK::TryPrimitiveType(key.rasterizer.prim_type) ||
        !LiverpoolToVK::TryPolygonMode(
            static_cast<AmdGpu::PolygonMode>(key.rasterizer.polygon_mode)) ||
        !LiverpoolToVK::TryDepthFormat(key.depth.z_format, key.depth.stencil_format) ||
        !LiverpoolToVK::TryLogicOp(static_cast<AmdGpu::ColorControl::LogicOp>(key.logic_op)) ||
        !SamplesConvertible(key.num_samples, false) ||
        !SamplesConvertible(key.depth_samples, false)) {
        return false;
    }
    // Covers the whole array and not just the attachments in use, because Samples converts each
    // slot whatever num_color_attachments says.
    for (const u8 count : key.color_samples) {
        if (!SamplesConvertible(count, true)) {
            return false;
        }
    }
    // The count comes from the key too and may exceed the arrays. A value of 200 is cut to 8 here,
    // and Formats bounds its loop the same way.
    const u32 colors = std::min<u32>(key.num_color_attachments, MaxColorAttachments);
    for (u32 i = 0; i < colors; ++i) {
        const Shader::PsColorBuffer& buffer = key.color_buffers[i];
        // A slot without a format is passed over together with its blend state, so this check says
        // nothing about calling BlendAttachment on such a slot.
        if (buffer.DataFormat() == AmdGpu::DataFormat::FormatInvalid) {
            continue;
        }
        // TrySurfaceFormat reports failure as eUndefined, unlike the other Try calls with their
        // testable results. The blend state is checked even with blending off, since
        // BlendAttachment converts the factors before it looks at the enable bit.
        if (LiverpoolToVK::TrySurfaceFormat(buffer.DataFormat(), buffer.NumFormat()) ==
                vk::Format::eUndefined ||
            !BlendConvertible(key.blend_controls[i])) {
            return false;
        }
    }
    return true;
}

vk::PrimitiveTopology Topology(const GraphicsPipelineKey& key) {
    return LiverpoolToVK::PrimitiveType(key.rasterizer.prim_type);
}

u32 PatchControlPoints(const GraphicsPipelineKey& key) {
    switch (key.rasterizer.prim_type) {
    case PrimitiveType::RectList:
        return 3;
    case PrimitiveType::QuadList:
        return 4;
    default:
        return key.patch_control_points;
    }
}

RasterizationChain Rasterization(const GraphicsPipelineKey& key, const PipelineCaps& caps) {
    // Depth clipping that the device cannot switch on stays on only without the clamp.
    const bool depth_clamp = key.depth.depth_clamp_enable &&
                             !(key.rasterizer.depth_clip_enable && !caps.depth_clip_enable);
    RasterizationChain chain;
    auto& info = chain.get<vk::PipelineRasterizationStateCreateInfo>();
    info.depthClampEnable = depth_clamp;
    // Discard, cull mode, front face, depth bias and line width are all in DynamicStates, so the
    // values given here are placeholders that Vulkan ignores. Polygon mode and depth clamp are not
    // in that list and take effect from this block.
    info.rasterizerDiscardEnable = false;
    info.polygonMode =
        LiverpoolToVK::PolygonMode(static_cast<AmdGpu::PolygonMode>(key.rasterizer.polygon_mode));
    info.cullMode = vk::CullModeFlagBits::eNone;
    info.frontFace = vk::FrontFace::eCounterClockwise;
    info.depthBiasEnable = false;
    info.lineWidth = 1.0f;
    chain.get<vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT>().provokingVertexMode =
        key.rasterizer.provoking_vtx_last ? vk::ProvokingVertexModeEXT::eLastVertex
                                          : vk::ProvokingVertexModeEXT::eFirstVertex;
    chain.get<vk::PipelineRasterizationDepthClipStateCreateInfoEXT>().depthClipEnable =
        key.rasterizer.depth_clip_enable != 0;
    // Both extension structs are filled first and unlinked afterwards. Unlinking takes a struct
    // out of the pNext chain, which must not name an extension the device does not have. Vulkan
    // then falls back to the first vertex as the provoking one.
    if (!caps.provoking_vertex) {
        chain.unlink<vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT>();
    }
    if (!caps.depth_clip_enable) {
        chain.unlink<vk::PipelineRasterizationDepthClipStateCreateInfoEXT>();
    }
    return chain;
}

ViewportChain Viewport(const GraphicsPipelineKey& key, const PipelineCaps& caps) {
    ViewportChain chain; // zero counts
    chain.get<vk::PipelineViewportDepthClipControlCreateInfoEXT>().negativeOneToOne =
        key.rasterizer.clip_space == 0; // MinusWToW
    // With the struct gone Vulkan uses its default clip volume, depth from 0 to w, whatever
    // clip_space holds.
    if (!caps.depth_clip_control) {
        chain.unlink<vk::PipelineViewportDepthClipControlCreateInfoEXT>();
    }
    return chain;
}

vk::PipelineMultisampleStateCreateInfo Multisampling(const GraphicsPipelineKey& key,
                                                     const PipelineCaps& caps,
                                                     const Shader::HwFragmentRuntimeInfo& fs) {
    // One rasterization count has to suit colour and depth alike, so only counts in both masks
    // qualify: colour 1, 2, 4, 8 with depth 1, 4 leaves 1 and 4.
    const vk::SampleCountFlags supported = caps.color_sample_counts & caps.depth_sample_counts;
    vk::PipelineMultisampleStateCreateInfo state{};
    state.rasterizationSamples = LiverpoolToVK::NumSamples(key.num_samples, supported);
    state.sampleShadingEnable =
        fs.addr_flags.persp_sample_ena != 0 || fs.addr_flags.linear_sample_ena != 0;
    state.minSampleShading = 0.0f;
    return state;
}

DynamicStateList DynamicStates(const PipelineCaps& caps, bool has_static_vertex_bindings) {
    using enum vk::DynamicState;
    // These 18 entries are NumBaseDynamicStates; the branches below add at most four, which fills
    // MaxDynamicStates exactly. The list has a fixed capacity, so a further state needs that
    // constant raised. The two with-count entries are what allows Viewport to leave its counts at
    // zero.
    DynamicStateList states = {
        eViewportWithCount,   eScissorWithCount,    eBlendConstants,     eDepthTestEnable,
        eDepthWriteEnable,    eDepthCompareOp,      eDepthBiasEnable,    eDepthBias,
        eStencilTestEnable,   eStencilReference,    eStencilCompareMask, eStencilWriteMask,
        eStencilOp,           eCullMode,            eFrontFace,          eRasterizerDiscardEnable,
        eLineWidth,           ePrimitiveRestartEnable,
    };
    if (caps.depth_bounds) {
        states.push_back(eDepthBoundsTestEnable);
        states.push_back(eDepthBounds);
    }
    if (caps.dynamic_color_write_mask) {
        states.push_back(eColorWriteMaskEXT);
    }
    // The two states exclude each other: fully dynamic vertex input already carries the strides.
    // The stride state is listed only if the pipeline has static bindings whose stride it can
    // replace.
    if (caps.dynamic_vertex_input) {
        states.push_back(eVertexInputEXT);
    } else if (has_static_vertex_bindings) {
        states.push_back(eVertexInputBindingStride);
    }
    return states;
}

AttachmentFormats Formats(const GraphicsPipelineKey& key, const PipelineCaps& caps) {
    AttachmentFormats formats;
    // One conversion serves both aspects, because Vulkan demands equal depth and stencil formats
    // when both are defined. A stencil-only key thus gets the format in stencil and eUndefined in
    // depth.
    const vk::Format depth_format = caps.supported_format(
        LiverpoolToVK::DepthFormat(key.depth.z_format, key.depth.stencil_format),
        vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    if (key.depth.z_format != AmdGpu::DepthBuffer::ZFormat::Invalid) {
        formats.depth = depth_format;
    }
    if (key.depth.stencil_format != AmdGpu::DepthBuffer::StencilFormat::Invalid) {
        formats.stencil = depth_format;
    }
    for (u32 i = 0; i < key.num_color_attachments && i < MaxColorAttachments; ++i) {
        const Shader::PsColorBuffer& buffer = key.color_buffers[i];
        const vk::Format format = caps.supported_format(
            LiverpoolToVK::SurfaceFormat(buffer.DataFormat(), buffer.NumFormat()),
            vk::FormatFeatureFlagBits2::eColorAttachment);
        // The lookup can hand back a format that still lacks the feature, so the result is tested
        // again. An undefined format marks an empty slot and gives no warning. Slots past the
        // attachment count keep eUndefined from the initializer.
        if (format != vk::Format::eUndefined &&
            !caps.format_supported(format, vk::FormatFeatureFlagBits2::eColorAttachment)) {
            LOG_WARNING("Render.Vulkan", "color buffer format {} does not support COLOR_ATTACHMENT_BIT",
                        vk::to_string(format));
        }
        formats.color[i] = format;
    }
    return formats;
}

AttachmentSamples Samples(const GraphicsPipelineKey& key, const PipelineCaps& caps) {
    AttachmentSamples samples;
    // Each slot is written, since the zero the array starts with is no valid sample count.
    for (u32 i = 0; i < MaxColorAttachments; ++i) {
        const u32 count = key.color_samples[i];
        samples.color[i] = count == 0 ? vk::SampleCountFlagBits::e1
                                      : LiverpoolToVK::NumSamples(count, caps.color_sample_counts);
    }
    samples.depth_stencil = LiverpoolToVK::NumSamples(key.depth_samples, caps.depth_sample_counts);
    return samples;
}

namespace {

bool IsMinMax(BlendOp op) {
    return op == BlendOp::eMin || op == BlendOp::eMax;
}

} // namespace

// The index is not checked and must lie within the key's arrays. The steps build on each other:
// convert the factors, rewrite alpha min/max, fill the state, then override the colour factors for
// self-scale and for a missing alpha.
vk::PipelineColorBlendAttachmentState BlendAttachment(const GraphicsPipelineKey& key, u32 index,
                                                      const PipelineCaps& caps) {
    const AmdGpu::BlendControl control = key.blend_controls[index];
    const bool self_scale = key.color_buffers[index].blend_self_scale != 0;

    BlendFactor src_color = LiverpoolToVK::BlendFactor(control.color_src_factor);
    BlendFactor dst_color = LiverpoolToVK::BlendFactor(control.color_dst_factor);
    const BlendOp color_blend = LiverpoolToVK::BlendOp(control.color_func);
    BlendFactor src_alpha = src_color;
    BlendFactor dst_alpha = dst_color;
    BlendOp alpha_blend = color_blend;
    if (control.separate_alpha_blend) {
        src_alpha = LiverpoolToVK::BlendFactor(control.alpha_src_factor);
        dst_alpha = LiverpoolToVK::BlendFactor(control.alpha_dst_factor);
        alpha_blend = LiverpoolToVK::BlendOp(control.alpha_func);
    }

    // The guest applies its factors before min and max, Vulkan does not: the
    // pairs that leave one side whole become an add.
    if (IsMinMax(alpha_blend)) {
        // With factors one and zero the guest computes max(src, 0) or min(src, 0), which for
        // values not below zero is src or 0. As an add that is src * 1 + dst * 0 for max and src *
        // 0 + dst * 0 for min. The second branch does the same for the destination.
        const bool is_max = alpha_blend == BlendOp::eMax;
        if (src_alpha == BlendFactor::eOne && dst_alpha == BlendFactor::eZero) {
            alpha_blend = BlendOp::eAdd;
            src_alpha = is_max ? BlendFactor::eOne : BlendFactor::eZero;
        } else if (src_alpha == BlendFactor::eZero && dst_alpha == BlendFactor::eOne) {
            alpha_blend = BlendOp::eAdd;
            dst_alpha = is_max ? BlendFactor::eOne : BlendFactor::eZero;
        }
    }
    // Judged after the rewrite, so pairs already turned into an add raise no warning. Self-scaled
    // colour is left out because it is handled, and logged, further down.
    const bool alpha_scaled = IsMinMax(alpha_blend) &&
                              (src_alpha != BlendFactor::eOne || dst_alpha != BlendFactor::eOne);
    const bool color_scaled = IsMinMax(color_blend) && !self_scale &&
                              (src_color != BlendFactor::eOne || dst_color != BlendFactor::eOne);
    if (alpha_scaled || color_scaled) {
        LOG_WARNING("Render.Vulkan",
                    "Unimplemented use of min/max blend op with blend factor not equal to one.");
    }

    const vk::ColorComponentFlags all_components =
        vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
        vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    vk::PipelineColorBlendAttachmentState state{};
    state.blendEnable = control.enable != 0;
    state.srcColorBlendFactor = src_color;
    state.dstColorBlendFactor = dst_color;
    state.colorBlendOp = color_blend;
    state.srcAlphaBlendFactor = src_alpha;
    state.dstAlphaBlendFactor = dst_alpha;
    state.alphaBlendOp = alpha_blend;
    // With the dynamic write mask this value is ignored. Without it the key's mask is baked in, so
    // different masks need different pipelines.
    state.colorWriteMask = caps.dynamic_color_write_mask
                               ? all_components
                               : vk::ColorComponentFlags{key.write_masks[index]};
    // The fragment shader writes the squares of its colour for such a target.
    if (self_scale) {
        LOG_WARNING("Render.Vulkan",
                    "Emulating scaled min/max blend with squared shader output on attachment {}",
                    index);
        state.srcColorBlendFactor = BlendFactor::eOne;
        state.dstColorBlendFactor = BlendFactor::eOne;
    }
    // Without a written alpha the source alpha reads as one.
    const bool writes_alpha = (key.cb_shader_mask >> (4 * index + 3)) & 1;
    if (!writes_alpha) {
        // Tests the guest's factor but falls back to the one now in the state, so a one set by
        // self-scale survives. Ordinary blending by source alpha and one minus source alpha
        // becomes one and zero, and the source replaces the target.
        const auto without_alpha = [](BlendFactor judged, BlendFactor current) {
            if (judged == BlendFactor::eSrcAlpha) {
                return BlendFactor::eOne;
            }
            if (judged == BlendFactor::eOneMinusSrcAlpha) {
                return BlendFactor::eZero;
            }
            return current;
        };
        state.srcColorBlendFactor = without_alpha(src_color, state.srcColorBlendFactor);
        state.dstColorBlendFactor = without_alpha(dst_color, state.dstColorBlendFactor);
    }
    return state;
}

LogicOpState LogicOp(const GraphicsPipelineKey& key, const PipelineCaps& caps) {
    const auto op = static_cast<AmdGpu::ColorControl::LogicOp>(key.logic_op);
    LogicOpState state;
    // Copy writes the source unchanged, so it needs no logic op. Leaving it off matters, because
    // Vulkan treats blending as disabled on all attachments while a logic op is enabled. On a
    // device without the feature the op is still filled in but has no effect.
    state.enable = op != AmdGpu::ColorControl::LogicOp::Copy && caps.logic_op;
    state.op = LiverpoolToVK::LogicOp(op);
    return state;
}

} // namespace Vulkan::PipelineState
