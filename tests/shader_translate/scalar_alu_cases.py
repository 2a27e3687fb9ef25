#!/usr/bin/env python3
"""Scalar ALU cases with their results, written from the Sea Islands ISA
pseudo-code. The results the translation knowingly gives differently are
written as it gives them and named, with their reasons, in
KEPT_DIFFERENCES; every other case is the hardware's result.

Every case reads s0..s5, SCC and the 64-bit EXEC, and writes s4, s5, SCC
and EXEC. Output: an assembly file (one label per case) and one line per
case: "label s0 s1 s2 s3 s4 s5 scc exec -> s4 s5 scc exec" in hex."""
import random
import sys

M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1


def sx(x, bits=32):
    x &= (1 << bits) - 1
    return x - (1 << bits) if x >> (bits - 1) else x


def pair(st, r):
    return st["s"][r] | st["s"][r + 1] << 32


def set_pair(st, r, v):
    st["s"][r], st["s"][r + 1] = v & M32, (v >> 32) & M32


# The instructions whose SCC is the translation's, not the hardware's, with
# the reason the difference is kept.
KEPT_DIFFERENCES = {
    "lane_mask_scc": "SCC of a 64-bit bitwise or save-exec result is the current lane's bit "
                     "(lane 0 here), not whether the whole mask is nonzero: the translation "
                     "keeps such masks as one bit per invocation, so a whole-wave test would "
                     "need a ballot on every scalar mask operation",
}


def ne(v):
    return int(v != 0)


def add_u32(st):
    a, b = st["s"][0], st["s"][1]
    st["s"][4] = (a + b) & M32
    st["scc"] = int(a + b > M32)


def sub_u32(st):
    a, b = st["s"][0], st["s"][1]
    st["s"][4] = (a - b) & M32
    st["scc"] = int(b > a)


def overflow(a, b, r):
    return int((a >> 31) == (b >> 31) and (a >> 31) != (r >> 31))


def add_i32(st):
    a, b = st["s"][0], st["s"][1]
    r = (a + b) & M32
    st["s"][4], st["scc"] = r, overflow(a, b, r)


def sub_i32(st):
    a, b = st["s"][0], st["s"][1]
    r = (a - b) & M32
    st["s"][4], st["scc"] = r, int((a >> 31) != (b >> 31) and (a >> 31) != (r >> 31))


def addc_u32(st):
    a, b = st["s"][0], st["s"][1]
    total = a + b + st["scc"]
    st["s"][4], st["scc"] = total & M32, int(total > M32)


def subb_u32(st):
    a, b = st["s"][0], st["s"][1]
    total = a - b - st["scc"]
    st["s"][4], st["scc"] = total & M32, int(total < 0)


def minmax(signed, is_min):
    def op(st):
        a, b = st["s"][0], st["s"][1]
        ka, kb = (sx(a), sx(b)) if signed else (a, b)
        first = ka < kb if is_min else ka > kb
        st["s"][4], st["scc"] = (a if first else b), int(first)
    return op


def logic32(f):
    def op(st):
        r = f(st["s"][0], st["s"][1]) & M32
        st["s"][4], st["scc"] = r, ne(r)
    return op


def lane_mask_scc(r):
    """KEPT_DIFFERENCES["lane_mask_scc"]."""
    return r & 1


def logic64(f):
    def op(st):
        r = f(pair(st, 0), pair(st, 2)) & M64
        set_pair(st, 4, r)
        st["scc"] = lane_mask_scc(r)
    return op


def not64(st):
    r = ~pair(st, 0) & M64
    set_pair(st, 4, r)
    st["scc"] = lane_mask_scc(r)


def wqm64(st):
    src = pair(st, 0)
    r = 0
    for quad in range(16):
        if src >> (4 * quad) & 0xF:
            r |= 0xF << (4 * quad)
    set_pair(st, 4, r)
    st["scc"] = ne(r)


def shift32(f):
    def op(st):
        r = f(st["s"][0], st["s"][1] & 31) & M32
        st["s"][4], st["scc"] = r, ne(r)
    return op


def lshl_b64(st):
    r = (pair(st, 0) << (st["s"][2] & 63)) & M64
    set_pair(st, 4, r)
    st["scc"] = ne(r)


def ashr_i64(st):
    r = (sx(pair(st, 0), 64) >> (st["s"][2] & 63)) & M64
    set_pair(st, 4, r)
    st["scc"] = ne(r)


def bfm_b32(st):
    st["s"][4] = (((1 << (st["s"][0] & 31)) - 1) << (st["s"][1] & 31)) & M32


