// Boot file: the prepared memory image of the game's executable and its linked
// modules, with segments, relocations, import names, native bindings, module
// records and TLS metadata. This module reads and validates it and maps the
// image; binding imports and applying relocations are the loader's work.
//
// The loader uses it like this (fail prints "ERROR: %s" and exits with 1):
//
//     boot_file boot;
//     boot_file_hooks hooks = {start_runtime, read_import_aliases, &options};
//     if (const char* error = boot_file_load(argv[1], page_size, &hooks, &boot))
//         fail(error);
//     if (options.dump_image && !boot_file_dump_image(&boot, options.dump_image))
//         ... "ERROR: cannot write image dump %s\n", exit code 1
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

enum boot_variant : uint8_t {
    BOOT_ZOVIMG0,   // no capabilities word, no modules
    BOOT_ZOVIMG1,   // capabilities, no modules
    BOOT_ZOVIMG3,   // one module (TLS module id 2), bindings, procparam
    BOOT_ZOVIMG4,   // as ZOVIMG3, with the main program's TLS
    BOOT_ZOVIMG1L,  // up to 16 modules, bindings, procparam and TLS
};

constexpr uint64_t boot_max_image_size = 0x20000000;
constexpr uint64_t boot_max_segments = 64;
constexpr uint64_t boot_max_relocations = 1000000;
constexpr uint64_t boot_max_imports = 100000;
constexpr uint64_t boot_max_modules = 16;
constexpr uint64_t boot_max_tls_size = 0x100000;
constexpr uint64_t boot_max_tls_align = 4096;
constexpr uint64_t boot_procparam_size = 64;

enum : uint64_t { BOOT_SEGMENT_EXECUTE = 1, BOOT_SEGMENT_WRITE = 2, BOOT_SEGMENT_READ = 4 };
enum : uint64_t { BOOT_RELOCATION_IMAGE = 0, BOOT_RELOCATION_FUNCTION = 1, BOOT_RELOCATION_DATA = 2 };
enum : uint8_t { BOOT_BINDING_NONE = 0, BOOT_BINDING_FUNCTION = 1, BOOT_BINDING_DATA = 2 };

// A linked module; every offset is an image offset. tls_module_id is 0 when
// the module has no TLS, else 2 to 7.
struct boot_module {
    uint64_t base, size, init;
    uint64_t tls_offset, tls_memsz, tls_filesz, tls_module_id;
};

struct boot_segment {
    uint64_t offset, size, flags;  // flags: BOOT_SEGMENT_* bits
};

// kind BOOT_RELOCATION_IMAGE: value is the image offset of the pointed-to
// byte; kinds FUNCTION and DATA: value is the import index.
struct boot_relocation {
    uint64_t target, kind, value, addend;
};

struct boot_import_name {
    char text[128];  // "NID#library#module", NUL-terminated
};

static_assert(sizeof(boot_segment) == 24 && sizeof(boot_relocation) == 32 &&
              sizeof(boot_import_name) == 128, "records are read straight from the file");

struct boot_file {
    boot_variant variant;
    uint64_t image_size;  // bytes of the memory image in the file
    uint64_t entry;       // image offset of the game's entry
    uint64_t segment_count, relocation_count, import_count;
    uint64_t capabilities;  // bit 0: host services on; 0 for ZOVIMG0
    uint64_t procparam_offset;
    uint64_t tls_offset, tls_filesz, tls_memsz, tls_align;  // the main program's TLS
    uint64_t module_count;  // 0 for the variants without modules
    boot_module modules[boot_max_modules];
    uint64_t binding_count;

    // Native bindings by import index (import_count entries, at least one):
    // the image offset of the native export and its BOOT_BINDING_* kind.
    std::unique_ptr<uint64_t[]> binding_offset;
    std::unique_ptr<uint8_t[]> binding_kind;
    std::unique_ptr<boot_segment[]> segments;
    std::unique_ptr<boot_import_name[]> names;
    std::unique_ptr<boot_relocation[]> relocations;

    uint8_t* image;        // the mapped image, unrelocated
    uint64_t mapped_size;  // image_size rounded up to the page size
};

// Steps of the loader that belong between the reads of the file; either may
// be null.
struct boot_file_hooks {
    // After the header: starts the runtime with the capabilities in force.
    void (*header_read)(const boot_file* boot, void* context);
    // After the import names: reads the import-alias list.
    void (*names_read)(const boot_file* boot, void* context);
    void* context;
};

// Reads and validates the boot file at path, then maps its image read-write
// in the low guest area (else anywhere) and reads the image bytes into it.
// Returns null on success, else the message for the loader's fail(); checks
// run in the file's order, so the first fault in the file decides the
// message. The image memory is never released: it holds the game.
const char* boot_file_load(const char* path, uint64_t page_size, const boot_file_hooks* hooks,
                           boot_file* boot);

// Writes the image bytes (image_size of them) to path; false when the file
// cannot be opened, written or closed.
bool boot_file_dump_image(const boot_file* boot, const char* path);
