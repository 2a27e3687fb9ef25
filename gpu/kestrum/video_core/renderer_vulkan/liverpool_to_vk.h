#pragma once

// Guest register and descriptor values as Vulkan values: pipeline state,
// sampler state, formats with the features the renderer needs of each, sample
// counts and fast-clear colours. Pure functions; a value without a Vulkan
// counterpart is a fatal stop, one with only an approximate one a warning.

#include <optional>
#include <span>

#include "common/assert.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/render_state.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::LiverpoolToVK {

vk::StencilOp StencilOp(AmdGpu::StencilFunc op);
vk::CompareOp CompareOp(AmdGpu::CompareFunc func);
// Whether face culling applies to the primitive type (faces have a winding).
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type);
// The Try forms answer nothing, and log nothing, for a value without a
// Vulkan counterpart: values read from outside (registers, cache records)
// are checked with them before the fatal forms see them.
std::optional<vk::PrimitiveTopology> TryPrimitiveType(AmdGpu::PrimitiveType type);
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type);
std::optional<vk::PolygonMode> TryPolygonMode(AmdGpu::PolygonMode mode);
vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode);
vk::CullModeFlags CullMode(AmdGpu::CullMode mode);
vk::FrontFace FrontFace(AmdGpu::FrontFace face);
std::optional<vk::BlendFactor> TryBlendFactor(AmdGpu::BlendControl::BlendFactor factor);
vk::BlendFactor BlendFactor(AmdGpu::BlendControl::BlendFactor factor);
// The factors that read the second colour output.
bool IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor factor);
std::optional<vk::BlendOp> TryBlendOp(AmdGpu::BlendControl::BlendFunc func);
vk::BlendOp BlendOp(AmdGpu::BlendControl::BlendFunc func);
std::optional<vk::LogicOp> TryLogicOp(AmdGpu::ColorControl::LogicOp op);
vk::LogicOp LogicOp(AmdGpu::ColorControl::LogicOp op);
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode);
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp);
vk::Filter Filter(AmdGpu::Filter filter);
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter);
vk::BorderColor BorderColor(AmdGpu::BorderColor color);
vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle);
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping);

struct SurfaceFormatInfo {
    AmdGpu::DataFormat data_format;
    AmdGpu::NumberFormat number_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

struct DepthFormatInfo {
    AmdGpu::DepthBuffer::ZFormat z_format;
    AmdGpu::DepthBuffer::StencilFormat stencil_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

std::span<const SurfaceFormatInfo> SurfaceFormats();

// The table's format for the pair, Undefined when the pair has none.
vk::Format TrySurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);

// As above, but a pair without a format (other than FormatInvalid) is a fatal assertion.
vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);

std::span<const DepthFormatInfo> DepthFormats();

std::optional<vk::Format> TryDepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                                         AmdGpu::DepthBuffer::StencilFormat stencil_format);
vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                       AmdGpu::DepthBuffer::StencilFormat stencil_format);

// The depth format a colour format stands for when a colour view aliases a depth image.
inline vk::Format PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case vk::Format::eR16Unorm:
        return vk::Format::eD16Unorm;
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
        return vk::Format::eD32Sfloat;
    default:
        UNREACHABLE_MSG("Unexpected depth format {}", vk::to_string(format));
    }
}

// The fast-clear colour of a colour target, swizzled as the target stores it.
// An unsupported format or number type logs an error and clears to (0, 0, 0, 1).
vk::ClearColorValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer);

// The flag of a power-of-two sample count from 1 to 16; any other count is fatal.
std::optional<vk::SampleCountFlagBits> TryRawNumSamples(u32 num_samples);
vk::SampleCountFlagBits RawNumSamples(u32 num_samples);

// The largest supported count not above num_samples; one sample at worst.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported_flags);

} // namespace Vulkan::LiverpoolToVK
