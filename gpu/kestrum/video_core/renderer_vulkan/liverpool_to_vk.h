#pragma once

// Guest register and descriptor formats as Vulkan formats, with the features
// the renderer needs of each.

#include <span>

#include "common/assert.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::LiverpoolToVK {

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

// The flag of a power-of-two sample count from 1 to 16; any other count is fatal.
vk::SampleCountFlagBits RawNumSamples(u32 num_samples);

} // namespace Vulkan::LiverpoolToVK