def mul_i32(st):
    st["s"][4] = (st["s"][0] * st["s"][1]) & M32


def bfe(signed):
    def op(st):
        offset, width = st["s"][1] & 31, (st["s"][1] >> 16) & 0x7F
        r = (st["s"][0] >> offset) & ((1 << width) - 1)
        if signed and width and (r >> (width - 1)) & 1:
            r -= 1 << width
        st["s"][4] = r & M32
        st["scc"] = ne(st["s"][4])
    return op


def absdiff(st):
    r = abs(sx(st["s"][0] - st["s"][1])) & M32
    st["s"][4], st["scc"] = r, ne(r)


def abs_i32(st):
    r = abs(sx(st["s"][0])) & M32
    st["s"][4], st["scc"] = r, ne(r)


def cselect32(st):
    st["s"][4] = st["s"][0] if st["scc"] else st["s"][1]


def cselect64(st):
    set_pair(st, 4, pair(st, 0) if st["scc"] else pair(st, 2))


def brev(st):
    st["s"][4] = int(f"{st['s'][0]:032b}"[::-1], 2)


def bcnt32(st):
    st["s"][4] = bin(st["s"][0]).count("1")
    st["scc"] = ne(st["s"][4])


def bcnt64(st):
    st["s"][4] = bin(pair(st, 0)).count("1")
    st["scc"] = ne(st["s"][4])


def ff1(bits):
    def op(st):
        v = st["s"][0] if bits == 32 else pair(st, 0)
        st["s"][4] = (v & -v).bit_length() - 1 & M32 if v else M32
    return op


def flbit(bits):
    def op(st):
        v = st["s"][0] if bits == 32 else pair(st, 0)
        st["s"][4] = bits - v.bit_length() if v else M32
    return op


def bitset32(value):
    def op(st):
        bit = st["s"][0] & 31
        st["s"][4] = (st["s"][4] & ~(1 << bit) | value << bit) & M32
    return op


def bitset64(value):
    def op(st):
        bit = st["s"][0] & 63
        set_pair(st, 4, (pair(st, 4) & ~(1 << bit) | value << bit) & M64)
    return op


def saveexec(is_orn2):
    def op(st):
        old = st["exec"]
        src = pair(st, 0)
        new = (src | (~old & M64)) if is_orn2 else (src & old)
        set_pair(st, 4, old)
        st["exec"] = new
        st["scc"] = lane_mask_scc(new)
    return op


def mov64(st):
    set_pair(st, 4, pair(st, 0))


def sopk(f, imm):
    def op(st):
        f(st, sx(imm, 16) & M32)
    return op


# The unsigned compares zero-extend their immediate.
def cmpk(pred, signed, imm):
    def op(st):
        a, b = st["s"][4], (sx(imm, 16) & M32) if signed else imm
        if signed:
            a, b = sx(a), sx(b)
        st["scc"] = int(pred(a, b))
    return op


def addk(imm):
    def op(st):
        a, b = st["s"][4], sx(imm, 16) & M32
        r = (a + b) & M32
        st["s"][4], st["scc"] = r, overflow(a, b, r)
    return op


def cmp(pred, signed):
    def op(st):
        a, b = st["s"][0], st["s"][1]
        if signed:
            a, b = sx(a), sx(b)
        st["scc"] = int(pred(a, b))
    return op


def bitcmp(value, bits):
    def op(st):
        v = st["s"][0] if bits == 32 else pair(st, 0)
        st["scc"] = int(((v >> (st["s"][1] & (bits - 1))) & 1) == value)
    return op


EQ, NE = (lambda a, b: a == b), (lambda a, b: a != b)
GT, GE = (lambda a, b: a > b), (lambda a, b: a >= b)
LT, LE = (lambda a, b: a < b), (lambda a, b: a <= b)

