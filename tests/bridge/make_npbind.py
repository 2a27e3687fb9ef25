#!/usr/bin/env python3
"""Writes the npbind.dat fixtures of the bridge tests: one game folder per
case, <out>/<case>/sce_sys/npbind.dat."""
import os
import struct
import sys


def record(tag, data):
    return struct.pack(">HH", tag, len(data)) + data


def write(out, case, data):
    folder = os.path.join(out, case, "sce_sys")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "npbind.dat"), "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    header = bytes(range(128))
    big = header + record(0x0010, b"NPWR00000_00\0")
    write(out, "short", header[:127])
    write(out, "header_only", header)
    write(out, "records", header
          + record(0x0010, b"NPWR12345_00\0junk")
          + record(0x0011, b"NPWR_OTHER")
          + record(0x0010, b"")
          + record(0x0010, b"NPWR99999_01")
          + struct.pack(">HH", 0x0010, 50) + b"NPW")
    write(out, "largest", big + bytes((1 << 20) - len(big)))
    write(out, "too_large", big + bytes((1 << 20) + 1 - len(big)))


if __name__ == "__main__":
    main()
