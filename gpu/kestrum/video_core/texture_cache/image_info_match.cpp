// The rules that compare two image descriptions: aliasing, layout keys,
// padding-only differences, view rejection, and where a surface sits as a mip
// or a slice inside a larger one.

#include <algorithm>

#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {

namespace {

// Shifting a block-compressed description's dimensions by this counts 4x4 blocks.
u32 Shift(const ImageInfo& info) {
    return info.props.is_block ? 2 : 0;
}

// Packs the flags into bits 0 to 5, in the order the struct declares them, so the result stays
// below the bank swizzle that LayoutKey places at bit 8. A tiled, power-of-two surface gives 2 | 4
// = 6.
u32 PropsBits(const ImageProperties& props) {
    return props.is_volume | props.is_tiled << 1 | props.is_pow2 << 2 | props.is_block << 3 |
           props.is_depth << 4 | props.has_stencil << 5;
}

// Tries the test in both orders, so the answer does not depend on which description is the
// caller's.
bool FormatsCompatible(const ImageInfo& a, const ImageInfo& b) {
    return IsVulkanFormatCompatible(a.pixel_format, b.pixel_format) ||
           IsVulkanFormatCompatible(b.pixel_format, a.pixel_format);
}

// A dimension of mip `level` of info in its own units (texels or blocks), at least 1.
u32 MipDimension(u32 value, u32 shift) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, so such a shift counts as 0 and
    // is then raised to 1. For example, 100 texels at level 3 of a compressed image shift by 2 + 3
    // and give 3 blocks.
    return std::max(1u, shift >= 32 ? 0 : value >> shift);
}

} // namespace

bool ImageInfo::IsCompatible(const ImageInfo& info) const {
    return FormatsCompatible(*this, info) && num_samples == info.num_samples &&
           num_bits == info.num_bits;
}

std::array<u32, 6> ImageInfo::LayoutKey() const {
    // Address, extent and format are left out, so surfaces at different places can share a key. In
    // the last word the flags, the swizzle (bits 8 to 15) and alt_tile (bit 16) do not overlap:
    // flags 6, swizzle 3 and alt_tile set give 0x10306.
    return {pitch,
            num_bits,
            num_samples,
            static_cast<u32>(tile_mode),
            static_cast<u32>(array_mode),
            PropsBits(props) | u32{bank_swizzle} << 8 | u32{alt_tile} << 16};
}

// The is_pow2 flags must differ, so two identical descriptions give false. guest_size is not
// compared, which lets ViewRejection excuse a size mismatch that comes from padding.
bool ImageInfo::PaddingOnlyDifference(const ImageInfo& other) const {
    return props.is_pow2 != other.props.is_pow2 && tile_mode == other.tile_mode &&
           size == other.size && pitch == other.pitch && resources.levels == 1 &&
           resources.layers == 1 && other.resources.levels == 1 && other.resources.layers == 1;
}

// The first failing check gives the reason. The order matters: the early range checks make the
// later subtractions, divisions and mips_layout indexing valid.
std::string_view ImageInfo::ViewRejection(const ImageInfo& candidate, SubresourceBase base) const {
    const auto insufficient = [](u32 wanted, u32 available, u32 at) {
        // Comparing available with at first keeps the subtraction from wrapping. With 5 levels and
        // base 3, two remain, so a request for 3 is refused.
        return wanted == 0 || available <= at || wanted > available - at;
    };
    if (insufficient(resources.levels, candidate.resources.levels, base.level)) {
        return "insufficient mip levels at view base";
    }
    if (insufficient(resources.layers, candidate.resources.layers, base.layer)) {
        return "insufficient array layers at view base";
    }
    if (type != candidate.type) {
        return "different image type";
    }
    if (num_samples != candidate.num_samples || num_bits != candidate.num_bits) {
        return "different samples or block size";
    }
    if (array_mode != candidate.array_mode || tile_mode != candidate.tile_mode ||
        alt_tile != candidate.alt_tile) {
        return "different guest tiling layout";
    }
    const u32 shift = Shift(*this);
    const u32 candidate_shift = Shift(candidate);
    // The level bound comes first because base.level indexes the 16-entry mips_layout below. Sizes
    // are compared in elements and may be smaller than the candidate's: level 2 of a 256-texel
    // compressed image is 256 >> 4 = 16 blocks wide, enough for an uncompressed view up to 16
    // texels wide.
    if (base.level > 15 ||
        (size.width >> shift) > MipDimension(candidate.size.width, candidate_shift + base.level) ||
        (size.height >> shift) >
            MipDimension(candidate.size.height, candidate_shift + base.level) ||
        size.depth > MipDimension(candidate.size.depth, base.level)) {
        return "insufficient dimensions at view mip";
    }
    // Unlike the extent, the pitch must match exactly, since it decides where each row starts.
    if ((mips_layout[0].pitch >> shift) !=
        (candidate.mips_layout[base.level].pitch >> candidate_shift)) {
        return "different mip pitch";
    }
    if (guest_address < candidate.guest_address ||
        guest_address - candidate.guest_address > candidate.guest_size) {
        return "guest address outside candidate";
    }
    const u64 distance = guest_address - candidate.guest_address;
    const bool same_start_padding =
        guest_address == candidate.guest_address && PaddingOnlyDifference(candidate);
    // The address check above keeps distance within guest_size, so this subtraction cannot wrap.
    if (candidate.guest_size - distance < guest_size && !same_start_padding) {
        return "guest range exceeds candidate";
    }
    // Keeps both i and base.level + i inside mips_layout: from base level 4, at most 12 levels
    // pass.
    if (resources.levels > MaxMips || resources.levels > MaxMips - base.level) {
        return "invalid mip layout count";
    }
    for (u32 i = 0; i < resources.levels; ++i) {
        const u32 m = base.level + i;
        // A mip's size covers all its slices, so this is the bytes of one slice. The layer check
        // above has already ruled out a zero divisor.
        const u64 candidate_slice = candidate.mips_layout[m].size / candidate.resources.layers;
        const u64 offset = guest_address + mips_layout[i].offset - candidate.guest_address;
        // Each level must start exactly at the chosen slice of the candidate's level. If that
        // level lies at 0x10000 with 0x8000 bytes in 4 layers, a slice is 0x2000 bytes and base
        // layer 2 requires offset 0x14000.
        if (offset != base.layer * candidate_slice + candidate.mips_layout[m].offset) {
            return "different guest mip/slice offsets";
        }
        if (resources.layers > 1 && mips_layout[i].size / resources.layers != candidate_slice) {
            return "different guest array stride";
        }
        if (resources.layers * candidate_slice < mips_layout[i].size && !same_start_padding) {
            return "guest mip exceeds selected slices";
        }
    }
    return {};
}

