// Import binding: the import-alias list, trap stubs and data-import pages,
// relocations with every import bound to a host service, a native export or
// its trap, the patch file, the thread-pointer rewrite, page protections and
// the import report. Every step returns null or the message for the
// loader's fail().
#pragma once

#include <cstdint>
#include <memory>

#include "boot_file.h"

// Aliases: the import as the boot file names it and its canonical name.
struct bind_aliases {
    std::unique_ptr<char[][128]> import_names;
    std::unique_ptr<char[][128]> canonical;
    uint64_t count = 0;
};

// Reads the alias list for a boot file of `import_count` imports. A fault on
// a line of the file sets *line to its number (from 1) and is reported as
// "ERROR: import aliases line %u: %s"; otherwise *line stays 0.
const char* bind_read_aliases(const char* path, uint64_t import_count, bind_aliases* aliases,
                              unsigned* line);

// The canonical name of an import, or null.
const char* bind_alias(const bind_aliases* aliases, const char* import_name);

// What binding made; it lives until the process ends.
struct bind_result {
    uint8_t* traps;
    uint64_t traps_size;
    uint8_t* data_pages;
    bool native;  // native bindings are used
};

// Set once the game's entry is about to be called; read by the trap.
extern bool entered_game;

// Writes one trap slot per import and makes the data-import pages
// inaccessible. The traps report against `boot`, which must stay alive.
const char* bind_make_traps(const boot_file* boot, uint64_t page_size, bind_result* result);
// Applies the relocations in file order, binding every import.
const char* bind_relocate(const boot_file* boot, const bind_aliases* aliases,
                          const bind_result* result, uint64_t page_size);

struct bind_patch_counts {
    uint64_t writes, bytes, rebased;
};
// Applies a ZOVPTCH2 patch file over the relocated image.
const char* bind_apply_patches(const boot_file* boot, const char* path, bind_patch_counts* counts);

// Rewrites every read of gs:[0] in the executable segments into a read of
// TLS slot `slot`; *count gets the number of reads.
const char* bind_rewrite_thread_pointer_reads(const boot_file* boot, uint32_t slot,
                                              uint64_t page_size, uint64_t* count);

// Makes the traps execute-read and gives every segment its protection.
const char* bind_protect(const boot_file* boot, const bind_result* result, uint64_t page_size);

struct bind_report_counts {
    uint64_t host, native, trap, prefix_only;
};
// The message bind_write_report returns when the file cannot be written.
extern const char bind_report_unwritable[];
// Writes the import report to `path`.
const char* bind_write_report(const boot_file* boot, const bind_aliases* aliases,
                              const bind_result* result, const char* path,
                              bind_report_counts* counts);
