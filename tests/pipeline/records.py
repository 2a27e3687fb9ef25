#!/usr/bin/env python3
"""Decodes the disk-cache records that records_test.cpp writes, with struct
and the record layouts alone, and checks them against that test's fixture.
Also recomputes FNV-1a 64 of a driver cache file's payload.

usage: records.py <cache folder> [<driver cache file>]
       records.py --cache <pipeline cache folder>
Exits 0 when every record decodes to the fixture (the second form: when
every record of a real cache decodes and the records agree)."""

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


def parse_meta(data):
    """The fields of a shader metadata record, in record order."""
    c = Cursor(data)
    m = {}
    m["versions"] = c.take("II")
    m["perm_hash"], m["perm_idx"], m["spirv_hash"] = c.take("QQQ")
    m["start"] = c.take("III")
    m["runtime"] = c.raw(280)
    text_length = c.take("Q")
    m["bitset_length"] = text_length
    m["bitset"] = c.raw(text_length).decode()
    m["marker"] = c.take("Q")
    if m["marker"]:
        m["fetch"] = c.take("Ibb")
        m["fetch_attributes"] = c.items("9B")
    m["vs_attribs"] = c.items("IB4B3x")
    m["buffers"] = c.items("I4BI")
    m["images"] = c.items("Q4B4BII")
    m["fmasks"] = c.items("II")
    m["samplers"] = c.items("B")
    m["info"] = c.raw(6368)
    m["flat"] = c.items("I")
    m["walker_address"], m["walker_size"], m["flat_dw"] = c.take("QQI4x")
    m["walker"] = c.raw(m["walker_size"])
    m["end"] = c.at
    info = m["info"]
    m["pgm_hash"] = struct.unpack_from("<Q", info, 6336)[0]
    m["info_stages"] = struct.unpack_from("<II", info, 6352)  # hw, sw
    return m


def check_meta(folder, name, fetch):
    data = read(folder, name)
    m = parse_meta(data)
    check(f"{name} versions", m["versions"], (9, 8 if fetch else 7))
    check(f"{name} name", name, f"{m['perm_hash']:#018x}.meta")
    check(f"{name} index", m["perm_idx"], 3 if fetch else 2)
    check(f"{name} SPIR-V hash", m["spirv_hash"], 0x5151 if fetch else 0x5050)
    check(f"{name} start", m["start"], (4, 5, 6) if fetch else (1, 2, 3))
    stages = (3, 1) if fetch else (0, 0)  # sw, hw
    check(f"{name} runtime stages", struct.unpack_from("<II", m["runtime"], 0), stages)
    check(f"{name} bitset length", m["bitset_length"], 128)
    check(f"{name} bitset", m["bitset"], "0" * 125 + ("000" if fetch else "101"))
    check(f"{name} fetch marker", m["marker"], 40 if fetch else 0)
    if fetch:
        check("fetch size and sgprs", m["fetch"], (40, -1, 5))
        check("fetch attributes", m["fetch_attributes"],
              [(0, 4, 4, 2, 0, 0, 0, 0, 0), (1, 8, 4, 2, 4, 3, 4, 0, 0)])
        check("vs attribs", m["vs_attribs"], [(0, 2, 4, 5, 6, 7), (1, 0, 7, 6, 5, 4)])
    else:
        check("vs attribs", m["vs_attribs"], [])
        word = 16 | 1 << 14 | 10 << 16 | 7 << 22
        check("buffers", m["buffers"], [(word, 4, 5, 6, 7, 0), (0, 0, 0, 0, 0, 0)])
        check("images", m["images"], [(13, 0, 1, 1, 0, 4, 5, 6, 7, 0, 3)])
        check("fmasks", m["fmasks"], [(7, 3)])
        check("samplers", m["samplers"], [2])

    info = m["info"]
    counts = [struct.unpack_from("<Q", info, at)[0] for at in (1600, 5704, 6288, 6312)]
    check(f"{name} resource counts", counts, [0, 0, 0, 0] if fetch else [2, 1, 0, 1])
    check(f"{name} ud mask", struct.unpack_from("<I", info, 6320)[0], 0 if fetch else 0b101)
    check(f"{name} pgm hash", m["pgm_hash"], 0x5678 if fetch else 0x1234)
    check(f"{name} info stages", m["info_stages"], (1, 3) if fetch else (0, 0))
    check(f"{name} flags", info[6360:6368], bytes([0, 0, 1 if fetch else 0]) + bytes(5))
    if not fetch:
        check("fmask sharp", struct.unpack_from("<H", info, 6296)[0], 20)
        check("buffer written", info[33], 1)
    check(f"{name} flat buffer", m["flat"], [] if fetch else list(range(18)))
    check(f"{name} walker address", m["walker_address"], 0)
    check(f"{name} walker size", m["walker_size"], 5 if fetch else 0)
    check(f"{name} flat size", m["flat_dw"], 16 if fetch else 18)
    check(f"{name} walker", m["walker"], bytes([0x90, 0x90, 0x90, 0x90, 0xC3])[:m["walker_size"]])
    check(f"{name} end", m["end"], len(data))


