/*
 * Lays bit-field structs over raw descriptor words and adds small accessors that decode sizes,
 * formats and types. Each accessor computes its result from the fields on every call and caches
 * nothing, so changing a field takes effect at once. Format accessors pass the raw fields through
 * remapping functions, while code that reads data_format or num_format directly gets the
 * unremapped encoding. The enumerations name field values, but the fields themselves stay integers
 * and need a cast.
 */
#pragma once

// The GCN resource descriptors exactly as the guest stores them: buffer (V#),
// image (T#) and sampler (S#). Read straight from guest memory, so the layouts
// are fixed; the accessors give the values a shader or cache works with.

#include <type_traits>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {

// Buffer descriptor (V#), four dwords.
struct Buffer {
    // The widths in each storage unit add up to exactly 64 or 32 bits, with unnamed fields filling
    // the gaps. Changing one width moves the fields after it in the same unit.
    u64 base_address : 40;
    u64 : 8;
    u64 stride : 14;
    u64 cache_swizzle : 1;
    u64 swizzle_enable : 1;
    u32 num_records;
    u32 dst_sel_x : 3;
    u32 dst_sel_y : 3;
    u32 dst_sel_z : 3;
    u32 dst_sel_w : 3;
    u32 num_format : 3;
    u32 data_format : 4;
    u32 element_size : 2;
    u32 index_stride : 2;
    u32 add_tid_enable : 1;
    u32 : 3;
    u32 mtype : 3;
    u32 type : 2; // 0 for a buffer

    // Bytes the V# spans: a stride of 0 reads as 1.
    u64 GetSize() const {
        // With a stride of 0, num_records is thus a byte count: 256 records give 256 bytes, while
        // a stride of 16 gives 4096. The product is taken in 64 bits because a 14-bit stride times
        // a 32-bit count can overflow 32.
        return u64{stride != 0 ? static_cast<u32>(stride) : 1u} * num_records;
    }
    u32 GetIndexStride() const {
        // The two-bit code is a power of two: 0 to 3 give 8, 16, 32 and 64.
        return 8u << index_stride;
    }
    u32 GetElementSize() const {
        // Codes 0 to 3 give 2, 4, 8 and 16.
        return 2u << element_size;
    }
    DataFormat GetDataFmt() const {
        return RemapDataFormat(static_cast<DataFormat>(data_format));
    }
    NumberFormat GetNumberFmt() const {
        // The number format is remapped in the light of the data format, and both arguments are
        // the raw fields. Passing the result of GetDataFmt here would apply the remapping twice.
        return RemapNumberFormat(static_cast<NumberFormat>(num_format),
                                 static_cast<DataFormat>(data_format));
    }
    CompMapping DstSelect() const;
};
// Guards the fixed layout: a field that spills into another storage unit changes the size and
// stops the build.
static_assert(sizeof(Buffer) == 16 && std::is_trivially_copyable_v<Buffer>);

// Values of the four-bit type field of an image descriptor. The codes 1 to 7 have no name, and
// GetType casts without a check, so a switch over the result needs a default.
enum class ImageType : u32 {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

// Image descriptor (T#), eight dwords; an R128 image uses only the first four.
struct Image {
    u64 base_address : 38;
    u64 mtype_l2 : 2;
    u64 min_lod : 12;
    u64 data_format : 6;
    u64 num_format : 4;
    u64 mtype : 2;

    u64 width : 14;  // minus 1
    u64 height : 14; // minus 1
    u64 perf_modulation : 3;
    u64 interlaced : 1;
    u64 dst_sel_x : 3;
    u64 dst_sel_y : 3;
    u64 dst_sel_z : 3;
    u64 dst_sel_w : 3;
    u64 base_level : 4;
    u64 last_level : 4;
    u64 tiling_index : 5;
    u64 pow2pad : 1;
    u64 mtype2 : 1;
    u64 atc : 1;
    u64 type : 4;

    u64 depth : 13;
    u64 pitch : 14;
    u64 : 5;
    u64 base_array : 13;
    u64 last_array : 13;
    u64 : 6;

