/*
 * Turns the guest's descriptions of a surface, from video-out buffers, colour and depth registers
 * or texture descriptors, into one common form with format, extent, tiling and guest byte range.
 * Colour and depth targets take their pitch from the registers, and tiled ones their slice size
 * too. Video-out buffers and textures instead go through UpdateSize and LayOutMips, which measure
 * level by level from the fields filled in before, so those must be complete first. TextureRefusal
 * runs the same texture path on a probe and reports a reason for descriptors that would otherwise
 * stop the program while being laid out.
 */
#include "video_core/texture_cache/image_info.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "common/assert.h"
#include "core/libraries/videoout/buffer.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace VideoCore {

namespace {

using AmdGpu::ArrayMode;
using AmdGpu::ImageType;
using AmdGpu::TileMode;

// The macro-tile tables have a row per sample count (1, 2, 4, 8) and 27 * 5 = 135 columns, in
// which the five element widths of one tile mode lie side by side.
constexpr u32 kNumTileModes = 27;
constexpr u32 kColumnsPerTileMode = 5; // 8, 16, 32, 64 and 128 bits per element
using MacroTileTable = std::array<std::array<MacroTileExtent, kNumTileModes * kColumnsPerTileMode>, 4>;

#include "video_core/texture_cache/macro_tile_extents.inc"

// Division instead of masking lets the alignment be something other than a power of two, but it
// must not be 0. For 130 and 128 it gives 257 / 128 = 2, so 256.
constexpr u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Guest sizes are 32-bit; a larger surface is no surface the guest can make.
u32 CheckedGuestSize(u64 size, VAddr address) {
    // The size arrives in 64 bits so that an oversized one is caught here instead of being cut off
    // by the cast.
    ASSERT_MSG(size <= std::numeric_limits<u32>::max(),
               "Guest size {:#x} of the surface at {:#x} does not fit 32 bits", size, address);
    return static_cast<u32>(size);
}

vk::Format ConvertPixelFormat(Libraries::VideoOut::PixelFormat format) {
    using Libraries::VideoOut::PixelFormat;
    switch (format) {
    case PixelFormat::A8R8G8B8Srgb:
    case PixelFormat::A8B8G8R8Srgb:
        return vk::Format::eR8G8B8A8Srgb;
    // The sRGB and PQ variants share a plain UNORM format, so the transfer function is not carried
    // in the result.
    case PixelFormat::A2R10G10B10:
    case PixelFormat::A2R10G10B10Srgb:
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return vk::Format::eA2B10G10R10UnormPack32;
    default:
        UNREACHABLE_MSG("Unknown format={}", static_cast<u32>(format));
    }
}

bool IsLinear(TileMode tile_mode) {
    return tile_mode == TileMode::DisplayLinearAligned ||
           tile_mode == TileMode::DisplayLinearGeneral;
}

// Pitch and height count elements, so blocks for a compressed surface, until LayOutMips converts
// them. The size includes the samples but neither depth nor layers.
struct MipSize {
    u64 size; // bytes of one slice
    u32 pitch;
    u32 height;
};

MacroTileExtent CheckedMacroTileExtent(const ImageInfo& info) {
    ASSERT_MSG(info.num_samples <= 8, "Macro-tiled surface with {} samples", info.num_samples);
    const MacroTileExtent tile = GetMacroTileExtents(info.tile_mode, info.num_bits,
                                                     info.num_samples, info.alt_tile);
    // GetMacroTileExtents answers an unsupported combination with zeros, and AlignUp would then
    // divide by zero.
    ASSERT_MSG(tile.width != 0 && tile.height != 0,
               "Zero macro-tile extent for tile mode {} at {} bits and {} samples",
               static_cast<u32>(info.tile_mode), info.num_bits, info.num_samples);
    return tile;
}

// A level's extent in elements (blocks when compressed), at least 1 each,
// padded to powers of two for a padded surface. The width derives from the
// pitch.
Extent3D MipExtent(const ImageInfo& info, u32 mip) {
    u32 w = info.pitch >> mip;
    u32 h = info.size.height >> mip;
    u32 d = info.size.depth >> mip;
    if (info.props.is_block) {
        // Rounding to blocks follows the shift: a pitch of 20 at level 2 is 5 texels, hence 2
        // blocks.
        w = (w + 3) / 4;
        h = (h + 3) / 4;
    }
    // Shifting a small side down gives 0 at deep levels, yet such a level still occupies one
    // element.
    w = std::max(w, 1u);
    h = std::max(h, 1u);
    d = std::max(d, 1u);
    // Padding applies to the block count, not to texels: 20 texels are 5 blocks, padded to 8.
    if (info.props.is_pow2) {
        w = std::bit_ceil(w);
        h = std::bit_ceil(h);
        d = std::bit_ceil(d);
    }
    return {w, h, d};
}

MipSize LinearAlignedSize(u32 w, u32 h, u32 num_bits, u32 num_samples) {
    // An element without bits (an invalid format) aligns like a byte.
    const u32 bytes = std::max(1u, (num_bits + 7) / 8);
    // A row is a multiple of 64 bytes' worth of elements and at least 8: 16 elements at 32 bits, 8
    // at 128 bits.
    const u64 pitch_align = std::max(8u, 64u / bytes);
    // The whole slice must be a multiple of 256 bytes' worth of elements and at least 64: 256
    // elements at 8 bits, 64 at 32 bits.
    const u64 slice_align = std::max(64u, 256u / bytes);
    u64 pitch = AlignUp(w, pitch_align);
    // Widens the rows until the slice fits. One row of 20 elements at 32 bits starts at a pitch of
    // 32, then goes through 48 to 64, which makes 256 bytes. The loop ends at the latest when the
    // pitch itself is a multiple of slice_align.
    while (pitch * h * num_samples % slice_align != 0) {
        pitch += pitch_align;
    }
    const u64 size = (pitch * h * num_samples * num_bits + 7) / 8;
    return {size, static_cast<u32>(pitch), h};
}

MipSize MicroTiledSize(u32 w, u32 h, u32 thickness, u32 num_bits, u32 num_samples) {
    u64 pitch = AlignUp(w, 8);
    const u64 height = AlignUp(h, 8);
    const auto size_of = [&] { return pitch * height * num_bits * num_samples / 8; };
    u64 size = size_of();
    // The pitch grows by whole 8-wide tiles until a tile's thickness of slices fills a multiple of
    // 256 bytes. An 8x8 level at 8 bits, thickness 1 and one sample has 64 bytes, so the pitch
    // goes from 8 to 32; at thickness 4 it would fit at once.
    while (size * thickness % 256 != 0) {
        pitch += 8;
        size = size_of();
    }
    return {size, static_cast<u32>(pitch), static_cast<u32>(height)};
}

// A block-compressed surface counts in blocks: the block is the element.
MipSize MacroTiledSize(const ImageInfo& info, u32 w, u32 h) {
    const MacroTileExtent tile = CheckedMacroTileExtent(info);
    // Whole macro tiles need no further widening here. With a tile of 128x64, 200x100 elements
    // become 256x128, which is 131072 bytes at 32 bits and one sample.
    const u64 pitch = AlignUp(w, tile.width);
    const u64 height = AlignUp(h, tile.height);
    const u64 size = (pitch * height * info.num_bits * info.num_samples + 7) / 8;
    return {size, static_cast<u32>(pitch), static_cast<u32>(height)};
}

} // namespace

