#!/usr/bin/env python3
"""Turns a small x86-64 ELF shared object into a zovrun boot file.

The object is a guest test program built with gcc -fPIC -nostdlib -shared
-Wl,-e,_start. Loadable program headers become page-aligned segments,
R_X86_64_RELATIVE, JUMP_SLOT and GLOB_DAT relocations become boot relocations,
and undefined symbols become imports named "NID#library#module". A GLOB_DAT of
a symbol typed as an object (`.type name, @object`) is a data import; every
other import is a function. --edit changes the finished file, mostly to make
it malformed in one of the ways the loader refuses.
"""

import argparse
import functools
import struct
import sys

from nid import import_names, nid

PAGE_SIZE = 4096
MAGICS = {"ZOVIMG0": b"ZOVIMG0\0", "ZOVIMG1": b"ZOVIMG1\0", "ZOVIMG3": b"ZOVIMG3\0",
          "ZOVIMG4": b"ZOVIMG4\0", "ZOVIMG1L": b"ZOVIMG1L"}
MODULE_VARIANTS = ("ZOVIMG3", "ZOVIMG4", "ZOVIMG1L")
PT_LOAD, PT_TLS = 1, 7
SHT_SYMTAB, SHT_RELA, SHT_DYNSYM = 2, 4, 11
STT_OBJECT, STT_FUNC = 1, 2
R_X86_64_NONE, R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT, R_X86_64_RELATIVE = 0, 6, 7, 8
KIND_IMAGE, KIND_FUNCTION, KIND_DATA = 0, 1, 2
SEGMENT_EXECUTE = 1


def die(message):
    sys.exit(f"mkboot: {message}")


def import_name(symbol, table):
    """NID#library#module, with the library and module ids of the symbol's
    first row in the import-name table."""
    for name, row_symbol in table:
        if row_symbol == symbol:
            return nid(symbol) + name[name.index("#"):]
    die(f"{symbol} is not in the import-name table")


def round_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


class Elf:
    """The parts of an ELF64 x86-64 shared object that a boot file needs."""

    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            die("not a little-endian ELF64 file")
        (e_type, e_machine, _, self.entry, phoff, shoff, _, _, phentsize, phnum,
         shentsize, shnum, _) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
        if e_type != 3 or e_machine != 62:
            die("not an x86-64 shared object")
        self.data = data
        self.programs = [struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
                         for i in range(phnum)]
        self.sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                         for i in range(shnum)]

    def loads(self):
        return [p for p in self.programs if p[0] == PT_LOAD]

    def tls(self):
        return next((p for p in self.programs if p[0] == PT_TLS), None)

    @functools.cache
    def symbols(self, index):
        """(name, value, type, defined) of the symbol table in section index."""
        _, _, _, _, offset, size, link, _, _, entsize = self.sections[index]
        strtab = self.sections[link][4]
        result = []
        for at in range(offset, offset + size, entsize):
            st_name, st_info, _, st_shndx, st_value, _ = struct.unpack_from("<IBBHQQ", self.data, at)
            end = self.data.index(b"\0", strtab + st_name)
            result.append((self.data[strtab + st_name:end].decode(), st_value, st_info & 15,
                           st_shndx != 0))
        return result

    def relocations(self):
        """(offset, type, symbol table section, symbol index, addend) in file order."""
        for section in self.sections:
            if section[1] == SHT_RELA:
                _, _, _, _, offset, size, link, _, _, entsize = section
                for at in range(offset, offset + size, entsize):
                    r_offset, r_info, r_addend = struct.unpack_from("<QQq", self.data, at)
                    yield r_offset, r_info & 0xFFFFFFFF, link, r_info >> 32, r_addend

    def symbol_table(self):
        """Symbols by name, from .symtab when present (it also holds hidden ones)."""
        tables = [i for i, s in enumerate(self.sections) if s[1] == SHT_SYMTAB] or \
                 [i for i, s in enumerate(self.sections) if s[1] == SHT_DYNSYM]
        return {name: (value, kind) for i in tables
                for name, value, kind, defined in self.symbols(i) if defined and name}


