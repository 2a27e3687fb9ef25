/*
 * Turns guest texture descriptors, colour targets and depth targets into view descriptions, and
 * makes Vulkan image views from them. The helpers first cut a descriptor's levels and layers down
 * to what the image holds, with at least one of each. The ImageView constructor then fits the
 * request to the actual image by narrowing usage, choosing an aspect and replacing an incompatible
 * view type. Those adjustments stay in local variables, so the stored info remains the description
 * that was requested and still compares equal to a repeat of it.
 */
#include "video_core/texture_cache/image_view.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

using AmdGpu::ImageType;

// The layers of the image a T# describes.
u32 NumImageLayers(const AmdGpu::Image& image) {
    // The descriptor stores depth minus one. For a volume it is the third dimension rather than a
    // layer count, and for a cube it counts groups of six faces.
    const u32 depth = static_cast<u32>(image.depth) + 1;
    u32 layers = image.GetType() == ImageType::Color3D ? 1
                 : image.IsCube()                      ? depth * 6
                                                       : depth;
    // Padded arrays take up a power-of-two number of layers: 5 become 8, and a single cube's 6
    // also become 8.
    if (image.pow2pad && layers >= 2) {
        layers = std::bit_ceil(layers);
    }
    return layers;
}

u32 NumViewLevels(const AmdGpu::Image& image) {
    const ImageType type = image.GetType();
    // A multisampled image has a single level, so last_level is not read as a level number here.
    if (type == ImageType::Color2DMsaa || type == ImageType::Color2DMsaaArray) {
        return 1;
    }
    // The image has no levels past those its extent allows.
    const u32 last =
        std::min<u32>(static_cast<u32>(image.last_level), TextureLevelLimit(image) - 1);
    // Signed arithmetic lets a base level past the last come out as zero or less, which becomes 1.
    // Base 2 and last 5 give 4 levels.
    const s32 levels = static_cast<s32>(last) + 1 - static_cast<s32>(image.base_level);
    return levels > 0 ? static_cast<u32>(levels) : 1;
}

u32 NumViewLayers(const AmdGpu::Image& image, ImageType view_type) {
    switch (view_type) {
    case ImageType::Color1D:
    case ImageType::Color2D:
    case ImageType::Color3D:
    case ImageType::Color2DMsaa:
        return 1;
    default: {
        // last_array is inclusive, hence the + 1, and the image's own layer count caps it. With 8
        // layers, base_array 2 and last_array 9, the end is min(8, 10) = 8 and the view gets 6
        // layers.
        const s64 last = std::min<s64>(NumImageLayers(image), static_cast<s64>(image.last_array) + 1);
        const s64 layers = last - static_cast<s64>(image.base_array);
        return layers > 0 ? static_cast<u32>(layers) : 1;
    }
    }
}

ImageType ArrayTypeFor(u32 layers) {
    return layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
}

// Vulkan has no separate multisampled view type, since the sample count belongs to the image, so
// Color2DMsaa maps to e2D.
vk::ImageViewType ConvertImageViewType(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return vk::ImageViewType::e1D;
    case ImageType::Color2D:
    case ImageType::Color2DMsaa:
        return vk::ImageViewType::e2D;
    case ImageType::Color3D:
        return vk::ImageViewType::e3D;
    case ImageType::Color1DArray:
        return vk::ImageViewType::e1DArray;
    case ImageType::Color2DArray:
        return vk::ImageViewType::e2DArray;
    default:
        UNREACHABLE_MSG("Image view type {}", NameOf(type));
    }
}

// A 2D view may also look at a volume, whose depth slices then act as layers. The reverse, a 3D
// view of a 2D image, is refused.
bool IsViewTypeCompatible(ImageType view_type, ImageType image_type) {
    switch (view_type) {
    case ImageType::Color2D:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        return image_type == ImageType::Color2D || image_type == ImageType::Color3D;
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return image_type == ImageType::Color1D;
    case ImageType::Color3D:
        return image_type == ImageType::Color3D;
    default:
        UNREACHABLE_MSG("Image view type {}", NameOf(view_type));
    }
}