std::string_view NameOf(ImageType type) {
    // Leaving out a default lets the compiler warn about an enumerator without a name; values
    // outside the enum reach the end.
    switch (type) {
    case ImageType::Invalid:
        return "Invalid";
    case ImageType::Color1D:
        return "Color1D";
    case ImageType::Color2D:
        return "Color2D";
    case ImageType::Color3D:
        return "Color3D";
    case ImageType::Cube:
        return "Cube";
    case ImageType::Color1DArray:
        return "Color1DArray";
    case ImageType::Color2DArray:
        return "Color2DArray";
    case ImageType::Color2DMsaa:
        return "Color2DMsaa";
    case ImageType::Color2DMsaaArray:
        return "Color2DMsaaArray";
    }
    return "Unknown";
}

MacroTileExtent GetMacroTileExtents(TileMode tile_mode, u32 num_bits, u32 num_samples,
                                    bool alt_tile) {
    // The bit width maps 8, 16, 32, 64 and 128 to 4 through 8, hence the limits below. A size in
    // between counts as the lower power: 24 is treated like 16.
    const u32 width_bits = static_cast<u32>(std::bit_width(num_bits));
    const u32 mode = static_cast<u32>(tile_mode);
    if (width_bits < 4 || width_bits > 8 || mode >= kNumTileModes || num_samples == 0 ||
        num_samples > 8 || !std::has_single_bit(num_samples)) {
        // Zeros mean that the tables have no entry, so a caller must test for them before
        // dividing.
        return {0, 0};
    }
    const u32 row = static_cast<u32>(std::countr_zero(num_samples));
    // Mode 3 at 32 bits gives 3 * 5 + 6 - 4 = 17, and 4 samples select row 2.
    const u32 column = mode * kColumnsPerTileMode + width_bits - 4;
    return (alt_tile ? macro_tile_extents_alt : macro_tile_extents)[row][column];
}

