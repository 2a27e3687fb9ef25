#!/usr/bin/env python3
"""Cases for scissor_coverage_test.cpp: scissor register words as the guest
writes them, and the pixels of a 64x64 target that a draw covering the whole
target lights. A pixel is lit when it lies inside every scissor rectangle
(top-left inclusive, bottom-right exclusive): the screen scissor as it is,
the window and generic scissors moved by the window offset unless the
window scissor's bit 31 disables it (sums wrapping at 16 bits), the
viewport's own scissor when PA_SC_MODE_CNTL_0 bit 1 enables it, and the
target itself. The rectangle of lit pixels is printed as x0, y0, x1, y1
(empty: all zero). Prints a C++ header."""

TARGET = 64


def s16(value):
    return ((value + 0x8000) & 0xFFFF) - 0x8000


def corner15(x, y, disable=False):
    return (x & 0x7FFF) | ((y & 0x7FFF) << 16) | (0x80000000 if disable else 0)


def screen_corner(x, y):
    return (x & 0xFFFF) | ((y & 0xFFFF) << 16)


def case(name, screen, window, generic, offset=(0, 0), disable=False, vport=None):
    ox, oy = (0, 0) if disable else offset
    rects = [screen,
             [s16(window[0] + ox), s16(window[1] + oy), s16(window[2] + ox), s16(window[3] + oy)],
             [s16(generic[0] + ox), s16(generic[1] + oy), s16(generic[2] + ox),
              s16(generic[3] + oy)],
             [0, 0, TARGET, TARGET]]
    if vport is not None:
        rects.append(vport)
    lit = [(x, y) for y in range(TARGET) for x in range(TARGET)
           if all(r[0] <= x < r[2] and r[1] <= y < r[3] for r in rects)]
    if lit:
        box = (min(x for x, _ in lit), min(y for _, y in lit),
               max(x for x, _ in lit) + 1, max(y for _, y in lit) + 1)
        assert len(lit) == (box[2] - box[0]) * (box[3] - box[1])
    else:
        box = (0, 0, 0, 0)
    words = [screen_corner(screen[0], screen[1]), screen_corner(screen[2], screen[3]),
             corner15(window[0], window[1], disable), corner15(window[2], window[3]),
             corner15(generic[0], generic[1]), corner15(generic[2], generic[3]),
             (offset[0] & 0xFFFF) | ((offset[1] & 0xFFFF) << 16),
             2 if vport is not None else 0,
             corner15(vport[0], vport[1]) if vport else 0,
             corner15(vport[2], vport[3]) if vport else 0]
    return name, words, box


def main():
    full = [0, 0, TARGET, TARGET]
    cases = [
        case("whole target", full, full, full),
        case("offset moves window and generic, not screen", [0, 0, 40, 40], [10, 10, 50, 30],
             full, offset=(-4, 6)),
        case("offset disabled", [0, 0, 40, 40], [10, 10, 50, 30], full, offset=(-4, 6),
             disable=True),
        case("top-left right of bottom-right", full, [30, 0, 20, 64], full),
        case("negative top-left clipped", [-100, -100, 64, 64], [0, 0, 20, 30], full,
             offset=(-5, -8)),
        case("viewport scissor", full, full, full, vport=[8, 4, 24, 40]),
        case("sum wraps at 16 bits", full, [0, 0, 0x7FFF, 64], full, offset=(1, 0)),
        case("screen scissor beyond the target", [16, 20, 500, 600], full, [0, 0, 0x7FFF, 0x7FFF]),
    ]
    print('// Made by scissor_coverage.py.')
    print('#pragma once')
    print('#include <array>')
    print('namespace ScissorCoverage {')
    print(f'constexpr unsigned kTarget = {TARGET};')
    print('struct Case {')
    print('    const char* name;')
    print('    // screen TL, BR; window TL, BR; generic TL, BR; window offset; mode control;')
    print('    // viewport scissor 0 TL, BR.')
    print('    std::array<unsigned, 10> words;')
    print('    std::array<unsigned, 4> lit; // x0, y0, x1, y1')
    print('};')
    print('constexpr Case kCases[] = {')
    for name, words, box in cases:
        print(f'    {{"{name}", {{' + ', '.join(f'{w:#x}u' for w in words) + '}, {' +
              ', '.join(str(v) for v in box) + '}},')
    print('};')
    print('} // namespace ScissorCoverage')


main()
