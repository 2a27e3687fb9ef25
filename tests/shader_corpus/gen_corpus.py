#!/usr/bin/env python3
"""A corpus of shaders a real compiler made for the guest's GPU: small LLVM IR
functions, written here from a fixed seed, compiled by LLVM 14 for Sea
Islands (llc -march=amdgcn -mcpu=bonaire -filetype=obj).

Usage: gen_corpus.py LLC OBJCOPY OUT_DIR

For each shader OUT_DIR receives NAME.ll, NAME.bin (the .text section: the
program's code) and NAME.config (the .AMDGPU.config section: the register
settings the compiler chose, as little-endian (register, value) pairs). The
manifest OUT_DIR/corpus.txt has one line per shader:

  NAME STAGE USER_SGPRS LDS_BYTES WX WY WZ INTERP U0 U1 ...

STAGE is cs, ps or vs; USER_SGPRS the user-data registers the shader reads
(its inreg arguments, descriptors first); WX..WZ the compute workgroup size;
INTERP the pixel shader's interpolated attributes; U0.. the user-data words
in hex (valid buffer, image and sampler descriptors and plain values).
The file OUT_DIR/runs.txt lists the compute shaders run on lavapipe:

  NAME BEFORE... -> AFTER...

with the buffer's initial words and the words expected after one workgroup,
computed here from the IR's meaning."""
import os
import random
import struct
import subprocess
import sys

M32 = 0xFFFFFFFF

# ---- Descriptors ---------------------------------------------------------------


def buffer_sharp(base, num_records, data_format=4, num_format=7, stride=0):
    """A V#: base address, stride, records, XYZW selects, formats."""
    words = [base & M32, (base >> 32) & 0xFF | stride << 16, num_records,
             4 | 5 << 3 | 6 << 6 | 7 << 9 | num_format << 12 | data_format << 15]
    return words


def image_sharp(base, width, height, image_type, data_format=10, num_format=0, depth=1,
                last_level=0):
    """A T#: Color2D 9, Color3D 10, Cube 11, Color2DArray 13."""
    bits = (base >> 8) & ((1 << 38) - 1)
    bits |= data_format << 52 | num_format << 58
    word01 = bits
    w2 = (width - 1) | (height - 1) << 14
    w3 = 4 | 5 << 3 | 6 << 6 | 7 << 9 | last_level << 16 | image_type << 28
    w4 = (depth - 1) | (width - 1) << 13
    w5 = (depth - 1) << 13  # last_array
    return [word01 & M32, word01 >> 32, w2, w3, w4, w5, 0, 0]


def sampler_sharp(compare=0):
    return [compare << 12, 0xFFF << 12, 1 << 20 | 1 << 22, 0]


# ---- IR text helpers ---------------------------------------------------------


class Function:
    def __init__(self):
        self.lines = []
        self.counter = 0

    def tmp(self):
        self.counter += 1
        return f"%v{self.counter}"

    def op(self, text):
        name = self.tmp()
        self.lines.append(f"  {name} = {text}")
        return name

    def raw(self, text):
        self.lines.append(text)


