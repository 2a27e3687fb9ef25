#!/usr/bin/env python3
"""Points for vertex_points_test.cpp: each vertex's position and offset as
single-precision floats, and the pixel the Vulkan viewport transform puts
their sum in (x_f = (x + 1) * width / 2 + x0, likewise y), chosen a quarter
pixel or more away from every pixel edge so that rounding cannot move it.
Prints a C++ header."""

import math
import random
import struct

TARGET = 32
VIEWPORT = (4.0, 2.0, 24.0, 28.0)  # x, y, width, height
COUNT = 12


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def literal(x):
    return float.hex(f32(x)) + 'f'


def main():
    rng = random.Random(55)
    x0, y0, width, height = VIEWPORT
    positions, offsets, pixels = [], [], []
    while len(pixels) < COUNT:
        ndc = [rng.uniform(-0.97, 0.97), rng.uniform(-0.97, 0.97)]
        position = [f32(rng.uniform(-1.0, 1.0)) for _ in ndc]
        offset = [f32(n - p) for n, p in zip(ndc, position)]
        total = [f32(p + o) for p, o in zip(position, offset)]
        frame = [(total[0] + 1.0) * width / 2 + x0, (total[1] + 1.0) * height / 2 + y0]
        pixel = tuple(math.floor(f) for f in frame)
        if any(abs(f - p - 0.5) > 0.25 for f, p in zip(frame, pixel)) or pixel in pixels:
            continue
        positions.append(position)
        offsets.append(offset)
        pixels.append(pixel)

    print('// Made by vertex_points.py.')
    print('#pragma once')
    print('#include <array>')
    print('namespace VertexPoints {')
    print(f'constexpr unsigned kTarget = {TARGET};')
    print(f'constexpr unsigned kCount = {COUNT};')
    print('constexpr std::array<float, 4> kViewport{' +
          ', '.join(literal(v) for v in VIEWPORT) + '};')
    print('// x, y and a word the shader does not read: a 12-byte stride.')
    print('constexpr std::array<float, kCount * 3> kPositions{')
    for i, (x, y) in enumerate(positions):
        print(f'    {literal(x)}, {literal(y)}, {float(i + 100)}f,')
    print('};')
    print('constexpr std::array<float, kCount * 2> kOffsets{')
    for x, y in offsets:
        print(f'    {literal(x)}, {literal(y)},')
    print('};')
    print('constexpr std::array<std::array<unsigned, 2>, kCount> kPixels{{')
    for x, y in pixels:
        print(f'    {{{x}, {y}}},')
    print('}};')
    print('} // namespace VertexPoints')


main()