ImageInfo::ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr cpu_address) {
    const auto& attrib = group.attrib;
    const bool linear = attrib.tiling_mode == Libraries::VideoOut::TilingMode::Linear;
    props.is_tiled = attrib.tiling_mode == Libraries::VideoOut::TilingMode::Tile;
    tile_mode = props.is_tiled ? TileMode::Display2DThin : TileMode::DisplayLinearAligned;
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    pixel_format = ConvertPixelFormat(attrib.pixel_format);
    type = ImageType::Color2D;
    size = {attrib.width, attrib.height, 1};
    // A tiled buffer's rows are padded to 128 pixels: a width of 1366 gets a pitch of 1408, while
    // 1920 is already a multiple.
    pitch = linear ? attrib.width : static_cast<u32>(AlignUp(attrib.width, 128));
    // The formats that ConvertPixelFormat accepts all take 32 bits per pixel.
    num_bits = 32;
    guest_address = cpu_address;
    // This has to come last, since it measures the surface from the fields set above.
    UpdateSize();
}

ImageInfo::ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint) {
    // The linear-general flag overrides the tile mode index, which is then not read.
    tile_mode = buffer.info.linear_general ? TileMode::DisplayLinearGeneral
                                           : static_cast<TileMode>(buffer.attrib.tile_mode_index);
    props.is_tiled = !IsLinear(tile_mode);
    array_mode = AmdGpu::GetArrayMode(tile_mode);

    const auto raw_format = static_cast<AmdGpu::DataFormat>(buffer.info.format);
    const AmdGpu::DataFormat data_format = AmdGpu::RemapDataFormat(raw_format);
    const AmdGpu::NumberFormat number_format =
        AmdGpu::RemapNumberFormat(buffer.GetFixedNumberFormat(), data_format);
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(data_format, number_format);

    // The register holds a base-2 logarithm, so 2 means 4 samples; the fragment count is what
    // sizes the surface.
    num_samples = 1u << buffer.attrib.num_fragments_log2;
    num_bits = AmdGpu::NumBitsPerBlock(data_format);
    type = ImageType::Color2D;

    // The registers store counts of 8x8 tiles less one. A pitch field of 239 gives 1920 pixels,
    // and a slice field of 32639 gives 32640 * 64 / 1920 = 1088 rows.
    pitch = (buffer.pitch.tile_max + 1) * 8;
    const u32 register_height = (buffer.slice.tile_max + 1) * 64 / pitch;
    // A hint replaces the visible extent, but the pitch stays that of the registers because it
    // determines where rows lie in memory.
    if (hint.raw != 0) {
        size = {hint.width, hint.height, 1};
    } else {
        size = {pitch, register_height, 1};
    }
    // Layers are counted from slice 0, not from the view's first slice: a slice_max of 5 gives 6.
    resources.layers = buffer.view.slice_max + 1;

    meta_info.cmask_addr = buffer.info.fast_clear ? buffer.CmaskAddress() : 0;
    meta_info.fmask_addr =
        buffer.info.compression ? VAddr{buffer.fmask_base_address} << 8 : 0;

    // The register counts in units of 256 bytes. Widening before the shift keeps the upper address
    // bits.
    guest_address = VAddr{buffer.base_address} << 8;
    if (buffer.info.linear_general) {
        // The shift leaves the low 8 bits clear, and for this tiling the slice field supplies
        // them.
        guest_address |= buffer.view.slice_start & 0xFF;
    }

    if (props.is_tiled) {
        // The slice register already includes the tiling's padding, so nothing is computed from
        // the extent. The element width is that of the format before remapping.
        const u64 slice_size = (u64{buffer.slice.tile_max} + 1) * 64 *
                               (AmdGpu::NumBitsPerBlock(raw_format) / 8) * num_samples;
        guest_size = CheckedGuestSize(slice_size * resources.layers, guest_address);
        mips_layout[0] = {guest_size, pitch, register_height, 0};
    } else {
        // A linear surface is measured by the height in use, so a hint affects its guest size as
        // well.
        const MipSize mip = LinearAlignedSize(pitch, size.height, num_bits, num_samples);
        guest_size = CheckedGuestSize(mip.size * resources.layers, guest_address);
        mips_layout[0] = {guest_size, pitch, size.height, 0};
    }
}