DECLS = """
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32>, i32, i32, i32)
declare <2 x i32> @llvm.amdgcn.raw.buffer.load.v2i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.f32(float, <4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.v2i32(<2 x i32>, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.atomic.add.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.atomic.umax.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.atomic.swap.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.atomic.and.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.atomic.cmpswap.i32(i32, i32, <4 x i32>, i32, i32, i32)
declare <4 x float> @llvm.amdgcn.struct.buffer.load.format.v4f32(<4 x i32>, i32, i32, i32, i32)
declare i32 @llvm.amdgcn.atomic.inc.i32.p3i32(i32 addrspace(3)*, i32, i32, i32, i1)
declare i32 @llvm.amdgcn.atomic.dec.i32.p3i32(i32 addrspace(3)*, i32, i32, i32, i1)
declare void @llvm.amdgcn.s.barrier()
declare <4 x float> @llvm.amdgcn.image.load.2d.v4f32.i32(i32, i32, i32, <8 x i32>, i32, i32)
declare void @llvm.amdgcn.image.store.2d.v4f32.i32(<4 x float>, i32, i32, i32, <8 x i32>, i32, i32)
declare i32 @llvm.amdgcn.image.atomic.add.2d.i32.i32(i32, i32, i32, <8 x i32>, i32, i32)
declare i32 @llvm.amdgcn.image.atomic.umax.2d.i32.i32(i32, i32, i32, <8 x i32>, i32, i32)
declare <4 x float> @llvm.amdgcn.image.sample.2d.v4f32.f32(i32, float, float, <8 x i32>, <4 x i32>, i1, i32, i32)
declare <4 x float> @llvm.amdgcn.image.sample.l.2d.v4f32.f32(i32, float, float, float, <8 x i32>, <4 x i32>, i1, i32, i32)
declare <4 x float> @llvm.amdgcn.image.sample.cube.v4f32.f32(i32, float, float, float, <8 x i32>, <4 x i32>, i1, i32, i32)
declare <4 x float> @llvm.amdgcn.image.sample.2darray.v4f32.f32(i32, float, float, float, <8 x i32>, <4 x i32>, i1, i32, i32)
declare <4 x float> @llvm.amdgcn.image.sample.3d.v4f32.f32(i32, float, float, float, <8 x i32>, <4 x i32>, i1, i32, i32)
declare float @llvm.amdgcn.image.sample.c.2d.f32.f32(i32, float, float, float, <8 x i32>, <4 x i32>, i1, i32, i32)
declare float @llvm.amdgcn.interp.p1(float, i32, i32, i32)
declare float @llvm.amdgcn.interp.p2(float, float, i32, i32, i32)
declare float @llvm.amdgcn.interp.mov(i32, i32, i32, i32)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
declare void @llvm.amdgcn.kill(i1)
declare float @llvm.amdgcn.cubeid(float, float, float)
declare float @llvm.amdgcn.cubesc(float, float, float)
declare float @llvm.amdgcn.cubetc(float, float, float)
declare float @llvm.amdgcn.cubema(float, float, float)
declare float @llvm.sqrt.f32(float)
declare float @llvm.floor.f32(float)
declare float @llvm.fabs.f32(float)
declare float @llvm.minnum.f32(float, float)
declare float @llvm.maxnum.f32(float, float)
declare float @llvm.fma.f32(float, float, float)
declare double @llvm.fma.f64(double, double, double)
declare double @llvm.floor.f64(double)
declare i32 @llvm.ctpop.i32(i32)
declare i32 @llvm.ctlz.i32(i32, i1)
declare i32 @llvm.umin.i32(i32, i32)
declare i32 @llvm.smax.i32(i32, i32)
declare i64 @llvm.umax.i64(i64, i64)
"""

BUF_BASE = 0x10000000
BUFFER = buffer_sharp(BUF_BASE, 0x4000)


class Shader:
    def __init__(self, name, stage):
        self.name = name
        self.stage = stage
        self.user = []      # user-data words
        self.params = []    # the function's parameters in order
        self.f = Function()
        self.lds_bytes = 0
        self.workgroup = (1, 1, 1)
        self.interp = 0
        self.globals = []
        self.run = None     # (buffer words before, after one workgroup)

    def user_arg(self, ty, words, name):
        self.user += words
        self.params.append(f"{ty} inreg %{name}")
        return f"%{name}"

    def text(self, vgpr_params):
        cc = {"cs": "amdgpu_cs", "ps": "amdgpu_ps", "vs": "amdgpu_vs"}[self.stage]
        params = ", ".join(self.params + vgpr_params)
        body = "\n".join(self.f.lines)
        return (f"; {self.name}: written by gen_corpus.py\n" + DECLS + "\n".join(self.globals) +
                f"\ndefine {cc} void @main({params}) {{\nentry:\n{body}\n}}\n")


# ---- Compute families ------------------------------------------------------------


def cs_common(name, workgroup=(64, 1, 1)):
    s = Shader(name, "cs")
    s.workgroup = workgroup
    buf = s.user_arg("<4 x i32>", BUFFER, "buf")
    return s, buf


def lane(s):
    return s.f.op("extractelement <3 x i32> %tid, i32 0")


def load_i32(s, buf, offset):
    return s.f.op(f"call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> {buf}, i32 {offset}, "
                  f"i32 0, i32 0)")


def load_f32(s, buf, offset):
    return s.f.op(f"call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> {buf}, "
                  f"i32 {offset}, i32 0, i32 0)")


def store_i32(s, buf, value, offset):
    s.f.raw(f"  call void @llvm.amdgcn.raw.buffer.store.i32(i32 {value}, <4 x i32> {buf}, "
            f"i32 {offset}, i32 0, i32 0)")


def store_f32(s, buf, value, offset):
    s.f.raw(f"  call void @llvm.amdgcn.raw.buffer.store.f32(float {value}, <4 x i32> {buf}, "
            f"i32 {offset}, i32 0, i32 0)")


def finish_cs(s):
    s.f.raw("  ret void")
    return s, s.text(["<3 x i32> %tid"])


RUN_WORDS = 1100


def run_buffer(rng):
    """A lavapipe run's buffer: small values the loops stop on at various
    points, then zeros."""
    return [rng.randint(0, 80) for _ in range(256)] + [0] * (RUN_WORDS - 256)


def signed(x):
    return x - (1 << 32) if x >> 31 else x