// Finds the level by address and pitch first, then checks extent and type against that one level.
s32 ImageInfo::MipOf(const ImageInfo& info) const {
    if (!FormatsCompatible(*this, info) || num_samples != info.num_samples ||
        num_bits != info.num_bits || array_mode != info.array_mode ||
        info.resources.layers == 0 || info.resources.levels == 0 ||
        info.resources.levels > MaxMips || resources.levels != 1) {
        return -1;
    }
    const u32 shift = Shift(*this);
    const u32 info_shift = Shift(info);
    s32 match = -1;
    for (u32 m = 0; m < info.resources.levels; ++m) {
        const MipInfo& mip = info.mips_layout[m];
        // Skips empty levels and those whose slice size would round down to 0, which would make
        // the remainder below divide by zero.
        if (info.resources.layers > mip.size) {
            continue;
        }
        const VAddr start = info.guest_address + mip.offset;
        // The start of any slice in the level is accepted, not just the first; SliceOf tells which
        // one it is.
        if (guest_address < start || guest_address >= start + mip.size ||
            (guest_address - start) % (mip.size / info.resources.layers) != 0) {
            continue;
        }
        if ((mips_layout[0].pitch >> shift) != (mip.pitch >> info_shift)) {
            continue;
        }
        match = static_cast<s32>(m);
        break;
    }
    if (match < 0) {
        return -1;
    }
    const u32 m = static_cast<u32>(match);
    // Comparing in elements lets an uncompressed description match a compressed one: 8 texels
    // equal level 1 of a 64-texel compressed image, 64 >> 3 = 8.
    if (MipDimension(size.width, shift) != MipDimension(info.size.width, info_shift + m) ||
        MipDimension(size.height, shift) != MipDimension(info.size.height, info_shift + m)) {
        return -1;
    }
    // A 2D description can stand for a whole level of a volume, with one layer per depth slice:
    // level 2 of a volume 16 deep needs 4 layers.
    if (info.type == AmdGpu::ImageType::Color3D && type == AmdGpu::ImageType::Color2D) {
        return resources.layers == MipDimension(info.size.depth, m) ? match : -1;
    }
    return type == info.type ? match : -1;
}

// Accepts the -1 that MipOf returns for no match and passes it on. Types must be equal here, so
// the 2D-for-volume match of MipOf gives -1.
s32 ImageInfo::SliceOf(const ImageInfo& info, s32 mip) const {
    if (!FormatsCompatible(*this, info) || num_samples != info.num_samples ||
        num_bits != info.num_bits || mip < 0 || mip > 15 ||
        static_cast<u32>(mip) >= info.resources.levels || info.resources.layers == 0 ||
        type != info.type) {
        return -1;
    }
    const u32 m = static_cast<u32>(mip);
    const u32 shift = Shift(*this);
    const u32 info_shift = Shift(info);
    if (MipDimension(size.width, shift) != MipDimension(info.size.width, m + info_shift) ||
        MipDimension(size.height, shift) != MipDimension(info.size.height, m + info_shift) ||
        MipDimension(mips_layout[0].pitch, shift) !=
            MipDimension(info.mips_layout[m].pitch, info_shift)) {
        return -1;
    }
    const u64 mip_size = info.mips_layout[m].size;
    if (info.resources.layers > mip_size) {
        return -1;
    }
    const u64 slice = mip_size / info.resources.layers;
    const VAddr start = info.guest_address + info.mips_layout[m].offset;
    // The description must cover a whole number of slices and start on a slice boundary: with
    // 0x1000-byte slices, 0x3000 bytes pass and 0x1800 do not.
    if (guest_size == 0 || guest_size % slice != 0 || guest_address < start ||
        (guest_address - start) % slice != 0) {
        return -1;
    }
    const u64 distance = guest_address - start;
    const u64 s = distance / slice;
    // Bounding s first keeps both layers - s and mip_size - distance below from wrapping.
    if (s >= info.resources.layers) {
        return -1;
    }
    // The levels, layers and bytes left from this point must hold the description: from slice 4 of
    // 6, at most 2 layers fit.
    if (resources.levels == 0 || resources.layers == 0 ||
        info.resources.levels - m < resources.levels ||
        info.resources.layers - s < resources.layers || mip_size - distance < guest_size) {
        return -1;
    }
    return static_cast<s32>(s);
}

} // namespace VideoCore
