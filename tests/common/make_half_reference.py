#!/usr/bin/env python3
"""Writes the single-precision value of every IEEE half (struct format 'e'),
as 65,536 little-endian 32-bit words indexed by the half's bits."""
import struct
import sys

with open(sys.argv[1], "wb") as out:
    for bits in range(65536):
        value = struct.unpack("<e", struct.pack("<H", bits))[0]
        out.write(struct.pack("<f", value))
