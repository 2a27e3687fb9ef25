"""The post-processing pass's colour transfer for one channel value, in
double precision from its definition: prints one output per input value.
Arguments: gamma hdr srgb_input value..."""
import struct
import sys


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


gamma, hdr, srgb = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
# The decoder's threshold is the single-precision product, tested before decoding.
threshold = f32(f32(0.0031308) * f32(12.92))
for value in map(float, sys.argv[4:]):
    x = value
    if not hdr:
        if srgb:
            x = x / 12.92 if x < threshold else (max(x + 0.055, 0.0) / 1.055) ** 2.4
        x = (x * 12.92) / gamma if x < 0.0031308 else 1.055 * x ** (1.0 / (3.4 - gamma)) - 0.055
    print(repr(x))
