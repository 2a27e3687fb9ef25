#version 460

// Moves the elements of a GCN surface between its tiled guest layout and the
// linear rows of image copies (the mips one after another, row by row, slice
// by slice). One dispatch per mip, the mip in the push constant; one
// invocation per micro tile of a slice (eight rows of eight elements), with
// the grid's x, y and z the tile's column, its row and the slice, so nothing
// is divided by a run-time value. The tile's offset, pipe and bank are worked
// out once. The address walk is the one of amdgpu/tiling_address.cpp, which
// tests hold to AMD's address library; the tiling constants are
// specialization constants, folded at pipeline creation.
//
// A CPU driver runs each storage access a lane at a time, one scalar access
// per 64-bit component, with a bounds check each: the cost is mostly in the
// number of those accesses, whatever the vector width. Where a tile's 64
// elements are 32-byte runs of the pixel order (every order whose six low
// bits are x and y bits), the whole tile moves in 32-byte loads and stores of
// whole linear rows, its elements reordered in registers, bounds and
// alignment checked once for the tile. Other tiles (thick pixel orders,
// interleaved depth samples, a tile cut by the pitch, the mip's end or an
// unaligned binding) go row by row, element by element.
//
// Built once per element size (BITS: 8, 16, 32, 64, 96, 128) and for micro-
// or macro-tiled modes (MACRO: 0 or 1). A 96-bit element is laid out as three
// 32-bit ones side by side, as the hardware addresses it: the surface is
// walked as a 32-bit one three times as wide.

#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_EXT_control_flow_attributes : require

#if BITS == 8
#extension GL_EXT_shader_8bit_storage : require
#define ELEMENT uint8_t
#elif BITS == 16
#extension GL_EXT_shader_16bit_storage : require
#define ELEMENT uint16_t
#elif BITS == 32 || BITS == 96
#define ELEMENT uint
#elif BITS == 64
#define ELEMENT uint64_t
#elif BITS == 128
#define ELEMENT u64vec2
#else
#error "BITS must be 8, 16, 32, 64, 96 or 128"
#endif

#if BITS == 96
#define PARTS 3u
#define PART_BITS 32u
#else
#define PARTS 1u
#define PART_BITS uint(BITS)
#endif
#define ELEMENT_BYTES (uint(BITS) / 8u)
#define PART_BYTES (PART_BITS / 8u)

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(constant_id = 0) const uint NUM_SAMPLES = 1;
layout(constant_id = 1) const uint MICRO_TILE_MODE = 1;
layout(constant_id = 2) const uint MICRO_TILE_THICKNESS = 1;
layout(constant_id = 3) const uint IS_TILER = 0;
#if MACRO
layout(constant_id = 4) const uint ARRAY_MODE = 4;
layout(constant_id = 5) const uint PIPE_CONFIG = 0;
layout(constant_id = 6) const uint BANK_WIDTH = 1;
layout(constant_id = 7) const uint BANK_HEIGHT = 1;
layout(constant_id = 8) const uint NUM_BANKS = 2;
layout(constant_id = 9) const uint NUM_BANK_BITS = 1;
layout(constant_id = 10) const uint TILE_SPLIT_BYTES = 256;
layout(constant_id = 11) const uint MACRO_TILE_ASPECT = 1;
#endif

layout(std430, binding = 0) buffer InputBuf {
    ELEMENT tiled_data[];
};
layout(std430, binding = 1) buffer OutputBuf {
    ELEMENT linear_data[];
};
// The same buffers as pairs of 32-bit parts. A storage access costs about
// the same whatever its width up to 64 bits on a CPU driver, which runs it a
// lane at a time: 64-bit elements and two neighbouring 32-bit ones move in
// one access.
layout(std430, binding = 0) buffer InputPairs {
    uint64_t tiled_pairs[];
};
layout(std430, binding = 1) buffer OutputPairs {
    uint64_t linear_pairs[];
};

struct MipInfo {
    uint size;
    uint pitch;
    uint height;
    uint offset;
};
layout(scalar, binding = 2) uniform TilingInfo {
    uint bank_swizzle;
    uint num_slices;
    uint num_mips;
    MipInfo mips[16];
} info;