def hash_combine(seed, value):
    mask = 0xFFFFFFFFFFFFFFFF
    return seed ^ ((value + 0x9E3779B9 + ((seed << 12) & mask) + (seed >> 4)) & mask)


SPIRV_MAGIC = 0x07230203


def check_spirv(what, words):
    check(f"{what} SPIR-V magic", words[:1], [SPIRV_MAGIC])


def check_cache_folder(folder):
    """Any pipeline cache folder: every record decodes to its end, every
    pipeline's shaders have a metadata record named by their permutation
    hash, whose program hash and index give that hash, and a SPIR-V record."""
    names = sorted(os.listdir(folder))
    check("profile size", len(read(folder, "profile.bin")), 64)
    metas = {}
    for name in (n for n in names if n.endswith(".meta")):
        data = read(folder, name)
        m = parse_meta(data)
        perm_hash, perm_idx = m["perm_hash"], m["perm_idx"]
        check(f"{name} end", m["end"], len(data))
        check(f"{name} versions", m["versions"][0], 9)
        check(f"{name} name", name, f"{perm_hash:#018x}.meta")
        check(f"{name} index at most 4095", perm_idx <= 4095, True)
        check(f"{name} hash of program and index", hash_combine(m["pgm_hash"], perm_idx), perm_hash)
        binary = f"{m['pgm_hash']:#018x}_{perm_idx}.spv"
        if binary not in names:
            failures.append(f"{name}: no {binary}")
        else:
            data = read(folder, binary)
            check(f"{binary} size", len(data) % 4, 0)
            check_spirv(binary, list(struct.unpack_from(f"<{len(data) // 4}I", data)))
        metas[perm_hash] = m
    counts = {"c": 0, "g": 0}
    for name in (n for n in names if n.endswith(".key")):
        data = read(folder, name)
        c = Cursor(data)
        version, is_compute = c.take("II")
        check(f"{name} version", version, 6)
        check(f"{name} kind", name[0], "c" if is_compute else "g")
        counts[name[0]] += 1
        if is_compute:
            value = c.take("Q")
            check(f"{name} name", name, f"c_{value:#018x}.key")
            if value not in metas:
                failures.append(f"{name}: no metadata {value:#018x}")
            else:
                check(f"{name} compute stage", metas[value]["info_stages"][0], 6)  # hw
        else:
            stage_hashes = struct.unpack_from("<6Q", c.raw(352), 0)
            for stage, value in enumerate(stage_hashes):
                if value == 0:
                    continue
                if value not in metas:
                    failures.append(f"{name}: no metadata {value:#018x} for stage {stage}")
                else:
                    check(f"{name} stage {stage}", metas[value]["info_stages"][1], stage)  # sw
            c.items("IIII")
            c.items("III")
            c.items("II")
            c.take("IIfII")
            for generated in ("tcs", "tes", "fragment"):
                words = c.items("I")
                if words:
                    check_spirv(f"{name} {generated}", words)
        check(f"{name} end", c.at, len(data))
    print(f"{counts['c']} compute and {counts['g']} graphics pipelines, "
          f"{len(metas)} shader permutations")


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
    if sys.argv[1] == "--cache":
        check_cache_folder(sys.argv[2])
        for failure in failures:
            print(failure)
        return 1 if failures else 0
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
