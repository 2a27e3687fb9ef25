"""Reference values for the upscaler's frame start, computed exactly.

render: for each output size and preset scale, "<out_w> <out_h> <preset> <w> <h>",
        the render size 2 x max(round(side / scale / 2), 1) with halves away
        from zero.
halton: for i = 1..256, "<i> <H2(i)> <H3(i)>" as exact radical inverses.
"""
import sys
from decimal import Decimal, ROUND_HALF_UP
from fractions import Fraction

OUTPUTS = [(1280, 720), (1920, 1080), (2560, 1440), (3840, 2160), (2560, 1080),
           (3440, 1440), (3840, 1600), (3840, 1080), (5120, 1440), (5120, 2160),
           (640, 480), (800, 600), (1024, 768), (1366, 768), (1600, 900)]
SCALES = ["1.0", "1.5", "1.7", "2.0", "3.0"]


def render_side(side, scale):
    half = (Decimal(side) / Decimal(scale) / 2).quantize(Decimal(1), rounding=ROUND_HALF_UP)
    return 2 * max(int(half), 1)


def radical_inverse(index, base):
    result = Fraction(0)
    fraction = Fraction(1, base)
    while index > 0:
        result += fraction * (index % base)
        index //= base
        fraction /= base
    return result


if sys.argv[1] == "render":
    for width, height in OUTPUTS:
        for preset, scale in enumerate(SCALES):
            print(width, height, preset, render_side(width, scale), render_side(height, scale))
else:
    for i in range(1, 257):
        print(i, f"{float(radical_inverse(i, 2)):.12f}", f"{float(radical_inverse(i, 3)):.12f}")
