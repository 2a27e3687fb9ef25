#!/usr/bin/env python3
"""Compute programs that run single instructions on a device, with the
results written from the Sea Islands ISA definitions: the unsigned SOPK
compares (16-bit immediate zero-extended), S_WQM_B64, the legacy
multiply-adds (a zero factor gives 0 even against infinity or NaN),
V_MADAK_F32 (multiply rounded, then add, as V_MAD_F32) and the image swap,
increment and decrement.

Every program reads its inputs from the buffer whose V# is in s[0:3] and
writes its results into the same buffer; the image programs find a 2D
32-bit unsigned image's T# in s[4:11]. Lane i of a vector program is
invocation i of one workgroup (v0 holds it).

Usage: gcn_rows.py OUT.s OUT_expected.txt

The expected file has, per program: "program NAME LANES", then
"buffer BEFORE... -> AFTER..." and, for the image programs,
"image WIDTH HEIGHT BEFORE... -> AFTER..." (words in hex; "nan" for any
single-precision NaN)."""
import math
import struct
import sys

M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1
OUT = 64  # the first result word of the scalar programs


def fb(bits):
    return struct.unpack("<f", struct.pack("<I", bits & M32))[0]


def bf(x):
    """A double rounded once to single precision, as bits."""
    if math.isnan(x):
        return "nan"
    try:
        return struct.unpack("<I", struct.pack("<f", x))[0]
    except OverflowError:
        return 0x7F800000 if x > 0 else 0xFF800000


class Program:
    def __init__(self, name, lanes=1):
        self.name, self.lanes = name, lanes
        # The marker the guest's compiler starts every program with.
        self.asm = [f"{name}:", "  s_mov_b32 vcc_hi, 0x12345678"]
        self.before, self.after = [], []
        self.image = None  # (width, height, before, after)

    def op(self, text):
        self.asm.append(f"  {text}")

    def word(self, index, before, after=None):
        while len(self.before) <= index:
            self.before.append(0)
            self.after.append(0)
        self.before[index] = before
        self.after[index] = before if after is None else after

    def store_scalar(self, sreg, index):
        self.op(f"v_mov_b32 v1, {sreg}")
        self.op(f"buffer_store_dword v1, off, s[0:3], 0 offset:{4 * index}")

    def text(self):
        return "\n".join(self.asm + ["  s_endpgm", ""])

    def expected(self):
        def words(values):
            return " ".join(v if isinstance(v, str) else f"{v:x}" for v in values)
        lines = [f"program {self.name} {self.lanes}",
                 f"buffer {words(self.before)} -> {words(self.after)}"]
        if self.image:
            width, height, before, after = self.image
            lines.append(f"image {width} {height} {words(before)} -> {words(after)}")
        return "\n".join(lines)


# SCC of each unsigned compare against the immediate read as 32 bits.
COMPARES = {"eq": lambda a, b: a == b, "lg": lambda a, b: a != b,
            "gt": lambda a, b: a > b, "ge": lambda a, b: a >= b,
            "lt": lambda a, b: a < b, "le": lambda a, b: a <= b}


def cmpk_u32():
    """Each compare and immediate against the immediate zero-extended and
    sign-extended and their neighbours: SCC is 1 or 0 in s5."""
    p = Program("cmpk_u32")
    inputs = [0x00008000, 0xFFFF8000, 0x0000FFFF, 0xFFFFFFFF, 0x00007FFF, 0x00010000]
    for i, value in enumerate(inputs):
        p.word(i, value)
    k = 0
    for name, pred in COMPARES.items():
        for imm in (0x8000, 0xFFFF):
            for i, value in enumerate(inputs):
                p.op(f"s_buffer_load_dword s4, s[0:3], {i:#x}")
                p.op("s_waitcnt lgkmcnt(0)")
                p.op(f"s_cmpk_{name}_u32 s4, {imm:#x}")
                p.op("s_cselect_b32 s5, 1, 0")
                p.store_scalar("s5", OUT + k)
                p.word(OUT + k, 0, int(pred(value, imm)))
                k += 1
    return p


def wqm(mask):
    result = 0
    for quad in range(16):
        if mask >> (4 * quad) & 0xF:
            result |= 0xF << (4 * quad)
    return result


def wqm_b64():
    """The whole-quad mask in s[6:7] and SCC (the mask is not zero)."""
    p = Program("wqm_b64")
    masks = [0, 1, 0x8000000000000000, 0x0101010100000010, 0x123456789ABCDEF0,
             0x0000000100000000, 0x2000000000000004]
    for i, mask in enumerate(masks):
        p.word(2 * i, mask & M32)
        p.word(2 * i + 1, mask >> 32)
        p.op(f"s_buffer_load_dwordx2 s[4:5], s[0:3], {2 * i:#x}")
        p.op("s_waitcnt lgkmcnt(0)")
        p.op("s_wqm_b64 s[6:7], s[4:5]")
        p.op("s_cselect_b32 s8, 1, 0")
        result = wqm(mask)
        for j, (sreg, value) in enumerate([("s6", result & M32), ("s7", result >> 32),
                                           ("s8", int(result != 0))]):
            p.store_scalar(sreg, OUT + 3 * i + j)
            p.word(OUT + 3 * i + j, 0, value)
    return p


