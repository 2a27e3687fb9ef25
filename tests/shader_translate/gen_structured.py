#!/usr/bin/env python3
"""Random structured GCN programs (nested ifs, loops with breaks, gotos out
of loops, early ends). Branch offsets are computed here: dwords from the
end of the branch.

  gen_structured.py out.s
      the 20 programs of the structurizer's differential test;
  gen_structured.py --corpus out.s out.glsl
      the translation benchmark's corpus, 20 to 2,000 instructions each, and
      for each program an equivalent GLSL compute shader (no gotos out of
      loops or early ends, which GLSL cannot say)."""
import random
import sys

ARITH = ["s_add_u32", "s_sub_u32", "s_xor_b32", "s_and_b32", "s_or_b32", "s_min_u32",
         "s_max_i32", "s_mul_i32", "s_addc_u32", "s_cselect_b32"]
COMPARES = ["s_cmp_eq_u32", "s_cmp_lg_u32", "s_cmp_gt_u32", "s_cmp_lt_i32", "s_cmp_ge_i32",
            "s_cmp_le_u32"]


class Program:
    def __init__(self, rng, structured_only=False):
        self.rng = rng
        self.structured_only = structured_only
        self.items = []  # ("inst", text, bytes) | ("label", name) | ("branch", op, label)
        self.labels = 0
        self.glsl = []
        self.indent = 1

    def emit(self, line):
        self.glsl.append("    " * self.indent + line)

    def count(self):
        return sum(1 for item in self.items if item[0] != "label")

    def label(self):
        self.labels += 1
        return f"L{self.labels}"

    def reg(self):
        return self.rng.randrange(8)

    def arith(self):
        op = self.rng.choice(ARITH)
        d, a = self.reg(), self.reg()
        if self.rng.random() < 0.2:
            b, b_text, size = "0x1234u", "0x1234", 8
        else:
            r = self.reg()
            b, b_text, size = f"s[{r}]", f"s{r}", 4
        self.items.append(("inst", f"{op} s{d}, s{a}, {b_text}", size))
        A, D = f"s[{a}]", f"s[{d}]"
        self.emit(GLSL_ARITH[op].format(A=A, B=b, D=D))

    def compare(self):
        op = self.rng.choice(COMPARES)
        a, b = self.reg(), self.reg()
        self.items.append(("inst", f"{op} s{a}, s{b}", 4))
        relation, signed = GLSL_COMPARE[op]
        A, B = (f"int(s[{a}])", f"int(s[{b}])") if signed else (f"s[{a}]", f"s[{b}]")
        self.emit(f"scc = {A} {relation} {B};")

    def body(self, depth, loops):
        for _ in range(self.rng.randint(1, 3)):
            self.statement(depth, loops)

    def statement(self, depth, loops):
        choices = ["arith", "arith"]
        if depth < 3:
            choices += ["if", "if_else", "loop"]
        if loops:
            choices += ["break"]
        if len(loops) >= 2 and not self.structured_only:
            choices += ["goto_out"]
        if depth > 0 and not self.structured_only:
            choices += ["end"]
        kind = self.rng.choice(choices)
        if kind == "arith":
            self.arith()
        elif kind in ("if", "if_else"):
            self.compare()
            skip, done = self.label(), self.label()
            branch = self.rng.choice(["s_cbranch_scc0", "s_cbranch_scc1"])
            self.items.append(("branch", branch, skip))
            self.emit("if (scc) {" if branch == "s_cbranch_scc0" else "if (!scc) {")
            self.indent += 1
            self.arith()
            self.body(depth + 1, loops)
            self.indent -= 1
            if kind == "if_else":
                self.items.append(("branch", "s_branch", done))
                self.items.append(("label", skip))
                self.emit("} else {")
                self.indent += 1
                self.arith()
                self.body(depth + 1, loops)
                self.indent -= 1
                self.items.append(("label", done))
            else:
                self.items.append(("label", skip))
            self.emit("}")
            self.arith()
        elif kind == "loop":
            counter = f"s{20 + depth}"
            head, after = self.label(), self.label()
            trips = self.rng.randint(1, 3)
            self.items.append(("inst", f"s_mov_b32 {counter}, {trips}", 4))
            self.emit(f"s[{20 + depth}] = {trips}u;")
            self.emit("do {")
            self.indent += 1
            self.items.append(("label", head))
            self.arith()
            self.body(depth + 1, loops + [after])
            self.items.append(("inst", f"s_sub_u32 {counter}, {counter}, 1", 4))
            self.items.append(("inst", f"s_cmp_lg_u32 {counter}, 0", 4))
            self.items.append(("branch", "s_cbranch_scc1", head))
            self.emit(f"s[{20 + depth}] -= 1u;")
            self.emit(f"scc = s[{20 + depth}] != 0u;")
            self.indent -= 1
            self.emit("} while (scc);")
            self.items.append(("label", after))
            self.arith()
        elif kind == "break":
            self.compare()
            self.items.append(("branch", "s_cbranch_scc1", loops[-1]))
            self.emit("if (scc) break;")
            self.arith()
        elif kind == "goto_out":
            self.compare()
            self.items.append(("branch", "s_cbranch_scc0", loops[0]))
            self.arith()
        else:
            self.compare()
            skip = self.label()
            self.items.append(("branch", "s_cbranch_scc0", skip))
            self.arith()
            self.items.append(("inst", "s_endpgm", 4))
            self.items.append(("label", skip))
            self.arith()

    def text(self, name):
        addresses, pc = {}, 0
        for item in self.items:
            if item[0] == "label":
                addresses[item[1]] = pc
            else:
                pc += item[2] if item[0] == "inst" else 4
        lines, pc = [f"{name}:"], 0
        for item in self.items:
            if item[0] == "inst":
                lines.append(f"  {item[1]}")
                pc += item[2]
            elif item[0] == "branch":
                offset = (addresses[item[2]] - (pc + 4)) // 4
                lines.append(f"  {item[1]} {offset}")
                pc += 4
        return "\n".join(lines) + "\n"