INT_OPS = ["add", "sub", "mul", "and", "or", "xor", "shl", "lshr", "ashr", "udiv", "urem",
           "sdiv"]
FLOAT_OPS = ["fadd", "fsub", "fmul", "fdiv"]


def cs_integer(rng, n):
    s, buf = cs_common(f"cs_integer_{n}")
    x = lane(s)
    off = s.f.op(f"shl i32 {x}, 2")
    a = load_i32(s, buf, off)
    b = load_i32(s, buf, s.f.op(f"add i32 {off}, 256"))
    value = a
    for _ in range(rng.randint(3, 7)):
        op = rng.choice(INT_OPS)
        rhs = b if rng.random() < 0.5 else str(rng.randint(1, 31))
        if op in ("udiv", "urem", "sdiv"):
            rhs = s.f.op(f"or i32 {b}, 1")
        value = s.f.op(f"{op} i32 {value}, {rhs}")
    extra = rng.choice(["ctpop", "ctlz", "umin", "smax", "select"])
    if extra == "ctpop":
        value = s.f.op(f"call i32 @llvm.ctpop.i32(i32 {value})")
    elif extra == "ctlz":
        value = s.f.op(f"call i32 @llvm.ctlz.i32(i32 {value}, i1 false)")
    elif extra == "umin":
        value = s.f.op(f"call i32 @llvm.umin.i32(i32 {value}, i32 {b})")
    elif extra == "smax":
        value = s.f.op(f"call i32 @llvm.smax.i32(i32 {value}, i32 {a})")
    else:
        c = s.f.op(f"icmp ult i32 {value}, {b}")
        value = s.f.op(f"select i1 {c}, i32 {value}, i32 {a}")
    store_i32(s, buf, value, s.f.op(f"add i32 {off}, 512"))
    return finish_cs(s)


def cs_float(rng, n):
    s, buf = cs_common(f"cs_float_{n}")
    x = lane(s)
    off = s.f.op(f"shl i32 {x}, 2")
    a = load_f32(s, buf, off)
    b = load_f32(s, buf, s.f.op(f"add i32 {off}, 256"))
    value = a
    for _ in range(rng.randint(3, 6)):
        kind = rng.choice(FLOAT_OPS + ["sqrt", "floor", "fabs", "min", "max", "fma", "conv"])
        if kind in FLOAT_OPS:
            value = s.f.op(f"{kind} float {value}, {b}")
        elif kind in ("sqrt", "floor", "fabs"):
            value = s.f.op(f"call float @llvm.{kind}.f32(float {value})")
        elif kind in ("min", "max"):
            value = s.f.op(f"call float @llvm.{kind}num.f32(float {value}, float {b})")
        elif kind == "fma":
            value = s.f.op(f"call float @llvm.fma.f32(float {value}, float {b}, float {a})")
        else:
            conv = rng.choice(["fptosi", "fptoui"])
            i = s.f.op(f"{conv} float {value} to i32")
            value = s.f.op(f"{'sitofp' if conv == 'fptosi' else 'uitofp'} i32 {i} to float")
    c = s.f.op(f"fcmp {rng.choice(['olt', 'uge', 'une', 'oeq', 'ult'])} float {value}, {b}")
    value = s.f.op(f"select i1 {c}, float {value}, float {a}")
    store_f32(s, buf, value, s.f.op(f"add i32 {off}, 512"))
    return finish_cs(s)


def cs_int64(rng, n):
    s, buf = cs_common(f"cs_int64_{n}")
    x = lane(s)
    off = s.f.op(f"shl i32 {x}, 3")
    pa = s.f.op(f"call <2 x i32> @llvm.amdgcn.raw.buffer.load.v2i32(<4 x i32> {buf}, i32 {off}, "
                "i32 0, i32 0)")
    a = s.f.op(f"bitcast <2 x i32> {pa} to i64")
    b = s.f.op(f"zext i32 {x} to i64")
    value = a
    for _ in range(rng.randint(2, 5)):
        op = rng.choice(["add", "sub", "mul", "and", "or", "xor", "shl", "lshr", "ashr", "umax"])
        if op in ("shl", "lshr", "ashr"):
            value = s.f.op(f"{op} i64 {value}, {rng.randint(1, 63)}")
        elif op == "umax":
            value = s.f.op(f"call i64 @llvm.umax.i64(i64 {value}, i64 {b})")
        else:
            value = s.f.op(f"{op} i64 {value}, {b}")
    c = s.f.op(f"icmp {rng.choice(['ult', 'sgt', 'eq', 'ne'])} i64 {value}, {a}")
    value = s.f.op(f"select i1 {c}, i64 {value}, i64 {b}")
    v = s.f.op(f"bitcast i64 {value} to <2 x i32>")
    s.f.raw(f"  call void @llvm.amdgcn.raw.buffer.store.v2i32(<2 x i32> {v}, <4 x i32> {buf}, "
            f"i32 {s.f.op(f'add i32 {off}, 1024')}, i32 0, i32 0)")
    return finish_cs(s)


