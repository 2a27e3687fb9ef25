/*
 * Computes the byte address of an element in a tiled surface and copies whole surfaces between
 * tiled and linear order with it. TiledElementOffset picks the micro- or macro-tiled formula from
 * the array mode, and both share PixelIndex for the place inside an 8x8 tile. The macro-tiled
 * formula first builds an offset as if one pipe and one bank held the data, then works out the
 * pipe and bank from the coordinates and inserts their bits. Convert walks the mips element by
 * element and calls TiledElementOffset for each, so both directions use the same addresses. No
 * state is kept between calls.
 */
#include "video_core/amdgpu/tiling_address.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"

namespace AmdGpu {

namespace {

constexpr u32 kPipeInterleaveBits = 8; // 256-byte pipe interleave
constexpr u32 kMicroTilePixels = 64;

u32 Bit(u32 value, u32 bit) {
    return (value >> bit) & 1;
}

// Rounded down. Zero is answered separately because __builtin_clz is undefined for it.
u32 Log2(u32 value) {
    return value == 0 ? 0 : 31 - static_cast<u32>(__builtin_clz(value));
}

// The six low bits of the pixel index, listed lowest first as (axis, bit)
// with axis 0 = x, 1 = y, 2 = z.
struct Order {
    u8 axis[6];
    u8 bit[6];
};

// Display tiles order their pixels by element size. At 8 bits the index is made of x0, x1, x2, y1,
// y0, y2 from the lowest bit up, so pixel (3, 2) sets bits 0, 1 and 3 and has index 11.
Order DisplayOrder(u32 bits) {
    switch (bits) {
    case 8:
        return {{0, 0, 0, 1, 1, 1}, {0, 1, 2, 1, 0, 2}};
    case 16:
        return {{0, 0, 0, 1, 1, 1}, {0, 1, 2, 0, 1, 2}};
    case 64:
        return {{0, 1, 0, 0, 1, 1}, {0, 0, 1, 2, 1, 2}};
    case 128:
        return {{1, 0, 0, 0, 1, 1}, {0, 0, 1, 2, 1, 2}};
    default: // 32
        return {{0, 0, 1, 0, 1, 1}, {0, 1, 0, 2, 1, 2}};
    }
}

// Only bits 0 and 1 of each axis appear here, covering a 4x4x4 block. PixelIndex adds bit 2 of x
// and y above them.
Order ThickOrder(u32 bits) {
    switch (bits) {
    case 8:
    case 16:
        return {{0, 1, 0, 1, 2, 2}, {0, 0, 1, 1, 0, 1}};
    case 64:
    case 128:
        return {{0, 1, 2, 0, 1, 2}, {0, 0, 0, 1, 1, 1}};
    default: // 32
        return {{0, 1, 0, 2, 1, 2}, {0, 0, 1, 0, 1, 1}};
    }
}

// Gathers single coordinate bits into the element's index within its micro tile. Only the low
// three bits of a coordinate are read, so callers pass surface coordinates unreduced. In a thin
// tile, (5, 3) gives x0, y0, x1, y1, x2, y2 = 1, 1, 0, 1, 1, 0, which is index 27.
u32 PixelIndex(MicroTileMode mode, u32 bits, u32 thickness, u32 x, u32 y, u32 z) {
    const u32 coords[3] = {x, y, z};
    Order order{};
    switch (mode) {
    case MicroTileMode::Display:
        order = DisplayOrder(bits);
        break;
    case MicroTileMode::Thin:
    case MicroTileMode::Depth:
        order = {{0, 1, 0, 1, 0, 1}, {0, 0, 1, 1, 2, 2}};
        break;
    case MicroTileMode::Thick:
        order = ThickOrder(bits);
        break;
    case MicroTileMode::Rotated:
        UNREACHABLE_MSG("No tile mode of this GPU is rotated");
    }
    u32 index = 0;
    for (u32 i = 0; i < 6; ++i) {
        index |= Bit(coords[order.axis[i]], order.bit[i]) << i;
    }
    // The thick order has already used the two low z bits, so the remaining x and y bits go on
    // top. Other micro-tile kinds in a thick array mode have used all of x and y, and get the z
    // bits here instead.
    if (mode == MicroTileMode::Thick) {
        index |= Bit(x, 2) << 6 | Bit(y, 2) << 7;
    } else if (thickness > 1) {
        index |= Bit(z, 0) << 6 | Bit(z, 1) << 7;
    }
    // Extra-thick tiles hold eight slices and need a third z bit, which brings the index up to
    // 511.
    if (thickness == 8) {
        index |= Bit(z, 2) << 8;
    }
    return index;
}

u32 NumPipes(PipeConfig config) {
    const u32 value = static_cast<u32>(config);
    // Leans on the enumerator values: they are grouped by pipe count, with 4 to 7 for four pipes,
    // 8 to 15 for eight and 16 upwards for sixteen.
    return value < 4 ? 2 : value < 8 ? 4 : value < 16 ? 8 : 16;
}

// Pipe of the micro tile at (x / 8, y / 8), before slice rotation.
u32 PipeOf(PipeConfig config, u32 tx, u32 ty) {
    // The numbers in the names are bits of the pixel coordinate: a micro tile is 8 pixels wide, so
    // bit 0 of tx is bit 3 of x. In P2 the pipe is x3 ^ y3, a checkerboard where tiles (0, 0) and
    // (1, 1) share pipe 0 and (1, 0) is on pipe 1.
    const u32 x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
    const u32 y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
    u32 p[4] = {};
    switch (config) {
    case PipeConfig::P2:
        p[0] = x3 ^ y3;
        break;
    case PipeConfig::P4_8x16:
        p[0] = x4 ^ y3, p[1] = x3 ^ y4;
        break;
    case PipeConfig::P4_16x16:
        p[0] = x3 ^ y3 ^ x4, p[1] = x4 ^ y4;
        break;
    case PipeConfig::P4_16x32:
        p[0] = x3 ^ y3 ^ x4, p[1] = x4 ^ y5;
        break;
    case PipeConfig::P4_32x32:
        p[0] = x3 ^ y3 ^ x5, p[1] = x5 ^ y5;
        break;
    case PipeConfig::P8_16x16_8x16:
        p[0] = x4 ^ y3 ^ x5, p[1] = x3 ^ y5;
        break;
    case PipeConfig::P8_16x32_8x16:
        p[0] = x4 ^ y3 ^ x5, p[1] = x3 ^ y4, p[2] = x4 ^ y5;
        break;
    case PipeConfig::P8_16x32_16x16:
        p[0] = x3 ^ y3 ^ x4, p[1] = x5 ^ y4, p[2] = x4 ^ y5;
        break;
    case PipeConfig::P8_32x32_8x16:
        p[0] = x4 ^ y3 ^ x5, p[1] = x3 ^ y4, p[2] = x5 ^ y5;
        break;
    case PipeConfig::P8_32x32_16x16:
        p[0] = x3 ^ y3 ^ x4, p[1] = x4 ^ y4, p[2] = x5 ^ y5;
        break;
    case PipeConfig::P8_32x32_16x32:
        p[0] = x3 ^ y3 ^ x4, p[1] = x4 ^ y6, p[2] = x5 ^ y5;
        break;
    case PipeConfig::P8_32x64_32x32:
        p[0] = x3 ^ y3 ^ x5, p[1] = x6 ^ y5, p[2] = x5 ^ y6;
        break;
    case PipeConfig::P16_32x32_8x16:
        p[0] = x4 ^ y3, p[1] = x3 ^ y4, p[2] = x5 ^ y6, p[3] = x6 ^ y5;
        break;
    case PipeConfig::P16_32x32_16x16:
        p[0] = x3 ^ y3 ^ x4, p[1] = x4 ^ y4, p[2] = x5 ^ y6, p[3] = x6 ^ y5;
        break;
    case PipeConfig::P16:
        UNREACHABLE_MSG("Pipe configuration P16 has no address layout");
    }
    return p[0] | p[1] << 1 | p[2] << 2 | p[3] << 3;
}

bool Is3DTiled(ArrayMode mode) {
    return mode == ArrayMode::Array3DTiledThin1 || mode == ArrayMode::Array3DTiledThick ||
           mode == ArrayMode::Array3DTiledXThick;
}

// Returns the byte offset of an element in a macro-tiled mip. The order of the steps matters: the
// offset within one pipe and bank comes first, from the full coordinates, then the pipe and bank,
// for which x and y may be reduced, and last the merging of the three.
u64 MacroTiledOffset(const TiledSurface& surface, ArrayMode array_mode, MicroTileMode micro,
                     u32 thickness, u32 pitch, u32 height, u32 x, u32 y, u32 slice) {
    const u32 bits = surface.num_bits;
    const u32 samples = surface.num_samples;
    const PipeConfig pipe_config = GetPipeConfig(surface.tile_mode);
    const MacroTileMode macro = CalculateMacrotileMode(surface.tile_mode, bits, samples);
    const u32 pipes = NumPipes(pipe_config);
    const u32 banks = GetNumBanks(macro);
    const u32 bank_width = GetBankWidth(macro);
    const u32 bank_height = GetBankHeight(macro);
    const u32 aspect = GetMacrotileAspect(macro);
    const u32 tile_split = CalculateTileSplit(surface.tile_mode, array_mode, micro, bits);

    // Covers all samples and all slices of the micro tile.
    u64 micro_tile_bytes = u64{kMicroTilePixels} * thickness * bits * samples / 8;
    const u32 pixel = PixelIndex(micro, bits, thickness, x, y, slice);
    // Depth keeps the samples of a pixel next to each other, so the pixel index is scaled by the
    // sample count. Other kinds store one sample's whole tile after another, and sample 0 lies at
    // the front.
    u64 element_offset =
        micro == MicroTileMode::Depth ? u64{pixel} * bits * samples / 8 : u64{pixel} * bits / 8;
    u64 slices_per_tile = 1;
    u64 tile_split_slice = 0;
    // A thin micro tile larger than the split is cut into pieces stored in separate planes. With
    // 32-bit depth, 8 samples and a split of 1024, the tile has 2048 bytes and makes 2 pieces;
    // pixel 40 starts at byte 1280, so it lands in piece 1 at offset 256. From here on
    // micro_tile_bytes means one piece.
    if (micro_tile_bytes > tile_split && thickness == 1) {
        slices_per_tile = micro_tile_bytes / tile_split;
        tile_split_slice = element_offset / tile_split;
        element_offset %= tile_split;
        micro_tile_bytes = tile_split;
    }
    // Macro tile size in elements. Eight pipes, 16 banks, a bank height of 2 and an aspect of 2
    // give 128 by 128.
    const u32 macro_pitch = 8 * bank_width * pipes * aspect;
    const u32 macro_height = 8 * bank_height * banks / aspect;
    // The share of the macro tile held by one bank of one pipe, since the pipe and bank bits are
    // inserted only at the end. In the 128 by 128 case 256 micro tiles spread over 128 pipe and
    // bank pairs, so 256-byte tiles give 512 bytes.
    const u64 macro_tile_bytes =
        micro_tile_bytes * (macro_pitch / 8) * (macro_height / 8) / (pipes * banks);
    // Whole macro tiles only: the pitch, and the height below, have to be padded to multiples of
    // the macro tile, or the remainder drops out of the row and slice sizes.
    const u64 tiles_per_row = pitch / macro_pitch;
    const u64 macro_offset =
        (y / macro_height * tiles_per_row + x / macro_pitch) * macro_tile_bytes;
    const u64 slice_bytes = tiles_per_row * (height / macro_height) * macro_tile_bytes;
    // Each layer of tiles takes slices_per_tile planes of slice_bytes, one for each piece of the
    // split, and the piece number selects the plane within the layer.
    const u64 slice_offset =
        slice_bytes * (tile_split_slice + slices_per_tile * (slice / thickness));
    // Which of the bank's own micro tiles this is, counted row by row inside the bank_width by
    // bank_height block.
    const u64 tile_index = (y / 8) % bank_height * bank_width + (x / 8 / pipes) % bank_width;
    const u64 total = slice_offset + macro_offset + element_offset + tile_index * micro_tile_bytes;

    // Partially resident tiles without rotation repeat their pipes and banks
    // in every macro tile.
    if (array_mode == ArrayMode::ArrayPrtTiledThin1 ||
        array_mode == ArrayMode::ArrayPrtTiledThick) {
        x %= macro_pitch;
        y %= macro_height;
    }
    u32 pipe = PipeOf(pipe_config, x / 8, y / 8);
    // 3D modes shift the pipe from one tile layer to the next, so that neighbouring layers fall on
    // different pipes. With 8 pipes the step is 3. The mask applies to the product before the XOR,
    // which keeps the pipe in range.
    if (Is3DTiled(array_mode)) {
        pipe ^= std::max(1, static_cast<int>(pipes / 2) - 1) * (slice / thickness) & (pipes - 1);
    }

    // Scaled coordinates: one step in tx passes all pipes and the bank width, one step in ty the
    // bank height. The names below are therefore bits of these, not of the pixel coordinates as in
    // PipeOf.
    const u32 tx = x / 8 / (bank_width * pipes);
    const u32 ty = y / 8 / bank_height;
    const u32 x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
    const u32 y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
    u32 bank = 0;
    switch (banks) {
    case 16:
        bank = (x3 ^ y6) | (x4 ^ y5 ^ y6) << 1 | (x5 ^ y4) << 2 | (x6 ^ y3) << 3;
        break;
    case 8:
        bank = (x3 ^ y5) | (x4 ^ y4 ^ y5) << 1 | (x5 ^ y3) << 2;
        break;
    case 4:
        bank = (x3 ^ y4) | (x4 ^ y3) << 1;
        break;
    default:
        bank = x3 ^ y3;
        break;
    }
    if ((pipe_config == PipeConfig::P4_32x32 || pipe_config == PipeConfig::P8_32x64_32x32) &&
        bank_width == 1) {
        bank |= Bit(bank, 0) ^ Bit(x / 8, 1) ^ Bit(x / 8, 2);
    }
    // Moves the bank from layer to layer. 2D modes step by banks / 2 - 1, which is 7 for 16 banks.
    // 3D modes already rotate the pipe, and only what that rotation carries beyond the pipe count
    // reaches the bank.
    u32 slice_rotation = 0;
    if (array_mode == ArrayMode::Array2DTiledThin1 || array_mode == ArrayMode::Array2DTiledThick ||
        array_mode == ArrayMode::Array2DTiledXThick) {
        slice_rotation = (banks / 2 - 1) * (slice / thickness);
    } else if (Is3DTiled(array_mode)) {
        slice_rotation = std::max(1u, pipes / 2 - 1) * (slice / thickness) / pipes;
    }
    // Thin macro modes other than ArrayPrtTiledThin1 also move the bank for each piece of a split
    // tile, by 9 with 16 banks.
    u32 split_rotation = 0;
    if (array_mode == ArrayMode::Array2DTiledThin1 || array_mode == ArrayMode::Array3DTiledThin1 ||
        array_mode == ArrayMode::ArrayPrt2DTiledThin1 ||
        array_mode == ArrayMode::ArrayPrt3DTiledThin1) {
        split_rotation = (banks / 2 + 1) * static_cast<u32>(tile_split_slice);
    }
    // The swizzle and the slice rotation are added before the XOR, so they cannot be applied one
    // by one. The sum may exceed the bank count, and the mask brings the result back into range:
    // slice layer 3 with 16 banks adds 21, which acts as 5.
    bank ^= surface.bank_swizzle + slice_rotation;
    bank ^= split_rotation;
    bank &= banks - 1;

    // The low 8 bits of the offset stay, then come the pipe bits, the bank bits and the rest of
    // the offset. With 8 pipes and 16 banks, offset 0x1234, pipe 5 and bank 3 give 0x34 + 0x500 +
    // 0x1800 + 0x90000 = 0x91D34.
    const u32 pipe_bits = Log2(pipes);
    const u32 bank_bits = Log2(banks);
    return (total & ((1u << kPipeInterleaveBits) - 1)) | u64{pipe} << kPipeInterleaveBits |
           u64{bank} << (kPipeInterleaveBits + pipe_bits) |
           (total >> kPipeInterleaveBits) << (kPipeInterleaveBits + pipe_bits + bank_bits);
}

// The shared copy loop of both directions; to_tiled only decides which of the two computed offsets
// is read and which is written. The copies use memcpy, so the two buffers must not overlap.
template <bool to_tiled>
void Convert(const TiledSurface& surface, std::span<const TiledMip> mips, const u8* from,
             u64 from_size, u8* to, u64 to_size) {
    // A 96-bit element is laid out as three 32-bit ones side by side.
    const u32 parts = surface.num_bits == 96 ? 3 : 1;
    // A working copy whose element width and tile mode change below. The fallback is derived from
    // the untouched original for each mip, so one mip's mode does not leak into the next.
    TiledSurface part_surface = surface;
    part_surface.num_bits = surface.num_bits / parts;
    const u32 part_bytes = part_surface.num_bits / 8;
    const u32 bytes = part_bytes * parts;
    // Runs on across the mips without a reset, because the linear side packs them one after
    // another whatever their tiled offsets are.
    u64 linear = 0;
    for (const TiledMip& mip : mips) {
        part_surface.tile_mode =
            mip.micro_fallback ? MicroTiledFallback(surface.tile_mode) : surface.tile_mode;
        // The mip's size covers all its slices, so t counts through them too. Bytes left over
        // after the last whole element are not copied.
        const u64 elements = mip.size / bytes;
        const u64 slice_elements = u64{mip.pitch} * mip.height;
        // The test on slice_elements keeps a mip with zero pitch or height out of the body, where
        // the remainders would divide by zero.
        for (u64 t = 0; t < elements && slice_elements != 0; ++t) {
            const u32 x = static_cast<u32>(t % mip.pitch);
            const u32 y = static_cast<u32>(t / mip.pitch % mip.height);
            const u32 slice = static_cast<u32>(t / slice_elements);
            for (u32 part = 0; part < parts; ++part, linear += part_bytes) {
                // For a 96-bit element, x = 5 with pitch 128 becomes columns 15, 16 and 17 of a
                // 32-bit surface with pitch 384. Each part gets its own address, as the three may
                // fall into different micro tiles.
                const u64 tiled = mip.offset + TiledElementOffset(part_surface, mip.pitch * parts,
                                                                  mip.height, x * parts + part, y,
                                                                  slice);
                const u64 source = to_tiled ? linear : tiled;
                const u64 target = to_tiled ? tiled : linear;
                // Tested for each part against both buffers. A skipped part leaves the target
                // bytes as they were, and linear still advances, so the elements after it keep
                // their places.
                if (source + part_bytes <= from_size && target + part_bytes <= to_size) {
                    std::memcpy(to + target, from + source, part_bytes);
                }
            }
        }
    }
}

} // namespace

u64 TiledElementOffset(const TiledSurface& surface, u32 pitch, u32 height, u32 x, u32 y,
                       u32 slice) {
    const u32 bits = surface.num_bits;
    // 96 is refused here because Convert has already split such elements into 32-bit parts; a
    // direct caller has to do the same.
    ASSERT_MSG(bits == 8 || bits == 16 || bits == 32 || bits == 64 || bits == 128,
               "Unsupported tiling pixel width {}", bits);
    const ArrayMode array_mode = GetArrayMode(surface.tile_mode);
    ASSERT_MSG(array_mode != ArrayMode::ArrayLinearGeneral &&
                   array_mode != ArrayMode::ArrayLinearAligned,
               "Tile mode {} is not tiled", NameOf(surface.tile_mode));
    const MicroTileMode micro = GetMicroTileMode(surface.tile_mode);
    const u32 thickness = GetMicroTileThickness(array_mode);
    if (IsMacroTiled(array_mode)) {
        return MacroTiledOffset(surface, array_mode, micro, thickness, pitch, height, x, y, slice);
    }
    const u32 samples = surface.num_samples;
    const u64 micro_tile_bytes = u64{kMicroTilePixels} * thickness * bits * samples / 8;
    // Bytes of one layer of micro tiles, which is thickness slices deep, so it is multiplied by
    // slice / thickness below.
    const u64 slice_bytes = (u64{pitch} * height * thickness * bits * samples + 7) / 8;
    const u32 pixel = PixelIndex(micro, bits, thickness, x, y, slice);
    const u64 element_offset =
        micro == MicroTileMode::Depth ? u64{pixel} * bits * samples / 8 : u64{pixel} * bits / 8;
    // Micro tiles lie row by row, and the pitch has to be a multiple of 8 for the row length to
    // hold. For a thin 32-bit surface of pitch 64 with one sample, element (13, 10) is in tile (1,
    // 1), number 9, at byte 2304. In Thin order its pixel index is 25, adding 100 for a result of
    // 2404.
    return slice / thickness * slice_bytes +
           (u64{y / 8} * (pitch / 8) + x / 8) * micro_tile_bytes + element_offset;
}

void DetileSurface(const TiledSurface& surface, std::span<const TiledMip> mips,
                   std::span<const u8> tiled, std::span<u8> linear) {
    Convert<false>(surface, mips, tiled.data(), tiled.size(), linear.data(), linear.size());
}

void TileSurface(const TiledSurface& surface, std::span<const TiledMip> mips,
                 std::span<const u8> linear, std::span<u8> tiled) {
    Convert<true>(surface, mips, linear.data(), linear.size(), tiled.data(), tiled.size());
}

} // namespace AmdGpu
