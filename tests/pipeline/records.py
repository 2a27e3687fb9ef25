#!/usr/bin/env python3
"""Decodes the disk-cache records that records_test.cpp writes, with struct
and the record layouts alone, and checks them against that test's fixture.
Also recomputes FNV-1a 64 of a driver cache file's payload.

usage: records.py <cache folder> [<driver cache file>]
Exits 0 when every record decodes to the fixture."""

import os
import struct
import sys

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h ^= byte
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


class Cursor:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def raw(self, n):
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def items(self, fmt):
        count = self.take("Q")
        return [self.take(fmt) for _ in range(count)]


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def check_compute(folder):
    data = read(folder, "c_0x1122334455667788.key")
    check("compute record", data, bytes([6, 0, 0, 0, 1, 0, 0, 0]) + bytes.fromhex("8877665544332211"))


def check_graphics(folder):
    names = sorted(n for n in os.listdir(folder) if n.startswith("g_") and n.endswith(".key"))
    check("graphics record count", len(names), 2)
    by_stage = {}
    for name in names:
        check(f"{name} name", len(name), len("g_0x") + 16 + len(".key"))
        data = read(folder, name)
        c = Cursor(data)
        check(f"{name} version", c.take("II"), (6, 0))
        key = c.raw(352)
        stage_hashes = struct.unpack_from("<6Q", key, 0)
        by_stage[stage_hashes[3] or stage_hashes[0]] = (data, c, key)
    empty, c, key = by_stage[0x77]
    check("empty graphics size", len(empty), 428)
    check("key color attachments", struct.unpack_from("<I", key, 180)[0], 1)
    check("key rasterizer word", struct.unpack_from("<I", key, 344)[0], 4 | 2 << 5)
    check("key padding", key[330:332] + key[348:352], bytes(6))
    check("empty lists", [c.take("Q") for _ in range(3)], [0, 0, 0])
    check("empty multisample", c.take("IIfII"), (1, 0, 0.0, 0, 0))
    check("empty shaders", [c.take("Q") for _ in range(3)], [0, 0, 0])
    check("empty end", c.at, len(empty))

    full, c, key = by_stage[0x55]
    check("attributes", c.items("IIII"), [(0, 0, 109, 0)])
    check("bindings", c.items("III"), [(0, 16, 1)])
    check("divisors", c.items("II"), [(0, 3)])
    check("multisample", c.take("IIfII"), (4, 1, 0.5, 1, 0))
    check("tcs", c.items("I"), [1, 2, 3])
    check("tes", c.items("I"), [])
    check("fragment", c.items("I"), [0x07230203])
    check("full end", c.at, len(full))


