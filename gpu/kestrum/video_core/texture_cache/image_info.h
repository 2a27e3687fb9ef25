#pragma once

// The description of one guest surface as the GPU lays it out in guest
// memory: host format, type, extent, element size, samples, tiling, and the
// size and offset of every mip level. Built from a display buffer, a colour
// or depth target, or a texture descriptor; compared by the matching rules
// below when the texture cache looks a surface up. A plain value.

#include <array>
#include <string_view>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace AmdGpu {
struct ColorBuffer;
struct DepthBuffer;
union CbDbExtent;
} // namespace AmdGpu

namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace Shader {
struct ImageResource;
}

namespace VideoCore {

struct SubresourceBase {
    u32 level = 0;
    u32 layer = 0;

    bool operator==(const SubresourceBase&) const = default;
};

struct SubresourceExtent {
    u32 levels = 1;
    u32 layers = 1;

    bool operator==(const SubresourceExtent&) const = default;
};

struct SubresourceRange {
    SubresourceBase base{};
    SubresourceExtent extent{};

    bool operator==(const SubresourceRange&) const = default;
};

struct Extent3D {
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;

    bool operator==(const Extent3D&) const = default;
};

struct ImageProperties {
    u32 is_volume : 1;
    u32 is_tiled : 1;
    u32 is_pow2 : 1;
    u32 is_block : 1; // stored in 4x4-texel blocks
    u32 is_depth : 1;
    u32 has_stencil : 1;
    u32 : 26;
};
static_assert(sizeof(ImageProperties) == 4);

// The guest type's name, for messages; "Unknown" for a value without one.
std::string_view NameOf(AmdGpu::ImageType type);

// One macro tile, in texels.
struct MacroTileExtent {
    u32 width;
    u32 height;
};

// The macro tile of a macro-tiled mode at 8 to 128 bits per element (a size
// between powers of two counts as the lower one) and 1 to 8 samples, from the
// alternative table with alt_tile; (0, 0) for anything else.
MacroTileExtent GetMacroTileExtents(AmdGpu::TileMode tile_mode, u32 num_bits, u32 num_samples,
                                    bool alt_tile);

// The mip levels a texture descriptor's extent allows, down to one texel: a
// descriptor may name more, which no image can have.
u32 TextureLevelLimit(const AmdGpu::Image& image);

struct ImageInfo {
    struct MetaInfo {
        VAddr cmask_addr = 0;
        VAddr fmask_addr = 0;
        VAddr htile_addr = 0;
        s32 htile_clear_mask = -1;
    };

    // One mip level with all its slices; bytes, and the aligned pitch and height.
    struct MipInfo {
        u32 size = 0;
        u32 pitch = 0;
        u32 height = 0;
        u32 offset = 0; // from guest_address
    };

    static constexpr u32 MaxMips = 16;

    ImageInfo() = default;
    // A registered display buffer.
    ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr cpu_address);
    // A colour target; a valid hint overrides the register extent.
    ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint);
    // A depth target, read or written.
    ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, VAddr htile_address,
              AmdGpu::CbDbExtent hint, bool write_buffer);
    // A texture or storage image as the shader declares it. Its levels are
    // those the extent allows; a 1D image is one texel high.
    ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc);

    // Why a texture descriptor (with a format that has a Vulkan format)
    // cannot be described: an unknown or linear-general tile mode, a base
    // level past the last, or more than 4 GiB of guest bytes. Empty when it
    // can.
    static std::string_view TextureRefusal(const AmdGpu::Image& image);

    // Recomputes mips_layout and guest_size from the other fields. A guest size
    // that does not fit 32 bits is a fatal stop.
    void UpdateSize();
    // The tile mode a level is laid out and tiled in: the surface's, or the
    // micro-tiled fallback for a level after the first of a macro-tiled
    // surface that is narrower or lower than one macro tile.
    AmdGpu::TileMode MipTileMode(u32 mip) const;

    // Whether the two may alias one host image.
    bool IsCompatible(const ImageInfo& info) const;
    // The guest layout fingerprint: pitch, element size, samples, tile and
    // array mode, and the property, bank swizzle and alternative-tiling bits.
    std::array<u32, 6> LayoutKey() const;
    // The two differ only in power-of-two padding.
    bool PaddingOnlyDifference(const ImageInfo& other) const;
    // Why candidate cannot supply a view of this description at base; empty when it can.
    std::string_view ViewRejection(const ImageInfo& candidate, SubresourceBase base) const;
    // The mip of info that this single-level description is, or -1.
    s32 MipOf(const ImageInfo& info) const;
    // The slice of info's mip at which this description starts, or -1.
    s32 SliceOf(const ImageInfo& info, s32 mip) const;

private:
    // The T# constructor's description of everything but the layout.
    void DescribeTexture(const AmdGpu::Image& image, bool is_depth);
    // Fills mips_layout; the bytes of all levels, unchecked.
    u64 LayOutMips();

public:
    MetaInfo meta_info{};
    ImageProperties props{};
    vk::Format pixel_format = vk::Format::eUndefined;
    AmdGpu::ImageType type = AmdGpu::ImageType::Invalid;
    SubresourceExtent resources{};
    Extent3D size{};
    u32 num_bits = 0; // per element; per 4x4 block when compressed
    u32 num_samples = 1;
    u32 pitch = 0; // of mip 0, in texels
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    AmdGpu::ArrayMode array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    std::array<MipInfo, MaxMips> mips_layout{};
    VAddr guest_address = 0;
    u32 guest_size = 0;
    u8 bank_swizzle = 0;
    bool alt_tile = false;
    VAddr stencil_addr = 0;
    u32 stencil_size = 0;
};

} // namespace VideoCore