layout(push_constant) uniform Dispatch {
    uint mip;
} dispatch;

const uint MICRO_DISPLAY = 0u;
const uint MICRO_THIN = 1u;
const uint MICRO_DEPTH = 2u;
const uint MICRO_THICK = 4u;

uint Bit(uint value, uint n) {
    return (value >> n) & 1u;
}

// (axis, bit) of each of the six low pixel-index bits, lowest first, packed
// as axis * 4 + bit in four bits each; axis 0 = x, 1 = y, 2 = z.
uint PixelOrder() {
    if (MICRO_TILE_MODE == MICRO_DISPLAY) {
        switch (PART_BITS) {
        case 8u: return 0x645210u;  // x0 x1 x2 y1 y0 y2
        case 16u: return 0x654210u; // x0 x1 x2 y0 y1 y2
        case 64u: return 0x652140u; // x0 y0 x1 x2 y1 y2
        case 128u: return 0x652104u; // y0 x0 x1 x2 y1 y2
        default: return 0x652410u;  // x0 x1 y0 x2 y1 y2
        }
    }
    if (MICRO_TILE_MODE == MICRO_THICK) {
        switch (PART_BITS) {
        case 8u:
        case 16u: return 0x985140u;  // x0 y0 x1 y1 z0 z1
        case 64u:
        case 128u: return 0x951840u; // x0 y0 z0 x1 y1 z1
        default: return 0x958140u;   // x0 y0 x1 z0 y1 z1
        }
    }
    return 0x625140u; // x0 y0 x1 y1 x2 y2
}

uint PixelIndex(uint x, uint y, uint z) {
    const uint coords[3] = uint[3](x, y, z);
    const uint order = PixelOrder();
    uint index = 0u;
    for (uint i = 0u; i < 6u; ++i) {
        const uint entry = (order >> (4u * i)) & 0xFu;
        index |= Bit(coords[entry >> 2u], entry & 3u) << i;
    }
    if (MICRO_TILE_MODE == MICRO_THICK) {
        index |= Bit(x, 2u) << 6u | Bit(y, 2u) << 7u;
    } else if (MICRO_TILE_THICKNESS > 1u) {
        index |= Bit(z, 0u) << 6u | Bit(z, 1u) << 7u;
    }
    if (MICRO_TILE_THICKNESS == 8u) {
        index |= Bit(z, 2u) << 8u;
    }
    return index;
}

uint ElementOffset(uint pixel) {
    return MICRO_TILE_MODE == MICRO_DEPTH ? pixel * PART_BITS * NUM_SAMPLES / 8u
                                          : pixel * PART_BITS / 8u;
}

// What the elements of a micro tile share: its address (of its first split
// part when a tile is split) and, for macro tiles, the bytes of a slice, the
// pipe and the swizzled bank.
struct MicroTile {
    uint base;
    uint slice_bytes;
    uint pipe;
    uint bank;
};

#if MACRO

uint NumPipes() {
    return PIPE_CONFIG < 4u ? 2u : PIPE_CONFIG < 8u ? 4u : PIPE_CONFIG < 16u ? 8u : 16u;
}

uint Log2(uint value) {
    return value == 0u ? 0u : uint(findMSB(value));
}