CASES = [
    ("s_add_u32 s4, s0, s1", add_u32), ("s_sub_u32 s4, s0, s1", sub_u32),
    ("s_add_i32 s4, s0, s1", add_i32), ("s_sub_i32 s4, s0, s1", sub_i32),
    ("s_addc_u32 s4, s0, s1", addc_u32), ("s_subb_u32 s4, s0, s1", subb_u32),
    ("s_min_i32 s4, s0, s1", minmax(True, True)), ("s_min_u32 s4, s0, s1", minmax(False, True)),
    ("s_max_i32 s4, s0, s1", minmax(True, False)), ("s_max_u32 s4, s0, s1", minmax(False, False)),
    ("s_cselect_b32 s4, s0, s1", cselect32), ("s_cselect_b64 s[4:5], s[0:1], s[2:3]", cselect64),
    ("s_and_b32 s4, s0, s1", logic32(lambda a, b: a & b)),
    ("s_andn2_b32 s4, s0, s1", logic32(lambda a, b: a & ~b)),
    ("s_nand_b32 s4, s0, s1", logic32(lambda a, b: ~(a & b))),
    ("s_or_b32 s4, s0, s1", logic32(lambda a, b: a | b)),
    ("s_xor_b32 s4, s0, s1", logic32(lambda a, b: a ^ b)),
    ("s_not_b32 s4, s0", logic32(lambda a, b: ~a)),
    ("s_and_b64 s[4:5], s[0:1], s[2:3]", logic64(lambda a, b: a & b)),
    ("s_andn2_b64 s[4:5], s[0:1], s[2:3]", logic64(lambda a, b: a & ~b)),
    ("s_nand_b64 s[4:5], s[0:1], s[2:3]", logic64(lambda a, b: ~(a & b))),
    ("s_or_b64 s[4:5], s[0:1], s[2:3]", logic64(lambda a, b: a | b)),
    ("s_xor_b64 s[4:5], s[0:1], s[2:3]", logic64(lambda a, b: a ^ b)),
    ("s_orn2_b64 s[4:5], s[0:1], s[2:3]", logic64(lambda a, b: a | ~b)),
    ("s_nor_b64 s[4:5], s[0:1], s[2:3]", logic64(lambda a, b: ~(a | b))),
    ("s_xnor_b64 s[4:5], s[0:1], s[2:3]", logic64(lambda a, b: ~(a ^ b))),
    ("s_and_b64 s[4:5], exec, s[2:3]", None), ("s_not_b64 s[4:5], s[0:1]", not64),
    ("s_lshl_b32 s4, s0, s1", shift32(lambda a, n: a << n)),
    ("s_lshr_b32 s4, s0, s1", shift32(lambda a, n: a >> n)),
    ("s_ashr_i32 s4, s0, s1", shift32(lambda a, n: sx(a) >> n)),
    ("s_lshl_b64 s[4:5], s[0:1], s2", lshl_b64),
    ("s_ashr_i64 s[4:5], s[0:1], s2", ashr_i64),
    ("s_bfm_b32 s4, s0, s1", bfm_b32), ("s_mul_i32 s4, s0, s1", mul_i32),
    ("s_bfe_u32 s4, s0, s1", bfe(False)), ("s_bfe_i32 s4, s0, s1", bfe(True)),
    ("s_absdiff_i32 s4, s0, s1", absdiff), ("s_abs_i32 s4, s0", abs_i32),
    ("s_mov_b32 s4, s0", lambda st: st["s"].__setitem__(4, st["s"][0])),
    ("s_mov_b64 s[4:5], s[0:1]", mov64), ("s_mov_b64 s[4:5], exec", None),
    ("s_wqm_b64 s[4:5], s[0:1]", wqm64),
    ("s_brev_b32 s4, s0", brev), ("s_bcnt1_i32_b32 s4, s0", bcnt32),
    ("s_bcnt1_i32_b64 s4, s[0:1]", bcnt64), ("s_ff1_i32_b32 s4, s0", ff1(32)),
    ("s_ff1_i32_b64 s4, s[0:1]", ff1(64)), ("s_flbit_i32_b32 s4, s0", flbit(32)),
    ("s_flbit_i32_b64 s4, s[0:1]", flbit(64)),
    ("s_bitset0_b32 s4, s0", bitset32(0)), ("s_bitset1_b32 s4, s0", bitset32(1)),
    ("s_bitset0_b64 s[4:5], s0", bitset64(0)), ("s_bitset1_b64 s[4:5], s0", bitset64(1)),
    ("s_and_saveexec_b64 s[4:5], s[0:1]", saveexec(False)),
    ("s_orn2_saveexec_b64 s[4:5], s[0:1]", saveexec(True)),
    ("s_cmp_eq_u32 s0, s1", cmp(EQ, False)), ("s_cmp_lg_i32 s0, s1", cmp(NE, True)),
    ("s_cmp_gt_i32 s0, s1", cmp(GT, True)), ("s_cmp_gt_u32 s0, s1", cmp(GT, False)),
    ("s_cmp_ge_i32 s0, s1", cmp(GE, True)), ("s_cmp_ge_u32 s0, s1", cmp(GE, False)),
    ("s_cmp_lt_i32 s0, s1", cmp(LT, True)), ("s_cmp_lt_u32 s0, s1", cmp(LT, False)),
    ("s_cmp_le_i32 s0, s1", cmp(LE, True)), ("s_cmp_le_u32 s0, s1", cmp(LE, False)),
    ("s_bitcmp0_b32 s0, s1", bitcmp(0, 32)), ("s_bitcmp1_b32 s0, s1", bitcmp(1, 32)),
    ("s_bitcmp0_b64 s[0:1], s1", bitcmp(0, 64)), ("s_bitcmp1_b64 s[0:1], s1", bitcmp(1, 64)),
]
for imm in (0x1234, 0x8000, 0xFFFF):
    CASES += [
        (f"s_movk_i32 s4, {imm:#x}", sopk(lambda st, k: st["s"].__setitem__(4, k), imm)),
        (f"s_cmovk_i32 s4, {imm:#x}",
         sopk(lambda st, k: st["s"].__setitem__(4, k if st["scc"] else st["s"][4]), imm)),
        (f"s_cmpk_eq_i32 s4, {imm:#x}", cmpk(EQ, True, imm)),
        (f"s_cmpk_lg_u32 s4, {imm:#x}", cmpk(NE, False, imm)),
        (f"s_cmpk_gt_i32 s4, {imm:#x}", cmpk(GT, True, imm)),
        (f"s_cmpk_ge_u32 s4, {imm:#x}", cmpk(GE, False, imm)),
        (f"s_cmpk_lt_u32 s4, {imm:#x}", cmpk(LT, False, imm)),
        (f"s_cmpk_le_i32 s4, {imm:#x}", cmpk(LE, True, imm)),
        (f"s_cmpk_eq_u32 s4, {imm:#x}", cmpk(EQ, False, imm)),
        (f"s_cmpk_gt_u32 s4, {imm:#x}", cmpk(GT, False, imm)),
        (f"s_cmpk_le_u32 s4, {imm:#x}", cmpk(LE, False, imm)),
        (f"s_addk_i32 s4, {imm:#x}", addk(imm)),
        (f"s_mulk_i32 s4, {imm:#x}",
         sopk(lambda st, k: st["s"].__setitem__(4, (st["s"][4] * k) & M32), imm)),
    ]

