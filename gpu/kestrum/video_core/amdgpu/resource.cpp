/*
 * Derives values from descriptor bit fields where a plain cast is not enough. Both swizzle
 * accessors gather four 3-bit selectors into a CompMapping and hand it to RemapSwizzle together
 * with the raw data format, not the remapped one. The view type and anisotropy accessors translate
 * one enumeration into another value and change nothing in the descriptor.
 */
#include "video_core/amdgpu/resource.h"

#include "common/assert.h"

namespace AmdGpu {

namespace {

CompMapping MappingOf(u32 x, u32 y, u32 z, u32 w) {
    return {static_cast<CompSwizzle>(x), static_cast<CompSwizzle>(y),
            static_cast<CompSwizzle>(z), static_cast<CompSwizzle>(w)};
}

} // namespace

CompMapping Buffer::DstSelect() const {
    return RemapSwizzle(static_cast<DataFormat>(data_format),
                        MappingOf(dst_sel_x, dst_sel_y, dst_sel_z, dst_sel_w));
}

CompMapping Image::DstSelect() const {
    return RemapSwizzle(static_cast<DataFormat>(data_format),
                        MappingOf(static_cast<u32>(dst_sel_x), static_cast<u32>(dst_sel_y),
                                  static_cast<u32>(dst_sel_z), static_cast<u32>(dst_sel_w)));
}

ImageType Image::GetViewType(bool is_array) const {
    const ImageType image_type = GetType();
    // A cube is viewed as a 2D array even when is_array is false, so this test has to come before
    // the array types are narrowed below.
    if (image_type == ImageType::Cube) {
        return ImageType::Color2DArray;
    }
    // A non-array view of an array image takes the matching single-layer type: Color2DMsaaArray
    // (15) becomes Color2DMsaa (14). An array view of a non-array image keeps the image's own
    // type.
    if (!is_array) {
        switch (image_type) {
        case ImageType::Color1DArray:
            return ImageType::Color1D;
        case ImageType::Color2DArray:
            return ImageType::Color2D;
        case ImageType::Color2DMsaaArray:
            return ImageType::Color2DMsaa;
        default:
            break;
        }
    }
    return image_type;
}

float Sampler::MaxAniso() const {
    switch (static_cast<AnisoRatio>(max_aniso)) {
    case AnisoRatio::One:
        return 1.0f;
    case AnisoRatio::Two:
        return 2.0f;
    case AnisoRatio::Four:
        return 4.0f;
    case AnisoRatio::Eight:
        return 8.0f;
    case AnisoRatio::Sixteen:
        return 16.0f;
    }
    // 5 to 7 name no ratio: read as the largest, which the device limit then bounds.
    return 16.0f;
}

} // namespace AmdGpu
