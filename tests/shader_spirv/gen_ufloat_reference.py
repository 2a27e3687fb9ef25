"""Reference codes of the unsigned 11- and 10-bit floats of the B10G11R11
format for the packing rows: each 32-bit float goes to the closest finite
code (ties to the even code), negatives to 0, finite values past the largest
code to the largest, +infinity and NaN to their own codes. Prints one row
per value: the float's bits, its 11-bit and 10-bit codes, then the 32-bit
floats those codes stand for (exponent 31 keeps its mantissa as the float's
NaN payload)."""

import math
import struct
from fractions import Fraction


def f32(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def code_value(code, m):
    exponent, mantissa = code >> m, code & ((1 << m) - 1)
    if exponent == 0:
        return Fraction(mantissa, 1 << m) * Fraction(1, 1 << 14)
    return (1 + Fraction(mantissa, 1 << m)) * Fraction(2) ** (exponent - 15)


def to_ufloat(bits, m):
    value = f32(bits)
    if math.isnan(value):
        return (31 << m) + 1
    if value <= 0:
        return 0
    if math.isinf(value):
        return 31 << m
    exact = Fraction(value)
    finite = range(31 << m)  # every code below the infinity exponent
    return min(finite, key=lambda c: (abs(code_value(c, m) - exact), c & 1))


def decoded_bits(code, m):
    if code >> m == 31:
        return 0x7F800000 | (code & ((1 << m) - 1))
    return bits_of(float(code_value(code, m)))


def bits_of(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def main():
    tie = Fraction(1, 1 << 14)
    values = [
        0x00000000, 0x80000000, bits_of(1.0), bits_of(-1.0), bits_of(0.5),
        bits_of(65024.0), bits_of(64512.0), bits_of(65535.0), bits_of(70000.0),
        bits_of(131072.0), 0x7F7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000,
        bits_of(1 + 1 / 128), bits_of(1 + 3 / 128), bits_of(1 + 1 / 64), bits_of(1 + 3 / 64),
        bits_of(2 - 1 / 256), bits_of(2 - 1 / 128),
        bits_of(float(tie / 64)), bits_of(float(tie / 128)), bits_of(float(tie * 3 / 128)),
        bits_of(float(tie * Fraction(127, 128))), bits_of(float(tie * Fraction(63, 64))),
        bits_of(float(tie / 256)), bits_of(2.0 ** -15), bits_of(0.1), bits_of(3.14159265),
        bits_of(1000.7),
    ]
    for bits in values:
        uf11, uf10 = to_ufloat(bits, 6), to_ufloat(bits, 5)
        print(f"{{{bits:#010x}, {uf11:#05x}, {uf10:#05x}, "
              f"{decoded_bits(uf11, 6):#010x}, {decoded_bits(uf10, 5):#010x}}},")


if __name__ == "__main__":
    main()
