"""Typed-buffer round trips from the hardware's definition of each data and
number format: raw elements packed with struct (half floats with 'e'), the
small unsigned floats and the sRGB curve from the Khronos Data Format
Specification.

Writes one case a line:
  load DFMT NFMT BYTES E0 E1 E2 E3   (E: f32 bits, or 'nan', or '-' past the format)
  store DFMT NFMT I0 I1 I2 I3 BYTES NANMASK   (I: f32 bits; NANMASK: bits that
      hold a NaN's mantissa, which must be non-zero there and may be anything)
  gamma ENCODED LINEAR   (8-bit sRGB value and its linear value, decimal)
Fields are listed from the lowest bit; the first field is component x."""
import math
import struct
import sys

NAN = float("nan")
INF = float("inf")

# Data format: field widths from the lowest bit, and element bytes.
FORMATS = {
    1: [8], 2: [16], 3: [8, 8], 5: [16, 16], 6: [11, 11, 10], 9: [10, 10, 10, 2],
    10: [8, 8, 8, 8], 12: [16, 16, 16, 16], 4: [32], 11: [32, 32], 13: [32, 32, 32],
    14: [32, 32, 32, 32],
}
UNORM, SNORM, USCALED, SSCALED, UINT, SINT, SNORM_NZ, FLOAT = range(8)
NUMBER_FORMATS = {
    8: [UNORM, SNORM, USCALED, SSCALED, UINT, SINT, SNORM_NZ],
    16: [UNORM, SNORM, USCALED, SSCALED, UINT, SINT, SNORM_NZ, FLOAT],
    32: [UNORM, USCALED, SSCALED, UINT, SINT, FLOAT],
}


def number_formats(dfmt):
    if dfmt == 6:
        return [FLOAT]
    if dfmt == 9:
        return [UNORM, SNORM, USCALED, SSCALED, UINT, SINT]
    return NUMBER_FORMATS[FORMATS[dfmt][0]]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def signed(c, n):
    return c - (1 << n) if c >> (n - 1) else c


def round_even(x):
    return int(round(x))  # Python rounds halves to even


# The small unsigned floats: 5-bit exponent of bias 15, m mantissa bits.
def ufloat_to_float(c, m):
    e, f = c >> m, c & ((1 << m) - 1)
    if e == 31:
        return NAN if f else INF
    if e == 0:
        return math.ldexp(f, -14 - m)
    return math.ldexp(f + (1 << m), e - 15 - m)


def float_to_ufloat(x, m):
    if math.isnan(x):
        return (31 << m) | 1, (1 << m) - 1
    if x <= 0:
        return 0, 0
    if math.isinf(x):
        return 31 << m, 0
    e = max(math.frexp(x)[1] - 1, -14)
    bits = ((e + 14) << m) + round_even(math.ldexp(x, m - e))
    return min(bits, (30 << m) | ((1 << m) - 1)), 0


def read(c, n, nfmt):
    """The f32 a field of n bits reads as, or None for NaN."""
    if nfmt == UNORM:
        return f32(c / ((1 << n) - 1))
    if nfmt == SNORM:
        return f32(max(signed(c, n) / ((1 << (n - 1)) - 1), -1.0))
    if nfmt == USCALED:
        return f32(float(c))
    if nfmt == SSCALED:
        return f32(float(signed(c, n)))
    if nfmt == SNORM_NZ:
        return f32((2 * signed(c, n) + 1) / ((1 << n) - 1))
    if nfmt in (UINT, SINT):
        value = signed(c, n) if nfmt == SINT else c
        return struct.unpack("<f", struct.pack("<I", value & 0xFFFFFFFF))[0]
    if n == 16:
        return struct.unpack("<e", struct.pack("<H", c))[0]
    if n == 32:
        return struct.unpack("<f", struct.pack("<I", c))[0]
    return f32(ufloat_to_float(c, n - 5))


def write(x, n, nfmt):
    """The field of n bits an f32 stores as, and its NaN mantissa mask."""
    if nfmt == UNORM:
        return round_even(min(max(x, 0.0), 1.0) * ((1 << n) - 1)), 0
    if nfmt == SNORM:
        return round_even(min(max(x, -1.0), 1.0) * ((1 << (n - 1)) - 1)) & ((1 << n) - 1), 0
    if nfmt == SNORM_NZ:
        c = round_even((min(max(x, -1.0), 1.0) * ((1 << n) - 1) - 1) / 2)
        return c & ((1 << n) - 1), 0
    if nfmt in (USCALED, SSCALED):
        return int(x) & ((1 << n) - 1), 0
    if nfmt in (UINT, SINT):
        return f32_bits(x) & ((1 << n) - 1), 0
    if n == 16:
        if math.isnan(x):
            return 0x7E00, 0x3FF
        return struct.unpack("<H", struct.pack("<e", x))[0], 0
    if n == 32:
        return f32_bits(x), 0
    return float_to_ufloat(x, n - 5)