class Boot:
    """A boot file as header fields and record lists, written by serialize()."""

    def __init__(self, variant):
        self.variant = variant
        # Header values; a count of None is the length of its list.
        self.fields = {"magic": MAGICS[variant], "image_size": None, "entry": 0,
                       "segments": None, "relocations": None, "imports": None,
                       "capabilities": 1, "procparam": 0, "modules": None, "bindings": None,
                       "cut": None,       # (part, length): the file ends there
                       "trailing": b""}   # bytes after the image
        self.image = bytearray()
        self.tls = [0, 0, 0, 0]  # image offset, file size, memory size, alignment
        self.modules = []        # [base, size, init, tls offset, tls memsz, tls filesz, tls id]
        self.bindings = []       # [import index, image offset, kind]
        self.segments = []       # [image offset, size, flags]
        self.names = []          # bytes, at most 127
        self.relocations = []    # [target, kind, value, addend]

    def count(self, field, records):
        value = self.fields[field]
        return len(records) if value is None else value

    def serialize(self):
        f = self.fields
        header = [self.count("image_size", self.image), f["entry"],
                  self.count("segments", self.segments),
                  self.count("relocations", self.relocations), self.count("imports", self.names)]
        if self.variant != "ZOVIMG0":
            header.append(f["capabilities"])
        bindings = self.count("bindings", self.bindings)
        if self.variant == "ZOVIMG1L":
            header += [f["procparam"], *self.tls, self.count("modules", self.modules)]
            header += [word for module in self.modules for word in module] + [bindings]
        elif self.variant in MODULE_VARIANTS:
            header += self.modules[0][:6] + [bindings, f["procparam"]]
            if self.variant == "ZOVIMG4":
                header += self.tls
        parts = [
            ("header", f["magic"] + words(header)),
            ("bindings", words(w for record in self.bindings for w in record)),
            ("segments", words(w for record in self.segments for w in record)),
            ("names", b"".join(name.ljust(128, b"\0") for name in self.names)),
            ("relocations", words(w for record in self.relocations for w in record)),
            ("image", bytes(self.image) + f["trailing"]),
        ]
        out = bytearray()
        for part, data in parts:
            if f["cut"] and f["cut"][0] == part:
                return bytes(out + data[:f["cut"][1]])
            out += data
        return bytes(out)


def words(values):
    return b"".join(struct.pack("<Q", value & 0xFFFFFFFFFFFFFFFF) for value in values)


def build(elf, args):
    boot = Boot(args.variant)
    boot.fields["capabilities"] = args.capabilities
    boot.fields["entry"] = elf.entry
    symbols = elf.symbol_table()
    names_table = import_names()

    def symbol(name):
        if name not in symbols:
            die(f"symbol {name} is not defined")
        return symbols[name]

    for _, flags, offset, vaddr, _, filesz, memsz, _ in elf.loads():
        start = vaddr // PAGE_SIZE * PAGE_SIZE
        if boot.segments and start < sum(boot.segments[-1][:2]):
            die("two loadable segments share a page")
        boot.segments.append([start, round_up(vaddr + memsz, PAGE_SIZE) - start, flags & 7])
        end = boot.segments[-1][0] + boot.segments[-1][1]
        boot.image.extend(bytes(end - len(boot.image)))
        boot.image[vaddr:vaddr + filesz] = elf.data[offset:offset + filesz]

    imports = {}  # symbol name -> import index
    for target, rtype, table, index, addend in elf.relocations():
        if rtype == R_X86_64_NONE:
            continue
        if rtype == R_X86_64_RELATIVE:
            boot.relocations.append([target, KIND_IMAGE, addend, 0])
            continue
        if rtype not in (R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT):
            die(f"unsupported relocation type {rtype} at {target:#x}")
        name, value, stype, defined = elf.symbols(table)[index]
        if defined:
            boot.relocations.append([target, KIND_IMAGE, value + addend, 0])
            continue
        if name not in imports:
            imports[name] = len(boot.names)
            boot.names.append(import_name(name, names_table).encode())
        kind = KIND_DATA if rtype == R_X86_64_GLOB_DAT and stype == STT_OBJECT else KIND_FUNCTION
        boot.relocations.append([target, kind, imports[name], addend])

    for binding in args.bind:
        name, _, export = binding.partition("=")
        if name not in imports:
            die(f"--bind {binding}: {name} is not an import")
        value, stype = symbol(export)
        boot.bindings.append([imports[name], value,
                              KIND_FUNCTION if stype == STT_FUNC else KIND_DATA])

    if args.variant in MODULE_VARIANTS:
        tls = elf.tls()
        if tls:
            boot.tls = [tls[3], tls[5], tls[6], tls[7]]
        inits = args.module or ["module_start"]
        if len(inits) > (16 if args.variant == "ZOVIMG1L" else 1):
            die(f"too many modules for {args.variant}")
        for init in inits:
            boot.modules.append([0, len(boot.image), symbol(init)[0], 0, 0, 0, 0])
        if tls or args.variant != "ZOVIMG1L":
            boot.modules[0][3:] = [boot.tls[0], boot.tls[2], boot.tls[1], 2]
        boot.fields["procparam"] = symbols.get("sce_process_param", (0, 0))[0]
    elif args.bind or args.module:
        die(f"{args.variant} has no modules or native bindings")
    return boot


