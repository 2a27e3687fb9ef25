"""sRGB transfer functions of IEC 61966-2-1, for the FSR 4 decode and encode.

decode: for k = 0..255, "d <k> <linear>" for the 8-bit code k / 255.
encode: for i = 0..80, "e <i> <encoded>" for the linear value i / 64 - 0.125,
        clamped to 0..1 first.
"""
from fractions import Fraction


def to_linear(x):
    return x / Fraction(1292, 100) if x < Fraction(4045, 100000) else \
        ((x + Fraction(55, 1000)) / Fraction(1055, 1000)) ** 2.4


def to_srgb(x):
    x = min(max(x, Fraction(0)), Fraction(1))
    return 12.92 * x if x < Fraction(31308, 10000000) else 1.055 * float(x) ** (1 / 2.4) - 0.055


for k in range(256):
    print("d", k, f"{float(to_linear(Fraction(k, 255))):.12f}")
for i in range(81):
    print("e", i, f"{float(to_srgb(Fraction(i, 64) - Fraction(1, 8))):.12f}")