// Pipe of the micro tile at (tx, ty) = (x / 8, y / 8), before slice rotation.
uint PipeOf(uint tx, uint ty) {
    const uint x3 = Bit(tx, 0u), x4 = Bit(tx, 1u), x5 = Bit(tx, 2u), x6 = Bit(tx, 3u);
    const uint y3 = Bit(ty, 0u), y4 = Bit(ty, 1u), y5 = Bit(ty, 2u), y6 = Bit(ty, 3u);
    uint p0 = 0u, p1 = 0u, p2 = 0u, p3 = 0u;
    switch (PIPE_CONFIG) {
    case 0u: // P2
        p0 = x3 ^ y3;
        break;
    case 4u: // P4_8x16
        p0 = x4 ^ y3; p1 = x3 ^ y4;
        break;
    case 5u: // P4_16x16
        p0 = x3 ^ y3 ^ x4; p1 = x4 ^ y4;
        break;
    case 6u: // P4_16x32
        p0 = x3 ^ y3 ^ x4; p1 = x4 ^ y5;
        break;
    case 7u: // P4_32x32
        p0 = x3 ^ y3 ^ x5; p1 = x5 ^ y5;
        break;
    case 8u: // P8_16x16_8x16
        p0 = x4 ^ y3 ^ x5; p1 = x3 ^ y5;
        break;
    case 9u: // P8_16x32_8x16
        p0 = x4 ^ y3 ^ x5; p1 = x3 ^ y4; p2 = x4 ^ y5;
        break;
    case 11u: // P8_16x32_16x16
        p0 = x3 ^ y3 ^ x4; p1 = x5 ^ y4; p2 = x4 ^ y5;
        break;
    case 10u: // P8_32x32_8x16
        p0 = x4 ^ y3 ^ x5; p1 = x3 ^ y4; p2 = x5 ^ y5;
        break;
    case 12u: // P8_32x32_16x16
        p0 = x3 ^ y3 ^ x4; p1 = x4 ^ y4; p2 = x5 ^ y5;
        break;
    case 13u: // P8_32x32_16x32
        p0 = x3 ^ y3 ^ x4; p1 = x4 ^ y6; p2 = x5 ^ y5;
        break;
    case 14u: // P8_32x64_32x32
        p0 = x3 ^ y3 ^ x5; p1 = x6 ^ y5; p2 = x5 ^ y6;
        break;
    case 16u: // P16_32x32_8x16
        p0 = x4 ^ y3; p1 = x3 ^ y4; p2 = x5 ^ y6; p3 = x6 ^ y5;
        break;
    case 17u: // P16_32x32_16x16
        p0 = x3 ^ y3 ^ x4; p1 = x4 ^ y4; p2 = x5 ^ y6; p3 = x6 ^ y5;
        break;
    default:
        break;
    }
    return p0 | p1 << 1u | p2 << 2u | p3 << 3u;
}

bool Is3DTiled() {
    return ARRAY_MODE == 12u || ARRAY_MODE == 13u || ARRAY_MODE == 14u;
}

const uint FULL_MICRO_TILE_BYTES = 64u * MICRO_TILE_THICKNESS * PART_BITS * NUM_SAMPLES / 8u;
// A thin micro tile larger than the tile split is stored as split parts, the
// part chosen by the element's offset.
const bool SPLIT = FULL_MICRO_TILE_BYTES > TILE_SPLIT_BYTES && MICRO_TILE_THICKNESS == 1u;
const uint MICRO_TILE_BYTES = SPLIT ? TILE_SPLIT_BYTES : FULL_MICRO_TILE_BYTES;
const uint SLICES_PER_TILE = SPLIT ? FULL_MICRO_TILE_BYTES / TILE_SPLIT_BYTES : 1u;

