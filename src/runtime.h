// The import resolution chain and the guest C library's internals: exit
// handlers, static-initialisation guards, the stack guard, the memory and
// string primitives, module TLS lookup and the process parameters, with the
// statistics report printed at exit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime_lookup.h"

// Bit 0 of the capability word switches the host services on.
enum : uint64_t { RUNTIME_HOST_SERVICES = 1 };

// The host address serving an import, or null: the libc internals first,
// then every service module in a fixed order, last the graphics stack.
// Nothing resolves while the host services are off.
void* runtime_resolve(const char* import_name, bool is_data);
// A name of the import-name table with the same 11-character NID under
// another library or module that runtime_resolve answers, or null.
const char* runtime_prefix_probe(const char* import_name, bool is_data);
// The readable symbol name of an import, or the hint text when unknown.
const char* runtime_import_name(const char* import_name);

// Stores the capabilities; with the host services on draws the stack guard.
void runtime_start(uint64_t capabilities);
uint64_t runtime_stack_guard();
// Stores the procparam block's address and prints the libc parameters.
// Every address it reads comes from the boot file and must lie in the image
// [image, image + image_size): null, or the message for the loader's fail().
const char* runtime_set_procparam(uint64_t param, uint64_t image, uint64_t image_size);
// Registers the TLS image of module `id` (2 to 7).
void runtime_set_module_tls(uint64_t id, uint64_t template_address, uint64_t filesz,
                            uint64_t memsz);
// Runs every active exit handler, newest first.
void runtime_finalize();
// Prints the runtime statistics lines.
void runtime_report();
