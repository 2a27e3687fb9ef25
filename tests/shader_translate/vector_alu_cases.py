#!/usr/bin/env python3
"""Vector ALU cases with their results, written from the Sea Islands ISA
definitions (IEEE single and double precision through struct, wrap-around
integers, carries, 24-bit sign extension, bit scans, cube faces, packing).
The few results the translation knowingly gives differently are written as
it gives them and named, with their reasons, in KEPT_DIFFERENCES; every
other row is the hardware's result.

Every case runs on lane 0 and reads v0..v5, the low word of VCC, its EXEC
bit and s12 (a carry-in pair's low word); it writes v4, v5, the low word of
VCC, s10 (a VOP3 scalar destination's low word) and EXEC.

Output: two assembly files, for Sea Islands and for gfx1010 (the packed,
16-bit and three-operand rows that Sea Islands lacks; the test moves their
VOP3 words to the Sea Islands layout), with one label per instruction, and
one line per case:
"label kind v0 v1 v2 v3 v4 v5 vcc exec s12 -> v4 v5 vcc s10 exec" in hex.
The kind says how v4 (and v5) compare: u exactly, f as a single (any NaN
matches any NaN), a as a single within a few units in the last place, d as
a double in v[4:5] (NaN matching NaN), h as a half in the low 16 bits (any
NaN matching any NaN) with the high 16 bits exact."""
import math
import struct
import sys
from fractions import Fraction
from itertools import product

M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1


def fb(bits):
    return struct.unpack("<f", struct.pack("<I", bits & M32))[0]


def bf(x):
    """A double rounded once to single precision, as bits."""
    if math.isnan(x):
        return 0x7FC00000
    try:
        return struct.unpack("<I", struct.pack("<f", x))[0]
    except OverflowError:
        return 0x7F800000 if x > 0 else 0xFF800000


def r32(x):
    return fb(bf(x))


def db(bits):
    return struct.unpack("<d", struct.pack("<Q", bits & M64))[0]


def bd(x):
    if math.isnan(x):
        return 0x7FF8000000000000
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def hb(bits):
    return struct.unpack("<e", struct.pack("<H", bits & 0xFFFF))[0]


def bh(x):
    if math.isnan(x):
        return 0x7E00
    try:
        return struct.unpack("<H", struct.pack("<e", x))[0]
    except OverflowError:
        return 0x7C00 if x > 0 else 0xFC00


def sx(x, bits=32):
    x &= (1 << bits) - 1
    return x - (1 << bits) if x >> (bits - 1) else x


def finite(*xs):
    return all(math.isfinite(x) for x in xs)


def round_exact(fr, to_bits, from_bits, mask):
    """An exact nonzero rational rounded once to nearest even: the double
    nearest to it is at most one step from the answer."""
    try:
        bits = to_bits(float(fr))
    except OverflowError:
        return to_bits(math.inf if fr > 0 else -math.inf)
    if not math.isfinite(from_bits(bits)):
        return bits
    best = None
    for candidate in ((bits - 1) & mask, bits, (bits + 1) & mask):
        x = from_bits(candidate)
        if not math.isfinite(x) or (x != 0 and (x < 0) != (fr < 0)):
            continue
        key = (abs(Fraction(x) - fr), candidate & 1)
        if best is None or key < best[0]:
            best = (key, candidate)
    return best[1]


def fma_bits(a, b, c, to_bits, from_bits, mask):
    if not finite(a, b, c):
        return to_bits(a * b + c)
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    if exact == 0:  # -0 only when both terms are -0
        product_negative = math.copysign(1, a) * math.copysign(1, b) < 0
        both_negative = a * b == 0 and product_negative and math.copysign(1, c) < 0
        return to_bits(-0.0 if both_negative else 0.0)
    return round_exact(exact, to_bits, from_bits, mask)


def fma32(st, c=None):
    a, b = fb(st["v"][0]), fb(st["v"][1])
    st["v"][4] = fma_bits(a, b, fb(st["v"][2]) if c is None else c, bf, fb, M32)


def fdiv(x, y):
    if y == 0:
        if math.isnan(x) or x == 0:
            return math.nan
        return math.copysign(math.inf, x) * math.copysign(1, y)
    return x / y


def fsqrt(x):
    return math.nan if x < 0 or math.isnan(x) else math.sqrt(x)


def keep_zero_sign(result, x):
    return math.copysign(0.0, x) if result == 0 else float(result)


def rounding(fn):
    def op(x):
        return x if not math.isfinite(x) else keep_zero_sign(fn(x), x)
    return op