def check_meta(folder, name, fetch):
    data = read(folder, name)
    c = Cursor(data)
    check(f"{name} versions", c.take("II"), (8, 8 if fetch else 7))
    perm_hash, perm_idx = c.take("QQ")
    check(f"{name} name", name, f"{perm_hash:#018x}.meta")
    check(f"{name} index", perm_idx, 3 if fetch else 2)
    check(f"{name} start", c.take("III"), (4, 5, 6) if fetch else (1, 2, 3))
    runtime = c.raw(280)
    stages = (3, 1) if fetch else (0, 0)  # sw, hw
    check(f"{name} runtime stages", struct.unpack_from("<II", runtime, 0), stages)
    text_length = c.take("Q")
    check(f"{name} bitset length", text_length, 128)
    text = c.raw(128).decode()
    check(f"{name} bitset", text, "0" * 125 + ("000" if fetch else "101"))
    marker = c.take("Q")
    check(f"{name} fetch marker", marker, 40 if fetch else 0)
    if fetch:
        check("fetch size and sgprs", c.take("Ibb"), (40, -1, 5))
        check("fetch attributes", c.items("9B"),
              [(0, 4, 4, 2, 0, 0, 0, 0, 0), (1, 8, 4, 2, 4, 3, 4, 0, 0)])
        check("vs attribs", c.items("IB4B3x"), [(0, 2, 4, 5, 6, 7), (1, 0, 7, 6, 5, 4)])
    else:
        check("vs attribs", c.items("IB4B3x"), [])
    buffers = c.items("I4BI")
    images = c.items("Q4B4BII")
    fmasks = c.items("II")
    samplers = c.items("B")
    if not fetch:
        word = 16 | 1 << 14 | 10 << 16 | 7 << 22
        check("buffers", buffers, [(word, 4, 5, 6, 7, 0), (0, 0, 0, 0, 0, 0)])
        check("images", images, [(13, 0, 1, 1, 0, 4, 5, 6, 7, 0, 3)])
        check("fmasks", fmasks, [(7, 3)])
        check("samplers", samplers, [2])

    info = c.raw(6368)
    counts = [struct.unpack_from("<Q", info, at)[0] for at in (1600, 5704, 6288, 6312)]
    check(f"{name} resource counts", counts, [0, 0, 0, 0] if fetch else [2, 1, 0, 1])
    check(f"{name} ud mask", struct.unpack_from("<I", info, 6320)[0], 0 if fetch else 0b101)
    check(f"{name} pgm hash", struct.unpack_from("<Q", info, 6336)[0],
          0x5678 if fetch else 0x1234)
    check(f"{name} info stages", struct.unpack_from("<II", info, 6352), (1, 3) if fetch else (0, 0))
    check(f"{name} flags", info[6360:6368], bytes([0, 0, 1 if fetch else 0]) + bytes(5))
    if not fetch:
        check("fmask sharp", struct.unpack_from("<H", info, 6296)[0], 20)
        check("buffer written", info[33], 1)
    flat = c.items("I")
    check(f"{name} flat buffer", flat, [] if fetch else list(range(18)))
    walker_address, walker_size, flat_dw = c.take("QQI4x")
    check(f"{name} walker address", walker_address, 0)
    check(f"{name} walker size", walker_size, 5 if fetch else 0)
    check(f"{name} flat size", flat_dw, 16 if fetch else 18)
    check(f"{name} walker", c.raw(walker_size), bytes([0x90, 0x90, 0x90, 0x90, 0xC3])[:walker_size])
    check(f"{name} end", c.at, len(data))


def check_driver_cache(path):
    data = open(path, "rb").read()
    magic, version, vendor, device, driver_version, driver_id = struct.unpack_from("<6I", data, 0)
    check("driver cache magic", data[:4], b"BPBC")
    check("driver cache version", version, 1)
    size, eight, stored_hash = struct.unpack_from("<IIQ", data, 40)
    payload = data[56:]
    check("driver cache size field", size, len(payload))
    check("driver cache constant", eight, 8)
    check("driver cache hash", stored_hash, fnv1a64(payload))
    length, header_version, payload_vendor, payload_device = struct.unpack_from("<4I", payload, 0)
    check("payload header", (length, header_version), (32, 1))
    check("payload identity", (payload_vendor, payload_device), (vendor, device))
    check("payload uuid", payload[16:32], data[24:40])


def main():
    check("fnv1a64 of empty", fnv1a64(b""), 0xCBF29CE484222325)
    check("fnv1a64 of a", fnv1a64(b"a"), 0xAF63DC4C8601EC8C)
    check("fnv1a64 of foobar", fnv1a64(b"foobar"), 0x85944171F73967E8)
    folder = sys.argv[1]
    if folder != "-":
        check_compute(folder)
        check_graphics(folder)
        metas = sorted(n for n in os.listdir(folder) if n.endswith(".meta"))
        check("meta count", len(metas), 2)
        for name in metas:
            data = read(folder, name)
            check_meta(folder, name, fetch=struct.unpack_from("<I", data, 4)[0] == 8)
    if len(sys.argv) > 2:
        check_driver_cache(sys.argv[2])
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