ImageInfo::ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, VAddr htile_address,
                     AmdGpu::CbDbExtent hint, bool write_buffer) {
    using ZFormat = AmdGpu::DepthBuffer::ZFormat;
    tile_mode = static_cast<TileMode>(buffer.z_info.tile_mode_index);
    array_mode = AmdGpu::GetArrayMode(tile_mode);

    const ZFormat z_format = buffer.GetZFormat();
    pixel_format = Vulkan::LiverpoolToVK::DepthFormat(z_format, buffer.GetStencilFormat());
    type = ImageType::Color2D;
    props.is_tiled = 1;
    props.is_depth = 1;
    props.has_stencil = buffer.stencil_info.format;

    num_samples = 1u << buffer.z_info.num_samples;
    // Other formats count as 16 bits here; the assertion further down rules out the invalid one.
    num_bits = z_format == ZFormat::Z32Float ? 32 : 16;

    pitch = (buffer.depth_size.pitch_tile_max + 1) * 8;
    const u32 register_height = (buffer.depth_size.height_tile_max + 1) * 8;
    if (hint.raw != 0) {
        size = {hint.width, hint.height, 1};
    } else {
        size = {pitch, register_height, 1};
    }
    resources.layers = num_slices;

    meta_info.htile_addr = buffer.z_info.tile_surface_enable ? htile_address : 0;

    // Reading and writing can use different addresses, so the caller's choice decides which memory
    // this description stands for.
    const u32 z_base = write_buffer ? buffer.z_write_base : buffer.z_read_base;
    const u32 stencil_base = write_buffer ? buffer.stencil_write_base : buffer.stencil_read_base;
    guest_address = VAddr{z_base} << 8;
    stencil_addr = VAddr{stencil_base} << 8;
    stencil_size = pitch * size.height;

    ASSERT(z_format != ZFormat::Invalid);
    // A tile holds 64 pixels: a field of 32639 with Z32 and one sample gives 32640 * 64 * 4 =
    // 8355840 bytes per slice. The cast keeps the product in 64 bits until CheckedGuestSize has
    // seen it.
    const u64 slice_size = (u64{buffer.depth_slice.tile_max} + 1) * 64 *
                           (z_format == ZFormat::Z32Float ? 4 : 2) * num_samples;
    guest_size = CheckedGuestSize(slice_size * num_slices, guest_address);
    mips_layout[0] = {guest_size, pitch, register_height, 0};
}

u32 TextureLevelLimit(const AmdGpu::Image& image) {
    const ImageType type = image.GetType();
    u32 extent = static_cast<u32>(image.width) + 1;
    if (type != ImageType::Color1D && type != ImageType::Color1DArray) {
        extent = std::max(extent, static_cast<u32>(image.height) + 1);
    }
    if (type == ImageType::Color3D) {
        extent = std::max(extent, static_cast<u32>(image.depth) + 1);
    }
    // The bit width of the longest side is the length of a full chain down to 1: 1920x1080 has 11
    // levels. Height is ignored for 1D types, and depth counts for volumes alone, as it means
    // layers elsewhere.
    return static_cast<u32>(std::bit_width(extent));
}