// The micro tile holding (x, y, slice).
MicroTile MicroTileOf(uint pitch, uint height, uint x, uint y, uint slice) {
    const uint pipes = NumPipes();
    const uint macro_pitch = 8u * BANK_WIDTH * pipes * MACRO_TILE_ASPECT;
    const uint macro_height = 8u * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
    const uint macro_tile_bytes =
        MICRO_TILE_BYTES * (macro_pitch / 8u) * (macro_height / 8u) / (pipes * NUM_BANKS);
    const uint tiles_per_row = pitch / macro_pitch;
    const uint macro_offset = (y / macro_height * tiles_per_row + x / macro_pitch) * macro_tile_bytes;
    MicroTile tile;
    tile.slice_bytes = tiles_per_row * (height / macro_height) * macro_tile_bytes;
    const uint tile_index = (y / 8u) % BANK_HEIGHT * BANK_WIDTH + (x / 8u / pipes) % BANK_WIDTH;
    tile.base = tile.slice_bytes * SLICES_PER_TILE * (slice / MICRO_TILE_THICKNESS) +
                macro_offset + tile_index * MICRO_TILE_BYTES;

    // Partially resident tiles without rotation repeat their pipes and banks
    // in every macro tile.
    if (ARRAY_MODE == 5u || ARRAY_MODE == 9u) {
        x %= macro_pitch;
        y %= macro_height;
    }
    tile.pipe = PipeOf(x / 8u, y / 8u);
    if (Is3DTiled()) {
        tile.pipe ^= uint(max(1, int(pipes / 2u) - 1)) * (slice / MICRO_TILE_THICKNESS) & (pipes - 1u);
    }

    const uint tx = x / 8u / (BANK_WIDTH * pipes);
    const uint ty = y / 8u / BANK_HEIGHT;
    const uint x3 = Bit(tx, 0u), x4 = Bit(tx, 1u), x5 = Bit(tx, 2u), x6 = Bit(tx, 3u);
    const uint y3 = Bit(ty, 0u), y4 = Bit(ty, 1u), y5 = Bit(ty, 2u), y6 = Bit(ty, 3u);
    uint bank;
    switch (NUM_BANKS) {
    case 16u:
        bank = (x3 ^ y6) | (x4 ^ y5 ^ y6) << 1u | (x5 ^ y4) << 2u | (x6 ^ y3) << 3u;
        break;
    case 8u:
        bank = (x3 ^ y5) | (x4 ^ y4 ^ y5) << 1u | (x5 ^ y3) << 2u;
        break;
    case 4u:
        bank = (x3 ^ y4) | (x4 ^ y3) << 1u;
        break;
    default:
        bank = x3 ^ y3;
        break;
    }
    if ((PIPE_CONFIG == 7u || PIPE_CONFIG == 14u) && BANK_WIDTH == 1u) {
        bank |= Bit(bank, 0u) ^ Bit(x / 8u, 1u) ^ Bit(x / 8u, 2u);
    }
    uint slice_rotation = 0u;
    if (ARRAY_MODE == 4u || ARRAY_MODE == 7u || ARRAY_MODE == 8u) {
        slice_rotation = (NUM_BANKS / 2u - 1u) * (slice / MICRO_TILE_THICKNESS);
    } else if (Is3DTiled()) {
        slice_rotation = max(1u, pipes / 2u - 1u) * (slice / MICRO_TILE_THICKNESS) / pipes;
    }
    tile.bank = bank ^ (info.bank_swizzle + slice_rotation);
    return tile;
}

// The address of the element `element_offset` bytes into the micro tile.
uint TiledAddress(MicroTile tile, uint element_offset) {
    uint tile_split_slice = 0u;
    if (SPLIT) {
        tile_split_slice = element_offset / TILE_SPLIT_BYTES;
        element_offset %= TILE_SPLIT_BYTES;
    }
    const uint total = tile.base + tile.slice_bytes * tile_split_slice + element_offset;
    uint split_rotation = 0u;
    if (ARRAY_MODE == 4u || ARRAY_MODE == 12u || ARRAY_MODE == 6u || ARRAY_MODE == 11u) {
        split_rotation = (NUM_BANKS / 2u + 1u) * tile_split_slice;
    }
    const uint bank = (tile.bank ^ split_rotation) & (NUM_BANKS - 1u);
    const uint pipe_bits = Log2(NumPipes());
    return (total & 0xFFu) | tile.pipe << 8u | bank << (8u + pipe_bits) |
           (total >> 8u) << (8u + pipe_bits + NUM_BANK_BITS);
}

#else

MicroTile MicroTileOf(uint pitch, uint height, uint x, uint y, uint slice) {
    const uint micro_tile_bytes = 64u * MICRO_TILE_THICKNESS * PART_BITS * NUM_SAMPLES / 8u;
    MicroTile tile;
    tile.slice_bytes = (pitch * height * MICRO_TILE_THICKNESS * PART_BITS * NUM_SAMPLES + 7u) / 8u;
    tile.base = slice / MICRO_TILE_THICKNESS * tile.slice_bytes +
                ((y / 8u) * (pitch / 8u) + x / 8u) * micro_tile_bytes;
    tile.pipe = 0u;
    tile.bank = 0u;
    return tile;
}