def cs_double(rng, n):
    s, buf = cs_common(f"cs_double_{n}")
    x = lane(s)
    off = s.f.op(f"shl i32 {x}, 3")
    pa = s.f.op(f"call <2 x i32> @llvm.amdgcn.raw.buffer.load.v2i32(<4 x i32> {buf}, i32 {off}, "
                "i32 0, i32 0)")
    a = s.f.op(f"bitcast <2 x i32> {pa} to double")
    b = s.f.op(f"uitofp i32 {x} to double")
    value = a
    for _ in range(rng.randint(2, 4)):
        op = rng.choice(["fadd", "fmul", "fsub", "fma", "floor", "fcvt"])
        if op == "fma":
            value = s.f.op(f"call double @llvm.fma.f64(double {value}, double {b}, double {a})")
        elif op == "floor":
            value = s.f.op(f"call double @llvm.floor.f64(double {value})")
        elif op == "fcvt":
            f = s.f.op(f"fptrunc double {value} to float")
            value = s.f.op(f"fpext float {f} to double")
        else:
            value = s.f.op(f"{op} double {value}, {b}")
    c = s.f.op(f"fcmp {rng.choice(['olt', 'ugt', 'une'])} double {value}, {a}")
    value = s.f.op(f"select i1 {c}, double {value}, double {b}")
    i = s.f.op(f"fptosi double {value} to i32")
    store_i32(s, buf, i, s.f.op(f"add i32 {off}, 1024"))
    return finish_cs(s)


