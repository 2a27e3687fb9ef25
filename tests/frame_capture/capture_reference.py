#!/usr/bin/env python3
"""Expected frame-capture report for the scripted frame of capture_test.cpp.

Written from the report format alone: printf-style lines, targets as
"address format WxH" with Vulkan-Hpp's format names, buffer contents as
little-endian 32-bit floats printed with Python's own '%12.6g'.
Usage: capture_reference.py PRESENTED_ADDRESS
"""
import math
import struct
import sys

DISPLAY = 0x7F0010000000
OFFSCREEN = 0x7F0020000000
DEPTH = 0x7F0030000000
TEXTURE = 0x7F0040000000
STORAGE = 0x7F0050000000


def target(address, fmt, width, height):
    if address == 0:
        return "-"
    return "%#x %s %dx%d" % (address, fmt, width, height)


def buffer_floats(count):
    """The floats the test writes: a ramp with special values at fixed places."""
    values = [struct.unpack("<f", struct.pack("<f", i * 0.37 - 20.0))[0] for i in range(count)]
    specials = {1: math.inf, 2: -0.0, 3: struct.unpack("<f", bytes.fromhex("01000000"))[0],
                4: 3.4e38, 5: 1e-7, 6: -math.inf, 7: 123456789.0}
    for index, value in specials.items():
        if index < count:
            values[index] = struct.unpack("<f", struct.pack("<f", value))[0]
    return values


def buffer_text(stage, slot, address, size, values):
    text = "  buffer stage %016x slot %d at %#x size %d:" % (stage, slot, address, size)
    shown = min(size, 1024) // 4
    for i, value in enumerate(values[:shown]):
        if i % 8 == 0:
            text += "\n    [%3d]" % i
        text += " %12.6g" % value
    return text


def main():
    presented = int(sys.argv[1], 0)
    display = target(DISPLAY, "B8G8R8A8Srgb", 1920, 1080)
    offscreen = target(OFFSCREEN, "R16G16B16A16Sfloat", 960, 540)
    depth = target(DEPTH, "D32SfloatS8Uint", 1920, 1080)
    texture = target(TEXTURE, "Bc1RgbaSrgbBlock", 256, 128)
    storage = target(STORAGE, "R32Uint", 64, 64)
    out = ["presented buffer %#x" % presented]

    # Entry 0: the display pass, colour slot 1 unbound, no depth; five draws.
    out.append("")
    out.append("#0 PASS draws 5 (indices %d), vs/ps %016x %016x %016x" %
               (3 + 6 * 2 + 4 + 4 + 4, 0xA1, 0xB1, 0xB2))
    out.append("  color0 " + display)
    out.append("  color1 -")
    out.append("  depth  -")
    out.append("  samples " + texture)
    out.append("  writes  " + storage)
    out.append(buffer_text(0xA1, 0, 0x1000, 6, [1.5]))
    out.append(buffer_text(0xB1, 3, 0x2000, 4096, buffer_floats(1024)))
    out.append(buffer_text(0xA1, 1, 0x3000, 3, []))
    for draw in (3, 4):
        out.append(buffer_text(0xA1, draw, 0x4000 + draw, 8, buffer_floats(2)))

    # Entry 1: same colours, another depth target.
    out.append("")
    out.append("#1 PASS draws 2 (indices 6), vs/ps %016x %016x" % (0xA1, 0))
    out.append("  color0 " + display)
    out.append("  color1 -")
    out.append("  depth  " + depth)

    # Entries 2 and 3: two dispatches of one shader merge; another shader apart.
    out.append("")
    out.append("#2 COMPUTE dispatches 2, cs %016x" % 0xC1)
    out.append("  samples " + texture)
    out.append("  note: groups 8x4x1")
    out.append("")
    out.append("#3 COMPUTE dispatches 1, cs %016x" % 0xC2)
    out.append("  note: groups 1x1x1")

    # Entries 4 and 5: an offscreen pass, closed by a dispatch, then reopened.
    out.append("")
    out.append("#4 PASS draws 1 (indices 3), vs/ps %016x %016x" % (0xA2, 0xB3))
    out.append("  color0 " + offscreen)
    out.append("  depth  -")
    out.append("")
    out.append("#5 COMPUTE dispatches 1, cs %016x" % 0xC1)
    out.append("  note: groups 2x2x2")
    out.append("")
    out.append("#6 PASS draws 0 (indices 0), vs/ps")
    out.append("  color0 " + offscreen)
    out.append("  depth  -")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
