#!/usr/bin/env python3
"""Tiled byte offsets of surface elements, from AMD's published address
library for the SI/CI generation (addrlib: ComputePixelIndexWithinMicroTile,
ComputeSurfaceAddrFromCoordMicroTiled, ComputeSurfaceAddrFromCoordMacroTiled,
the SI pipe from coordinates and the bank from coordinates), with a 256-byte
pipe interleave and a bank interleave of one.

The tile-mode rows and macro-tile modes are the hardware tables in
video_core/amdgpu (given as arguments); the macro mode of a tile mode at an
element size and sample count follows the library's tile-split rules.
Prints a C++ table of {tile mode, bits, samples, bank swizzle, pitch,
height, x, y, slice, offset} rows: every macro- and micro-tiled mode at 8 to
128 bits, sample 0 of a spread of elements over two slices (or slice
groups) of a surface two macro tiles wide and high.

With a third argument "chains", prints whole mip chains instead: per tiled
mode and element size, a surface two macro tiles (or 16 elements) wide and
high down to one element, two layers (or a volume of two slice groups),
bank swizzle 3. The library lays out a level after the first that is
narrower or lower than one macro tile in the 1D-tiled mode of the same
micro-tile kind (1D thin, or 1D thick for thick and extra-thick): the
level's pitch and height are then padded to micro tiles, the pitch further
until a slice group fills whole 256-byte pipe interleaves. Two tables: the
levels {tile mode, bits, level, micro fallback, pitch, height, offset, size}
and elements {tile mode, bits, level, x, y, slice, address from the surface
start}."""

import re
import sys

ARRAY_MODES = {
    'Array1DTiledThin1': 2, 'Array1DTiledThick': 3, 'Array2DTiledThin1': 4,
    'ArrayPrtTiledThin1': 5, 'ArrayPrt2DTiledThin1': 6, 'Array2DTiledThick': 7,
    'Array2DTiledXThick': 8, 'ArrayPrtTiledThick': 9, 'ArrayPrt2DTiledThick': 10,
    'ArrayPrt3DTiledThin1': 11, 'Array3DTiledThin1': 12, 'Array3DTiledThick': 13,
    'Array3DTiledXThick': 14, 'ArrayPrt3DTiledThick': 15,
}
THICKNESS = {3: 4, 7: 4, 8: 8, 9: 4, 10: 4, 13: 4, 14: 8, 15: 4}
MICRO_TILED = {2, 3}
PRT = {5, 6, 9, 10, 11, 15}
PRT_NO_ROTATION = {5, 9}            # PRT_TILED_THIN1, PRT_TILED_THICK
ROTATE_2D = {4, 7, 8}               # 2D_TILED_THIN1, _THICK, _XTHICK
ROTATE_3D = {12, 13, 14}            # 3D_TILED_THIN1, _THICK, _XTHICK
SPLIT_ROTATE = {4, 12, 6, 11}       # 2D/3D thin, PRT 2D/3D thin


def bit(v, n):
    return (v >> n) & 1


def pixel_index(micro, bpp, thickness, x, y, z):
    x0, x1, x2 = bit(x, 0), bit(x, 1), bit(x, 2)
    y0, y1, y2 = bit(y, 0), bit(y, 1), bit(y, 2)
    z0, z1, z2 = bit(z, 0), bit(z, 1), bit(z, 2)
    if micro != 'Thick':
        if micro == 'Display':
            order = {8: (x0, x1, x2, y1, y0, y2), 16: (x0, x1, x2, y0, y1, y2),
                     32: (x0, x1, y0, x2, y1, y2), 64: (x0, y0, x1, x2, y1, y2),
                     128: (y0, x0, x1, x2, y1, y2)}[bpp]
        else:  # non-displayable and depth sample order
            order = (x0, y0, x1, y1, x2, y2)
        b6, b7 = (z0, z1) if thickness > 1 else (0, 0)
    else:
        order = {8: (x0, y0, x1, y1, z0, z1), 16: (x0, y0, x1, y1, z0, z1),
                 32: (x0, y0, x1, z0, y1, z1), 64: (x0, y0, z0, x1, y1, z1),
                 128: (x0, y0, z0, x1, y1, z1)}[bpp]
        b6, b7 = x2, y2
    b8 = z2 if thickness == 8 else 0
    bits = list(order) + [b6, b7, b8]
    return sum(b << i for i, b in enumerate(bits))