def unmapped_page(boot):
    """Adds a page that no segment maps at the end of the image and returns its offset."""
    page = len(boot.image)
    boot.image.extend(bytes(PAGE_SIZE))
    for module in boot.modules:
        if module[0] + module[1] == page:
            module[1] += PAGE_SIZE
    return page


def first(records, test, what):
    for record in records:
        if test(record):
            return record
    die(f"the program has no {what} for this edit")


def adjoining_boundary(boot):
    for a in boot.segments:
        for b in boot.segments:
            if a[0] + a[1] == b[0] and a[1] and b[1]:
                return b[0]
    die("the program has no adjoining segments for this edit")


def setting(container, key, value):
    """An edit that stores value, or value(boot), under key of container(boot)."""
    def apply(boot):
        container(boot)[key] = value(boot) if callable(value) else value
    return apply


FIELDS = lambda boot: boot.fields
TLS = lambda boot: boot.tls
MODULE = lambda boot: boot.modules[0]
BINDING = lambda boot: boot.bindings[0]
SEGMENT = lambda boot: boot.segments[0]
RELOCATION = lambda boot: boot.relocations[0]
FUNCTION_RELOCATION = lambda boot: first(boot.relocations, lambda r: r[1] == KIND_FUNCTION,
                                         "function relocation")
DATA_RELOCATION = lambda boot: first(boot.relocations, lambda r: r[1] == KIND_DATA,
                                     "data relocation")
LAST_FUNCTION_BINDING = lambda boot: first(reversed(boot.bindings),
                                           lambda b: b[2] == KIND_FUNCTION, "function binding")
DATA_SEGMENT = lambda boot: first(boot.segments, lambda s: not s[2] & SEGMENT_EXECUTE,
                                  "data segment")

