#!/usr/bin/env python3
"""The draw probe's scene and the pixels the hardware draws from it.

Usage: draw_probe_reference.py SCENE.h APP0_DIR TILE_MODES_INC MACRO_TILE_MODES_INC

Writes the scene's constants as the guest program's header and, into the
game folder, texture.raw and expected.raw. The texture is a 256x256 mip
chain in the 2D thin tiled mode, its bytes laid out by the model of AMD's
address library (tests/amdgpu/tiling_address_model.py, over the hardware
tile tables given): a level smaller than one macro tile, as the sampled
level 2 (64x64) is, lies in micro tiles. expected.raw is the 1920x1080
display buffer (R, G, B, A bytes, row by row) after the guest's one
textured triangle is drawn over the background. The triangle is rasterised
as the rasteriser does it: a pixel is covered when its centre is inside, or
on a top or left edge, with the vertices snapped to the 1/256-pixel grid;
the texture, viewed from level 2 on, is sampled at the pixel centre with
the nearest texel of that level. The texture and the target are sRGB: a
texel's bytes come back as written.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'amdgpu'))
import tiling_address_model as tiling  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
BACKGROUND = (30, 60, 90, 255)
TEXTURE_SIZE = 64  # of the sampled level
TEXEL_PIXELS = 4  # one texel covers 4x4 pixels
SAMPLED_LEVEL = 2
BASE_SIZE = TEXTURE_SIZE << SAMPLED_LEVEL
TILE_MODE = 'Thin2DThin'
TEXEL_BITS = 32
ORIGIN = (832, 420)  # the pixel where texture coordinate (0, 0) lies
SPAN = TEXTURE_SIZE * TEXEL_PIXELS
# In pixels, on the 1/16 grid. The top edge and the left (diagonal) edge run
# through pixel centres, which they cover; the right edge does too, which it
# does not.
VERTICES = [(832.5, 420.5), (1088.5, 420.5), (1088.5, 676.5)]
# A game's full-screen viewport: window = ndc * scale + offset.
X_SCALE, X_OFFSET = WIDTH / 2, WIDTH / 2
Y_SCALE, Y_OFFSET = -HEIGHT / 2, HEIGHT / 2
SUBPIXELS = 256


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def f32_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def texel(i, j):
    """The sampled level's bytes at column i, row j: gradients and a checker."""
    checker = ((i // 8) + (j // 8)) % 2
    return (i * 4 + 2, j * 4 + 1, 40 + checker * 180, 255)


def level_texel(level, i, j):
    """Any level's bytes: the other levels are flat colours of their own."""
    if level == SAMPLED_LEVEL:
        return texel(i, j)
    return (200, 20 * level, 90, 255)


def tiled_texture(tile_modes_inc, macro_modes_inc):
    """The whole mip chain's bytes, each texel where the model puts it."""
    modes = tiling.tiled_modes(tile_modes_inc, macro_modes_inc)
    mode = modes[TILE_MODE]
    levels = list(tiling.chain_levels(modes, mode, TEXEL_BITS, BASE_SIZE, BASE_SIZE, 1, 1))
    last = levels[-1]
    data = bytearray(last[6] + last[7])
    for level, level_mode, _, pitch, height, _, offset, _ in levels:
        size = BASE_SIZE >> level
        for j in range(size):
            for i in range(size):
                at = offset + level_mode.offset(TEXEL_BITS, 1, 0, pitch, height, i, j, 0)
                data[at:at + 4] = bytes(level_texel(level, i, j))
    return mode.value, len(levels), data


def clip_vertex(x, y):
    """The guest's vertex: position in clip space, texture coordinates."""
    return (f32((x - X_OFFSET) / X_SCALE), f32((y - Y_OFFSET) / Y_SCALE),
            f32((x - ORIGIN[0]) / SPAN), f32((y - ORIGIN[1]) / SPAN))


def window_fixed(vertex):
    """The vertex's window position in 1/256 pixels, as the rasteriser snaps it."""
    nx, ny = vertex[0], vertex[1]
    x = f32(f32(nx * X_SCALE) + X_OFFSET)
    y = f32(f32(ny * Y_SCALE) + Y_OFFSET)
    return round(x * SUBPIXELS), round(y * SUBPIXELS)


def covered(points):
    """The pixels whose centres the triangle covers (top-left rule)."""
    (ax, ay), (bx, by), (cx, cy) = points
    if (bx - ax) * (cy - ay) - (by - ay) * (cx - ax) < 0:
        points = [points[0], points[2], points[1]]
    edges = []
    for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1]):
        dx, dy = x1 - x0, y1 - y0
        # Inside is where the edge function is positive (y grows downwards).
        # A top edge is horizontal with the inside below; a left edge has
        # the inside to its right.
        edges.append((x0, y0, dx, dy, dy < 0 or (dy == 0 and dx > 0)))
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    half = SUBPIXELS // 2
    for py in range(min(ys) // SUBPIXELS, max(ys) // SUBPIXELS + 1):
        for px in range(min(xs) // SUBPIXELS, max(xs) // SUBPIXELS + 1):
            sx, sy = px * SUBPIXELS + half, py * SUBPIXELS + half
            inside = True
            for x0, y0, dx, dy, top_left in edges:
                e = dx * (sy - y0) - dy * (sx - x0)
                if e < 0 or (e == 0 and not top_left):
                    inside = False
                    break
            if inside:
                yield px, py


def main():
    scene_h, app0, tile_modes_inc, macro_modes_inc = sys.argv[1:]
    tile_mode, levels, texture = tiled_texture(tile_modes_inc, macro_modes_inc)
    vertices = [clip_vertex(x, y) for x, y in VERTICES]
    fixed = [window_fixed(v) for v in vertices]
    for (x, y), (fx, fy) in zip(VERTICES, fixed):
        assert (fx, fy) == (x * SUBPIXELS, y * SUBPIXELS), "a vertex moved off its grid point"
    pixels = bytearray(bytes(BACKGROUND) * (WIDTH * HEIGHT))
    count = 0
    for px, py in covered(fixed):
        i = (px - ORIGIN[0]) // TEXEL_PIXELS
        j = (py - ORIGIN[1]) // TEXEL_PIXELS
        i = min(max(i, 0), TEXTURE_SIZE - 1)
        j = min(max(j, 0), TEXTURE_SIZE - 1)
        at = (py * WIDTH + px) * 4
        pixels[at:at + 4] = bytes(texel(i, j))
        count += 1
    os.makedirs(app0, exist_ok=True)
    with open(os.path.join(app0, "expected.raw"), "wb") as f:
        f.write(pixels)
    with open(os.path.join(app0, "texture.raw"), "wb") as f:
        f.write(texture)

    lines = [
        "// Written by draw_probe_reference.py: do not edit.",
        "#pragma once",
        "",
        f"#define SCENE_WIDTH {WIDTH}",
        f"#define SCENE_HEIGHT {HEIGHT}",
        f"#define SCENE_COVERED_PIXELS {count}",
        "// The texture: a mip chain of BASE_SIZE squared 8_8_8_8 texels in the tile",
        "// mode, viewed from the sampled level (SCENE_TEXTURE_SIZE squared) on; its",
        "// tiled bytes are texture.raw in the game folder.",
        f"#define SCENE_TEXTURE_SIZE {TEXTURE_SIZE}",
        f"#define SCENE_TEXTURE_BASE_SIZE {BASE_SIZE}",
        f"#define SCENE_TEXTURE_LEVELS {levels}",
        f"#define SCENE_SAMPLED_LEVEL {SAMPLED_LEVEL}",
        f"#define SCENE_TEXTURE_TILE_MODE {tile_mode}",
        f"#define SCENE_TEXTURE_BYTES {len(texture)}",
        "static const unsigned char scene_background[4] = {%s};" % ", ".join(map(str, BACKGROUND)),
        "// Viewport scale and offset (x, y) as float bits.",
        "static const unsigned int scene_viewport[4] = {0x%08X, 0x%08X, 0x%08X, 0x%08X};"
        % tuple(f32_bits(v) for v in (X_SCALE, X_OFFSET, Y_SCALE, Y_OFFSET)),
        "// Per vertex: clip-space x, y, texture u, v as float bits.",
        "static const unsigned int scene_vertices[3][4] = {",
    ]
    for v in vertices:
        lines.append("    {%s}," % ", ".join(f"0x{f32_bits(c):08X}" for c in v))
    lines.append("};")
    lines.append("")
    with open(scene_h, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
