#include <array>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using ZFormat = AmdGpu::DepthBuffer::ZFormat;
using StencilFormat = AmdGpu::DepthBuffer::StencilFormat;
using Feature = vk::FormatFeatureFlagBits2;
using Format = vk::Format;

// What the renderer needs of a format: everything, vertex fetch only, render
// targets, or sampling only; packed 16-bit formats are never vertex data.
constexpr vk::FormatFeatureFlags2 kAll =
    Feature::eSampledImage | Feature::eStorageImage | Feature::eVertexBuffer |
    Feature::eColorAttachment | Feature::eTransferSrc | Feature::eTransferDst |
    Feature::eStorageReadWithoutFormat | Feature::eStorageWriteWithoutFormat;
constexpr vk::FormatFeatureFlags2 kVertex =
    Feature::eSampledImage | Feature::eVertexBuffer | Feature::eTransferSrc | Feature::eTransferDst;
constexpr vk::FormatFeatureFlags2 kRender = Feature::eSampledImage | Feature::eColorAttachment |
                                            Feature::eTransferSrc | Feature::eTransferDst;
constexpr vk::FormatFeatureFlags2 kSampled =
    Feature::eSampledImage | Feature::eTransferSrc | Feature::eTransferDst;
constexpr vk::FormatFeatureFlags2 kPacked = kAll & ~vk::FormatFeatureFlags2(Feature::eVertexBuffer);