def load_fields(n, nfmt):
    """Raw field values that cover each number format's edges."""
    if nfmt == FLOAT and n == 16:
        return [0x0000, 0x8000, 0x3C00, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0x0001, 0x03FF,
                0x3555]
    if nfmt == FLOAT and n == 32:
        return [0, 0x80000000, 0x3F800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0x7FC00000, 1,
                0x00800000]
    if nfmt == FLOAT:
        m = n - 5
        return [0, 1, (1 << m) - 1, 1 << m, 15 << m, (30 << m) | ((1 << m) - 1), 31 << m,
                (31 << m) | 1, (1 << n) - 1]
    top = (1 << n) - 1
    values = [0, 1, top, top - 1, 1 << (n - 1), (1 << (n - 1)) - 1, (1 << n) // 3]
    if nfmt == UNORM and n == 32:
        values = [0, top, 1 << 31, 1 << 30]  # exact in f32 either way
    return sorted(set(values))


def store_values(n, nfmt):
    if nfmt == UNORM:
        return [0.0, -0.0, 1.0, 0.25, 2.0, -1.0, f32(1 / 3), f32(0.1)]
    if nfmt == SNORM:
        return [0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.25, f32(-1 / 3)]
    if nfmt == SNORM_NZ:
        scale = (1 << n) - 1
        return [1.0, -1.0, 2.0, -2.0, f32(3 / scale), f32(-5 / scale), f32(101 / scale)]
    if nfmt == USCALED:
        return [0.0, 1.0, 7.0, float((1 << min(n, 24)) - 1)]
    if nfmt == SSCALED:
        return [0.0, -1.0, 7.0, float((1 << (min(n, 24) - 1)) - 1), -float(1 << (min(n, 24) - 1))]
    if nfmt in (UINT, SINT):
        ints = [0, 1, (1 << n) - 1, 1 << (n - 1)]
        return [struct.unpack("<f", struct.pack("<I", i))[0] for i in ints]
    if n == 16:
        return [0.0, -0.0, 1.5, 65504.0, -65504.0, INF, -INF, math.ldexp(1, -24), f32(0.1), NAN]
    if n == 32:
        return [0.0, -0.0, 1.5, f32(3.4e38), INF, -INF, math.ldexp(1, -149), NAN]
    m = n - 5
    largest = ufloat_to_float((30 << m) | ((1 << m) - 1), m)
    return [0.0, -0.0, -1.0, 1.0, largest, 1e30, INF, -INF, math.ldexp(1, -14 - m),
            math.ldexp(1, -15), f32(0.1), f32(3.3e-6), NAN, -NAN]


def element_bytes(fields, widths):
    word = 0
    offset = 0
    for value, width in zip(fields, widths):
        word |= value << offset
        offset += width
    return word.to_bytes(offset // 8, "little").hex()


def in_bits(x):
    return f"{f32_bits(x):08x}"


def main():
    with open(sys.argv[1], "w") as out:
        for dfmt, widths in FORMATS.items():
            for nfmt in number_formats(dfmt):
                columns = [load_fields(n, nfmt) for n in widths]
                rows = max(len(c) for c in columns)
                for row in range(rows):
                    # Component i takes the list shifted by i, so every
                    # value reaches every position.
                    fields = [c[(row + i) % len(c)] for i, c in enumerate(columns)]
                    expected = []
                    for value, n in zip(fields, widths):
                        x = read(value, n, nfmt)
                        expected.append("nan" if math.isnan(x) else f"{f32_bits(x):08x}")
                    expected += ["-"] * (4 - len(expected))
                    out.write(f"load {dfmt} {nfmt} {element_bytes(fields, widths)} "
                              f"{' '.join(expected)}\n")
                columns = [store_values(n, nfmt) for n in widths]
                rows = max(len(c) for c in columns)
                for row in range(rows):
                    inputs = [c[(row + i) % len(c)] for i, c in enumerate(columns)]
                    # One NaN a case at most, so a NaN's mask proves that field.
                    if sum(math.isnan(x) for x in inputs) > 1:
                        inputs = [x if i == 0 or not math.isnan(x) else 0.0
                                  for i, x in enumerate(inputs)]
                    written = [write(x, n, nfmt) for x, n in zip(inputs, widths)]
                    inputs += [0.0] * (4 - len(inputs))
                    out.write(f"store {dfmt} {nfmt} {' '.join(in_bits(x) for x in inputs)} "
                              f"{element_bytes([w[0] for w in written], widths)} "
                              f"{element_bytes([w[1] for w in written], widths)}\n")
        for encoded in range(256):
            s = f32(encoded / 255)
            linear = s / 12.92 if s <= 0.04045 else ((s + 0.055) / 1.055) ** 2.4
            out.write(f"gamma {encoded} {linear!r}\n")


if __name__ == "__main__":
    main()