// The view type of the image's own type, an array when the range has several layers.
ImageType OwnViewType(ImageType image_type, u32 layers) {
    switch (image_type) {
    case ImageType::Color1D:
        return layers > 1 ? ImageType::Color1DArray : ImageType::Color1D;
    case ImageType::Color3D:
        return ImageType::Color3D;
    default:
        return ArrayTypeFor(layers);
    }
}

} // namespace

ImageViewInfo::ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) {
    is_storage = desc.is_written;

    const AmdGpu::DataFormat data_format =
        AmdGpu::RemapDataFormat(static_cast<AmdGpu::DataFormat>(image.data_format));
    AmdGpu::NumberFormat number_format =
        AmdGpu::RemapNumberFormat(static_cast<AmdGpu::NumberFormat>(image.num_format), data_format);
    // Storage images have no sRGB form.
    if (is_storage && number_format == AmdGpu::NumberFormat::Srgb) {
        number_format = AmdGpu::NumberFormat::Unorm;
    }
    format = Vulkan::LiverpoolToVK::SurfaceFormat(data_format, number_format);
    // Promotion works on the Vulkan format, so it has to follow the conversion above.
    if (desc.is_depth) {
        format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(format);
    }

    range.base.level = static_cast<u32>(image.base_level);
    // Clamps to the last layer: base_array 7 in a 6-layer image becomes 5, and NumViewLayers then
    // gives 1, so the range stays inside the image. The layer count is at least 1, so the
    // subtraction cannot wrap.
    range.base.layer = std::min(static_cast<u32>(image.base_array), NumImageLayers(image) - 1);
    // Must be set before the layer count, which depends on the view type.
    type = image.GetViewType(desc.is_array);
    range.extent.levels = NumViewLevels(image);
    range.extent.layers = NumViewLayers(image, type);
    min_lod = static_cast<u32>(image.min_lod);
    // Vulkan requires the identity swizzle for storage images, so a written view keeps the default
    // mapping.
    if (!is_storage) {
        mapping = Vulkan::LiverpoolToVK::ComponentMapping(image.DstSelect());
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::ColorBuffer& col_buffer) {
    // slice_max is inclusive. Slices 2 to 5 give 4 layers from layer 2, while a linear-general
    // target starts at 0 and gets 6.
    range.base.layer = col_buffer.info.linear_general ? 0 : col_buffer.view.slice_start;
    range.extent.layers = col_buffer.view.slice_max - range.base.layer + 1;
    type = ArrayTypeFor(range.extent.layers);
    const AmdGpu::DataFormat data_format =
        AmdGpu::RemapDataFormat(static_cast<AmdGpu::DataFormat>(col_buffer.info.format));
    const AmdGpu::NumberFormat number_format =
        AmdGpu::RemapNumberFormat(col_buffer.GetFixedNumberFormat(), data_format);
    format = Vulkan::LiverpoolToVK::SurfaceFormat(data_format, number_format);
}

ImageViewInfo::ImageViewInfo(const AmdGpu::DepthBuffer& depth_buffer, AmdGpu::DepthView view,
                             AmdGpu::DepthControl ctl) {
    format = Vulkan::LiverpoolToVK::DepthFormat(depth_buffer.GetZFormat(),
                                                depth_buffer.GetStencilFormat());
    // Here the flag records depth writes, so read-only and written views of the same slices
    // compare unequal.
    is_storage = ctl.depth_write_enable;
    range.base.layer = view.slice_start;
    range.extent.layers = view.slice_max - view.slice_start + 1;
    type = ArrayTypeFor(range.extent.layers);
}

// min_lod has 8 fractional bits, so 384 means level 1.5. Vulkan does not allow a minimum beyond
// the view's last level: with base level 2 and 3 levels, 1280 (5.0) is cut to 4.
std::optional<f32> ViewMinLod(const ImageViewInfo& info, bool supported) {
    if (info.min_lod == 0 || !supported) {
        return std::nullopt;
    }
    const f32 last_level =
        static_cast<f32>(info.range.base.level + info.range.extent.levels - 1);
    return std::min(last_level, static_cast<f32>(info.min_lod) / 256.0f);
}

ImageView::ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info_,
                     const Image& image)
    : info{info_} {
    vk::ImageUsageFlags usage = image.usage_flags;
    // A view inherits the image's usage unless told otherwise, and its format may not support
    // storage even when the image's does, so the bit is dropped for views that are not written.
    if (!info.is_storage) {
        usage &= ~vk::ImageUsageFlags{vk::ImageUsageFlagBits::eStorage};
    }
    vk::ImageViewUsageCreateInfo usage_ci{usage};
    // Declared outside the condition because usage_ci points to it until the view is created.
    vk::ImageViewMinLodCreateInfoEXT min_lod_ci{};
    if (const std::optional<f32> min_lod = ViewMinLod(info, instance.IsImageViewMinLodSupported())) {
        min_lod_ci.minLod = *min_lod;
        usage_ci.pNext = &min_lod_ci;
    }

    // A colour-typed view of a depth or stencil image reads one aspect in the image's format.
    vk::Format format = info.format;
    vk::ImageAspectFlags aspect = image.aspect_mask;
    // Vulkan requires a depth or stencil view to use the image's own format, so the requested
    // format merely selects the aspect. An R32Sfloat request on a D32SfloatS8Uint image becomes a
    // depth-only view in D32SfloatS8Uint.
    if (image.aspect_mask & vk::ImageAspectFlagBits::eDepth) {
        switch (format) {
        case vk::Format::eR16Unorm:
        case vk::Format::eR32Uint:
        case vk::Format::eR32Sfloat:
        case vk::Format::eD16Unorm:
        case vk::Format::eD32Sfloat:
            format = image.info.pixel_format;
            aspect = vk::ImageAspectFlagBits::eDepth;
            break;
        default:
            break;
        }
    }
    if (image.aspect_mask & vk::ImageAspectFlagBits::eStencil) {
        switch (format) {
        case vk::Format::eR8Unorm:
        case vk::Format::eR8Uint:
        case vk::Format::eS8Uint:
            format = image.info.pixel_format;
            aspect = vk::ImageAspectFlagBits::eStencil;
            break;
        default:
            break;
        }
    }

    ImageType view_type = info.type;
    if (!IsViewTypeCompatible(view_type, image.info.type)) {
        LOG_ERROR("Render.Vulkan", "image view type {} is incompatible with image type {}",
                  NameOf(view_type), NameOf(image.info.type));
        // Vulkan forbids the mismatch: view the image as what it is.
        view_type = OwnViewType(image.info.type, info.range.extent.layers);
    }

    const vk::ImageViewCreateInfo view_ci{
        {},
        image.GetImage(),
        ConvertImageViewType(view_type),
        instance.GetSupportedFormat(format, image.format_features),
        info.mapping,
        vk::ImageSubresourceRange{aspect, info.range.base.level, info.range.extent.levels,
                                  info.range.base.layer, info.range.extent.layers},
        &usage_ci,
    };
    // The returned handle is a unique one, so the Vulkan view is destroyed together with the
    // ImageView that owns it.
    auto [result, view] = instance.GetDevice().createImageViewUnique(view_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    image_view = std::move(view);

    // Depth is tested first, so a view with both aspects is named "Depth". The level and layer
    // ranges in the name are inclusive: 3 levels from 0 print as 0:2.
    const char* aspect_name = (aspect & vk::ImageAspectFlagBits::eDepth)     ? "Depth"
                              : (aspect & vk::ImageAspectFlagBits::eStencil) ? "Stencil"
                                                                             : "Color";
    Vulkan::SetObjectName(instance.GetDevice(), *image_view,
                          "ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})", image.info.size.width,
                          image.info.size.height, image.info.size.depth, image.info.guest_address,
                          image.info.guest_size, info.range.base.level,
                          info.range.base.level + info.range.extent.levels - 1,
                          info.range.base.layer,
                          info.range.base.layer + info.range.extent.layers - 1, aspect_name);
}

} // namespace VideoCore