uint TiledAddress(MicroTile tile, uint element_offset) {
    return tile.base + element_offset;
}

#endif

uint ElementAddress(MicroTile tile, uint x, uint y, uint slice) {
    return TiledAddress(tile, ElementOffset(PixelIndex(x, y, slice)));
}

// Elements of the mip that move: its whole elements, counted in parts.
uint MovedParts(uint m) {
    return info.mips[m].size / ELEMENT_BYTES * PARTS;
}

void MoveElement(MicroTile tile, uint mip_offset, uint x, uint y, uint slice, uint linear_index) {
    const uint tiled_index = (mip_offset + ElementAddress(tile, x, y, slice)) / PART_BYTES;
    if (tiled_index >= tiled_data.length() || linear_index >= linear_data.length()) {
        return;
    }
    if (IS_TILER != 0u) {
        tiled_data[tiled_index] = linear_data[linear_index];
    } else {
        linear_data[linear_index] = tiled_data[tiled_index];
    }
}

// Whether the two 32-bit parts at even x and x + 1 of a row are neighbours
// in the tiled layout too: x0 is the pixel index's lowest bit and each pixel
// holds one sample.
bool PairedParts() {
    return PART_BITS == 32u && (PixelOrder() & 0xFu) == 0u &&
           (MICRO_TILE_MODE != MICRO_DEPTH || NUM_SAMPLES == 1u);
}

// Moves parts x and x + 1 (x even) of a row whose mip offset and linear start
// are 8-byte aligned: the pair's tiled address is then too.
void MovePair(MicroTile tile, uint mip_offset, uint x, uint y, uint slice, uint linear_index) {
    const uint tiled_pair = (mip_offset + ElementAddress(tile, x, y, slice)) / 8u;
    const uint linear_pair = linear_index / 2u;
    if (tiled_pair >= tiled_pairs.length() || linear_pair >= linear_pairs.length()) {
        return;
    }
    if (IS_TILER != 0u) {
        tiled_pairs[tiled_pair] = linear_pairs[linear_pair];
    } else {
        linear_pairs[linear_pair] = tiled_pairs[tiled_pair];
    }
}

// Moves the elements x0 .. x0 + 7 of row y that lie inside the pitch and the
// mip's size.
void MoveRow(MicroTile tile, MipInfo mip, uint pitch, uint moved, uint linear_base, uint x0,
             uint y, uint slice) {
    if (y >= mip.height) {
        return;
    }
    // The row's first element among the mip's, then among all mips'.
    const uint first = (slice * mip.height + y) * pitch + x0;
    if (first >= moved) {
        return;
    }
    const uint linear_first = linear_base + first;
    const uint count = min(min(8u, pitch - x0), moved - first);
    // A whole row runs a loop of constant length: the compiler unrolls it and
    // folds each element's offset in its micro tile. The rest (a row's tail,
    // or pairs out of alignment) go one by one.
    uint done = 0u;
    if (PairedParts()) {
        // Whole pairs only: aligned, and both ranges an even number of parts.
        const uint odd = (mip.offset & 7u) | (linear_first & 1u) |
                         ((tiled_data.length() | linear_data.length()) & 1u);
        if (count == 8u && odd == 0u) {
            for (uint i = 0u; i < 8u; i += 2u) {
                MovePair(tile, mip.offset, x0 + i, y, slice, linear_first + i);
            }
            done = 8u;
        }
    } else if (count == 8u) {
        for (uint i = 0u; i < 8u; ++i) {
            MoveElement(tile, mip.offset, x0 + i, y, slice, linear_first + i);
        }
        done = 8u;
    }
    for (uint i = done; i < count; ++i) {
        MoveElement(tile, mip.offset, x0 + i, y, slice, linear_first + i);
    }
}

#if BITS != 128

