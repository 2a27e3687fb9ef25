#!/usr/bin/env python3
"""Expected fast-clear colours of colour targets, written from the formats'
definitions alone: IEEE half precision through struct's 'e' format, the
unsigned 11- and 10-bit floats from the Vulkan specification's packed-float
definition, normalised values as the float nearest 1 / (2^n - 1) (or
1 / (2^(n-1) - 1)) times the field, in single precision. Prints a C++ header
of cases for liverpool_to_vk_clear_test.cpp."""

import struct
import sys


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def bits(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def field(word, first, count):
    return (word >> first) & ((1 << count) - 1)


def signed(word, first, count):
    v = field(word, first, count)
    return v - (1 << count) if v >> (count - 1) else v


def unorm(v, n):
    return bits(f32(float(v) * f32(1.0 / ((1 << n) - 1))))


def snorm(v, n):
    return bits(f32(float(v) * f32(1.0 / ((1 << (n - 1)) - 1))))


def half(v):
    return bits(struct.unpack('<e', struct.pack('<H', v))[0])


def small_float(v, mantissa_bits):
    # Vulkan: unsigned 11/10-bit floats have a 5-bit exponent, bias 15.
    m = v & ((1 << mantissa_bits) - 1)
    e = v >> mantissa_bits
    if e == 31:
        return 0x7F800000 | m  # infinity or NaN, mantissa kept in the low bits
    if e == 0:
        return bits(m * 2.0 ** (-14 - mantissa_bits))
    return bits((1 + m / (1 << mantissa_bits)) * 2.0 ** (e - 15))


ONE = bits(1.0)
UNORM, SNORM, USCALED, UINT, SINT, FLOAT, SRGB_CODE = 0, 1, 2, 4, 5, 7, 6


def decode(fmt, num, c0, c1):
    """Slots R, G, B, A before the swizzle; None when unsupported."""
    a0 = 1 if num in (UINT, SINT) else ONE
    if fmt == 10:  # 8_8_8_8
        fs = [field(c0, 8 * i, 8) for i in range(4)]
        if num in (UINT, SINT):
            return fs
        if num == SNORM:
            return [snorm(signed(c0, 8 * i, 8), 8) for i in range(4)]
        if num in (UNORM, SRGB_CODE):
            return [unorm(v, 8) for v in fs]
        return None
    if fmt == 1:  # 8
        if num in (UINT, SINT):
            return [c0, 0, 0, a0]
        if num in (UNORM, SRGB_CODE):
            return [unorm(field(c0, 0, 8), 8), 0, 0, a0]
        return None
    if fmt == 2:  # 16
        if num in (UINT, SINT):
            return [c0, 0, 0, a0]
        return None
    if fmt == 3:  # 8_8
        if num in (UINT, SINT):
            return [field(c0, 0, 8), field(c0, 8, 8), 0, a0]
        return None
    if fmt == 4:  # 32
        return [c0, 0, 0, a0]
    if fmt == 5:  # 16_16
        if num == SNORM:
            return [snorm(signed(c0, 0, 16), 16), snorm(signed(c0, 16, 16), 16), 0, a0]
        return None
    if fmt == 6:  # 10_11_11
        return [small_float(field(c0, 0, 11), 6), small_float(field(c0, 11, 11), 6),
                small_float(field(c0, 22, 10), 5), a0]
    if fmt == 7:  # 11_11_10
        return [small_float(field(c0, 0, 10), 5), small_float(field(c0, 10, 11), 6),
                small_float(field(c0, 21, 11), 6), a0]
    if fmt == 8:  # 10_10_10_2
        if num == UNORM:
            return [unorm(field(c0, 0, 2), 2), unorm(field(c0, 2, 10), 10),
                    unorm(field(c0, 12, 10), 10), unorm(field(c0, 22, 10), 10)]
        return None
    if fmt == 9:  # 2_10_10_10
        if num == SNORM:
            return [snorm(signed(c0, 0, 10), 10), snorm(signed(c0, 10, 10), 10),
                    snorm(signed(c0, 20, 10), 10), snorm(signed(c0, 30, 2), 2)]
        return None
    if fmt == 12:  # 16_16_16_16
        if num == FLOAT:
            return [half(field(w, s, 16)) for w in (c0, c1) for s in (0, 16)]
        return None
    if fmt == 14:  # 32_32_32_32
        return [c0, c0, c0, c1]
    if fmt == 16:  # 5_6_5; blue reads eight bits
        return [unorm(field(c0, 0, 5), 5), unorm(field(c0, 5, 6), 6),
                unorm(field(c0, 11, 8), 5), a0]
    if fmt == 17:  # 1_5_5_5
        return [unorm(field(c0, 0, 5), 5), unorm(field(c0, 5, 5), 5),
                unorm(field(c0, 10, 5), 5), ONE if c0 >= 0x8000 else 0]
    if fmt == 18:  # 5_5_5_1
        return [ONE if c0 & 1 else 0, unorm(field(c0, 1, 5), 5), unorm(field(c0, 6, 5), 5),
                unorm(field(c0, 11, 5), 5)]
    if fmt == 19:  # 4_4_4_4
        return [unorm(field(c0, 4 * i, 4), 4) for i in range(4)]
    return None


# (format, number type, comp_swap, c0, c1, swizzle of the target: the decoded
# slot each output reads, '0' for Zero, '1' for One)
CASES = [
    (10, UNORM, 0, 0xFF00FF00, 0, 'RGBA'),
    (10, UNORM, 1, 0x40302010, 0, 'BGRA'),
    (10, SNORM, 0, 0x807F0181, 0, 'RGBA'),
    (10, UINT, 0, 0x04030201, 0, 'RGBA'),
    (10, USCALED, 0, 0x12345678, 0, 'RGBA'),
    (14, FLOAT, 0, 0x3FC00000, 0x40490FDB, 'RGBA'),
    (9, SNORM, 0, 0x000003FF, 0, 'RGBA'),
    (9, SNORM, 0, 0xC01FFE01, 0, 'RGBA'),
    (1, SRGB_CODE, 0, 0x00000080, 0, 'R000'),
    (1, UINT, 0, 0xDEADBEEF, 0, 'R000'),
    (2, SINT, 0, 0xFFFF8000, 0, 'R000'),
    (3, UINT, 0, 0x0000ABCD, 0, 'RG00'),
    (4, FLOAT, 0, 0xBF800000, 0, 'R000'),
    (5, SNORM, 0, 0x80007FFF, 0, 'RG00'),
    (6, FLOAT, 0, 0x7C1FF7C5, 0, 'RGB0'),
    (6, UINT, 0, 0x0000003F, 0, 'RGB0'),
    (7, FLOAT, 0, 0x3E0FC03F, 0, 'BGR0'),
    (8, UNORM, 0, 0xFFC00C03, 0, 'ABGR'),
    (12, FLOAT, 0, 0x3C00C000, 0x7BFF0001, 'RGBA'),
    (16, UNORM, 0, 0x0007FFFF, 0, 'BGR0'),
    (17, UNORM, 0, 0x0000FC21, 0, 'BGRA'),
    (17, UNORM, 0, 0x00007FFF, 0, 'BGRA'),
    (18, UNORM, 0, 0x0000F843, 0, 'RGBA'),
    (19, UNORM, 0, 0x0000F0A5, 0, 'GBAR'),
    (13, FLOAT, 0, 0x3F800000, 0, 'RGB0'),
    (15, UNORM, 0, 0x3F800000, 0, '0000'),
]


def main():
    out = ['// Generated by clear_values.py: {format, number type, comp_swap, c0, c1,',
           '// expected r, g, b, a bits, error}. Do not edit.', '']
    for fmt, num, swap, c0, c1, swizzle in CASES:
        slots = decode(fmt, num, c0, c1)
        error = slots is None
        if error:
            slots = [0, 0, 0, 1 if num in (UINT, SINT) else ONE]
        pick = {'R': slots[0], 'G': slots[1], 'B': slots[2], 'A': slots[3], '0': 0, '1': ONE}
        expected = [pick[c] for c in swizzle]
        out.append('{%du, %du, %du, 0x%08Xu, 0x%08Xu, {0x%08Xu, 0x%08Xu, 0x%08Xu, 0x%08Xu}, %s},'
                   % (fmt, num, swap, c0, c1, *expected, 'true' if error else 'false'))
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