def mul_legacy(a, b):
    return 0.0 if a == 0 or b == 0 else a * b


def mad(a, b, c, multiply):
    """The product rounded to single precision, then the sum rounded (the
    sums here are exact in double precision)."""
    product = bf(multiply(a, b))
    if product == "nan":
        return "nan"
    return bf(fb(product) + c)


K = 0x40400000  # 3.0, the V_MADAK_F32 constant


def multiply_adds():
    """Lane i: a, b and c from words i, L + i and 2L + i; V_MAD_LEGACY_F32,
    V_MAC_LEGACY_F32 (into a copy of c) and V_MADAK_F32 write words 3L + i,
    4L + i and 5L + i."""
    factors = [0x00000000, 0x80000000, 0x3F800000, 0xC0200000, 0x7F800000, 0xFF800000,
               0x7FC00000, 0x3EAAAAAB, 0x3F800001]
    # No negative zero: the sign of a legacy zero product would decide the sum.
    addends = [0x00000000, 0x3F800000, 0xC0200000, 0x3EAAAAAB]
    rows = [(a, b, addends[(i + j) % len(addends)])
            for i, a in enumerate(factors) for j, b in enumerate(factors)]
    # Rounding the product first decides these sums: fused, they differ.
    rows += [(0x3F800001, 0x3F800001, 0xBF800002), (0x3F800001, 0x3F800001, 0x40400000)]
    lanes = len(rows)
    p = Program("multiply_adds", lanes)
    p.op("v_lshlrev_b32 v10, 2, v0")
    for k, reg in enumerate(["v1", "v2", "v3"]):
        p.op(f"buffer_load_dword {reg}, v10, s[0:3], 0 offen offset:{4 * k * lanes}")
    p.op("s_waitcnt vmcnt(0)")
    p.op("v_mad_legacy_f32 v4, v1, v2, v3")
    p.op("v_mov_b32 v5, v3")
    p.op("v_mac_legacy_f32 v5, v1, v2")
    p.op(f"v_madak_f32 v6, v1, v2, {K:#x}")
    for k, reg in enumerate(["v4", "v5", "v6"]):
        p.op(f"buffer_store_dword {reg}, v10, s[0:3], 0 offen offset:{4 * (3 + k) * lanes}")
    for i, (a, b, c) in enumerate(rows):
        p.word(i, a)
        p.word(lanes + i, b)
        p.word(2 * lanes + i, c)
        legacy = mad(fb(a), fb(b), fb(c), mul_legacy)
        p.word(3 * lanes + i, 0, legacy)
        p.word(4 * lanes + i, 0, legacy)
        p.word(5 * lanes + i, 0, mad(fb(a), fb(b), fb(K), lambda x, y: x * y))
    return p


def inc(old, data):
    return 0 if old >= data else old + 1


def dec(old, data):
    return data if old == 0 or old > data else old - 1


def image_atomics():
    """Lane i swaps, increments and decrements texel (i, row) of rows 0, 1
    and 2 with the data in word row * L + i; the previous texel goes to
    word (3 + row) * L + i."""
    swaps = [(5, 7), (0, 0xFFFFFFFF), (0xFFFFFFFF, 0), (0x12345678, 0x9ABCDEF0)]
    incs = [(5, 10), (9, 10), (10, 10), (11, 10), (0xFFFFFFFF, 0xFFFFFFFF), (3, 0),
            (0, 5), (0xFFFFFFFE, 0xFFFFFFFF)]
    decs = [(5, 10), (0, 10), (10, 10), (11, 10), (1, 0), (0, 0), (1, 5), (0xFFFFFFFF, 3)]
    lanes = max(len(swaps), len(incs), len(decs))
    swaps += [(0, 0)] * (lanes - len(swaps))
    p = Program("image_atomics", lanes)
    p.op("v_lshlrev_b32 v10, 2, v0")
    p.op("v_mov_b32 v4, v0")
    texels_before, texels_after = [], []
    for row, (name, rows, op) in enumerate([("swap", swaps, lambda old, data: data),
                                            ("inc", incs, inc), ("dec", decs, dec)]):
        p.op(f"buffer_load_dword v1, v10, s[0:3], 0 offen offset:{4 * row * lanes}")
        p.op(f"v_mov_b32 v5, {row}")
        p.op("s_waitcnt vmcnt(0)")
        p.op(f"image_atomic_{name} v1, v[4:5], s[4:11] dmask:0x1 unorm glc")
        p.op("s_waitcnt vmcnt(0)")
        p.op(f"buffer_store_dword v1, v10, s[0:3], 0 offen offset:{4 * (3 + row) * lanes}")
        for i, (old, data) in enumerate(rows):
            p.word(row * lanes + i, data)
            p.word((3 + row) * lanes + i, 0, old)
            texels_before.append(old)
            texels_after.append(op(old, data))
    p.image = (lanes, 3, texels_before, texels_after)
    return p


def main():
    programs = [cmpk_u32(), wqm_b64(), multiply_adds(), image_atomics()]
    with open(sys.argv[1], "w") as file:
        file.write("// Generated by gcn_rows.py.\n" + "\n".join(p.text() for p in programs))
    with open(sys.argv[2], "w") as file:
        file.write("\n".join(p.expected() for p in programs) + "\n")


if __name__ == "__main__":
    main()