    u64 min_lod_warn : 12;
    u64 counter_bank_id : 8;
    u64 lod_hw_cnt_en : 1;
    u64 compression_en : 1;
    u64 alpha_is_on_msb : 1;
    u64 color_transform : 1;
    u64 alt_tile_mode : 1;
    u64 : 39;

    ImageType GetType() const {
        return static_cast<ImageType>(type);
    }
    bool IsCube() const {
        return GetType() == ImageType::Cube;
    }
    DataFormat GetDataFmt() const {
        return RemapDataFormat(static_cast<DataFormat>(data_format));
    }
    NumberFormat GetNumberFmt() const {
        return RemapNumberFormat(static_cast<NumberFormat>(num_format),
                                 static_cast<DataFormat>(data_format));
    }
    NumberConversion GetNumberConversion() const {
        // Takes the raw fields, like the accessors above, so it must not be fed their remapped
        // results.
        return MapNumberConversion(static_cast<NumberFormat>(num_format),
                                   static_cast<DataFormat>(data_format));
    }
    ImageType GetViewType(bool is_array) const;
    CompMapping DstSelect() const;
};
static_assert(sizeof(Image) == 32 && std::is_trivially_copyable_v<Image>);

enum class ClampMode : u64 {
    Wrap = 0,
    Mirror = 1,
    ClampLastTexel = 2,
    MirrorOnceLastTexel = 3,
    ClampHalfBorder = 4,
    MirrorOnceHalfBorder = 5,
    ClampBorder = 6,
    MirrorOnceBorder = 7,
};

// The code is the base-two logarithm of the ratio: 3 stands for 8. The field has three bits, so 5
// to 7 can also occur; MaxAniso handles them.
enum class AnisoRatio : u64 {
    One = 0,
    Two = 1,
    Four = 2,
    Eight = 3,
    Sixteen = 4,
};

// Uses the same numbering as CompareFunc in render_state.h. The eight values fill the three-bit
// field, so every code has a name.
enum class DepthCompare : u64 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

// The field is two bits wide, so the unnamed value 3 can also come out of a cast.
enum class FilterMode : u64 {
    Blend = 0,
    Min = 1,
    Max = 2,
};

enum class Filter : u64 {
    Point = 0,
    Bilinear = 1,
    AnisoPoint = 2,
    AnisoLinear = 3,
};

// As with FilterMode, the two-bit field can hold a 3 that has no name here.
enum class MipFilter : u64 {
    None = 0,
    Point = 1,
    Linear = 2,
};

enum class BorderColor : u64 {
    TransparentBlack = 0,
    OpaqueBlack = 1,
    White = 2,
    Custom = 3,
};

// Sampler descriptor (S#), four dwords.
struct Sampler {
    u64 clamp_x : 3; // ClampMode
    u64 clamp_y : 3;
    u64 clamp_z : 3;
    u64 max_aniso : 3; // AnisoRatio
    u64 depth_compare_func : 3;
    u64 force_unnormalized : 1;
    u64 aniso_threshold : 3;
    u64 mc_coord_trunc : 1;
    u64 force_degamma : 1;
    u64 aniso_bias : 6;
    u64 trunc_coord : 1;
    u64 disable_cube_wrap : 1;
    u64 filter_mode : 2;
    u64 : 1;
    u64 min_lod : 12;
    u64 max_lod : 12;
    u64 perf_mip : 4;
    u64 perf_z : 4;

    u64 lod_bias : 14;
    u64 lod_bias_sec : 6;
    u64 xy_mag_filter : 2;
    u64 xy_min_filter : 2;
    u64 z_filter : 2;
    u64 mip_filter : 2;
    u64 mip_point_preclamp : 1;
    u64 disable_lsb_ceil : 1;
    u64 : 2;
    u64 border_color_ptr : 12;
    u64 : 18;
    u64 border_color_type : 2;

    float MaxAniso() const;
};
static_assert(sizeof(Sampler) == 16 && std::is_trivially_copyable_v<Sampler>);

} // namespace AmdGpu