std::string_view ImageInfo::TextureRefusal(const AmdGpu::Image& image) {
    const auto mode = static_cast<TileMode>(image.tiling_index);
    if (AmdGpu::NameOf(mode).empty()) {
        return "unknown tile mode";
    }
    // LayOutMips stops the program on this layout, so it has to be turned away before the probe
    // below.
    if (mode == TileMode::DisplayLinearGeneral) {
        return "linear-general tiling";
    }
    const ImageType type = image.GetType();
    const bool msaa = type == ImageType::Color2DMsaa || type == ImageType::Color2DMsaaArray;
    // Multisampled descriptors are exempt because their last_level is a sample count. Otherwise a
    // 16x16 texture has 5 levels, so a base level of 5 is refused even if last_level says 9.
    if (!msaa && image.base_level > std::min<u32>(static_cast<u32>(image.last_level),
                                                  TextureLevelLimit(image) - 1)) {
        return "base level past the last level";
    }
    ImageInfo probe{};
    probe.DescribeTexture(image, false);
    // Calling LayOutMips directly returns the 64-bit total, where UpdateSize would stop the
    // program on an oversized one. Passing false for depth makes no difference, since the layout
    // does not read the pixel format.
    if (probe.LayOutMips() > std::numeric_limits<u32>::max()) {
        return "more than 4 GiB of guest bytes";
    }
    // An empty answer means that none of the tests above objected.
    return {};
}

ImageInfo::ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) {
    DescribeTexture(image, desc.is_depth);
    UpdateSize();
}

void ImageInfo::DescribeTexture(const AmdGpu::Image& image, bool is_depth) {
    tile_mode = static_cast<TileMode>(image.tiling_index);
    array_mode = AmdGpu::GetArrayMode(tile_mode);

    const auto raw_format = static_cast<AmdGpu::DataFormat>(image.data_format);
    const AmdGpu::DataFormat data_format = AmdGpu::RemapDataFormat(raw_format);
    const AmdGpu::NumberFormat number_format =
        AmdGpu::RemapNumberFormat(static_cast<AmdGpu::NumberFormat>(image.num_format), data_format);
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(data_format, number_format);
    if (is_depth) {
        pixel_format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(pixel_format);
        props.is_depth = 1;
    }

    const ImageType guest_type = image.GetType();
    // Cube, array and multisample types collapse to their plain form here, because layers and
    // num_samples carry the difference. Later tests for them must therefore use guest_type.
    switch (guest_type) {
    case ImageType::Cube:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        type = ImageType::Color2D;
        break;
    case ImageType::Color1DArray:
        type = ImageType::Color1D;
        break;
    default:
        type = guest_type;
        break;
    }
    const bool msaa =
        guest_type == ImageType::Color2DMsaa || guest_type == ImageType::Color2DMsaaArray;

    props.is_volume = type == ImageType::Color3D;
    props.is_tiled = !IsLinear(tile_mode);
    props.is_pow2 = image.pow2pad;
    // The range test relies on the BC formats being consecutive in the enum.
    props.is_block = data_format >= AmdGpu::DataFormat::FormatBc1 &&
                     data_format <= AmdGpu::DataFormat::FormatBc7;

    // The descriptor stores extents less one, and this field means depth, layers or cubes
    // depending on the type.
    const u32 depth = static_cast<u32>(image.depth) + 1;
    size = {static_cast<u32>(image.width) + 1,
            type == ImageType::Color1D ? 1 : static_cast<u32>(image.height) + 1,
            type == ImageType::Color3D ? depth : 1};
    pitch = static_cast<u32>(image.pitch) + 1;

    // The stored last level can claim more levels than the extent allows, so it is cut to a full
    // chain.
    resources.levels =
        msaa ? 1 : std::min(static_cast<u32>(image.last_level) + 1, TextureLevelLimit(image));
    u32 layers = type == ImageType::Color3D  ? 1
                 : guest_type == ImageType::Cube ? depth * 6
                                                 : depth;
    // Padding follows the factor of 6 for cubes: one cube has 6 layers and takes up 8.
    if (image.pow2pad && layers >= 2) {
        layers = std::bit_ceil(layers);
    }
    resources.layers = layers;

    // An MSAA descriptor holds log2 of its sample count where others hold the last level.
    num_samples = msaa ? 1u << image.last_level : 1;
    num_bits = AmdGpu::NumBitsPerBlock(data_format);

    if (image.alt_tile_mode && data_format != AmdGpu::DataFormat::FormatInvalid &&
        AmdGpu::IsMacroTiled(array_mode)) {
        const AmdGpu::MacroTileMode macro_mode = AmdGpu::CalculateMacrotileMode(
            tile_mode, AmdGpu::NumBitsPerElement(data_format), num_samples);
        // The bank count is a power of two, so subtracting one gives a mask. With 8 banks, a base
        // of 0x50 yields 5 & 7 = 5.
        bank_swizzle = static_cast<u8>((image.base_address >> 4) &
                                       (AmdGpu::GetAltNumBanks(macro_mode) - 1));
    }

    guest_address = VAddr{image.base_address} << 8;
}