def fmin(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return min(a, b)


def fmax(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return max(a, b)


def exp2(x):
    try:
        return math.pow(2.0, x)
    except OverflowError:
        return math.inf


def log2(x):
    if math.isnan(x) or x < 0:
        return math.nan
    if x == 0:
        return -math.inf
    return math.log2(x)


def turns(fn):
    def op(x):
        return fn(2 * math.pi * x) if math.isfinite(x) else math.nan
    return op


def ldexp(x, n):
    if not math.isfinite(x) or x == 0:
        return x
    try:
        return math.ldexp(x, max(min(n, 2000), -2000))
    except OverflowError:
        return math.copysign(math.inf, x)


def to_int(x, lo, hi):
    """The ISA's float to integer conversion: truncation, clamped, NaN 0."""
    if math.isnan(x):
        return 0
    if math.isinf(x):
        return hi if x > 0 else lo
    return max(lo, min(hi, int(x)))


def fract(x):
    return x - rounding(math.floor)(x) if math.isfinite(x) else math.nan


def round_even(x):
    return keep_zero_sign(round(x), x) if math.isfinite(x) else x


# The rows whose expected result is the translation's, not the hardware's,
# each with the reason the difference is kept.
KEPT_DIFFERENCES = {
    "v_cvt_pkrtz_f16_f32": "Vulkan converts to half only to nearest outside 16-bit stores; the "
                           "hardware rounds toward zero, at most one unit in the last place away",
    "v_pk_fma_f16": "halves are multiplied and added in single precision and rounded to half "
                    "once; a fused half result can differ by that second rounding",
}


# Values every family is crossed with.
F32_EDGES = [0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x40200000, 0xC0200000,
             0x00000001, 0x807FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7F7FFFFF,
             0x3EAAAAAB, 0xC3965999]
U32_EDGES = [0, 1, 2, 31, 33, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x00800000, 0x00FFFFFF,
             0x01000003, 0x12345678, 0xFFFF8000]
F64_EDGES = [bd(x) for x in (0.0, -0.0, 1.0, -2.5, 0.1, 1e300, 5e-324, math.inf, -math.inf)] + [
    0x7FF8000000000000]
HALF_EDGES = [0x0000, 0x8000, 0x3C00, 0xBC00, 0x4100, 0x7BFF, 0x0001, 0x7C00, 0xFC00, 0x3555]


class Writer:
    def __init__(self):
        self.asm = {"bonaire": [], "gfx1010": []}
        self.lines = []
        self.labels = set()
        self.kept = set(KEPT_DIFFERENCES)

    def case(self, label, text, kind, inputs, fn, cpu="bonaire"):
        """inputs: dicts of initial state; fn(state) updates it. Instructions
        that Sea Islands lacks are assembled for gfx1010."""
        self.kept.discard(label)
        if label not in self.labels:
            self.labels.add(label)
            self.asm[cpu].append(f"{label}:\n  {text}\n")
        for seed in inputs:
            st = {"v": [0x11111111 * i for i in range(6)], "vcc": 0, "exec": 1, "s12": 0,
                  "s10": 0x5A5A5A5A}
            for key, value in seed.items():
                if key == "v":
                    st["v"][:len(value)] = value
                else:
                    st[key] = value
            before = dict(st, v=list(st["v"]))
            fn(st)
            ins = " ".join(f"{x:x}" for x in before["v"])
            outs = " ".join(f"{x & M32:x}" for x in (st["v"][4], st["v"][5], st["vcc"], st["s10"]))
            self.lines.append(f"{label} {kind} {ins} {before['vcc']:x} {before['exec']:x} "
                              f"{before['s12']:x} -> {outs} {st['exec']:x}")


W = Writer()


def vals(*lists):
    return [{"v": list(vs)} for vs in product(*lists)]


# ---- Float arithmetic ----------------------------------------------------

def f32_op(fn, n):
    def op(st):
        xs = [fb(st["v"][i]) for i in range(n)]
        st["v"][4] = bf(fn(*xs))
    return op


def mul_legacy(a, b):
    return 0.0 if a == 0 or b == 0 else a * b


def legacy(fn):
    def op(a, b):
        return b if math.isnan(a) or math.isnan(b) else fn(a, b)
    return op


def rcp_legacy(x):
    r = r32(fdiv(1.0, x))
    return math.copysign(0.0, r) if math.isinf(r) else r


def no_zero_pair(cases):
    """min and max may pick either zero of a pair of zeros."""
    return [c for c in cases if not (fb(c["v"][0]) == 0 and fb(c["v"][1]) == 0)]


two = vals(F32_EDGES, F32_EDGES)
for name, fn in [("add", lambda a, b: a + b), ("sub", lambda a, b: a - b),
                 ("subrev", lambda a, b: b - a), ("mul", lambda a, b: a * b),
                 ("mul_legacy", mul_legacy)]:
    W.case(f"v_{name}_f32", f"v_{name}_f32 v4, v0, v1", "f", two, f32_op(fn, 2))
for name, fn in [("min", fmin), ("max", fmax), ("min_legacy", legacy(fmin)),
                 ("max_legacy", legacy(fmax))]:
    W.case(f"v_{name}_f32", f"v_{name}_f32 v4, v0, v1", "f", no_zero_pair(two), f32_op(fn, 2))

THREE = [0x00000000, 0x3F800000, 0xC0200000, 0x00000001, 0x7F800000, 0xFF800000, 0x7F7FFFFF,
         0x3EAAAAAB]
three = vals(THREE, THREE, THREE)
W.case("v_mad_f32", "v_mad_f32 v4, v0, v1, v2", "f", three,
       f32_op(lambda a, b, c: r32(a * b) + c, 3))
# The legacy multiply's zero wins over infinity and NaN.
LEGACY = THREE + [0x7FC00000]
W.case("v_mad_legacy_f32", "v_mad_legacy_f32 v4, v0, v1, v2", "f", vals(LEGACY, LEGACY, THREE),
       f32_op(lambda a, b, c: r32(mul_legacy(a, b)) + c, 3))
# The last seed's sum rounds differently when fused.
W.case("v_fma_f32", "v_fma_f32 v4, v0, v1, v2", "f",
       three + [{"v": [0x3F800001, 0x3F800001, 0xBF800002]}], fma32)


def mac(st):
    st["v"][4] = bf(r32(fb(st["v"][0]) * fb(st["v"][1])) + fb(st["v"][4]))


W.case("v_mac_f32", "v_mac_f32 v4, v0, v1", "f",
       [{"v": [a, b, 0, 0, d]} for a, b, d in product(THREE, THREE, THREE)], mac)
W.case("v_mac_legacy_f32", "v_mac_legacy_f32 v4, v0, v1", "f",
       [{"v": [a, b, 0, 0, d]} for a, b, d in product(LEGACY, LEGACY, THREE[:4])],
       lambda st: st["v"].__setitem__(4, bf(r32(mul_legacy(fb(st["v"][0]), fb(st["v"][1])))
                                            + fb(st["v"][4]))))
K = 0x40400000  # 3.0
W.case("v_madmk_f32", "v_madmk_f32 v4, v0, 0x40400000, v1", "f", vals(THREE, THREE),
       lambda st: st["v"].__setitem__(4, bf(r32(fb(st["v"][0]) * fb(K)) + fb(st["v"][1]))))
# Not fused, as V_MAD_F32: the last seed's sum rounds differently when fused.
W.case("v_madak_f32", "v_madak_f32 v4, v0, v1, 0x40400000", "f",
       vals(THREE, THREE) + [{"v": [0x3F800001, 0x3F800001]}],
       lambda st: st["v"].__setitem__(4, bf(r32(fb(st["v"][0]) * fb(st["v"][1])) + fb(K))))


def med3(a, b, c):
    return sorted([a, b, c])[1]


NO_NAN_THREE = [0x00000000, 0x3F800000, 0xC0200000, 0x7F800000, 0xFF800000, 0x40A00000]
W.case("v_min3_f32", "v_min3_f32 v4, v0, v1, v2", "f",
       vals(NO_NAN_THREE, NO_NAN_THREE, NO_NAN_THREE + [0x7FC00000]),
       f32_op(lambda a, b, c: fmin(fmin(a, b), c), 3))
W.case("v_max3_f32", "v_max3_f32 v4, v0, v1, v2", "f",
       vals(NO_NAN_THREE, NO_NAN_THREE, NO_NAN_THREE + [0x7FC00000]),
       f32_op(lambda a, b, c: fmax(fmax(a, b), c), 3))
W.case("v_med3_f32", "v_med3_f32 v4, v0, v1, v2", "f",
       vals(NO_NAN_THREE, NO_NAN_THREE, NO_NAN_THREE), f32_op(med3, 3))

one = vals(F32_EDGES + [0x3F000000, 0xBF000000, 0x3EFFFFFF, 0x4B000001, 0xBE800000])
for name, fn, kind in [
        ("mov_b32", lambda x: x, "u"),
        ("fract_f32", fract, "f"),
        ("trunc_f32", rounding(math.trunc), "f"), ("ceil_f32", rounding(math.ceil), "f"),
        ("floor_f32", rounding(math.floor), "f"), ("rndne_f32", round_even, "f"),
        ("rcp_f32", lambda x: fdiv(1.0, x), "f"), ("rcp_clamp_f32", lambda x: fdiv(1.0, x), "f"),
        ("rcp_iflag_f32", lambda x: fdiv(1.0, x), "f"), ("rcp_legacy_f32", rcp_legacy, "f"),
        ("sqrt_f32", fsqrt, "f"), ("exp_f32", exp2, "a"), ("log_f32", log2, "a"),
        ("log_clamp_f32", log2, "a"), ("rsq_f32", lambda x: fdiv(1.0, fsqrt(x)), "a"),
        ("rsq_legacy_f32", lambda x: fdiv(1.0, fsqrt(x)), "a"),
        ("rsq_clamp_f32", lambda x: fdiv(1.0, fsqrt(x)), "a")]:
    if name == "mov_b32":
        W.case(f"v_{name}", f"v_{name} v4, v0", kind, one,
               lambda st: st["v"].__setitem__(4, st["v"][0]))
    else:
        W.case(f"v_{name}", f"v_{name} v4, v0", kind, one, f32_op(fn, 1))
# The ISA's sine and cosine take whole turns.
SINE = [bf(x) for x in (0.0, 0.25, 0.5, -0.125, 1 / 3, 3.75, -100.3)] + [0x7FC00000, 0x7F800000]
W.case("v_sin_f32", "v_sin_f32 v4, v0", "a", vals(SINE), f32_op(turns(math.sin), 1))
W.case("v_cos_f32", "v_cos_f32 v4, v0", "a", vals(SINE), f32_op(turns(math.cos), 1))
FINITE = [b for b in F32_EDGES if math.isfinite(fb(b))]
W.case("v_frexp_mant_f32", "v_frexp_mant_f32 v4, v0", "f", vals(FINITE),
       f32_op(lambda x: math.frexp(x)[0], 1))
W.case("v_frexp_exp_i32_f32", "v_frexp_exp_i32_f32 v4, v0", "u", vals(FINITE),
       lambda st: st["v"].__setitem__(4, math.frexp(fb(st["v"][0]))[1] & M32))
W.case("v_ldexp_f32", "v_ldexp_f32 v4, v0, v1", "f",
       vals(F32_EDGES, [0, 1, 0xFFFFFFFF, 24, 0xFFFFFF6B, 200, 0x7FFFFFFF, 0x80000000]),
       lambda st: st["v"].__setitem__(4, bf(ldexp(fb(st["v"][0]), sx(st["v"][1])))))

# VOP3 modifiers: input negation and absolute value, output multiplier and
# clamp (a NaN clamps to 0).


def clamp01(x):
    return 0.0 if math.isnan(x) else min(max(x, 0.0), 1.0)


W.case("v_add_f32_mods", "v_add_f32_e64 v4, -v0, |v1| clamp", "f", two,
       lambda st: st["v"].__setitem__(4, bf(clamp01(r32(-fb(st["v"][0]) + abs(fb(st["v"][1])))))))
W.case("v_mul_f32_omod", "v_mul_f32_e64 v4, v0, v1 mul:4", "f", two,
       lambda st: st["v"].__setitem__(4, bf(r32(fb(st["v"][0]) * fb(st["v"][1])) * 4)))
W.case("v_mad_f32_mods", "v_mad_f32 v4, -v0, v1, |v2| div:2", "f", vals(THREE, THREE, THREE[:4]),
       lambda st: st["v"].__setitem__(
           4, bf(r32(r32(-fb(st["v"][0]) * fb(st["v"][1])) + abs(fb(st["v"][2]))) / 2)))

# Double precision.


def f64_op(fn, n):
    def op(st):
        xs = [db(st["v"][2 * i] | st["v"][2 * i + 1] << 32) for i in range(n)]
        r = bd(fn(*xs))
        st["v"][4], st["v"][5] = r & M32, r >> 32
    return op


def seed64(*values):
    v = []
    for x in values:
        v += [x & M32, x >> 32]
    return {"v": v}


two64 = [seed64(a, b) for a, b in product(F64_EDGES, F64_EDGES)]
W.case("v_add_f64", "v_add_f64 v[4:5], v[0:1], v[2:3]", "d", two64, f64_op(lambda a, b: a + b, 2))
W.case("v_mul_f64", "v_mul_f64 v[4:5], v[0:1], v[2:3]", "d", two64, f64_op(lambda a, b: a * b, 2))
W.case("v_max_f64", "v_max_f64 v[4:5], v[0:1], v[2:3]", "d",
       [s for s in two64 if not (db(s["v"][0] | s["v"][1] << 32) == 0 and
                                 db(s["v"][2] | s["v"][3] << 32) == 0)], f64_op(fmax, 2))
FMA64 = [bd(x) for x in (0.0, 1.0, -2.5, 0.1, 1e300, 5e-324, math.inf)]
W.case("v_fma_f64", "v_fma_f64 v[4:5], v[0:1], v[2:3], v[4:5]", "d",
       [seed64(a, b, c) for a, b, c in product(FMA64, FMA64, FMA64)],
       f64_op(lambda a, b, c: db(fma_bits(a, b, c, bd, db, M64)), 3))
one64 = [seed64(a) for a in F64_EDGES]
W.case("v_floor_f64", "v_floor_f64 v[4:5], v[0:1]", "d", one64, f64_op(rounding(math.floor), 1))
W.case("v_fract_f64", "v_fract_f64 v[4:5], v[0:1]", "d", one64,
       f64_op(fract, 1))
W.case("v_rcp_f64", "v_rcp_f64 v[4:5], v[0:1]", "d", one64, f64_op(lambda x: fdiv(1.0, x), 1))
FINITE64 = [seed64(b) for b in F64_EDGES if math.isfinite(db(b))]
W.case("v_frexp_mant_f64", "v_frexp_mant_f64 v[4:5], v[0:1]", "d", FINITE64,
       f64_op(lambda x: math.frexp(x)[0], 1))
W.case("v_frexp_exp_i32_f64", "v_frexp_exp_i32_f64 v4, v[0:1]", "u", FINITE64,
       lambda st: st["v"].__setitem__(4, math.frexp(db(st["v"][0] | st["v"][1] << 32))[1] & M32))

# ---- Integer arithmetic and carries ----------------------------------------


def int_op(fn, n):
    def op(st):
        st["v"][4] = fn(*st["v"][:n]) & M32
    return op


def carry_op(fn, dest, carry_in=None):
    """fn(a, b, cin) -> (result, carry); dest "vcc" or "s10"."""
    def op(st):
        cin = 0 if carry_in is None else st[carry_in] & 1
        r, c = fn(st["v"][0], st["v"][1], cin)
        st["v"][4] = r & M32
        if dest == "vcc":
            st["vcc"] = c
        else:
            st["s10"] = c
    return op


def add(a, b, cin):
    return a + b + cin, int(a + b + cin > M32)


def sub(a, b, cin):
    return a - b - cin, int(a < b + cin)


def subrev(a, b, cin):
    return sub(b, a, cin)


two_int = vals(U32_EDGES, U32_EDGES)
with_carry = [dict(c, vcc=cin, s12=cin) for c in vals(U32_EDGES[:8], U32_EDGES[:8])
              for cin in (0, 1)]
W.case("v_add_i32", "v_add_i32 v4, vcc, v0, v1", "u", two_int, carry_op(add, "vcc"))
W.case("v_add_i32_e64", "v_add_i32_e64 v4, s[10:11], v0, v1", "u", with_carry,
       carry_op(add, "s10"))
W.case("v_sub_i32", "v_sub_i32 v4, vcc, v0, v1", "u", two_int, carry_op(sub, "vcc"))
W.case("v_subrev_i32", "v_subrev_i32 v4, vcc, v0, v1", "u", two_int, carry_op(subrev, "vcc"))
W.case("v_addc_u32", "v_addc_u32 v4, vcc, v0, v1, vcc", "u", with_carry,
       carry_op(add, "vcc", "vcc"))
W.case("v_subb_u32", "v_subb_u32 v4, vcc, v0, v1, vcc", "u", with_carry,
       carry_op(sub, "vcc", "vcc"))
W.case("v_subbrev_u32", "v_subbrev_u32 v4, vcc, v0, v1, vcc", "u", with_carry,
       carry_op(subrev, "vcc", "vcc"))
W.case("v_addc_u32_e64", "v_addc_u32_e64 v4, s[10:11], v0, v1, s[12:13]", "u", with_carry,
       carry_op(add, "s10", "s12"))
W.case("v_subb_u32_e64", "v_subb_u32_e64 v4, s[10:11], v0, v1, s[12:13]", "u", with_carry,
       carry_op(sub, "s10", "s12"))


def s24(x):
    return sx(x, 24)


def u24(x):
    return x & 0xFFFFFF


W.case("v_mul_u32_u24", "v_mul_u32_u24 v4, v0, v1", "u", two_int,
       int_op(lambda a, b: u24(a) * u24(b), 2))
W.case("v_mul_i32_i24", "v_mul_i32_i24 v4, v0, v1", "u", two_int,
       int_op(lambda a, b: s24(a) * s24(b), 2))
three_int = vals(U32_EDGES[:9], U32_EDGES[:9], U32_EDGES[:9])
W.case("v_mad_u32_u24", "v_mad_u32_u24 v4, v0, v1, v2", "u", three_int,
       int_op(lambda a, b, c: u24(a) * u24(b) + c, 3))
W.case("v_mad_i32_i24", "v_mad_i32_i24 v4, v0, v1, v2", "u", three_int,
       int_op(lambda a, b, c: s24(a) * s24(b) + c, 3))
W.case("v_mul_lo_u32", "v_mul_lo_u32 v4, v0, v1", "u", two_int, int_op(lambda a, b: a * b, 2))
W.case("v_mul_lo_i32", "v_mul_lo_i32 v4, v0, v1", "u", two_int,
       int_op(lambda a, b: sx(a) * sx(b), 2))
W.case("v_mul_hi_u32", "v_mul_hi_u32 v4, v0, v1", "u", two_int,
       int_op(lambda a, b: (a * b) >> 32, 2))
W.case("v_mul_hi_i32", "v_mul_hi_i32 v4, v0, v1", "u", two_int,
       int_op(lambda a, b: (sx(a) * sx(b)) >> 32, 2))


def mad_u64(st):
    a, b, c = st["v"][0], st["v"][1], st["v"][2] | st["v"][3] << 32
    total = a * b + c
    st["v"][4], st["v"][5] = total & M32, (total >> 32) & M32
    st["s10"] = int(total > M64)


W.case("v_mad_u64_u32", "v_mad_u64_u32 v[4:5], s[10:11], v0, v1, v[2:3]", "u",
       vals(U32_EDGES[:9], U32_EDGES[:9], [0, 0xFFFFFFFF], [0, 0xFFFFFFFF]), mad_u64)
for name, fn in [("min_i32", lambda a, b: min(sx(a), sx(b))), ("min_u32", min),
                 ("max_i32", lambda a, b: max(sx(a), sx(b))), ("max_u32", max)]:
    W.case(f"v_{name}", f"v_{name} v4, v0, v1", "u", two_int, int_op(fn, 2))
for name, fn in [("min3", min), ("max3", max), ("med3", lambda *x: sorted(x)[1])]:
    W.case(f"v_{name}_u32", f"v_{name}_u32 v4, v0, v1, v2", "u", three_int, int_op(fn, 3))
    W.case(f"v_{name}_i32", f"v_{name}_i32 v4, v0, v1, v2", "u", three_int,
           int_op(lambda a, b, c, fn=fn: fn(sx(a), sx(b), sx(c)), 3))
W.case("v_sad_u32", "v_sad_u32 v4, v0, v1, v2", "u", three_int,
       int_op(lambda a, b, c: abs(a - b) + c, 3))
W.case("v_sad_u32_zero", "v_sad_u32 v4, 0, v1, v2", "u", three_int,
       int_op(lambda a, b, c: b + c, 3))

# ---- Bits and shifts ---------------------------------------------------------

SHIFTS = [0, 1, 15, 31, 32, 33, 63, 65, 0xFFFFFFFF]
shift_cases = vals(U32_EDGES, SHIFTS)
W.case("v_and_b32", "v_and_b32 v4, v0, v1", "u", two_int, int_op(lambda a, b: a & b, 2))
W.case("v_or_b32", "v_or_b32 v4, v0, v1", "u", two_int, int_op(lambda a, b: a | b, 2))
W.case("v_xor_b32", "v_xor_b32 v4, v0, v1", "u", two_int, int_op(lambda a, b: a ^ b, 2))
W.case("v_not_b32", "v_not_b32 v4, v0", "u", vals(U32_EDGES), int_op(lambda a: ~a, 1))
W.case("v_lshr_b32", "v_lshr_b32 v4, v0, v1", "u", shift_cases,
       int_op(lambda a, b: a >> (b & 31), 2))
W.case("v_lshrrev_b32", "v_lshrrev_b32 v4, v1, v0", "u", shift_cases,
       int_op(lambda a, b: a >> (b & 31), 2))
W.case("v_ashr_i32", "v_ashr_i32 v4, v0, v1", "u", shift_cases,
       int_op(lambda a, b: sx(a) >> (b & 31), 2))
W.case("v_ashrrev_i32", "v_ashrrev_i32 v4, v1, v0", "u", shift_cases,
       int_op(lambda a, b: sx(a) >> (b & 31), 2))
W.case("v_lshl_b32", "v_lshl_b32 v4, v0, v1", "u", shift_cases,
       int_op(lambda a, b: a << (b & 31), 2))
W.case("v_lshlrev_b32", "v_lshlrev_b32 v4, v1, v0", "u", shift_cases,
       int_op(lambda a, b: a << (b & 31), 2))


def shift64(fn):
    def op(st):
        r = fn(st["v"][0] | st["v"][1] << 32, st["v"][2] & 63) & M64
        st["v"][4], st["v"][5] = r & M32, r >> 32
    return op


shift64_cases = vals([0x89ABCDEF, 0], [0x80000001, 2], SHIFTS)
W.case("v_lshl_b64", "v_lshl_b64 v[4:5], v[0:1], v2", "u", shift64_cases,
       shift64(lambda a, n: a << n))
W.case("v_lshr_b64", "v_lshr_b64 v[4:5], v[0:1], v2", "u", shift64_cases,
       shift64(lambda a, n: a >> n))
W.case("v_ashr_i64", "v_ashr_i64 v[4:5], v[0:1], v2", "u", shift64_cases,
       shift64(lambda a, n: sx(a, 64) >> n))
W.case("v_bfm_b32", "v_bfm_b32 v4, v0, v1", "u", vals(SHIFTS, SHIFTS),
       int_op(lambda a, b: ((1 << (a & 31)) - 1) << (b & 31), 2))


def bfe(signed):
    def op(a, b, c):
        offset, width = b & 31, c & 31
        r = (sx(a) if signed else a) >> offset & ((1 << width) - 1)
        if signed and width and r >> (width - 1) & 1:
            r -= 1 << width
        return r
    return op


bfe_cases = vals([0x87654321, 0x7FFF8000], [0, 4, 28, 31, 36], [0, 1, 8, 31, 32, 40])
W.case("v_bfe_u32", "v_bfe_u32 v4, v0, v1, v2", "u", bfe_cases, int_op(bfe(False), 3))
W.case("v_bfe_i32", "v_bfe_i32 v4, v0, v1, v2", "u", bfe_cases, int_op(bfe(True), 3))
W.case("v_bfi_b32", "v_bfi_b32 v4, v0, v1, v2", "u",
       vals([0, 0xFFFF0000, 0x0F0F0F0F], [0x12345678, 0xFFFFFFFF], [0x9ABCDEF0, 0]),
       int_op(lambda a, b, c: (a & b) | (~a & c), 3))
W.case("v_bfrev_b32", "v_bfrev_b32 v4, v0", "u", vals(U32_EDGES),
       int_op(lambda a: int(f"{a:032b}"[::-1], 2), 1))
W.case("v_bcnt_u32_b32", "v_bcnt_u32_b32 v4, v0, v1", "u", vals(U32_EDGES, [0, 5, 0xFFFFFFFF]),
       int_op(lambda a, b: bin(a).count("1") + b, 2))
W.case("v_ffbh_u32", "v_ffbh_u32 v4, v0", "u", vals(U32_EDGES),
       int_op(lambda a: 32 - a.bit_length() if a else M32, 1))
W.case("v_ffbl_b32", "v_ffbl_b32 v4, v0", "u", vals(U32_EDGES),
       int_op(lambda a: (a & -a).bit_length() - 1 if a else M32, 1))


def ffbh_i32(a):
    if a in (0, M32):
        return M32
    return 32 - (a if a < 0x80000000 else ~a & M32).bit_length()


W.case("v_ffbh_i32", "v_ffbh_i32 v4, v0", "u", vals(U32_EDGES + [0xFFFF0000]), int_op(ffbh_i32, 1))
align_cases = vals([0x000000AB, 0xFEDCBA98], [0x12345678], [0, 1, 5, 8, 31, 32, 0xFFFFFFFF])
W.case("v_alignbit_b32", "v_alignbit_b32 v4, v0, v1, v2", "u", align_cases,
       int_op(lambda a, b, c: (a << 32 | b) >> (c & 31), 3))
W.case("v_alignbyte_b32", "v_alignbyte_b32 v4, v0, v1, v2", "u", align_cases,
       int_op(lambda a, b, c: (a << 32 | b) >> (8 * (c & 3)), 3))

# ---- Compares, class tests, conditional select ----------------------------


def ordered(fn):
    def op(a, b):
        return not (math.isnan(a) or math.isnan(b)) and fn(a, b)
    return op


FLOAT_CONDITIONS = {
    "f": lambda a, b: False, "lt": ordered(lambda a, b: a < b),
    "eq": ordered(lambda a, b: a == b), "le": ordered(lambda a, b: a <= b),
    "gt": ordered(lambda a, b: a > b), "lg": ordered(lambda a, b: a != b),
    "ge": ordered(lambda a, b: a >= b), "u": lambda a, b: math.isnan(a) or math.isnan(b),
    "tru": lambda a, b: True,
    # Negated conditions: the ordered condition's negation, true on NaN.
    "nge": lambda a, b: not ordered(lambda a, b: a >= b)(a, b),
    "ngt": lambda a, b: not ordered(lambda a, b: a > b)(a, b),
    "nle": lambda a, b: not ordered(lambda a, b: a <= b)(a, b),
    "neq": lambda a, b: not ordered(lambda a, b: a == b)(a, b),
    "nlt": lambda a, b: not ordered(lambda a, b: a < b)(a, b),
    "nlg": lambda a, b: not ordered(lambda a, b: a != b)(a, b),
}
INT_CONDITIONS = {"f": lambda a, b: False, "lt": lambda a, b: a < b, "eq": lambda a, b: a == b,
                  "le": lambda a, b: a <= b, "gt": lambda a, b: a > b,
                  "ne": lambda a, b: a != b, "ge": lambda a, b: a >= b,
                  "t": lambda a, b: True}


def compare(fn, read, set_exec, dest="vcc"):
    def op(st):
        v = int(bool(fn(*read(st["v"]))))
        if set_exec:
            v &= st["exec"]
            st["exec"] = v
        st[dest] = v
    return op


def read_f32(v):
    return fb(v[0]), fb(v[1])


def read_f64(v):
    return db(v[0] | v[1] << 32), db(v[2] | v[3] << 32)


def read_int(signed, bits):
    def read(v):
        if bits == 32:
            a, b = v[0], v[1]
        else:
            a, b = v[0] | v[1] << 32, v[2] | v[3] << 32
        return (sx(a, bits), sx(b, bits)) if signed else (a, b)
    return read


CMP_F32 = [0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x00000001, 0x7F800000, 0xFF800000,
           0x7FC00000]
f32_pairs = [dict(c, exec=e) for c in vals(CMP_F32, CMP_F32) for e in (0, 1)]
for cond in ["f", "lt", "eq", "le", "gt", "lg", "ge", "u", "nge", "ngt", "nle", "neq", "nlt"]:
    W.case(f"v_cmp_{cond}_f32", f"v_cmp_{cond}_f32 vcc, v0, v1", "u", f32_pairs,
           compare(FLOAT_CONDITIONS[cond], read_f32, False))
for cond in ["f", "lt", "eq", "le", "gt", "lg", "ge", "tru", "nge", "nlg", "ngt", "nle", "neq",
             "nlt"]:
    W.case(f"v_cmpx_{cond}_f32", f"v_cmpx_{cond}_f32 vcc, v0, v1", "u", f32_pairs,
           compare(FLOAT_CONDITIONS[cond], read_f32, True))
W.case("v_cmp_lt_f32_e64", "v_cmp_lt_f32_e64 s[10:11], v0, v1", "u", f32_pairs,
       compare(FLOAT_CONDITIONS["lt"], read_f32, False, "s10"))
CMP_F64 = [bd(x) for x in (0.0, -0.0, 1.0, -2.5, math.inf, 5e-324)] + [0x7FF8000000000000]
f64_pairs = [seed64(a, b) for a, b in product(CMP_F64, CMP_F64)]
for cond in ["f", "lt", "eq", "le", "gt", "lg", "ge", "u", "nge", "ngt", "nle", "neq", "nlt"]:
    W.case(f"v_cmp_{cond}_f64", f"v_cmp_{cond}_f64 vcc, v[0:1], v[2:3]", "u", f64_pairs,
           compare(FLOAT_CONDITIONS[cond], read_f64, False))
int_pairs = [dict(c, exec=e) for c in vals(U32_EDGES[:8], U32_EDGES[:8]) for e in (0, 1)]
for cond in ["lt", "eq", "le", "gt", "ne", "ge"]:
    W.case(f"v_cmp_{cond}_i32", f"v_cmp_{cond}_i32 vcc, v0, v1", "u", int_pairs,
           compare(INT_CONDITIONS[cond], read_int(True, 32), False))
    W.case(f"v_cmpx_{cond}_i32", f"v_cmpx_{cond}_i32 vcc, v0, v1", "u", int_pairs,
           compare(INT_CONDITIONS[cond], read_int(True, 32), True))
for cond in ["f", "lt", "eq", "le", "gt", "ne", "ge", "t"]:
    W.case(f"v_cmp_{cond}_u32", f"v_cmp_{cond}_u32 vcc, v0, v1", "u", int_pairs,
           compare(INT_CONDITIONS[cond], read_int(False, 32), False))
    W.case(f"v_cmpx_{cond}_u32", f"v_cmpx_{cond}_u32 vcc, v0, v1", "u", int_pairs,
           compare(INT_CONDITIONS[cond], read_int(False, 32), True))
I64 = [0, 1, 0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, M64]
i64_pairs = [dict(seed64(a, b), exec=e) for a, b in product(I64, I64) for e in (0, 1)]
for cond in ["f", "lt", "eq", "le", "gt", "ne", "ge", "t"]:
    W.case(f"v_cmp_{cond}_i64", f"v_cmp_{cond}_i64 vcc, v[0:1], v[2:3]", "u", i64_pairs,
           compare(INT_CONDITIONS[cond], read_int(True, 64), False))
for cond in ["lt", "eq", "gt", "ne"]:
    W.case(f"v_cmp_{cond}_u64", f"v_cmp_{cond}_u64 vcc, v[0:1], v[2:3]", "u", i64_pairs,
           compare(INT_CONDITIONS[cond], read_int(False, 64), False))
W.case("v_cmpx_eq_i64", "v_cmpx_eq_i64 vcc, v[0:1], v[2:3]", "u", i64_pairs,
       compare(INT_CONDITIONS["eq"], read_int(True, 64), True))
W.case("v_cmpx_eq_u64", "v_cmpx_eq_u64 vcc, v[0:1], v[2:3]", "u", i64_pairs,
       compare(INT_CONDITIONS["eq"], read_int(False, 64), True))
W.case("v_cmpx_ne_u64", "v_cmpx_ne_u64 vcc, v[0:1], v[2:3]", "u", i64_pairs,
       compare(INT_CONDITIONS["ne"], read_int(False, 64), True))

def float_class(bits):
    """The class bit V_CMP_CLASS_F32 tests for a single: signalling NaN 1,
    quiet NaN 2, then -inf 4, -normal 8, -denormal 16, -0 32, +0 64,
    +denormal 128, +normal 256, +inf 512."""
    magnitude, negative = bits & 0x7FFFFFFF, bits >> 31 & 1
    if magnitude > 0x7F800000:
        return 2 if bits & 0x00400000 else 1
    kind = (3 if magnitude == 0 else 2 if magnitude < 0x00800000
            else 1 if magnitude < 0x7F800000 else 0)
    return 1 << (2 + kind) if negative else 1 << (9 - kind)


CLASS_VALUES = vals(F32_EDGES + [0xFFC00001, 0x7F800001])
for label, mask in [("v_cmp_class_nan", 3), ("v_cmp_class_all", -1),
                    ("v_cmp_class_negative", 0x3C), ("v_cmp_class_positive", 0x3C0)]:
    text = f"v_cmp_class_f32_e64 vcc, v0, {mask if mask < 64 else 's12'}"
    W.case(label, text, "u", [dict(c, s12=mask) for c in CLASS_VALUES],
           compare(lambda a, b, mask=mask: float_class(a) & mask, lambda v: (v[0], 0), False))
W.case("v_cmp_class_register", "v_cmp_class_f32 vcc, v0, v1", "u",
       vals(F32_EDGES + [0xFFC00001, 0x7F800001], [0x204, 0x62, 0x1, 0x2, 0x18, 0x3FF, 0]),
       compare(lambda a, b: float_class(a) & b, lambda v: (v[0], v[1]), False))


def cndmask(carry):
    def op(st):
        st["v"][4] = st["v"][1] if st[carry] & 1 else st["v"][0]
    return op


W.case("v_cndmask_b32", "v_cndmask_b32 v4, v0, v1, vcc", "u",
       [{"v": [0x11, 0x7FC00001], "vcc": c} for c in (0, 1, 2, 3)], cndmask("vcc"))
W.case("v_cndmask_b32_e64", "v_cndmask_b32_e64 v4, v0, v1, s[12:13]", "u",
       [{"v": [0xFF800000, 0x22], "s12": c} for c in (0, 1, 2, 3)], cndmask("s12"))
W.case("v_cndmask_b32_mods", "v_cndmask_b32_e64 v4, -v0, |v1|, s[12:13]", "f",
       [{"v": [a, b], "s12": c} for a, b in product(F32_EDGES[:4], F32_EDGES[:6])
        for c in (0, 1)],
       lambda st: st["v"].__setitem__(4, bf(abs(fb(st["v"][1])) if st["s12"] & 1
                                            else -fb(st["v"][0]))))

# ---- Conversions and packing ------------------------------------------------

IN_RANGE = [bf(x) for x in (0.0, -0.0, 1.5, -1.5, 2.5, -2.5, -0.5, 0.49999997, 1e9, -1e9,
                            2147483520.0, 0.75)] + [0x00000001]
# Out of range the conversions clamp to the integer range; NaN gives 0.
OUT_OF_RANGE = [bf(x) for x in (3e9, -3e9, 2147483648.0, -2147483904.0, 4294967296.0, 5e9,
                                -1.0, -0.75, 1e30)] + [0x7F800000, 0xFF800000, 0x7FC00000,
                                                       0xFFC00001, 0x7F800001]
I32 = (-2 ** 31, 2 ** 31 - 1)
W.case("v_cvt_i32_f32", "v_cvt_i32_f32 v4, v0", "u", vals(IN_RANGE + OUT_OF_RANGE),
       int_op(lambda a: to_int(fb(a), *I32), 1))
W.case("v_cvt_u32_f32", "v_cvt_u32_f32 v4, v0", "u", vals(IN_RANGE + OUT_OF_RANGE + [bf(4e9)]),
       int_op(lambda a: to_int(fb(a), 0, M32), 1))
W.case("v_cvt_flr_i32_f32", "v_cvt_flr_i32_f32 v4, v0", "u", vals(IN_RANGE + OUT_OF_RANGE),
       int_op(lambda a: to_int(rounding(math.floor)(fb(a)), *I32), 1))
W.case("v_cvt_rpi_i32_f32", "v_cvt_rpi_i32_f32 v4, v0", "u", vals(IN_RANGE + OUT_OF_RANGE),
       int_op(lambda a: to_int(rounding(math.floor)(r32(fb(a) + 0.5)), *I32), 1))
W.case("v_cvt_f32_i32", "v_cvt_f32_i32 v4, v0", "f", vals(U32_EDGES + [0x7FFFFFC0, 0x01000001]),
       int_op(lambda a: bf(float(sx(a))), 1))
W.case("v_cvt_f32_u32", "v_cvt_f32_u32 v4, v0", "f", vals(U32_EDGES + [0xFFFFFF7F, 0x01000001]),
       int_op(lambda a: bf(float(a)), 1))
W.case("v_cvt_f64_i32", "v_cvt_f64_i32 v[4:5], v0", "d", vals(U32_EDGES),
       lambda st: st["v"].__setitem__(slice(4, 6), [bd(float(sx(st["v"][0]))) & M32,
                                                    bd(float(sx(st["v"][0]))) >> 32]))
W.case("v_cvt_f64_u32", "v_cvt_f64_u32 v[4:5], v0", "d", vals(U32_EDGES),
       lambda st: st["v"].__setitem__(slice(4, 6), [bd(float(st["v"][0])) & M32,
                                                    bd(float(st["v"][0])) >> 32]))
CVT64 = [bd(x) for x in (0.0, -0.0, 1.5, -2.5, 1e9, -2147483648.0, 0.1, 1e-300, 3.5e38, 1e300,
                         -math.inf)] + [0x7FF8000000000000]
W.case("v_cvt_f32_f64", "v_cvt_f32_f64 v4, v[0:1]", "f", [seed64(x) for x in CVT64],
       lambda st: st["v"].__setitem__(4, bf(db(st["v"][0] | st["v"][1] << 32))))
W.case("v_cvt_i32_f64", "v_cvt_i32_f64 v4, v[0:1]", "u",
       [seed64(x) for x in CVT64 + [bd(x) for x in (2147483647.75, -2147483648.5, 3e9, -3e9)] +
        [0x7FF0000000000000, 0xFFF8000000000001, 0x7FF0000000000001]],
       lambda st: st["v"].__setitem__(
           4, to_int(db(st["v"][0] | st["v"][1] << 32), -2 ** 31, 2 ** 31 - 1) & M32))
W.case("v_cvt_f64_f32", "v_cvt_f64_f32 v[4:5], v0", "d", one,
       lambda st: st["v"].__setitem__(slice(4, 6), [bd(fb(st["v"][0])) & M32,
                                                    bd(fb(st["v"][0])) >> 32]))
HALF_SOURCES = [bf(x) for x in (0.0, -0.0, 1.0, -2.0, 65504.0, 65520.0, 1e6, 6e-8, 1e-8,
                                1.000732421875, 0.1)] + [0x7F800000, 0xFF800000, 0x00000001]
W.case("v_cvt_f16_f32", "v_cvt_f16_f32 v4, v0", "u", vals(HALF_SOURCES),
       int_op(lambda a: bh(fb(a)), 1))
W.case("v_cvt_f32_f16", "v_cvt_f32_f16 v4, v0", "f",
       vals([h | 0xBC000000 for h in HALF_EDGES]), int_op(lambda a: bf(hb(a)), 1))
# The integer read's modifiers act on bit 31, not on the converted half.
W.case("v_cvt_f32_f16_mods", "v_cvt_f32_f16_e64 v4, -|v0|", "f",
       vals([h | 0x3C000000 for h in HALF_EDGES[:6]]), int_op(lambda a: bf(hb(a)), 1))
INT_TO_FLOAT = [i / 16 if i < 8 else (i - 16) / 16 for i in range(16)]
for imm in [0, 1, 7, 8, 9, 15, 16, 31, 64, -1, -16]:
    W.case(f"v_cvt_off_f32_i4_{imm & M32:x}", f"v_cvt_off_f32_i4 v4, {imm}", "f", vals([0]),
           lambda st, imm=imm: st["v"].__setitem__(4, bf(INT_TO_FLOAT[imm & 0xF])))
W.case("v_cvt_off_f32_i4_literal", "v_cvt_off_f32_i4 v4, 0x1f", "f", vals([0]),
       lambda st: st["v"].__setitem__(4, bf(INT_TO_FLOAT[0xF])))
for n in range(4):
    W.case(f"v_cvt_f32_ubyte{n}", f"v_cvt_f32_ubyte{n} v4, v0", "f",
           vals([0x12AB3456, 0xFFFFFFFF, 0x80000000, 0]),
           int_op(lambda a, n=n: bf(float(a >> 8 * n & 0xFF)), 1))

PACK = [bf(x) for x in (0.0, 1.0, -1.0, 0.25, -0.75, 2.0, -3.0, 1.000732421875)]


def pack(fn):
    return int_op(lambda a, b: fn(fb(a)) | fn(fb(b)) << 16, 2)


W.case("v_cvt_pknorm_i16_f32", "v_cvt_pknorm_i16_f32 v4, v0, v1", "u", vals(PACK, PACK),
       pack(lambda x: round(max(-1.0, min(1.0, x)) * 32767) & 0xFFFF))
W.case("v_cvt_pknorm_u16_f32", "v_cvt_pknorm_u16_f32 v4, v0, v1", "u", vals(PACK, PACK),
       pack(lambda x: round(max(0.0, min(1.0, x)) * 65535)))
# Rounded to nearest, as half-float packing rounds, not toward zero.
W.case("v_cvt_pkrtz_f16_f32", "v_cvt_pkrtz_f16_f32 v4, v0, v1", "u",
       vals(PACK + [0x7F800000, 0x477FF000], PACK[:3]), pack(bh))
W.case("v_cvt_pk_u16_u32", "v_cvt_pk_u16_u32 v4, v0, v1", "u",
       vals([0, 1, 0xFFFF, 0x1234], [0, 0xFFFF, 0xABCD]),
       int_op(lambda a, b: a | b << 16, 2))
W.case("v_cvt_pk_i16_i32", "v_cvt_pk_i16_i32 v4, v0, v1", "u",
       vals([0, 1, 0xFFFFFFFF, 0x7FFF, 0xFFFF8000], [0, 0xFFFFFFFE, 0x1234]),
       int_op(lambda a, b: (a & 0xFFFF) | (b & 0xFFFF) << 16, 2))


def pk_u8(a, b, c):
    x = fb(a)
    byte = 0 if math.isnan(x) else int(max(0.0, min(255.0, round_even(x))))
    shift = 8 * (b & 3)
    return (c & ~(0xFF << shift)) | byte << shift


W.case("v_cvt_pk_u8_f32", "v_cvt_pk_u8_f32 v4, v0, v1, v2", "u",
       vals([bf(x) for x in (300.7, 2.5, 3.5, -4.0, 0.0, 254.5)] + [0x7FC00000, 0xFF800000],
            [0, 1, 2, 3, 5], [0x11223344]), int_op(pk_u8, 3))

# ---- Cube maps -------------------------------------------------------------


def cube(x, y, z):
    ax, ay, az = abs(x), abs(y), abs(z)
    if az >= ax and az >= ay:
        return (5.0 if z < 0 else 4.0), (-x if z < 0 else x), -y, 2 * z
    if ay >= ax:
        return (3.0 if y < 0 else 2.0), x, (-z if y < 0 else z), 2 * y
    return (1.0 if x < 0 else 0.0), (z if x < 0 else -z), -y, 2 * x


CUBE = [bf(x) for x in (-3.0, -1.0, 0.0, -0.0, 1.0, 2.0, 5.0)]
cube_cases = vals(CUBE, CUBE, CUBE)
for index, name in enumerate(["cubeid", "cubesc", "cubetc", "cubema"]):
    W.case(f"v_{name}_f32", f"v_{name}_f32 v4, v0, v1, v2", "f", cube_cases,
           lambda st, index=index: st["v"].__setitem__(
               4, bf(cube(*[fb(st["v"][i]) for i in range(3)])[index])))

# ---- 16-bit, packed and mixed-precision rows (gfx1010 encodings) -------------


def half_op(fn, n, keep=0xFFFF0000):
    """Halves widened to single precision, computed there, rounded to half
    once and written into the low half of v4."""
    def op(st):
        xs = [hb(st["v"][i]) for i in range(n)]
        st["v"][4] = (st["v"][4] & keep) | bh(r32(fn(*xs)))
    return op


H = [0x0000, 0x3C00, 0xBC00, 0x4100, 0x7BFF, 0x0001, 0x7C00, 0xFC00, 0x3555, 0xC900]
H_PAIRS = [{"v": [a | 0xABCD0000, b | 0x12340000]} for a, b in product(H, H)]
H_NONZERO_PAIRS = [c for c in H_PAIRS if not (hb(c["v"][0]) == 0 and hb(c["v"][1]) == 0)]
for name, fn, cases in [("add", lambda a, b: a + b, H_PAIRS), ("sub", lambda a, b: a - b, H_PAIRS),
                        ("mul", lambda a, b: a * b, H_PAIRS), ("max", fmax, H_NONZERO_PAIRS),
                        ("min", fmin, H_NONZERO_PAIRS)]:
    W.case(f"v_{name}_f16", f"v_{name}_f16 v4, v0, v1", "h", cases, half_op(fn, 2), "gfx1010")
H3 = [0x3C00, 0xC100, 0x7C00, 0xFC00, 0x4500, 0x0000]
h_three = [{"v": [a, b, c]} for a, b, c in product(H3, H3, H3)]
for name, fn in [("min3", lambda a, b, c: fmin(a, fmin(b, c))),
                 ("max3", lambda a, b, c: fmax(a, fmax(b, c))), ("med3", med3)]:
    W.case(f"v_{name}_f16", f"v_{name}_f16 v4, v0, v1, v2", "u", h_three, half_op(fn, 3),
           "gfx1010")


def shift16(fn):
    def op(st):
        r = fn(st["v"][0] & 0xFFFF, st["v"][1] & 0xFFFF) & 0xFFFF
        st["v"][4] = (st["v"][4] & 0xFFFF0000) | r
    return op


S16 = [{"v": [n | 0x5550000, x | 0x77770000]}
       for n, x in product([0, 1, 15, 16, 17, 0xFFFF], [0x8001, 0x7FFF, 0xFFFF, 0x1234])]
W.case("v_lshlrev_b16", "v_lshlrev_b16 v4, v0, v1", "u", S16,
       shift16(lambda n, x: x << (n & 15)), "gfx1010")
W.case("v_lshrrev_b16", "v_lshrrev_b16 v4, v0, v1", "u", S16,
       shift16(lambda n, x: x >> (n & 15)), "gfx1010")
W.case("v_ashrrev_i16", "v_ashrrev_i16 v4, v0, v1", "u", S16,
       shift16(lambda n, x: sx(x, 16) >> (n & 15)), "gfx1010")
three_mixed = vals([0, 1, 0x80000000, 0xFFFFFFFF, 0x12345678], [0, 4, 31, 33, 0xFFFFFFFF],
                   [0, 0x0F0F0F0F, 0xFFFFFFFF])
for name, fn in [("add3_u32", lambda a, b, c: a + b + c),
                 ("lshl_add_u32", lambda a, b, c: (a << (b & 31)) + c),
                 ("add_lshl_u32", lambda a, b, c: ((a + b) & M32) << (c & 31)),
                 ("lshl_or_b32", lambda a, b, c: (a << (b & 31)) | c),
                 ("and_or_b32", lambda a, b, c: (a & b) | c),
                 ("or3_b32", lambda a, b, c: a | b | c)]:
    W.case(f"v_{name}", f"v_{name} v4, v0, v1, v2", "u", three_mixed, int_op(fn, 3), "gfx1010")


def lanes(word, sel=0, sel_hi=1, neg=0, neg_hi=0, kind="u"):
    """A packed operand's (low, high) lanes, each taken from the half its
    selection bit names, widened, then negated as its bit says."""
    halves = [word & 0xFFFF, word >> 16 & 0xFFFF]
    out = []
    for half, negate in ((halves[sel], neg), (halves[sel_hi], neg_hi)):
        if kind == "f":
            x = hb(half)
            out.append(-x if negate else x)
        else:
            x = sx(half, 16) if kind == "s" else half
            out.append(-x if negate else x)
    return out


def packed(fn, n, kind="u", clamp=None, mods=None):
    """mods[i]: (op_sel, op_sel_hi, neg, neg_hi) of source i."""
    mods = mods or [(0, 1, 0, 0)] * 3

    def op(st):
        srcs = [lanes(st["v"][i], *mods[i], kind=kind) for i in range(n)]
        result = 0
        for lane in range(2):
            r = fn(*[src[lane] for src in srcs])
            if kind == "f":
                r = r32(r)
                r = bh(clamp01(r) if clamp else r)
            elif clamp == "u":
                r = min(r & M32, 0xFFFF)
            elif clamp == "s":
                r = max(-32768, min(32767, sx(r & M32)))
            result |= (r & 0xFFFF) << 16 * lane
        st["v"][4] = result
    return op


PK = [0x00000000, 0xFFFF0001, 0x80007FFF, 0x12348000, 0x0011FFFF, 0x00100003]
pk_two = vals(PK, PK)
pk_three = vals(PK[:4], PK[:4], PK[:4])
for name, fn, kind, clamp, cases in [
        ("pk_mul_lo_u16", lambda a, b: a * b, "u", None, pk_two),
        ("pk_add_i16", lambda a, b: a + b, "s", None, pk_two),
        ("pk_sub_i16", lambda a, b: a - b, "s", None, pk_two),
        ("pk_add_u16", lambda a, b: a + b, "u", None, pk_two),
        ("pk_sub_u16", lambda a, b: a - b, "u", None, pk_two),
        ("pk_max_u16", max, "u", None, pk_two), ("pk_min_u16", min, "u", None, pk_two),
        # The counts are masked to four bits, as the ISA masks them.
        ("pk_lshlrev_b16", lambda a, b: b << (a & 15), "u", None, pk_two),
        ("pk_lshrrev_b16", lambda a, b: b >> (a & 15), "u", None, pk_two)]:
    W.case(f"v_{name}", f"v_{name} v4, v0, v1", "u", cases, packed(fn, 2, kind, clamp), "gfx1010")
W.case("v_pk_mad_u16", "v_pk_mad_u16 v4, v0, v1, v2", "u", pk_three,
       packed(lambda a, b, c: a * b + c, 3), "gfx1010")
# Clamped lanes are limited before packing: a sum of 0x10000 gives 0xFFFF.
W.case("v_pk_add_u16_clamp", "v_pk_add_u16 v4, v0, v1 clamp", "u", pk_two,
       packed(lambda a, b: a + b, 2, "u", "u"), "gfx1010")
W.case("v_pk_add_i16_clamp", "v_pk_add_i16 v4, v0, v1 clamp", "u", pk_two,
       packed(lambda a, b: a + b, 2, "s", "s"), "gfx1010")
W.case("v_pk_add_u16_op_sel", "v_pk_add_u16 v4, v0, v1 op_sel:[1,0] op_sel_hi:[0,1]", "u",
       pk_two, packed(lambda a, b: a + b, 2, mods=[(1, 0, 0, 0), (0, 1, 0, 0)]), "gfx1010")

PKF = [0x00000000, 0x3C00BC00, 0x41007BFF, 0xC9003555, 0x7BFF7BFF, 0x80013C00]
pkf_two = vals(PKF, PKF)
pkf_nonzero = [c for c in pkf_two
               if all(not (hb(c["v"][0] >> s & 0xFFFF) == 0 and hb(c["v"][1] >> s & 0xFFFF) == 0)
                      for s in (0, 16))]
for name, fn, cases in [("pk_add_f16", lambda a, b: a + b, pkf_two),
                        ("pk_mul_f16", lambda a, b: a * b, pkf_two),
                        ("pk_min_f16", fmin, pkf_nonzero), ("pk_max_f16", fmax, pkf_nonzero)]:
    W.case(f"v_{name}", f"v_{name} v4, v0, v1", "u", cases, packed(fn, 2, "f"), "gfx1010")
W.case("v_pk_fma_f16", "v_pk_fma_f16 v4, v0, v1, v2", "u", vals(PKF[:4], PKF[:4], PKF[:4]),
       packed(lambda a, b, c: fb(fma_bits(a, b, c, bf, fb, M32)), 3, "f"), "gfx1010")
W.case("v_pk_mul_f16_neg_hi", "v_pk_mul_f16 v4, v0, v1 neg_hi:[0,1]", "u", pkf_two,
       packed(lambda a, b: a * b, 2, "f", mods=[(0, 1, 0, 0), (0, 1, 0, 1)]), "gfx1010")
W.case("v_pk_add_f16_clamp", "v_pk_add_f16 v4, v0, v1 clamp", "u", pkf_two,
       packed(lambda a, b: a + b, 2, "f", clamp=True), "gfx1010")


def mix_source(word, sel, sel_hi, neg, neg_hi):
    """A mixed-precision source: the word as a single, or with sel_hi the
    half sel names; neg_hi takes the absolute value, neg negates."""
    x = hb(word >> 16 * sel & 0xFFFF) if sel_hi else fb(word)
    x = abs(x) if neg_hi else x
    return -x if neg else x


def mad_mix(mods, write=None):
    def op(st):
        a, b, c = [mix_source(st["v"][i], *mods[i]) for i in range(3)]
        r = r32(r32(a * b) + c)
        if write is None:
            st["v"][4] = bf(r)
        else:
            shift = 16 * write
            st["v"][4] = (st["v"][4] & ~(0xFFFF << shift) & M32) | bh(r) << shift
    return op


MIX = [0x3C004000, 0xBF800000, 0x40490FDB, 0x00007BFF, 0x3F000000]
mix_three = vals(MIX, MIX, MIX)
W.case("v_mad_mix_f32", "v_fma_mix_f32 v4, v0, v1, v2", "f", mix_three,
       mad_mix([(0, 0, 0, 0)] * 3), "gfx1010")
W.case("v_mad_mix_f32_halves",
       "v_fma_mix_f32 v4, -v0, v1, |v2| op_sel:[1,0,0] op_sel_hi:[1,1,1]", "f", mix_three,
       mad_mix([(1, 1, 1, 0), (0, 1, 0, 0), (0, 1, 0, 1)]), "gfx1010")
W.case("v_mad_mixlo_f16", "v_fma_mixlo_f16 v4, v0, v1, v2 op_sel_hi:[1,0,1]", "u", mix_three,
       mad_mix([(0, 1, 0, 0), (0, 0, 0, 0), (0, 1, 0, 0)], write=0), "gfx1010")
W.case("v_mad_mixhi_f16", "v_fma_mixhi_f16 v4, v0, v1, v2 op_sel:[0,0,1] op_sel_hi:[1,0,1]",
       "u", mix_three, mad_mix([(0, 1, 0, 0), (0, 0, 0, 0), (1, 1, 0, 0)], write=1), "gfx1010")

assert not W.kept, f"kept differences without a row: {sorted(W.kept)}"
with open(sys.argv[1], "w") as asm:
    asm.write("".join(W.asm["bonaire"]))
with open(sys.argv[3], "w") as asm:
    asm.write("".join(W.asm["gfx1010"]))
with open(sys.argv[2], "w") as out:
    out.write("\n".join(W.lines) + "\n")
