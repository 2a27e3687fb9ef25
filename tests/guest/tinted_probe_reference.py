#!/usr/bin/env python3
"""The tinted draw probe: three textured triangles, each multiplied by a tint.

Usage: tinted_probe_reference.py SCENE.h EXPECTED.raw

The draw probe's triangle and texture (draw_probe_reference.py), drawn three
times side by side; each pixel's texel is multiplied channel by channel by
its triangle's tint, whose channels are 0 or 1, so the sRGB round trip gives
the texel's byte back or 0. Writes the three triangles' vertices and tints as
a header and the 1920x1080 display buffer they leave (R, G, B, A bytes, row
by row) over the background.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import draw_probe_reference as probe  # noqa: E402

# Each triangle is the probe's, moved by whole texels: its vertices and its
# texture origin move together.
SHIFTS = [(-600, -200), (0, 0), (600, 200)]
TINTS = [(1.0, 0.0, 1.0, 1.0), (0.0, 1.0, 1.0, 1.0), (1.0, 1.0, 0.0, 0.0)]


def triangle(shift):
    """The guest's vertices of one triangle: clip x, y, texture u, v."""
    dx, dy = shift
    vertices = []
    for x, y in probe.VERTICES:
        cx, cy, _, _ = probe.clip_vertex(x + dx, y + dy)
        _, _, u, v = probe.clip_vertex(x, y)
        vertices.append((cx, cy, u, v))
    return vertices


def main():
    scene_h, expected = sys.argv[1:]
    pixels = bytearray(bytes(probe.BACKGROUND) * (probe.WIDTH * probe.HEIGHT))
    count = 0
    triangles = []
    for shift, tint in zip(SHIFTS, TINTS):
        vertices = triangle(shift)
        triangles.append(vertices)
        fixed = [probe.window_fixed(v) for v in vertices]
        for (x, y), (fx, fy) in zip(probe.VERTICES, fixed):
            wanted = ((x + shift[0]) * probe.SUBPIXELS, (y + shift[1]) * probe.SUBPIXELS)
            assert (fx, fy) == wanted, "a vertex moved off its grid point"
        origin = (probe.ORIGIN[0] + shift[0], probe.ORIGIN[1] + shift[1])
        for px, py in probe.covered(fixed):
            i = (px - origin[0]) // probe.TEXEL_PIXELS
            j = (py - origin[1]) // probe.TEXEL_PIXELS
            i = min(max(i, 0), probe.TEXTURE_SIZE - 1)
            j = min(max(j, 0), probe.TEXTURE_SIZE - 1)
            texel = probe.texel(i, j)
            at = (py * probe.WIDTH + px) * 4
            pixels[at:at + 4] = bytes(int(c * t) for c, t in zip(texel, tint))
            count += 1
    with open(expected, "wb") as f:
        f.write(pixels)

    lines = [
        "// Written by tinted_probe_reference.py: do not edit.",
        "#pragma once",
        "",
        f"#define TINTED_COVERED_PIXELS {count}",
        "// Per triangle and vertex: clip-space x, y, texture u, v as float bits.",
        "static const unsigned int tinted_vertices[3][3][4] = {",
    ]
    for vertices in triangles:
        lines.append("    {")
        for v in vertices:
            lines.append("        {%s}," % ", ".join(f"0x{probe.f32_bits(c):08X}" for c in v))
        lines.append("    },")
    lines.append("};")
    lines.append("// Per triangle: the tint's R, G, B, A as float bits.")
    lines.append("static const unsigned int tinted_tints[3][4] = {")
    for tint in TINTS:
        lines.append("    {%s}," % ", ".join(f"0x{probe.f32_bits(c):08X}" for c in tint))
    lines.append("};")
    lines.append("")
    with open(scene_h, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