constexpr SurfaceFormatInfo kSurfaceFormats[] = {
    {DataFormat::FormatInvalid, NumberFormat::Unorm, Format::eUndefined, kAll},
    {DataFormat::FormatInvalid, NumberFormat::Snorm, Format::eUndefined, kAll},
    {DataFormat::FormatInvalid, NumberFormat::Uscaled, Format::eUndefined, kVertex},
    {DataFormat::FormatInvalid, NumberFormat::Sscaled, Format::eUndefined, kVertex},
    {DataFormat::FormatInvalid, NumberFormat::Uint, Format::eUndefined, kAll},
    {DataFormat::FormatInvalid, NumberFormat::Sint, Format::eUndefined, kAll},
    {DataFormat::FormatInvalid, NumberFormat::SnormNz, Format::eUndefined, kVertex},
    {DataFormat::FormatInvalid, NumberFormat::Float, Format::eUndefined, kAll},
    {DataFormat::FormatInvalid, NumberFormat::Srgb, Format::eUndefined, kRender},
    {DataFormat::FormatInvalid, NumberFormat::Ubnorm, Format::eUndefined, kSampled},
    {DataFormat::FormatInvalid, NumberFormat::UbnormNz, Format::eUndefined, kSampled},
    {DataFormat::FormatInvalid, NumberFormat::Ubint, Format::eUndefined, kSampled},
    {DataFormat::FormatInvalid, NumberFormat::Ubscaled, Format::eUndefined, kSampled},
    {DataFormat::Format8, NumberFormat::Unorm, Format::eR8Unorm, kAll},
    {DataFormat::Format8, NumberFormat::Snorm, Format::eR8Snorm, kAll},
    {DataFormat::Format8, NumberFormat::Uint, Format::eR8Uint, kAll},
    {DataFormat::Format8, NumberFormat::Sint, Format::eR8Sint, kAll},
    {DataFormat::Format8, NumberFormat::Srgb, Format::eR8Srgb, kRender},
    {DataFormat::Format16, NumberFormat::Unorm, Format::eR16Unorm, kAll},
    {DataFormat::Format16, NumberFormat::Snorm, Format::eR16Snorm, kAll},
    {DataFormat::Format16, NumberFormat::Uint, Format::eR16Uint, kAll},
    {DataFormat::Format16, NumberFormat::Sint, Format::eR16Sint, kAll},
    {DataFormat::Format16, NumberFormat::Float, Format::eR16Sfloat, kAll},
    {DataFormat::Format8_8, NumberFormat::Unorm, Format::eR8G8Unorm, kAll},
    {DataFormat::Format8_8, NumberFormat::Snorm, Format::eR8G8Snorm, kAll},
    {DataFormat::Format8_8, NumberFormat::Uint, Format::eR8G8Uint, kAll},
    {DataFormat::Format8_8, NumberFormat::Sint, Format::eR8G8Sint, kAll},
    {DataFormat::Format8_8, NumberFormat::Srgb, Format::eR8G8Srgb, kRender},
    {DataFormat::Format32, NumberFormat::Uint, Format::eR32Uint, kAll},
    {DataFormat::Format32, NumberFormat::Sint, Format::eR32Sint, kAll},
    {DataFormat::Format32, NumberFormat::Float, Format::eR32Sfloat, kAll},
    {DataFormat::Format16_16, NumberFormat::Unorm, Format::eR16G16Unorm, kAll},
    {DataFormat::Format16_16, NumberFormat::Snorm, Format::eR16G16Snorm, kAll},
    {DataFormat::Format16_16, NumberFormat::Uint, Format::eR16G16Uint, kAll},
    {DataFormat::Format16_16, NumberFormat::Sint, Format::eR16G16Sint, kAll},
    {DataFormat::Format16_16, NumberFormat::Float, Format::eR16G16Sfloat, kAll},
    {DataFormat::Format10_11_11, NumberFormat::Float, Format::eB10G11R11UfloatPack32, kAll},
    {DataFormat::Format2_10_10_10, NumberFormat::Unorm, Format::eA2B10G10R10UnormPack32, kAll},
    {DataFormat::Format2_10_10_10, NumberFormat::Snorm, Format::eA2B10G10R10SnormPack32, kAll},
    {DataFormat::Format2_10_10_10, NumberFormat::Uint, Format::eA2B10G10R10UintPack32, kAll},
    {DataFormat::Format2_10_10_10, NumberFormat::Sint, Format::eA2B10G10R10SintPack32, kAll},
    {DataFormat::Format8_8_8_8, NumberFormat::Unorm, Format::eR8G8B8A8Unorm, kAll},
    {DataFormat::Format8_8_8_8, NumberFormat::Snorm, Format::eR8G8B8A8Snorm, kAll},
    {DataFormat::Format8_8_8_8, NumberFormat::Uint, Format::eR8G8B8A8Uint, kAll},
    {DataFormat::Format8_8_8_8, NumberFormat::Sint, Format::eR8G8B8A8Sint, kAll},
    {DataFormat::Format8_8_8_8, NumberFormat::Srgb, Format::eR8G8B8A8Srgb, kRender},
    {DataFormat::Format32_32, NumberFormat::Uint, Format::eR32G32Uint, kAll},
    {DataFormat::Format32_32, NumberFormat::Sint, Format::eR32G32Sint, kAll},
    {DataFormat::Format32_32, NumberFormat::Float, Format::eR32G32Sfloat, kAll},
    {DataFormat::Format16_16_16_16, NumberFormat::Unorm, Format::eR16G16B16A16Unorm, kAll},
    {DataFormat::Format16_16_16_16, NumberFormat::Snorm, Format::eR16G16B16A16Snorm, kAll},
    {DataFormat::Format16_16_16_16, NumberFormat::Uint, Format::eR16G16B16A16Uint, kAll},
    {DataFormat::Format16_16_16_16, NumberFormat::Sint, Format::eR16G16B16A16Sint, kAll},
    {DataFormat::Format16_16_16_16, NumberFormat::SnormNz, Format::eR16G16B16A16Snorm, kVertex},
    {DataFormat::Format16_16_16_16, NumberFormat::Float, Format::eR16G16B16A16Sfloat, kAll},
    {DataFormat::Format32_32_32, NumberFormat::Uint, Format::eR32G32B32Uint, kVertex},
    {DataFormat::Format32_32_32, NumberFormat::Sint, Format::eR32G32B32Sint, kVertex},
    {DataFormat::Format32_32_32, NumberFormat::Float, Format::eR32G32B32Sfloat, kVertex},
    {DataFormat::Format32_32_32_32, NumberFormat::Uint, Format::eR32G32B32A32Uint, kAll},
    {DataFormat::Format32_32_32_32, NumberFormat::Sint, Format::eR32G32B32A32Sint, kAll},
    {DataFormat::Format32_32_32_32, NumberFormat::Float, Format::eR32G32B32A32Sfloat, kAll},
    {DataFormat::Format5_6_5, NumberFormat::Unorm, Format::eR5G6B5UnormPack16, kPacked},
    {DataFormat::Format1_5_5_5, NumberFormat::Unorm, Format::eA1R5G5B5UnormPack16, kPacked},
    {DataFormat::Format5_5_5_1, NumberFormat::Unorm, Format::eR5G5B5A1UnormPack16, kPacked},
    {DataFormat::Format4_4_4_4, NumberFormat::Unorm, Format::eB4G4R4A4UnormPack16, kPacked},
    {DataFormat::Format5_9_9_9, NumberFormat::Float, Format::eE5B9G9R9UfloatPack32, kSampled},
    {DataFormat::FormatBc1, NumberFormat::Unorm, Format::eBc1RgbaUnormBlock, kSampled},
    {DataFormat::FormatBc1, NumberFormat::Srgb, Format::eBc1RgbaSrgbBlock, kSampled},
    {DataFormat::FormatBc2, NumberFormat::Unorm, Format::eBc2UnormBlock, kSampled},
    {DataFormat::FormatBc2, NumberFormat::Srgb, Format::eBc2SrgbBlock, kSampled},
    {DataFormat::FormatBc3, NumberFormat::Unorm, Format::eBc3UnormBlock, kSampled},
    {DataFormat::FormatBc3, NumberFormat::Srgb, Format::eBc3SrgbBlock, kSampled},
    {DataFormat::FormatBc4, NumberFormat::Unorm, Format::eBc4UnormBlock, kSampled},
    {DataFormat::FormatBc4, NumberFormat::Snorm, Format::eBc4SnormBlock, kSampled},
    {DataFormat::FormatBc5, NumberFormat::Unorm, Format::eBc5UnormBlock, kSampled},
    {DataFormat::FormatBc5, NumberFormat::Snorm, Format::eBc5SnormBlock, kSampled},
    {DataFormat::FormatBc6, NumberFormat::Unorm, Format::eBc6HUfloatBlock, kSampled},
    {DataFormat::FormatBc6, NumberFormat::Snorm, Format::eBc6HSfloatBlock, kSampled},
    {DataFormat::FormatBc7, NumberFormat::Unorm, Format::eBc7UnormBlock, kSampled},
    {DataFormat::FormatBc7, NumberFormat::Srgb, Format::eBc7SrgbBlock, kSampled},
};