// The tiled side in 32-byte chunks, the linear side in vectors of a tile's
// rows: one 8, 16 or 32-byte vector a row, 64-byte rows in two.
layout(std430, binding = 0) buffer TiledChunks {
    u64vec4 tiled_chunks[];
};
#if BITS == 8
#define ROW_VECTOR uint64_t
#define ROW_VECTOR_QWORDS 1u
#elif BITS == 16
#define ROW_VECTOR u64vec2
#define ROW_VECTOR_QWORDS 2u
#else
#define ROW_VECTOR u64vec4
#define ROW_VECTOR_QWORDS 4u
#endif
layout(std430, binding = 1) buffer LinearRows {
    ROW_VECTOR linear_rows[];
};

// A tile's 64 elements and a row's 8, in 64-bit words.
const uint TILE_QWORDS = 8u * PART_BYTES;
const uint ROW_QWORDS = PART_BYTES;
const uint TILE_CHUNKS = TILE_QWORDS / 4u;
const uint ROW_VECTORS = ROW_QWORDS / ROW_VECTOR_QWORDS;
const uint PARTS_PER_QWORD = 64u / PART_BITS;

uint64_t PartOf(uint64_t qword, uint k) {
#if BITS == 64
    return qword;
#else
    return (qword >> (PART_BITS * k)) & ((uint64_t(1) << PART_BITS) - uint64_t(1));
#endif
}

// Whether a slice of a micro tile is its 64 elements in pixel-index order
// without gaps: the six low index bits are x and y bits, one sample a pixel.
// Its 32-byte chunks then hold whole runs of elements (a tile split is a
// multiple of 64 bytes, a pipe and bank interleave of 256).
bool TileInChunks() {
    return MICRO_TILE_MODE != MICRO_THICK &&
           (MICRO_TILE_MODE != MICRO_DEPTH || NUM_SAMPLES == 1u);
}

