#!/usr/bin/env python3
"""Gives every structured corpus program the write-back its GLSL has: before
each s_endpgm, s0..s23 (the GLSL's s[24]) are stored, here to LDS, as all of
those registers may hold data and none is left for a buffer descriptor.
Without the stores every result that no branch reads would be dead code.

  structured_write_back.py in.s out.s"""
import sys

REGISTERS = 24
WRITE_BACK = ["  v_mov_b32 v0, 0"] + [
    line for i in range(REGISTERS)
    for line in (f"  v_mov_b32 v1, s{i}", f"  ds_write_b32 v0, v1 offset:{4 * i}")]


def main():
    with open(sys.argv[1]) as file:
        lines = file.read().splitlines()
    out = []
    for line in lines:
        if line.strip() == "s_endpgm":
            out += WRITE_BACK
        out.append(line)
    with open(sys.argv[2], "w") as file:
        file.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