GLSL_ARITH = {
    "s_add_u32": "t = {A} + {B}; scc = t < {A}; {D} = t;",
    "s_sub_u32": "t = {A} - {B}; scc = {B} > {A}; {D} = t;",
    "s_xor_b32": "t = {A} ^ {B}; scc = t != 0u; {D} = t;",
    "s_and_b32": "t = {A} & {B}; scc = t != 0u; {D} = t;",
    "s_or_b32": "t = {A} | {B}; scc = t != 0u; {D} = t;",
    "s_min_u32": "t = min({A}, {B}); scc = {A} <= {B}; {D} = t;",
    "s_max_i32": "t = uint(max(int({A}), int({B}))); scc = int({A}) >= int({B}); {D} = t;",
    "s_mul_i32": "{D} = {A} * {B};",
    "s_addc_u32": "c = {A} + {B}; t = c + uint(scc); scc = c < {A} || t < c; {D} = t;",
    "s_cselect_b32": "{D} = scc ? {A} : {B};",
}
GLSL_COMPARE = {
    "s_cmp_eq_u32": ("==", False), "s_cmp_lg_u32": ("!=", False), "s_cmp_gt_u32": (">", False),
    "s_cmp_lt_i32": ("<", True), "s_cmp_ge_i32": (">=", True), "s_cmp_le_u32": ("<=", False),
}
GLSL_HEAD = """#version 450
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Registers { uint r[24]; };
void main() {
    uint s[24];
    for (int i = 0; i < 24; ++i) s[i] = r[i];
    bool scc = false;
    uint t, c;
"""
GLSL_TAIL = """    for (int i = 0; i < 24; ++i) r[i] = s[i];
}
"""


def main():
    out = ["// Generated by gen_structured.py: random structured programs.\n"]
    if sys.argv[1] != "--corpus":
        rng = random.Random(25)
        for index in range(20):
            program = Program(rng)
            program.body(0, [])
            program.items.append(("inst", "s_endpgm", 4))
            out.append(program.text(f"prog{index}"))
        with open(sys.argv[1], "w") as file:
            file.write("\n".join(out))
        return
    rng = random.Random(7201)
    glsl = []
    for size in (20, 50, 100, 200, 500, 1000, 2000):
        for copy in range(3):
            program = Program(rng, structured_only=True)
            # How the guest compiler starts every program.
            program.items.append(("inst", "s_mov_b32 vcc_hi, 0x12345678", 8))
            while program.count() < size:
                program.statement(0, [])
            program.items.append(("inst", "s_endpgm", 4))
            name = f"shader_{size}_{copy}"
            out.append(program.text(name))
            glsl.append(f"// shader {name}\n" + GLSL_HEAD + "\n".join(program.glsl) + "\n" +
                        GLSL_TAIL)
    with open(sys.argv[2], "w") as file:
        file.write("\n".join(out))
    with open(sys.argv[3], "w") as file:
        file.write("".join(glsl))


if __name__ == "__main__":
    main()