void ImageInfo::UpdateSize() {
    guest_size = 0;
    if (resources.levels == 0) {
        // Without levels the size stays 0 and the level table is left untouched.
        return;
    }
    guest_size = CheckedGuestSize(LayOutMips(), guest_address);
}

u64 ImageInfo::LayOutMips() {
    // The level table has a fixed length, so a larger count would write past its end.
    ASSERT_MSG(resources.levels <= MaxMips, "{} mip levels", resources.levels);
    u64 total = 0;
    for (u32 mip = 0; mip < resources.levels; ++mip) {
        const Extent3D extent = MipExtent(*this, mip);
        const u32 w = extent.width;
        const u32 h = extent.height;
        u32 d = extent.depth;
        MipSize mip_size{};
        switch (array_mode) {
        case ArrayMode::ArrayLinearGeneral:
            UNREACHABLE_MSG("Unhandled array mode: ArrayLinearGeneral");
        case ArrayMode::ArrayLinearAligned:
            mip_size = LinearAlignedSize(w, h, num_bits, num_samples);
            break;
        default: {
            // The tile mode is chosen per level, because levels smaller than a macro tile drop to
            // micro tiling while the surface's own mode stays macro-tiled.
            const ArrayMode mip_array_mode = AmdGpu::GetArrayMode(MipTileMode(mip));
            const u32 thickness = AmdGpu::GetMicroTileThickness(mip_array_mode);
            // Thick tiles span several slices, so the depth is filled up to whole ones: 5 slices
            // at thickness 4 become 8.
            d = static_cast<u32>(AlignUp(d, thickness));
            mip_size = AmdGpu::IsMacroTiled(mip_array_mode)
                           ? MacroTiledSize(*this, w, h)
                           : MicroTiledSize(w, h, thickness, num_bits, num_samples);
            break;
        }
        }
        if (props.is_block) {
            // Turns blocks back into texels, with a minimum of 32: a pitch of 2 blocks is 8 texels
            // and is recorded as 32. The byte size was computed from blocks and is not affected.
            mip_size.pitch = std::max(mip_size.pitch * 4, 32u);
            mip_size.height = std::max(mip_size.height * 4, 32u);
        }

        // A level stores its slices for all layers together, and the next level follows directly
        // after.
        const u64 level_size = mip_size.size * d * resources.layers;
        MipInfo& info = mips_layout[mip];
        // The cast can lose bits for an oversized level. Callers therefore check the returned
        // total before relying on the table; if that fits 32 bits, so do its parts.
        info.size = static_cast<u32>(level_size);
        info.pitch = mip_size.pitch;
        info.height = mip_size.height;
        // The offset is the sum of the earlier levels: sizes of 65536 and 16384 give offsets 0 and
        // 65536 and a total of 81920.
        info.offset = static_cast<u32>(total);
        total += level_size;
    }
    return total;
}

AmdGpu::TileMode ImageInfo::MipTileMode(u32 mip) const {
    if (mip == 0 || !AmdGpu::IsMacroTiled(array_mode)) {
        return tile_mode;
    }
    // The first level always takes whole macro tiles.
    const MacroTileExtent tile = CheckedMacroTileExtent(*this);
    const Extent3D extent = MipExtent(*this, mip);
    // Both sides are compared in elements after padding, and one short side is enough: with a
    // 64x64 tile, a 128x32 level falls back to micro tiling.
    if (extent.width < tile.width || extent.height < tile.height) {
        return AmdGpu::MicroTiledFallback(tile_mode);
    }
    return tile_mode;
}

} // namespace VideoCore