def cs_loop_break(rng, n):
    """A counted loop that a loaded value can leave early: LLVM's shape for
    this GPU reads its break mask before the loop writes it."""
    s, buf = cs_common(f"cs_loop_break_{n}")
    limit = s.user_arg("i32", [rng.randint(4, 16)], "limit")
    x = lane(s)
    stride = rng.choice([4, 8])
    s.f.raw("  br label %loop")
    s.f.raw("loop:")
    s.f.raw("  %i = phi i32 [0, %entry], [%i1, %cont]")
    s.f.raw("  %acc = phi i32 [0, %entry], [%acc1, %cont]")
    s.f.raw(f"  %off = mul i32 %i, {stride}")
    s.f.raw("  %v = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %buf, i32 %off, i32 0, "
            "i32 0)")
    cond = rng.choice(["eq", "ugt", "slt"])
    s.f.raw(f"  %stop = icmp {cond} i32 %v, {x}")
    s.f.raw("  br i1 %stop, label %exit, label %cont")
    s.f.raw("cont:")
    accumulate = rng.choice(['add', 'xor', 'or'])
    s.f.raw(f"  %acc1 = {accumulate} i32 %acc, %v")
    s.f.raw("  %i1 = add i32 %i, 1")
    s.f.raw(f"  %done = icmp uge i32 %i1, {limit}")
    s.f.raw("  br i1 %done, label %exit, label %loop")
    s.f.raw("exit:")
    s.f.raw("  %r = phi i32 [%acc, %loop], [%acc1, %cont]")
    s.f.raw(f"  %o = shl i32 {x}, 2")
    s.f.raw("  %o2 = add i32 %o, 4096")
    store_i32(s, buf, "%r", "%o2")
    before = run_buffer(rng)
    after = list(before)
    stops = {"eq": lambda v, x: v == x, "ugt": lambda v, x: v > x,
             "slt": lambda v, x: signed(v) < signed(x)}[cond]
    combine = {"add": lambda a, b: (a + b) & M32, "xor": lambda a, b: a ^ b,
               "or": lambda a, b: a | b}[accumulate]
    limit_value = s.user[-1]
    for x in range(s.workgroup[0]):
        acc, i = 0, 0
        while True:
            v = before[i * stride // 4]
            if stops(v, x):
                break
            acc = combine(acc, v)
            i += 1
            if i >= limit_value:
                break
        after[1024 + x] = acc
    s.run = (before, after)
    return finish_cs(s)


def cs_switch(rng, n):
    s, buf = cs_common(f"cs_switch_{n}")
    x = lane(s)
    off = s.f.op(f"shl i32 {x}, 2")
    v = load_i32(s, buf, off)
    key = s.f.op(f"and i32 {v}, 7")
    cases = rng.randint(3, 5)
    s.f.raw(f"  switch i32 {key}, label %default [" +
            " ".join(f"i32 {c}, label %case{c}" for c in range(cases)) + "]")
    for c in range(cases):
        s.f.raw(f"case{c}:")
        s.f.raw(f"  %r{c} = {rng.choice(['add', 'mul', 'xor', 'sub'])} i32 {key}, "
                f"{rng.randint(1, 100)}")
        s.f.raw("  br label %join")
    s.f.raw("default:")
    s.f.raw("  br label %join")
    s.f.raw("join:")
    incoming = ", ".join(f"[%r{c}, %case{c}]" for c in range(cases))
    s.f.raw(f"  %r = phi i32 {incoming}, [0, %default]")
    s.f.raw(f"  %o = add i32 {off}, 512")
    store_i32(s, buf, "%r", "%o")
    return finish_cs(s)


def cs_branches(rng, n):
    """A uniform branch on user data and a divergent one on the lane."""
    s, buf = cs_common(f"cs_branches_{n}")
    flag = s.user_arg("i32", [rng.randint(0, 1)], "flag")
    x = lane(s)
    off = s.f.op(f"shl i32 {x}, 2")
    v = load_i32(s, buf, off)
    s.f.raw(f"  %uniform = icmp ne i32 {flag}, 0")
    s.f.raw("  br i1 %uniform, label %u_then, label %u_join")
    s.f.raw("u_then:")
    s.f.raw(f"  %u1 = mul i32 {v}, {rng.randint(2, 9)}")
    s.f.raw("  br label %u_join")
    s.f.raw("u_join:")
    s.f.raw(f"  %u = phi i32 [{v}, %entry], [%u1, %u_then]")
    s.f.raw(f"  %lanebit = and i32 {x}, {rng.choice([1, 3, 4])}")
    s.f.raw("  %divergent = icmp eq i32 %lanebit, 0")
    s.f.raw("  br i1 %divergent, label %d_then, label %d_else")
    s.f.raw("d_then:")
    s.f.raw("  %d1 = add i32 %u, 100")
    s.f.raw("  br label %d_join")
    s.f.raw("d_else:")
    s.f.raw("  %d2 = xor i32 %u, 255")
    s.f.raw("  br label %d_join")
    s.f.raw("d_join:")
    s.f.raw("  %d = phi i32 [%d1, %d_then], [%d2, %d_else]")
    s.f.raw(f"  %o = add i32 {off}, 512")
    store_i32(s, buf, "%d", "%o")
    return finish_cs(s)


def cs_buffer_atomics(rng, n):
    s, buf = cs_common(f"cs_buffer_atomics_{n}")
    x = lane(s)
    ops = rng.sample(["add", "umax", "swap", "and", "cmpswap"], 3)
    for k, op in enumerate(ops):
        slot = 4 * rng.randint(0, 15)
        if op == "cmpswap":
            old = s.f.op(f"call i32 @llvm.amdgcn.raw.buffer.atomic.cmpswap.i32(i32 {x}, i32 0, "
                         f"<4 x i32> {buf}, i32 {slot}, i32 0, i32 0)")
        else:
            old = s.f.op(f"call i32 @llvm.amdgcn.raw.buffer.atomic.{op}.i32(i32 {x}, "
                         f"<4 x i32> {buf}, i32 {slot}, i32 0, i32 0)")
        store_i32(s, buf, old, s.f.op(f"add i32 {s.f.op(f'shl i32 {x}, 2')}, {1024 + 256 * k}"))
    return finish_cs(s)


def cs_lds(rng, n):
    """LDS stores, a barrier, a neighbour's load and LDS atomics."""
    size = 64
    s, buf = cs_common(f"cs_lds_{n}", (size, 1, 1))
    s.lds_bytes = 4 * size + 16
    s.globals.append(f"@lds = internal addrspace(3) global [{size} x i32] undef, align 4")
    s.globals.append("@counters = internal addrspace(3) global [4 x i32] undef, align 4")
    x = lane(s)
    off = s.f.op(f"shl i32 {x}, 2")
    v = load_i32(s, buf, off)
    p = s.f.op(f"getelementptr [{size} x i32], [{size} x i32] addrspace(3)* @lds, i32 0, i32 {x}")
    s.f.raw(f"  store i32 {v}, i32 addrspace(3)* {p}")
    s.f.raw("  call void @llvm.amdgcn.s.barrier()")
    nb = s.f.op(f"xor i32 {x}, {rng.choice([1, 2, 7, 31])}")
    q = s.f.op(f"getelementptr [{size} x i32], [{size} x i32] addrspace(3)* @lds, i32 0, "
               f"i32 {nb}")
    w = s.f.op(f"load i32, i32 addrspace(3)* {q}")
    c = s.f.op("getelementptr [4 x i32], [4 x i32] addrspace(3)* @counters, i32 0, "
               f"i32 {rng.randint(0, 3)}")
    kind = rng.choice(["inc", "dec", "add", "umax"])
    if kind in ("inc", "dec"):
        old = s.f.op(f"call i32 @llvm.amdgcn.atomic.{kind}.i32.p3i32(i32 addrspace(3)* {c}, "
                     f"i32 {rng.randint(3, 40)}, i32 0, i32 0, i1 false)")
    else:
        old = s.f.op(f"atomicrmw {kind} i32 addrspace(3)* {c}, i32 {w} seq_cst")
    r = s.f.op(f"add i32 {w}, {old}")
    store_i32(s, buf, r, s.f.op(f"add i32 {off}, 512"))
    return finish_cs(s)


def cs_image(rng, n):
    s = Shader(f"cs_image_{n}", "cs")
    s.workgroup = (8, 8, 1)
    img = s.user_arg("<8 x i32>", image_sharp(0x20000000, 16, 16, 9, data_format=14,
                                                num_format=4), "img")
    tid = "%tid"
    x = s.f.op(f"extractelement <3 x i32> {tid}, i32 0")
    y = s.f.op(f"extractelement <3 x i32> {tid}, i32 1")
    kind = rng.choice(["load_store", "atomic_add", "atomic_umax"])
    if kind == "load_store":
        t = s.f.op(f"call <4 x float> @llvm.amdgcn.image.load.2d.v4f32.i32(i32 15, i32 {x}, "
                   f"i32 {y}, <8 x i32> {img}, i32 0, i32 0)")
        t2 = s.f.op(f"fmul <4 x float> {t}, <float 2.0, float 2.0, float 2.0, float 2.0>")
        s.f.raw(f"  call void @llvm.amdgcn.image.store.2d.v4f32.i32(<4 x float> {t2}, i32 15, "
                f"i32 {y}, i32 {x}, <8 x i32> {img}, i32 0, i32 0)")
    else:
        op = kind.split("_")[1]
        s.f.op(f"call i32 @llvm.amdgcn.image.atomic.{op}.2d.i32.i32(i32 {x}, i32 {x}, "
               f"i32 {y}, <8 x i32> {img}, i32 0, i32 0)")
    return finish_cs(s)


# ---- Pixel shaders ---------------------------------------------------------------


def ps_inputs(s, count):
    """Interpolates `count` attributes' x and y; returns the values."""
    s.interp = count
    values = []
    for attr in range(count):
        for chan in range(2):
            p1 = s.f.op(f"call float @llvm.amdgcn.interp.p1(float %i, i32 {chan}, i32 {attr}, "
                        "i32 %prim)")
            values.append(s.f.op(f"call float @llvm.amdgcn.interp.p2(float {p1}, float %j, "
                                 f"i32 {chan}, i32 {attr}, i32 %prim)"))
    return values


def finish_ps(s):
    s.params.append("i32 inreg %prim")
    s.f.lines[:0] = ["  %i = extractelement <2 x float> %persp, i32 0",
                     "  %j = extractelement <2 x float> %persp, i32 1"]
    s.f.raw("  ret void")
    return s, s.text(["<2 x float> %persp"])


def export(s, target, values, done):
    vs = (values + ["1.0"] * 4)[:4]
    s.f.raw(f"  call void @llvm.amdgcn.exp.f32(i32 {target}, i32 15, float {vs[0]}, "
            f"float {vs[1]}, float {vs[2]}, float {vs[3]}, i1 {'true' if done else 'false'}, "
            "i1 true)")


def sample_kind(s, rng, kind, t, smp, u, v):
    if kind == "2d":
        return s.f.op(f"call <4 x float> @llvm.amdgcn.image.sample.2d.v4f32.f32(i32 15, "
                      f"float {u}, float {v}, <8 x i32> {t}, <4 x i32> {smp}, i1 0, i32 0, "
                      "i32 0)")
    if kind == "lod":
        return s.f.op(f"call <4 x float> @llvm.amdgcn.image.sample.l.2d.v4f32.f32(i32 15, "
                      f"float {u}, float {v}, float 1.0, <8 x i32> {t}, <4 x i32> {smp}, i1 0, "
                      "i32 0, i32 0)")
    if kind == "cube":
        face = s.f.op(f"call float @llvm.amdgcn.cubeid(float {u}, float {v}, float 0.5)")
        sc = s.f.op(f"call float @llvm.amdgcn.cubesc(float {u}, float {v}, float 0.5)")
        tc = s.f.op(f"call float @llvm.amdgcn.cubetc(float {u}, float {v}, float 0.5)")
        ma = s.f.op(f"call float @llvm.amdgcn.cubema(float {u}, float {v}, float 0.5)")
        inv = s.f.op(f"fdiv float 1.0, {ma}")
        sc2 = s.f.op(f"call float @llvm.fma.f32(float {sc}, float {inv}, float 1.5)")
        tc2 = s.f.op(f"call float @llvm.fma.f32(float {tc}, float {inv}, float 1.5)")
        return s.f.op(f"call <4 x float> @llvm.amdgcn.image.sample.cube.v4f32.f32(i32 15, "
                      f"float {sc2}, float {tc2}, float {face}, <8 x i32> {t}, <4 x i32> {smp}, "
                      "i1 0, i32 0, i32 0)")
    if kind in ("array", "3d"):
        name = "2darray" if kind == "array" else "3d"
        return s.f.op(f"call <4 x float> @llvm.amdgcn.image.sample.{name}.v4f32.f32(i32 15, "
                      f"float {u}, float {v}, float {rng.choice(['1.0', '0.5', '2.0'])}, "
                      f"<8 x i32> {t}, <4 x i32> {smp}, i1 0, i32 0, i32 0)")
    d = s.f.op(f"call float @llvm.amdgcn.image.sample.c.2d.f32.f32(i32 1, float 0.5, "
               f"float {u}, float {v}, <8 x i32> {t}, <4 x i32> {smp}, i1 0, i32 0, i32 0)")
    return s.f.op(f"insertelement <4 x float> <float 0.0, float 0.0, float 0.0, float 1.0>, "
                  f"float {d}, i32 0")


IMAGE_TYPES = {"2d": 9, "lod": 9, "cube": 11, "array": 13, "3d": 10, "depth": 9}


def ps_sample(rng, n):
    s = Shader(f"ps_sample_{n}", "ps")
    # One texture and its sampler fill 12 of the 16 user-data registers.
    kinds = [list(IMAGE_TYPES)[n % len(IMAGE_TYPES)]]
    textures = []
    for k, kind in enumerate(kinds):
        depth = 4 if kind in ("array", "3d") else 6 if kind == "cube" else 1
        data_format = 4 if kind == "depth" else 10
        textures.append(s.user_arg("<8 x i32>", image_sharp(
            0x30000000 + 0x100000 * k, 16, 16, IMAGE_TYPES[kind], data_format=data_format,
            num_format=7 if kind == "depth" else 0, depth=depth,
            last_level=2 if kind == "lod" else 0), f"tex{k}"))
    compare = 3 if "depth" in kinds else 0
    smp = s.user_arg("<4 x i32>", sampler_sharp(compare), "s")
    u, v = ps_inputs(s, 1)
    colours = [sample_kind(s, rng, kind, t, smp, u, v) for kind, t in zip(kinds, textures)]
    c = colours[0]
    if len(colours) > 1:
        c = s.f.op(f"fadd <4 x float> {c}, {colours[1]}")
    parts = [s.f.op(f"extractelement <4 x float> {c}, i32 {i}") for i in range(4)]
    export(s, 0, parts, True)
    return finish_ps(s)


def ps_kill_mrt(rng, n):
    """Kill, then several colour targets."""
    s = Shader(f"ps_kill_mrt_{n}", "ps")
    values = ps_inputs(s, rng.randint(1, 3))
    c = s.f.op(f"fcmp {rng.choice(['olt', 'ugt', 'oge'])} float {values[0]}, 0.5")
    s.f.raw(f"  call void @llvm.amdgcn.kill(i1 {c})")
    targets = rng.randint(1, 4)
    for target in range(targets):
        picked = [rng.choice(values) for _ in range(3)]
        scaled = [s.f.op(f"fmul float {p}, {float(target + 1)}") for p in picked]
        export(s, target, scaled, target == targets - 1)
    return finish_ps(s)


def ps_flat_and_branch(rng, n):
    """A flat attribute, a divergent branch on an interpolated value, and a
    uniform loop on user data."""
    s = Shader(f"ps_branch_{n}", "ps")
    count = s.user_arg("i32", [rng.randint(1, 5)], "count")
    values = ps_inputs(s, 2)
    flat = s.f.op("call float @llvm.amdgcn.interp.mov(i32 2, i32 0, i32 1, i32 %prim)")
    s.f.raw(f"  %c = fcmp olt float {values[0]}, {flat}")
    s.f.raw("  br i1 %c, label %then, label %join")
    s.f.raw("then:")
    s.f.raw(f"  %x1 = fmul float {values[1]}, 3.0")
    s.f.raw("  br label %join")
    s.f.raw("join:")
    s.f.raw(f"  %x = phi float [{values[1]}, %entry], [%x1, %then]")
    s.f.raw("  br label %loop")
    s.f.raw("loop:")
    s.f.raw("  %k = phi i32 [0, %join], [%k1, %loop]")
    s.f.raw("  %acc = phi float [%x, %join], [%acc1, %loop]")
    s.f.raw(f"  %acc1 = fmul float %acc, {rng.choice(['0.5', '1.5', '0.75'])}")
    s.f.raw("  %k1 = add i32 %k, 1")
    s.f.raw(f"  %more = icmp ult i32 %k1, {count}")
    s.f.raw("  br i1 %more, label %loop, label %out")
    s.f.raw("out:")
    export(s, 0, ["%acc1", values[2], values[3]], True)
    return finish_ps(s)


# ---- Vertex shaders ---------------------------------------------------------------

# (data format, number format) pairs of vertex buffers: 32_32_32_32 float,
# 32_32 float, 8_8_8_8 unorm, 16_16 snorm, 32 uint, 10_11_11 float, 16_16_16_16 float.
VERTEX_FORMATS = [(14, 7), (11, 7), (10, 0), (5, 1), (4, 4), (6, 7), (12, 7)]


def vs_fetch(rng, n):
    s = Shader(f"vs_fetch_{n}", "vs")
    streams = rng.randint(1, 3)
    buffers = []
    for k in range(streams):
        data_format, num_format = rng.choice(VERTEX_FORMATS)
        buffers.append(s.user_arg("<4 x i32>", buffer_sharp(
            0x40000000 + 0x100000 * k, 256, data_format, num_format, stride=16), f"vb{k}"))
    attributes = []
    for k, vb in enumerate(buffers):
        attributes.append(s.f.op(f"call <4 x float> @llvm.amdgcn.struct.buffer.load.format."
                                 f"v4f32(<4 x i32> {vb}, i32 %vertex_id, i32 0, i32 0, i32 0)"))
    position = attributes[0]
    if rng.random() < 0.5:
        scale = s.f.op("uitofp i32 %instance_id to float")
        position = s.f.op(f"fmul <4 x float> {position}, <float 1.0, float 1.0, float 1.0, "
                          "float 1.0>")
        x = s.f.op(f"extractelement <4 x float> {position}, i32 0")
        x2 = s.f.op(f"fadd float {x}, {scale}")
        position = s.f.op(f"insertelement <4 x float> {position}, float {x2}, i32 0")
    pos = [s.f.op(f"extractelement <4 x float> {position}, i32 {i}") for i in range(4)]
    export(s, 12, pos, False)
    params = attributes[1:] or attributes
    for k, attr in enumerate(params):
        comps = [s.f.op(f"extractelement <4 x float> {attr}, i32 {i}") for i in range(4)]
        export(s, 32 + k, comps, k == len(params) - 1)
    s.f.raw("  ret void")
    return s, s.text(["i32 %vertex_id", "i32 %rel", "i32 %unused", "i32 %instance_id"])


FAMILIES = [
    (cs_integer, 14), (cs_float, 14), (cs_int64, 8), (cs_double, 6), (cs_loop_break, 10),
    (cs_switch, 6), (cs_branches, 6), (cs_buffer_atomics, 6), (cs_lds, 8), (cs_image, 6),
    (ps_sample, 14), (ps_kill_mrt, 8), (ps_flat_and_branch, 6), (vs_fetch, 10),
]


def main():
    llc, objcopy, out = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(48)
    manifest = []
    for family, count in FAMILIES:
        for n in range(count):
            manifest.append(family(rng, n))
    lines = []
    for entry in manifest:
        shader, text = entry
        path = os.path.join(out, shader.name)
        with open(path + ".ll", "w") as f:
            f.write(text)
        subprocess.run([llc, "-march=amdgcn", "-mcpu=bonaire", "-filetype=obj", path + ".ll",
                        "-o", path + ".o"], check=True)
        subprocess.run([objcopy, "-O", "binary", "--only-section=.text", path + ".o",
                        path + ".bin"], check=True)
        subprocess.run([objcopy, f"--dump-section=.AMDGPU.config={path}.config", path + ".o",
                        path + ".o.tmp"], check=True)
        os.remove(path + ".o")
        os.remove(path + ".o.tmp")
        user = " ".join(f"{w & M32:x}" for w in shader.user)
        wx, wy, wz = shader.workgroup
        lines.append(f"{shader.name} {shader.stage} {len(shader.user)} {shader.lds_bytes} "
                     f"{wx} {wy} {wz} {shader.interp} {user}".rstrip())
    with open(os.path.join(out, "corpus.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(out, "runs.txt"), "w") as f:
        for shader, _ in manifest:
            if shader.run is not None:
                before, after = shader.run
                f.write(f"{shader.name} {' '.join(f'{w:x}' for w in before)} -> "
                        f"{' '.join(f'{w:x}' for w in after)}\n")


if __name__ == "__main__":
    main()
