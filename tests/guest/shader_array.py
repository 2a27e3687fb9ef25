#!/usr/bin/env python3
"""Turns llvm-mc objects of GCN programs into C arrays for guest programs.

Usage: shader_array.py OUT.h NAME=TYPE:OBJECT[@HASH]...

Each program's .text words are followed by the binary-info footer the
console's shader compiler places behind a program ("OrbShdr"). A program
that starts with s_mov_b32 vcc_hi, <literal> gets the footer's distance in
that literal, as compiled programs carry it. TYPE is the footer's stage
code (0 pixel, 1 vertex, 4 compute). HASH replaces the footer's program
hash, for a program the runtime knows by its hash.
"""
import struct
import sys
import zlib

JUMP_TO_HEADER = 0xBEEB03FF
S_NOP = 0xBF800000


def text_section(path):
    with open(path, "rb") as f:
        elf = f.read()
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        sys.exit(f"{path}: not a little-endian ELF64 object")
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x3A)

    def section(i):
        name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", elf, shoff + i * shentsize)
        return name, offset, size

    _, names_offset, _ = section(shstrndx)
    for i in range(shnum):
        name, offset, size = section(i)
        end = elf.index(b"\0", names_offset + name)
        if elf[names_offset + name:end] == b".text":
            return elf[offset:offset + size]
    sys.exit(f"{path}: no .text section")


def footer(code, stage, forced_hash):
    code_bytes = len(code) * 4
    packed = b"".join(struct.pack("<I", w) for w in code)
    crc = zlib.crc32(packed)
    bits = 1 | (1 << 1) | (stage << 2) | (1 << 6) | (code_bytes << 8)
    # The hash names the program in the pipeline cache: the code's CRC with
    # the stage, so equal programs of two stages stay apart.
    shader_hash = (crc << 32) | zlib.crc32(packed + bytes([stage]))
    if forced_hash is not None:
        shader_hash = forced_hash
    raw = b"OrbShdr" + bytes([7]) + struct.pack("<IBBBBQII", bits, 0, 0, 0, 0, shader_hash, crc, 0)
    assert len(raw) == 32
    return list(struct.unpack("<8I", raw))


def program(path, stage, forced_hash):
    text = text_section(path)
    if len(text) % 4:
        sys.exit(f"{path}: code is not whole dwords")
    code = list(struct.unpack(f"<{len(text) // 4}I", text))
    if len(code) % 2:
        code.append(S_NOP)  # the footer sits at an even dword
    if code[0] == JUMP_TO_HEADER:
        code[1] = (len(code) - 2) // 2
    return code + footer(code, stage, forced_hash)


def main():
    out, *specs = sys.argv[1:]
    lines = ["// Written by shader_array.py from llvm-mc objects: do not edit.", "#pragma once", ""]
    for spec in specs:
        name, rest = spec.split("=", 1)
        stage, path = rest.split(":", 1)
        path, _, forced = path.partition("@")
        words = program(path, int(stage), int(forced, 0) if forced else None)
        lines.append(f"#define {name.upper()}_DWORDS {len(words)}")
        lines.append(f"static const unsigned int {name}[{len(words)}] = {{")
        for i in range(0, len(words), 6):
            lines.append("    " + ", ".join(f"0x{w:08X}" for w in words[i:i + 6]) + ",")
        lines.append("};")
        lines.append("")
    with open(out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