// Moves the whole tile at (x0, y0, slice) through registers, its first row
// starting at part `linear_row0` of the linear side. False, with nothing
// moved, where a chunk or a row vector is out of alignment or out of its
// bound range: the tile then goes row by row.
bool MoveTileInRegisters(MicroTile tile, uint mip_offset, uint pitch, uint slice,
                         uint linear_row0) {
    // The slice's elements start past those of the tile's lower slices.
    const uint slice_offset = ElementOffset(PixelIndex(0u, 0u, slice));
    uint chunk_at[TILE_CHUNKS];
    uint spread = 0u;
    uint highest = 0u;
    [[unroll]] for (uint c = 0u; c < TILE_CHUNKS; ++c) {
        const uint address = mip_offset + TiledAddress(tile, slice_offset + 32u * c);
        spread |= address;
        highest = max(highest, address);
        chunk_at[c] = address / 32u;
    }
    const uint vector_bytes = ROW_VECTOR_QWORDS * 8u;
    const uint first_byte = linear_row0 * PART_BYTES;
    const uint pitch_bytes = pitch * PART_BYTES;
    if ((spread & 31u) != 0u || ((first_byte | pitch_bytes) & (vector_bytes - 1u)) != 0u) {
        return false;
    }
    const uint first_vector = first_byte / vector_bytes;
    const uint pitch_vectors = pitch_bytes / vector_bytes;
    if (highest / 32u >= uint(tiled_chunks.length()) ||
        first_vector + 7u * pitch_vectors + ROW_VECTORS > uint(linear_rows.length())) {
        return false;
    }

    uint64_t tiled[TILE_QWORDS];
    uint64_t linear[TILE_QWORDS];
    [[unroll]] for (uint i = 0u; i < TILE_QWORDS; ++i) {
        tiled[i] = uint64_t(0);
        linear[i] = uint64_t(0);
    }
    if (IS_TILER != 0u) {
        [[unroll]] for (uint y = 0u; y < 8u; ++y) {
            [[unroll]] for (uint v = 0u; v < ROW_VECTORS; ++v) {
                const ROW_VECTOR row = linear_rows[first_vector + y * pitch_vectors + v];
#if BITS == 8
                linear[y * ROW_QWORDS + v] = row;
#else
                [[unroll]] for (uint i = 0u; i < ROW_VECTOR_QWORDS; ++i) {
                    linear[y * ROW_QWORDS + v * ROW_VECTOR_QWORDS + i] = row[i];
                }
#endif
            }
        }
    } else {
        [[unroll]] for (uint c = 0u; c < TILE_CHUNKS; ++c) {
            const u64vec4 chunk = tiled_chunks[chunk_at[c]];
            [[unroll]] for (uint i = 0u; i < 4u; ++i) {
                tiled[4u * c + i] = chunk[i];
            }
        }
    }
    // The reordering: constant after unrolling, element (x, y) of the tile
    // is the pixel index's element.
    [[unroll]] for (uint y = 0u; y < 8u; ++y) {
        [[unroll]] for (uint x = 0u; x < 8u; ++x) {
            const uint p = PixelIndex(x, y, 0u);
            const uint at_linear = y * ROW_QWORDS + x / PARTS_PER_QWORD;
            const uint shift_linear = PART_BITS * (x % PARTS_PER_QWORD);
            const uint at_tiled = p / PARTS_PER_QWORD;
            const uint shift_tiled = PART_BITS * (p % PARTS_PER_QWORD);
            if (IS_TILER != 0u) {
                tiled[at_tiled] |= PartOf(linear[at_linear], x % PARTS_PER_QWORD) << shift_tiled;
            } else {
                linear[at_linear] |= PartOf(tiled[at_tiled], p % PARTS_PER_QWORD) << shift_linear;
            }
        }
    }
    if (IS_TILER != 0u) {
        [[unroll]] for (uint c = 0u; c < TILE_CHUNKS; ++c) {
            tiled_chunks[chunk_at[c]] = u64vec4(tiled[4u * c], tiled[4u * c + 1u],
                                                tiled[4u * c + 2u], tiled[4u * c + 3u]);
        }
    } else {
        [[unroll]] for (uint y = 0u; y < 8u; ++y) {
            [[unroll]] for (uint v = 0u; v < ROW_VECTORS; ++v) {
                const uint at = y * ROW_QWORDS + v * ROW_VECTOR_QWORDS;
#if BITS == 8
                const ROW_VECTOR row = linear[at];
#elif BITS == 16
                const ROW_VECTOR row = u64vec2(linear[at], linear[at + 1u]);
#else
                const ROW_VECTOR row =
                    u64vec4(linear[at], linear[at + 1u], linear[at + 2u], linear[at + 3u]);
#endif
                linear_rows[first_vector + y * pitch_vectors + v] = row;
            }
        }
    }
    return true;
}

#endif

void main() {
    const uint m = dispatch.mip;
    if (m >= min(info.num_mips, 16u)) {
        return;
    }
    const MipInfo mip = info.mips[m];
    const uint pitch = mip.pitch * PARTS;
    const uint x0 = gl_GlobalInvocationID.x * 8u;
    const uint y0 = gl_GlobalInvocationID.y * 8u;
    const uint slice = gl_GlobalInvocationID.z;
    if (x0 >= pitch || y0 >= mip.height) {
        return;
    }
    const uint moved = MovedParts(m);
    uint linear_base = 0u;
    for (uint i = 0u; i < m; ++i) {
        linear_base += MovedParts(i);
    }
    const MicroTile tile = MicroTileOf(pitch, mip.height, x0, y0, slice);
#if BITS != 128
    // A whole tile inside the pitch and the mip's size: its last element
    // moves.
    const uint row0 = (slice * mip.height + y0) * pitch + x0;
    if (TileInChunks() && x0 + 8u <= pitch && y0 + 8u <= mip.height &&
        row0 + 7u * pitch + 8u <= moved &&
        MoveTileInRegisters(tile, mip.offset, pitch, slice, linear_base + row0)) {
        return;
    }
#endif
    for (uint y = y0; y < y0 + 8u; ++y) {
        MoveRow(tile, mip, pitch, moved, linear_base, x0, y, slice);
    }
}