def pipe_from_coord(cfg, x, y, slice_, array_mode, thickness):
    tx, ty = x // 8, y // 8
    x3, x4, x5 = bit(tx, 0), bit(tx, 1), bit(tx, 2)
    y3, y4, y5 = bit(ty, 0), bit(ty, 1), bit(ty, 2)
    if cfg == 'P2':
        bits, pipes = [x3 ^ y3], 2
    elif cfg == 'P8_32x32_8x16':
        bits, pipes = [x4 ^ y3 ^ x5, x3 ^ y4, x5 ^ y5], 8
    elif cfg == 'P8_32x32_16x16':
        bits, pipes = [x3 ^ y3 ^ x4, x4 ^ y4, x5 ^ y5], 8
    else:
        raise ValueError(cfg)
    pipe = sum(b << i for i, b in enumerate(bits))
    rotation = max(1, pipes // 2 - 1) * (slice_ // thickness) if array_mode in ROTATE_3D else 0
    return pipe ^ (rotation & (pipes - 1))


def bank_from_coord(x, y, slice_, array_mode, thickness, swizzle, split_slice, pipes, banks,
                    bank_width, bank_height):
    tx = x // 8 // (bank_width * pipes)
    ty = y // 8 // bank_height
    x3, x4, x5, x6 = bit(tx, 0), bit(tx, 1), bit(tx, 2), bit(tx, 3)
    y3, y4, y5, y6 = bit(ty, 0), bit(ty, 1), bit(ty, 2), bit(ty, 3)
    bits = {16: [x3 ^ y6, x4 ^ y5 ^ y6, x5 ^ y4, x6 ^ y3],
            8: [x3 ^ y5, x4 ^ y4 ^ y5, x5 ^ y3],
            4: [x3 ^ y4, x4 ^ y3],
            2: [x3 ^ y3]}[banks]
    bank = sum(b << i for i, b in enumerate(bits))
    if array_mode in ROTATE_2D:
        rotation = (banks // 2 - 1) * (slice_ // thickness)
    elif array_mode in ROTATE_3D:
        rotation = max(1, pipes // 2 - 1) * (slice_ // thickness) // pipes
    else:
        rotation = 0
    split_rotation = (banks // 2 + 1) * split_slice if array_mode in SPLIT_ROTATE else 0
    bank ^= swizzle + rotation
    bank ^= split_rotation
    return bank & (banks - 1)


class Mode:
    def __init__(self, row, macro_modes):
        name, value, array, micro, pipe, sample_split, split = row
        self.name, self.value, self.micro, self.pipe_cfg = name, value, micro, pipe
        self.array_mode = ARRAY_MODES[array]
        self.thickness = THICKNESS.get(self.array_mode, 1)
        self.sample_split, self.split = sample_split, split
        self.macro_modes = macro_modes
        self.pipes = 2 if pipe == 'P2' else 8

    def tile_split(self, bpp):
        if self.micro == 'Depth':
            return self.split
        tile_bytes_1x = bpp * 64 * self.thickness // 8
        return min(1024, max(256, self.sample_split * tile_bytes_1x))

    def macro(self, bpp, samples):
        tile_bytes_1x = bpp * 64 * self.thickness // 8
        split = max(64, min(self.tile_split(bpp), samples * tile_bytes_1x))
        index = (split // 64).bit_length() - 1 + (8 if self.array_mode in PRT else 0)
        return self.macro_modes[index]

    def macro_extent(self, bpp, samples):
        bank_width, bank_height, banks, aspect = self.macro(bpp, samples)
        return (8 * bank_width * self.pipes * aspect, 8 * bank_height * banks // aspect)

    def offset(self, bpp, samples, swizzle, pitch, height, x, y, slice_):
        k = self.thickness
        depth_order = self.micro == 'Depth'
        micro_bytes = 64 * k * bpp * samples // 8
        pixel = pixel_index(self.micro, bpp, k, x, y, slice_)
        element = (pixel * bpp * samples if depth_order else pixel * bpp) // 8
        if self.array_mode in MICRO_TILED:
            slice_bytes = (pitch * height * k * bpp * samples + 7) // 8
            return ((slice_ // k) * slice_bytes +
                    ((y // 8) * (pitch // 8) + x // 8) * micro_bytes + element)
        bank_width, bank_height, banks, aspect = self.macro(bpp, samples)
        split = self.tile_split(bpp)
        slices_per_tile, split_slice = 1, 0
        if micro_bytes > split and k == 1:
            slices_per_tile = micro_bytes // split
            split_slice = element // split
            element %= split
            micro_bytes = split
        mt_pitch = 8 * bank_width * self.pipes * aspect
        mt_height = 8 * bank_height * banks // aspect
        mt_bytes = micro_bytes * (mt_pitch // 8) * (mt_height // 8) // (self.pipes * banks)
        per_row = pitch // mt_pitch
        mt_offset = ((y // mt_height) * per_row + x // mt_pitch) * mt_bytes
        slice_bytes = per_row * (height // mt_height) * mt_bytes
        slice_offset = slice_bytes * (split_slice + slices_per_tile * (slice_ // k))
        tile_index = ((y // 8) % bank_height) * bank_width + ((x // 8) // self.pipes) % bank_width
        total = slice_offset + mt_offset + element + tile_index * micro_bytes
        if self.array_mode in PRT_NO_ROTATION:
            x %= mt_pitch
            y %= mt_height
        pipe = pipe_from_coord(self.pipe_cfg, x, y, slice_, self.array_mode, k)
        bank = bank_from_coord(x, y, slice_, self.array_mode, k, swizzle, split_slice, self.pipes,
                               banks, bank_width, bank_height)
        pipe_bits = self.pipes.bit_length() - 1
        bank_bits = banks.bit_length() - 1
        return ((total & 0xFF) | (pipe << 8) | (bank << (8 + pipe_bits)) |
                ((total >> 8) << (8 + pipe_bits + bank_bits)))


FALLBACK = {'Display': 'Display1DThin', 'Depth': 'Depth1DThin', 'Thin': 'Thin1DThin',
            'Thick': 'Thick1DThick'}


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def chain_levels(modes, mode, bpp, width, height, depth, layers):
    """The levels of a mip chain down to one element: (level, mode the level
    is laid out in, whether that is the micro-tiled fallback, pitch, padded
    height, slices, offset, size)."""
    macro = mode.array_mode not in MICRO_TILED
    if macro:
        mt_w, mt_h = mode.macro_extent(bpp, 1)
    offset = 0
    for level in range(max(width, height, depth).bit_length()):
        w, h = max(1, width >> level), max(1, height >> level)
        d = max(1, depth >> level)
        fallback = macro and level > 0 and (w < mt_w or h < mt_h)
        level_mode = modes[FALLBACK[mode.micro]] if fallback else mode
        k = level_mode.thickness
        d = align(d, k)
        if level_mode.array_mode in MICRO_TILED:
            pitch, padded_h = align(w, 8), align(h, 8)
            while pitch * padded_h * bpp // 8 * k % 256:
                pitch += 8
        else:
            pitch, padded_h = align(w, mt_w), align(h, mt_h)
        size = pitch * padded_h * bpp // 8 * d * layers
        yield level, level_mode, fallback, pitch, padded_h, d * layers, offset, size
        offset += size


def chains(modes):
    levels_out = ['#define ZOV_CHAIN_LEVELS \\']
    points_out = ['#define ZOV_CHAIN_ELEMENTS \\']
    swizzle = 3
    for mode in modes.values():
        for bpp in (8, 16, 32, 64, 128):
            if mode.array_mode not in MICRO_TILED:
                mt_w, mt_h = mode.macro_extent(bpp, 1)
                width, height = 2 * mt_w, 2 * mt_h
            else:
                width, height = 16, 16
            volume = mode.thickness > 1
            depth = 2 * mode.thickness if volume else 1
            layers = 1 if volume else 2
            seed = mode.value * 131 + bpp
            for (level, level_mode, fallback, pitch, padded_h, slices, offset,
                 size) in chain_levels(modes, mode, bpp, width, height, depth, layers):
                w, h = max(1, width >> level), max(1, height >> level)
                levels_out.append('    {%d, %d, %d, %d, %d, %d, %d, %d}, /* %s */ \\' % (
                    mode.value, bpp, level, int(fallback), pitch, padded_h, offset, size,
                    mode.name))
                points = {(0, 0, 0), (w - 1, h - 1, slices - 1)}
                for _ in range(12):
                    seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
                    points.add((seed % w, (seed >> 8) % h, (seed >> 16) % slices))
                for x, y, z in sorted(points):
                    address = offset + level_mode.offset(bpp, 1, swizzle, pitch, padded_h,
                                                         x, y, z)
                    points_out.append('    {%d, %d, %d, %d, %d, %d, %du}, \\' % (
                        mode.value, bpp, level, x, y, z, address))
    return levels_out + [''] + points_out + ['']


def load(tile_modes_inc, macro_modes_inc):
    """The tile-mode rows and the macro-tile modes of the hardware tables."""
    rows = []
    for line in open(tile_modes_inc):
        m = re.match(r'ZOV_TILE_MODE\((\w+), (\d+), (\w+), (\w+), (\w+), (\d+), (\d+)\)', line)
        if m:
            g = m.groups()
            rows.append((g[0], int(g[1]), g[2], g[3], g[4], int(g[5]), int(g[6])))
    macro_modes = {}
    for line in open(macro_modes_inc):
        m = re.match(r'ZOV_MACRO_TILE_MODE\((\w+), (\d+), (\d+), (\d+), (\d+), (\d+)\)', line)
        if m:
            _, value, bank_height, banks, aspect, _ = m.groups()
            macro_modes[int(value)] = (1, int(bank_height), int(banks), int(aspect))
    return rows, macro_modes


def tiled_modes(tile_modes_inc, macro_modes_inc):
    """Every tiled mode by name."""
    rows, macro_modes = load(tile_modes_inc, macro_modes_inc)
    return {row[0]: Mode(row, macro_modes) for row in rows if row[2] in ARRAY_MODES}


def main(tile_modes_inc, macro_modes_inc, what='elements'):
    rows, macro_modes = load(tile_modes_inc, macro_modes_inc)
    out = ['// Generated by tiling_address_model.py. Do not edit.', '']
    if what == 'chains':
        modes = tiled_modes(tile_modes_inc, macro_modes_inc)
        sys.stdout.write('\n'.join(out + chains(modes)) + '\n')
        return
    for row in rows:
        if row[2] not in ARRAY_MODES:
            continue  # linear
        mode = Mode(row, macro_modes)
        for bpp in (8, 16, 32, 64, 128):
            for samples, swizzle in ((1, 0), (1, 5), (2, 0)):
                if mode.array_mode in MICRO_TILED:
                    pitch, height = 64, 32
                else:
                    w, h = mode.macro_extent(bpp, samples)
                    pitch, height = 2 * w, 2 * h
                slices = 2 * mode.thickness
                seed = mode.value * 7919 + bpp * 31 + samples * 7 + swizzle
                points = [(0, 0, 0), (pitch - 1, height - 1, slices - 1)]
                for i in range(40):
                    seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
                    points.append((seed % pitch, (seed >> 8) % height, (seed >> 16) % slices))
                for x, y, s in points:
                    off = mode.offset(bpp, samples, swizzle, pitch, height, x, y, s)
                    out.append('{%d, %d, %d, %d, %d, %d, %d, %d, %d, %du}, // %s' % (
                        mode.value, bpp, samples, swizzle, pitch, height, x, y, s, off,
                        mode.name))
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main(*sys.argv[1:4])