EDGES = [0, 1, 2, 31, 33, 65, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678, 0x00080004,
         0x000C0010, 0x00200000]


def exec_operand(st, text):
    # The cases that read EXEC as a 64-bit source.
    if text.startswith("s_and_b64"):
        r = st["exec"] & pair(st, 2)
        set_pair(st, 4, r)
        st["scc"] = lane_mask_scc(r)
    else:
        set_pair(st, 4, st["exec"])


def main():
    rng = random.Random(201)
    asm = ["// Generated by scalar_alu_cases.py.\n"]
    expected = []
    index = 0
    for text, function in CASES:
        inputs = []
        for a in EDGES:
            b = rng.choice(EDGES)
            inputs.append((a, b))
        for _ in range(8):
            inputs.append((rng.getrandbits(32), rng.getrandbits(32)))
        forced_s4 = [None] * len(inputs)
        if text.startswith("s_cmpk"):
            # s4 equal to the immediate zero- and sign-extended: only these
            # tell the two extensions apart in the equality compares.
            imm = int(text.rsplit(" ", 1)[1], 16)
            inputs += [(0, 0), (0, 0)]
            forced_s4 += [imm, sx(imm, 16) & M32]
        for (a, b), s4 in zip(inputs, forced_s4):
            if text.startswith("s_bfe"):
                # A field running past bit 31 has no defined IR result.
                offset, width = b & 31, (b >> 16) & 0x7F
                if offset + width > 32:
                    b = (b & ~0x7F0000) | ((32 - offset) << 16)
            st = {"s": [a, b, rng.choice(EDGES + [rng.getrandbits(32)]), rng.getrandbits(32),
                        rng.getrandbits(32), rng.getrandbits(32)],
                  "scc": rng.getrandbits(1), "exec": rng.getrandbits(64)}
            if s4 is not None:
                st["s"][4] = s4
            before = (list(st["s"]), st["scc"], st["exec"])
            if function is None:
                exec_operand(st, text)
            else:
                function(st)
            label = f"case{index}"
            index += 1
            asm.append(f"{label}:\n  {text}\n")
            values = " ".join(f"{v:x}" for v in before[0])
            expected.append(f"{label} {values} {before[1]:x} {before[2]:x} -> "
                            f"{st['s'][4]:x} {st['s'][5]:x} {st['scc']:x} {st['exec']:x}")
    with open(sys.argv[1], "w") as file:
        file.write("".join(asm))
    with open(sys.argv[2], "w") as file:
        file.write("\n".join(expected) + "\n")


if __name__ == "__main__":
    main()