EDITS = {
    "signature": setting(FIELDS, "magic", b"ZOVIMG2\0"),
    "truncated-header": setting(FIELDS, "cut", ("header", 8 + 3 * 8)),
    "capabilities-2": setting(FIELDS, "capabilities", 2),
    "image-size-zero": setting(FIELDS, "image_size", 0),
    "image-size-max": setting(FIELDS, "image_size", 0x20000000),
    "image-size-over": setting(FIELDS, "image_size", 0x20000001),
    "entry-at-end": setting(FIELDS, "entry", lambda boot: len(boot.image)),
    "segments-zero": setting(FIELDS, "segments", 0),
    "segments-65": setting(FIELDS, "segments", 65),
    "relocations-over": setting(FIELDS, "relocations", 1000001),
    "imports-over": setting(FIELDS, "imports", 100001),
    "module-count-zero": setting(FIELDS, "modules", 0),
    "module-count-17": setting(FIELDS, "modules", 17),
    "tls-align-24": setting(TLS, 3, 24),
    "tls-filesz-over-memsz": setting(TLS, 1, lambda boot: boot.tls[2] + 1),
    "module-size-zero": setting(MODULE, 1, 0),
    "module-init-outside": setting(MODULE, 2, lambda boot: sum(boot.modules[0][:2])),
    "module-tls-id-1": setting(MODULE, 6, 1),
    "bindings-over-imports": setting(FIELDS, "bindings", lambda boot: len(boot.names) + 1),
    "binding-twice": lambda boot: boot.bindings.append(list(boot.bindings[0])),
    "binding-kind-3": setting(BINDING, 2, 3),
    "binding-outside-modules": setting(BINDING, 1, lambda boot: len(boot.image)),
    "segment-misaligned": setting(SEGMENT, slice(0, 2), lambda boot: [
        boot.segments[0][0] + 16, boot.segments[0][1] - 16]),
    "segment-flags-8": setting(SEGMENT, 2, 8),
    "segment-past-image": setting(SEGMENT, 1,
                                  lambda boot: len(boot.image) - boot.segments[0][0] + 1),
    "names-truncated": setting(FIELDS, "cut", ("names", 64)),
    "name-unterminated": setting(lambda boot: boot.names, 0, b"A" * 128),
    "relocation-straddle": setting(RELOCATION, 0, lambda boot: adjoining_boundary(boot) - 4),
    "relocation-kind-3": setting(RELOCATION, 1, 3),
    "relocation-import-over": setting(FUNCTION_RELOCATION, 2, lambda boot: len(boot.names)),
    "function-addend-8": setting(FUNCTION_RELOCATION, 3, 8),
    "data-addend-page": setting(DATA_RELOCATION, 3, PAGE_SIZE),
    "data-addend-page-minus-1": setting(DATA_RELOCATION, 3, PAGE_SIZE - 1),
    "module-init-unmapped": setting(MODULE, 2, unmapped_page),
    "module-tls-unmapped": setting(MODULE, slice(3, 7),
                                   lambda boot: [unmapped_page(boot), 16, 0, 2]),
    "procparam-unmapped": setting(FIELDS, "procparam", unmapped_page),
    "export-unmapped": setting(BINDING, 1, unmapped_page),
    "export-not-executable": setting(LAST_FUNCTION_BINDING, 1, lambda boot: DATA_SEGMENT(boot)[0]),
    "image-short": setting(FIELDS, "cut", ("image", -1)),
    "image-extra-byte": setting(FIELDS, "trailing", b"\0"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input", help="ELF shared object")
    parser.add_argument("output", help="boot file to write")
    parser.add_argument("--variant", choices=MAGICS, default="ZOVIMG1L")
    parser.add_argument("--capabilities", type=int, default=1, help="runtime capabilities word")
    parser.add_argument("--module", action="append", default=[], metavar="INIT",
                        help="a linked module over the whole image with this initialiser "
                             "symbol (default module_start)")
    parser.add_argument("--bind", action="append", default=[], metavar="IMPORT=EXPORT",
                        help="bind the import of symbol IMPORT to the program's own EXPORT")
    parser.add_argument("--edit", action="append", default=[], choices=EDITS,
                        help="change the finished file (applied in the order given)")
    parser.add_argument("--also", nargs=2, action="append", default=[],
                        metavar=("OUTPUT", "EDITS"),
                        help="also write OUTPUT with the comma-separated EDITS instead")
    args = parser.parse_args()
    outputs = [(args.output, args.edit)]
    for output, edits in args.also:
        outputs.append((output, [edit for edit in edits.split(",") if edit]))
        for edit in outputs[-1][1]:
            if edit not in EDITS:
                parser.error(f"unknown edit {edit}")
    with open(args.input, "rb") as f:
        elf = Elf(f.read())
    for output, edits in outputs:
        boot = build(elf, args)
        for edit in edits:
            EDITS[edit](boot)
        with open(output, "wb") as f:
            f.write(boot.serialize())


if __name__ == "__main__":
    main()