constexpr vk::FormatFeatureFlags2 kDepth = Feature::eDepthStencilAttachment;

constexpr DepthFormatInfo kDepthFormats[] = {
    {ZFormat::Invalid, StencilFormat::Invalid, Format::eUndefined, kDepth},
    {ZFormat::Invalid, StencilFormat::Stencil8, Format::eD32SfloatS8Uint, kDepth},
    {ZFormat::Z16, StencilFormat::Invalid, Format::eD16Unorm, kDepth},
    {ZFormat::Z16, StencilFormat::Stencil8, Format::eD16UnormS8Uint, kDepth},
    {ZFormat::Z32Float, StencilFormat::Invalid, Format::eD32Sfloat, kDepth},
    {ZFormat::Z32Float, StencilFormat::Stencil8, Format::eD32SfloatS8Uint, kDepth},
};

constexpr size_t kNumDataFormats = 64;
constexpr size_t kNumNumberFormats = 16;

// Every (data format, number format) cell, so a lookup is one read.
const std::array<Format, kNumDataFormats * kNumNumberFormats> kSurfaceFormatLookup = [] {
    std::array<Format, kNumDataFormats * kNumNumberFormats> lookup{};
    lookup.fill(Format::eUndefined);
    for (const SurfaceFormatInfo& info : kSurfaceFormats) {
        lookup[static_cast<size_t>(info.data_format) * kNumNumberFormats +
               static_cast<size_t>(info.number_format)] = info.vk_format;
    }
    return lookup;
}();

} // namespace

std::span<const SurfaceFormatInfo> SurfaceFormats() {
    return kSurfaceFormats;
}

vk::Format TrySurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    const size_t data = static_cast<size_t>(data_format);
    const size_t number = static_cast<size_t>(num_format);
    // Register fields are 6 and 4 bits wide; a wider value has no format.
    if (data >= kNumDataFormats || number >= kNumNumberFormats) {
        return Format::eUndefined;
    }
    return kSurfaceFormatLookup[data * kNumNumberFormats + number];
}

vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    const vk::Format format = TrySurfaceFormat(data_format, num_format);
    ASSERT_MSG(data_format == DataFormat::FormatInvalid || format != Format::eUndefined,
               "Unknown data_format={} and num_format={}", static_cast<u32>(data_format),
               static_cast<u32>(num_format));
    return format;
}

std::span<const DepthFormatInfo> DepthFormats() {
    return kDepthFormats;
}

vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                       AmdGpu::DepthBuffer::StencilFormat stencil_format) {
    for (const DepthFormatInfo& info : kDepthFormats) {
        if (info.z_format == z_format && info.stencil_format == stencil_format) {
            return info.vk_format;
        }
    }
    ASSERT_MSG(false, "Unknown z_format={} and stencil_format={}", static_cast<u32>(z_format),
               static_cast<u32>(stencil_format));
    return Format::eUndefined;
}

vk::SampleCountFlagBits RawNumSamples(u32 num_samples) {
    switch (num_samples) {
    case 1:
        return vk::SampleCountFlagBits::e1;
    case 2:
        return vk::SampleCountFlagBits::e2;
    case 4:
        return vk::SampleCountFlagBits::e4;
    case 8:
        return vk::SampleCountFlagBits::e8;
    case 16:
        return vk::SampleCountFlagBits::e16;
    default:
        UNREACHABLE_MSG("Unknown samples count {}", num_samples);
    }
}

} // namespace Vulkan::LiverpoolToVK
